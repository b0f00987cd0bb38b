// A load runs on its own thread while another thread cancels it, reads its
// state and marks the device disconnected, as the firmware-load wrapper and
// the device's job thread do.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "FirmwareTestSupport.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace pt = device::ProductType;

TEST(LoadAgentConcurrency, CancelFromAnotherThreadBetweenBlocks) {
  AgentRig rig(pt::KRN160);
  EventLog log(*rig.agent);
  std::mutex mutex;
  std::condition_variable changed;
  bool firstBlock = false;
  bool cancelled = false;
  log.OnEvent([&](const firmware::LoadEvent& e) {
    if (e.progress == 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    firstBlock = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled; });
  });
  auto image = std::make_shared<Bytes>(BarImage(4 * 65536, HeaderForm::LongMagic, 1, 0, 0));
  auto load = std::async(std::launch::async, [&] { return rig.agent->StartLoad(image, true); });

  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      (void)rig.agent->LastEvent();
      (void)rig.agent->Progress();
      (void)rig.agent->IsCancelable();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return firstBlock; }));
  }
  rig.agent->RequestCancel();
  {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
    changed.notify_all();
  }
  reader.join();
  ASSERT_EQ(load.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto result = load.get();
  EXPECT_EQ(result.message, firmware::kCanceledText);
  EXPECT_EQ(Frames(rig.facade->Writes(), 1, 1).size(), 1u);
  EXPECT_EQ(Frames(rig.facade->Writes(), 1, 4).size(), 1u);
}

TEST(LoadAgentConcurrency, DisconnectAndLateCancelDuringTheCopy) {
  AgentRig rig(pt::KRN150);
  EventLog log(*rig.agent);
  ASSERT_TRUE(
      rig.agent->StartLoad(std::make_shared<Bytes>(BarImage(70000, HeaderForm::Plain, 1, 0, 0)), true).ok);
  rig.facade->ScriptCodes(std::vector<std::uint8_t>(20, 2));  // the copy stays busy a while
  // The copy waits at its first event until the other thread is done.
  std::promise<void> copying;
  std::promise<void> othersDone;
  auto done = othersDone.get_future().share();
  log.OnEvent([&copying, done](const firmware::LoadEvent& e) {
    if (e.phase != "copying blocks to primary memory") return;
    copying.set_value();
    done.wait_for(std::chrono::seconds(10));
  });
  auto copy =
      std::async(std::launch::async, [&] { return rig.agent->ReportCriticalFailure("1.0.0", false); });
  ASSERT_EQ(copying.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) rig.agent->RequestCancel();  // lost: the copy cannot be cancelled
    rig.agent->SetDeviceDisconnected(true);
    rig.agent->SetProgress(100.0);
    othersDone.set_value();
  });
  other.join();
  ASSERT_EQ(copy.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(copy.get().ok);
  // Once disconnected, the copy published nothing more.
  EXPECT_EQ(log.Events().back().phase, "copying blocks to primary memory");
}

}  // namespace
}  // namespace bexlon::testing
