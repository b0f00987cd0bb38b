// Equalizer commands of two devices at the same time: the process-wide
// mid-bin limits are replaced by one device's writes while the other
// device reads and writes its curve.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include "FakeFacade.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "device/configuration/commands_am/MicrophoneEq.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kHidTransport = 0;

// A device that keeps its curve: segment writes are stored and echoed,
// segment reads answer the stored points.
Responder CurveResponder(std::shared_ptr<std::vector<std::uint16_t>> points,
                         std::shared_ptr<std::mutex> mutex) {
  return [points, mutex](const protocol::Packet* request) -> protocol::SharedBytes {
    if (request == nullptr) return std::make_shared<Bytes>(64, 0);
    std::lock_guard<std::mutex> lock(*mutex);
    const int segment = request->functionId_ - 0x20;
    Bytes payload;
    if (request->op_ == '=') {
      payload = *request->payload_;
      for (int k = 0; k < 16; ++k) {
        (*points)[16 * segment + k] = static_cast<std::uint16_t>((payload[2 * k] << 8) | payload[2 * k + 1]);
      }
    } else {
      for (int k = 0; k < 16; ++k) {
        payload.push_back(static_cast<std::uint8_t>((*points)[16 * segment + k] >> 8));
        payload.push_back(static_cast<std::uint8_t>((*points)[16 * segment + k] & 0xFF));
      }
    }
    return ReplyTo(*request, payload);
  };
}

struct DeviceUnderTest {
  std::shared_ptr<ScriptedFacade> facade = std::make_shared<ScriptedFacade>("config", kHidTransport);
  std::unique_ptr<cfg::Agent> agent;

  DeviceUnderTest(int product, int major) {
    auto fw = std::make_shared<device::firmware::Firmware>();
    fw->productType = product;
    fw->major = major;
    agent = std::make_unique<cfg::Agent>(product);
    agent->SetFirmware(fw);
    agent->AddChannel("hid", facade);
    facade->SetResponder(CurveResponder(std::make_shared<std::vector<std::uint16_t>>(128, 1024),
                                        std::make_shared<std::mutex>()));
  }

  std::shared_ptr<cmd::Response> Invoke(const std::vector<int>& values) {
    std::shared_ptr<cmd::Response> response;
    agent->Invoke("microphone_eq", values, [&](std::shared_ptr<cmd::Response> r) { response = r; });
    return response;
  }
};

TEST(MicrophoneEqConcurrency, TwoDevicesShareTheLimitsSafely) {
  cfg::SetSleeper([](std::chrono::milliseconds) {});
  cfg::MicrophoneEq::ReplaceMidBinLimits(5, 22);
  const std::set<std::pair<int, int>> pairs{{5, 22}, {10, 40}};
  DeviceUnderTest krn160(2, 2);
  DeviceUnderTest hub(5, 2);
  std::atomic<int> failures{0};
  std::atomic<bool> torn{false};
  constexpr int kRounds = 25;

  // One device writes its gains and moves the limits back and forth.
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      const bool wide = i % 2 == 0;
      auto r = krn160.Invoke(wide ? std::vector<int>{3, 0, -3, 10, 40} : std::vector<int>{-3, 0, 3, 5, 22});
      if (!r || r->statusCode != 200) ++failures;
      auto read = krn160.Invoke({});
      if (!read || read->statusCode != 200) ++failures;
    }
  });
  // The other writes and reads its own curve at the same time; every limit
  // pair it reports is one that was written whole.
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto w = hub.Invoke({6, -6, 0});
      if (!w || w->statusCode != 200) ++failures;
      auto r = hub.Invoke({});
      if (!r || r->statusCode != 200) {
        ++failures;
        continue;
      }
      const std::pair<int, int> reported{r->microphoneEq.lowerMidBinLimit, r->microphoneEq.upperMidBinLimit};
      if (!pairs.count(reported)) torn = true;
      if (r->microphoneEq.low != 6 || r->microphoneEq.high != 0) ++failures;
    }
  });
  // A plain observer of the pair.
  std::thread observer([&] {
    for (int i = 0; i < 2000; ++i) {
      const auto limits = cfg::MicrophoneEq::CurrentMidBinLimits();
      if (!pairs.count({limits.lower, limits.upper})) torn = true;
    }
  });
  writer.join();
  other.join();
  observer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(torn.load());
  cfg::MicrophoneEq::ReplaceMidBinLimits(5, 22);
  cfg::SetSleeper({});
}

}  // namespace
}  // namespace bexlon::testing
