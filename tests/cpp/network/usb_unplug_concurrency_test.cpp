/*
 * Checks that unplugging a simulated USB device ends blocked reads promptly and that threads
 * sharing a channel do not collide on its handle. Each test plugs a device into the bus under a
 * new container and finds its channels through that container. Where a test unplugs a blocked
 * read, it starts the read on another thread and waits for the bus to report it, because an
 * earlier unplug would miss the blocked state. The bus counters are the evidence:
 * cancelledTransfers stays 0 if no read was ended by its time-out, and overlapViolations stays 0
 * if handle use is serialized.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "SimBusFixture.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"

namespace bexlon::testing {
namespace {

using Clock = std::chrono::steady_clock;
using network::transport::BulkChannel;
using network::transport::HidChannel;

class UsbUnplugTest : public SimBusTest {
 protected:
  // Waits until a read on the device is blocked waiting for it.
  bool ReadIsWaiting(sim::Bus::DeviceId id) {
    // The limit turns a read that never blocks into a failed expectation instead of a hung test.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (bus().Stats(id).waitingReads == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(UsbUnplugTest, UnplugWakesABlockedHidReadAndLaterReadsFailAtOnce) {
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kQlpPage, 1, {0xCC}}}));
  auto channel =
      std::dynamic_pointer_cast<HidChannel>(network::transport::GetHidChannelList(container).at(0));
  ASSERT_TRUE(channel);

  // The lambda refers to the local channel. That is sound because the future is declared later, so
  // it is destroyed first, and the destructor of a future from std::async waits for its task.
  auto pending = std::async(std::launch::async, [&] { return channel->Read(0xCC); });
  EXPECT_TRUE(ReadIsWaiting(id));
  ASSERT_TRUE(bus().Unplug(id));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Ended by the unplug: the bus cancelled no read at its time-out.
  EXPECT_EQ(bus().Stats(id).cancelledTransfers, 0u);
  // A failed HID read does not return null: it gives a 64-byte report with the report id 0xCC and
  // zeros after it.
  EXPECT_EQ(*pending.get(), Padded({0xCC}, 64));

  // The clock covers a read and a write together, and its 250 ms bound is shorter than one 300 ms
  // time-out, so a single wait would already fail the test.
  const auto again = Clock::now();
  EXPECT_EQ(*channel->Read(0xCC), Padded({0xCC}, 64));
  EXPECT_FALSE(channel->Write(std::make_shared<std::vector<std::uint8_t>>(Padded({0xCC}, 64))));
  // Not after a 300 ms time-out each; the bound leaves room for a busy machine.
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(250));
  EXPECT_EQ(bus().Stats(id).cancelledTransfers, 0u);
}

TEST_F(UsbUnplugTest, UnplugWakesABlockedPipeRead) {
  const auto container = NewContainer();
  // No HID collections this time; the last argument gives the device the pipe that
  // GetBulkChannelList finds.
  const auto id = bus().Plug(Spec(container, 0x0002, {}, true));
  auto channel =
      std::dynamic_pointer_cast<BulkChannel>(network::transport::GetBulkChannelList(container).at(0));
  ASSERT_TRUE(channel);

  auto pending = std::async(std::launch::async, [&] { return channel->Read(); });
  EXPECT_TRUE(ReadIsWaiting(id));
  ASSERT_TRUE(bus().Unplug(id));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Ended by the unplug: the bus cancelled no read at its 1 s time-out.
  EXPECT_EQ(bus().Stats(id).cancelledTransfers, 0u);
  // Unlike the HID channel, a failed pipe read gives an empty vector, still not a null pointer.
  EXPECT_TRUE(pending.get()->empty());

  const auto again = Clock::now();
  EXPECT_TRUE(channel->Read()->empty());
  EXPECT_FALSE(channel->Write(std::make_shared<std::vector<std::uint8_t>>(8, 1)));
  // Not after a 1 s time-out each; the bound leaves room for a busy machine.
  EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(500));
  EXPECT_EQ(bus().Stats(id).cancelledTransfers, 0u);
}

TEST_F(UsbUnplugTest, DeviceUnpluggedMidTransferFailsTheReadWithinItsBound) {
  const auto container = NewContainer();
  const auto id = bus().Plug(Spec(container, 0x0002, {{kQlpPage, 1, {0xCC}}}));
  sim::FaultPlan faults;
  // The bus itself removes the device 20 ms into the read, so this test needs no second thread.
  // The plan has to be set before the read starts.
  faults.unplugDuringReadAfterMs = 20;
  bus().SetFaults(id, faults);
  auto channel =
      std::dynamic_pointer_cast<HidChannel>(network::transport::GetHidChannelList(container).at(0));
  ASSERT_TRUE(channel);

  EXPECT_EQ(*channel->Read(0xCC), Padded({0xCC}, 64));
  // Ended by the unplug, not at the read's 300 ms time-out.
  EXPECT_EQ(bus().Stats(id).cancelledTransfers, 0u);
  EXPECT_FALSE(bus().IsPresent(id));
}

TEST_F(UsbUnplugTest, ConcurrentReadersOfOneHidChannelNeverOverlapOnTheHandle) {
  const auto container = NewContainer();
  // The device echoes each write as one report, which gives the readers something to fetch.
  const auto id = bus().Plug(Spec(container, 0x0002, {{kQlpPage, 1, {0xCC}}}), [](const sim::Transfer& t) {
    return std::vector<std::vector<std::uint8_t>>{t.data};
  });
  auto channel =
      std::dynamic_pointer_cast<HidChannel>(network::transport::GetHidChannelList(container).at(0));
  ASSERT_TRUE(channel);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        channel->Write(std::make_shared<std::vector<std::uint8_t>>(
            Padded({0xCC, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)}, 64)));
        // The result is not compared: the threads share one channel, and a read may fetch the echo
        // of another thread's write.
        channel->Read(0xCC);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bus().Stats(id).overlapViolations, 0u);
  // Four threads with ten writes each: none may be lost.
  EXPECT_EQ(bus().Written(id).size(), 40u);
}

TEST_F(UsbUnplugTest, UnplugDuringBusyTrafficLeavesNoThreadBlocked) {
  const auto container = NewContainer();
  auto spec = Spec(container, 0x0002, {{kQlpPage, 1, {0xCC}}, {kConfigPage, 1, {0x6A}}}, true);
  const auto echo = [](const sim::Transfer& t) { return std::vector<std::vector<std::uint8_t>>{t.data}; };
  const auto id = bus().Plug(spec, echo);
  auto hid = network::transport::GetHidChannelList(container);
  auto bulk = network::transport::GetBulkChannelList(container);
  // Checked with ASSERT before the lists are indexed.
  ASSERT_EQ(hid.size(), 2u);
  ASSERT_EQ(bulk.size(), 1u);
  auto qlp = std::dynamic_pointer_cast<HidChannel>(hid[0]);
  auto config = std::dynamic_pointer_cast<HidChannel>(hid[1]);
  auto pipe = std::dynamic_pointer_cast<BulkChannel>(bulk[0]);

  // Each worker counts its first round, so that the unplug lands while all
  // of them are under way.
  std::atomic<int> started{0};
  // Starts one worker and returns its future. `round` is copied into the task, since the parameter
  // is gone once this lambda returns; `started` is shared by reference and is declared before the
  // futures, so it outlives them.
  const auto traffic = [&started](std::function<void()> round) {
    return std::async(std::launch::async, [&started, round] {
      // If each read after the unplug waited out its 300 ms, ten rounds would already use up the 3
      // s allowed below; 200 rounds make such waits show.
      for (int i = 0; i < 200; ++i) {
        round();
        if (i == 0) ++started;
      }
    });
  };
  std::vector<std::future<void>> workers;
  // Two passes of three workers make six, so every channel is shared by two threads.
  for (int t = 0; t < 2; ++t) {
    workers.push_back(traffic([&] {
      qlp->Write(std::make_shared<std::vector<std::uint8_t>>(Padded({0xCC, 1}, 64)));
      qlp->Read(0xCC);
    }));
    workers.push_back(traffic([&] {
      config->Write(std::make_shared<std::vector<std::uint8_t>>(Padded({0x6A, 1}, 64)));
      config->Read(0x6A);
    }));
    workers.push_back(traffic([&] {
      pipe->Write(std::make_shared<std::vector<std::uint8_t>>(16, 0x11));
      pipe->Read();
    }));
  }
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (started.load() < 6 && Clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(started.load(), 6);
  ASSERT_TRUE(bus().Unplug(id));
  const auto unplugged = Clock::now();
  // All workers share one deadline, 3 s after the unplug, rather than getting 3 s each.
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_until(unplugged + std::chrono::seconds(3)), std::future_status::ready);
  }
  EXPECT_EQ(bus().Stats(id).overlapViolations, 0u);
}

}  // namespace
}  // namespace bexlon::testing
