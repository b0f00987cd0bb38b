// A status poller that replaces another never runs beside it: a run of the
// old poller that is still going (a slow device, a slow subscriber) ends
// before the new poller's first run, so their events never interleave. The
// wait for that run holds up only the calls on the same poller.
#include <future>

#include "DevicePropsSupport.h"

namespace bexlon::testing {
namespace {

using Record = StatusRecord;

Record WithByte12(std::uint8_t value) {
  Record record{};
  record[0] = 1;
  record[12] = value;
  return record;
}

class PollerTest : public StatusDeviceTest {
 protected:
  // One poll period on.
  void Tick() {
    clock_->Advance(1000ms);
    std::this_thread::sleep_for(2ms);
  }
  // Ticks until `done` holds: false when it does not within 10 s.
  template <typename Done>
  bool TickUntil(Done done) {
    return Eventually(
        [&] {
          Tick();
          return done();
        },
        10s);
  }
  // The poller's first record only primes it; the status then changes, and
  // the change is published to the handler counting in `seen`.
  void PublishAChange(Device& device, const std::atomic<int>& seen) {
    ASSERT_TRUE(TickUntil([&] { return device.GetLastDeviceStatus()[0] == 1; }));
    SetDeviceStatus(WithByte12(0x04));
    ASSERT_TRUE(TickUntil([&] { return seen.load() == 1; }));
  }
};

TEST_F(PollerTest, StoppingAPollerDoesNotWaitForTheRunOfAnother) {
  const auto device = OpenKrn160(WithByte12(0));
  ASSERT_TRUE(device->IsFastStatusPollerRunning());

  // A run of the fast poller is held in a status handler.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> seen{0};
  auto& publisher = static_cast<utilities::event::Publisher<device::configuration::StatusEvent>&>(*device);
  const std::int32_t subscription =
      publisher.Subscribe([&](void*, const utilities::event::EventArgs<device::configuration::StatusEvent>&) {
        if (seen++ == 0) released.wait_for(10s);
      });
  ASSERT_NO_FATAL_FAILURE(PublishAChange(*device, seen));

  // The fast poller is being stopped: that waits for the held run.
  auto fastStopped = std::async(std::launch::async, [&] { device->StopFastStatusPoller(); });
  ASSERT_TRUE(Eventually([&] { return !device->IsFastStatusPollerRunning(); }, 10s));
  // The microphone-level monitor is stopped meanwhile (the emitter's cancel,
  // on the JavaScript thread): it has no run to wait for.
  auto rmsStopped = std::async(std::launch::async, [&] { device->StopVoiceAmpMicRmsMonitor(); });
  EXPECT_EQ(rmsStopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fastStopped.wait_for(0s), std::future_status::timeout);
  release.set_value();
  fastStopped.get();
  rmsStopped.get();
  publisher.Unsubscribe(subscription);
}

TEST_F(PollerTest, AReplacedStatusPollerNeverRunsBesideTheOneItReplaces) {
  const auto device = OpenKrn160(WithByte12(0));
  ASSERT_TRUE(device->IsFastStatusPollerRunning());

  // The first status event is held in its handler until the test lets it
  // go: the run that published it is still going meanwhile.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> seen{0};
  std::mutex namesMutex;
  std::vector<std::string> names;
  auto& publisher = static_cast<utilities::event::Publisher<device::configuration::StatusEvent>&>(*device);
  const std::int32_t subscription = publisher.Subscribe(
      [&](void*, const utilities::event::EventArgs<device::configuration::StatusEvent>& e) {
        {
          std::lock_guard<std::mutex> lock(namesMutex);
          names.push_back(e.Payload().status);
        }
        if (seen++ == 0) released.wait_for(10s);
      });

  // The first record only primes; the next change is published and held.
  ASSERT_NO_FATAL_FAILURE(PublishAChange(*device, seen));

  // The poller is replaced while that run is still going, and the device's
  // status changes again: a poller running beside the held run would handle
  // the new record now.
  SetDeviceStatus(WithByte12(0x00));
  std::thread replace([&] { device->StartFastStatusPoller(); });
  for (int i = 0; i < 50 && device->GetLastDeviceStatus()[12] == 0x04; ++i) Tick();
  EXPECT_EQ(device->GetLastDeviceStatus()[12], 0x04) << "a record was handled beside the held run";
  release.set_value();
  replace.join();

  // The new poller handles the change once it runs.
  EXPECT_TRUE(TickUntil([&] { return seen.load() == 2; }));
  publisher.Unsubscribe(subscription);
  std::lock_guard<std::mutex> lock(namesMutex);
  EXPECT_EQ(names, (std::vector<std::string>{"VoiceAmplificationOn", "VoiceAmplificationOff"}));
}

}  // namespace
}  // namespace bexlon::testing
