// Fixtures of the firmware loads through a device: a device manager over the
// simulated bus whose devices carry the firmware layer, simulated bars whose
// firmware collection is answered by a boot loader (with a hook that sees
// every frame first), recorders of a device's load and connection events,
// and a file-road sender whose progress and outcome the test scripts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../devicecore/DeviceCoreSupport.h"
#include "FirmwareTestSupport.h"
#include "device/firmware/DeviceFirmware.h"
#include "platform/usb/sim/SimBootLoader.h"

namespace bexlon::testing {

namespace fw = device::firmware;
namespace CS = device::connection::ConnectionStatus;

// Waits (real time, at most `bound`) until `done` holds.
inline bool Within(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Every load event a device publishes.
class LoadLog : public utilities::event::Subscriber<fw::LoadEvent> {
 public:
  explicit LoadLog(Device& device)
      : subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<fw::LoadEvent>&>(device), this)) {}
  void OnEvent(void*, const utilities::event::EventArgs<fw::LoadEvent>& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(args.Payload());
  }
  std::vector<fw::LoadEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The events whose phase is "complete" or "failure".
  std::vector<fw::LoadEvent> Finals() {
    std::vector<fw::LoadEvent> finals;
    for (const auto& e : Events()) {
      if (e.phase == "complete" || e.phase == "failure") finals.push_back(e);
    }
    return finals;
  }
  bool HasMessage(const std::string& message) {
    for (const auto& e : Events()) {
      if (e.message == message) return true;
    }
    return false;
  }
  std::vector<std::int32_t> Progress() {
    std::vector<std::int32_t> progress;
    for (const auto& e : Events()) progress.push_back(e.progress);
    return progress;
  }
  std::vector<std::string> Phases() {
    std::vector<std::string> phases;
    for (const auto& e : Events()) phases.push_back(e.phase);
    return phases;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<fw::LoadEvent> events_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

// A simulated bar and the boot loader behind its firmware collection.
struct LoaderBar {
  std::shared_ptr<mock::sim::MockUsbDevice> usb;
  std::shared_ptr<usbsim::BootLoader> loader;
};

// A firmware-load frame as the bar receives it: report byte 0x66, then the
// command bytes.
inline bool IsFrame(const usbsim::Transfer& t, std::uint8_t command, std::uint8_t sub) {
  return t.data.size() > 2 && t.data[0] == 0x66 && t.data[1] == command && t.data[2] == sub;
}
inline bool IsDataPacket(const usbsim::Transfer& t) { return IsFrame(t, 0x00, 0x00); }
inline bool IsCopy(const usbsim::Transfer& t) { return IsFrame(t, 0x01, 0x02); }
inline bool IsReset(const usbsim::Transfer& t) { return IsFrame(t, 0x01, 0x03); }
inline bool IsCancel(const usbsim::Transfer& t) { return IsFrame(t, 0x01, 0x04); }

// The file road's sender: reports `progress`, then the response named
// `outcome` ("ErrorTransferCanceled" when a cancel came in between).
class ScriptedSender : public fw::FirmwareFileSender {
 public:
  std::vector<std::uint8_t> progress = {0, 50, 99, 100};
  std::string outcome = "Success";
  bool quorlink = true;
  // Called after the first progress report, on the writing thread.
  std::function<void()> midway;

  bool HasQuorlinkChannel() override { return quorlink; }
  void SetHandlers(ProgressHandler p, ResultHandler r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = std::move(p);
    result_ = std::move(r);
    ++handlerChanges_;
  }
  void WriteLargeFile(std::uint16_t fileId, std::shared_ptr<Bytes> image) override {
    Run("large " + std::to_string(fileId), image);
  }
  void WriteFile(std::uint16_t fileCode, std::shared_ptr<Bytes> image,
                 const std::uint8_t (&plan)[4]) override {
    Run("file " + std::to_string(fileCode) + " " + std::to_string(plan[2]) + "/" + std::to_string(plan[3]),
        image);
  }
  void RequestCancel() override { canceled_.store(true); }

  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  // Whether handlers are installed now.
  bool HandlersInstalled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(progress_) || static_cast<bool>(result_);
  }

 private:
  void Run(const std::string& what, const std::shared_ptr<Bytes>& image) {
    ProgressHandler p;
    ResultHandler r;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.push_back(what + " " + std::to_string(image ? image->size() : 0));
      p = progress_;
      r = result_;
    }
    for (std::size_t i = 0; i < progress.size(); ++i) {
      if (canceled_.load()) break;
      if (p) p(progress[i]);
      if (i == 0 && midway) midway();
    }
    const std::string name = canceled_.load() ? "ErrorTransferCanceled" : outcome;
    if (r) r(device::command::MakeResponse(name));
  }

  std::mutex mutex_;
  ProgressHandler progress_;
  ResultHandler result_;
  int handlerChanges_ = 0;
  std::vector<std::string> writes_;
  std::atomic<bool> canceled_{false};
};

// A manager over the simulated bus whose devices carry the firmware layer.
class DeviceLoadTest : public ManagerTest {
 protected:
  DeviceManager::Settings FirmwareSettings() {
    auto settings = Settings();
    settings.support.firmware = fw::MakeFirmwareSupportFactory(
        [this](Device&) -> std::shared_ptr<fw::FirmwareFileSender> { return sender_; });
    return settings;
  }

  // Plugs a bar of `product` over `state` whose firmware collection is
  // answered by a new boot loader; `hook` sees each firmware frame first.
  LoaderBar PlugLoaderBar(const Product& product, const std::shared_ptr<InMemoryMockState>& state,
                          std::function<void(const usbsim::Transfer&)> hook = {}) {
    LoaderBar bar;
    bar.usb = PlugBar(product, state, true);
    bar.loader = std::make_shared<usbsim::BootLoader>(usbsim::BootLoader::Options{0, std::uint8_t{0x68}});
    std::weak_ptr<usbsim::BootLoader> weak = bar.loader;
    bar.usb->SetFirmwareLoader([weak, hook](const usbsim::Transfer& transfer) {
      if (hook) hook(transfer);
      const auto loader = weak.lock();
      return loader ? loader->Answer(transfer) : std::vector<std::vector<std::uint8_t>>{};
    });
    return bar;
  }

  // Unplugs every simulated bar and waits until the manager has seen it.
  void UnplugBars() {
    plugged_.clear();
    Settle();
  }

  fw::DeviceFirmware& FirmwareOf(Device& device) {
    return *static_cast<fw::DeviceFirmware*>(device.GetFirmwareSupport());
  }

  std::shared_ptr<ScriptedSender> sender_;
};

// Firmware up to 0.10.192787 takes the block road; later firmware the file
// road.
inline const Product kBlockKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "0.10.192787"};
inline const Product kFileKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "0.10.192788"};

inline constexpr const char* kDisconnected = "Device was disconnected during firmware load.";
inline constexpr const char* kDelivered =
    "Firmware payload delivered successfully. Restart the device in order to boot from the new image.";

inline Bytes Krn160Image() { return BarImage(2 * 65536 + 1000, HeaderForm::LongMagic, 0, 11, 5); }

inline std::size_t Count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

class BlockRoad : public DeviceLoadTest {
 protected:
  void SetUp() override {
    DeviceLoadTest::SetUp();
    state_ = std::make_shared<InMemoryMockState>(BarDocument(kBlockKrn160, "SN-FW-160"));
  }
  std::shared_ptr<Device> Start(std::function<void(const usbsim::Transfer&)> hook = {}) {
    bar_ = PlugLoaderBar(kBlockKrn160, state_, std::move(hook));
    StartManager(FirmwareSettings());
    auto device = manager_->GetDevices().at(0);
    // The KRN160's 1 s status poll also waits on the test clock: stopped, so
    // that the clock's waiters are the load's own.
    device->StopPollers();
    return device;
  }
  // The bar restarts: it leaves the bus and comes back with a fresh boot
  // loader.
  void Restart(std::function<void(const usbsim::Transfer&)> hook = {}) {
    UnplugBars();
    bar_ = PlugLoaderBar(kBlockKrn160, state_, std::move(hook));
    Settle();
  }
  // From a firmware frame's hook: the bar is pulled out, and the hook waits
  // until the device has reported the loss.
  void PullOutFromHook(LoadLog& log) {
    usbsim::Bus::Instance().Unplug(bar_.usb->Id());
    ASSERT_TRUE(Within([&] {
      if (usbMonitor_ != nullptr) usbMonitor_->ScheduleRefresh();
      return log.HasMessage(kDisconnected);
    }));
  }

  std::shared_ptr<InMemoryMockState> state_;
  LoaderBar bar_;
};

}  // namespace bexlon::testing
