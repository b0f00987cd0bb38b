/*
 * Drives SPI facades from competing threads and checks that FacadeLock lets one SPI exchange run
 * at a time, even between separate SPI objects with separate channels. A HID facade must get its
 * lock while an SPI lock is held, and a lock left through an exception must be free for another
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "FacadeTestSupport.h"
#include "Utilities/KitError.h"
#include "network/transport/HidChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/channel/Spi.h"

namespace bexlon::testing {
namespace {

using namespace std::chrono_literals;
using protocol::channel::FacadeLock;

TEST(FacadeLockTest, ExchangesOfAllSpiFacadesNeverOverlapAndHidIsNotHeldUp) {
  auto config = std::make_shared<protocol::channel::SPI>(std::make_shared<network::transport::SPIChannel>());
  auto firmware =
      std::make_shared<protocol::channel::SPI>(std::make_shared<network::transport::SPIChannel>());
  config->SetProtocol("config");
  firmware->SetProtocol("fw-load");

  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  // Each facade appears twice, so the four threads compete both for the same object and across two
  // objects.
  for (auto* facade : {config.get(), firmware.get(), config.get(), firmware.get()}) {
    threads.emplace_back([&, facade] {
      for (int i = 0; i < 20; ++i) {
        FacadeLock lock(*facade);
        const int now = ++inside;
        int seen = maxInside.load();
        // A failed compare_exchange_weak reloads seen, so the loop ends once the stored maximum is
        // at least now; with now 2 and seen 1 it stores 2.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        facade->Write(std::make_shared<RawPacket>(Sequence(4)));
        // Staying inside for a while gives a second thread time to raise the counter if the lock
        // let it in.
        std::this_thread::sleep_for(100us);
        --inside;
      }
    });
  }

  // While an SPI exchange holds the lock, a HID facade locks at once.
  {
    FacadeLock held(*config);
    // The channel pointer is null, so this facade serves for locking only.
    auto hid = std::make_shared<protocol::channel::Hid>(std::shared_ptr<network::transport::HidChannel>());
    const auto start = std::chrono::steady_clock::now();
    FacadeLock hidLock(*hid);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not behind the SPI exchange
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(FacadeLockTest, AFailedExchangeReleasesTheLock) {
  auto failing = std::make_shared<protocol::channel::SPI>(std::make_shared<network::transport::SPIChannel>());
  failing->SetProtocol("headset");
  try {
    FacadeLock lock(*failing);
    failing->Read();
    ADD_FAILURE() << "no failure";
  } catch (const utilities::KitError& e) {
    EXPECT_EQ(e.statusName(), "ErrorTransport");
  }
  auto other = std::make_shared<protocol::channel::SPI>(std::make_shared<network::transport::SPIChannel>());
  // The lock is tried on another thread so that the wait can be bounded; the future's destructor
  // still joins that thread.
  auto taken = std::async(std::launch::async, [&] { FacadeLock lock(*other); });
  EXPECT_EQ(taken.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace bexlon::testing
