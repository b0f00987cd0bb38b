#pragma once

// Helpers of the device-core tests: a clock whose time the test moves, a
// manager over the simulated USB bus with a fast USB monitor, recorders of
// the manager's and the devices' events, and simulated products.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/DiagnosticCapture.h"
#include "../../support/ProcessStatus.h"
#include "../mock/MockFacadeSupport.h"
#include "Utilities/StringConversion.h"
#include "Utilities/TaskQueue.h"
#include "Utilities/event/Subscription.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/Clock.h"
#include "device/Device.h"
#include "device/DeviceManager.h"
#include "device/configuration/Sleeper.h"
#include "mock/connection/FileConnectionMonitor.h"
#include "mock/connection/SocketConnectionMonitor.h"
#include "mock/sim/MockUsbDevice.h"
#include "network/physical/UsbMonitor.h"
#include "platform/Guid.h"
#include "platform/camera/sim/SimCamera.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::testing {

namespace usbsim = platform::usb::sim;
namespace camsim = platform::camera::sim;
namespace PT = device::ProductType;
namespace BT = device::firmware::BuildType;
using namespace std::chrono_literals;

// A clock whose time moves only when the test says so. Pauses are recorded
// and return at once; waits on a future end when the future is ready, when
// Advance moves the time past their deadline, or on a stop request.
class ManualClock : public device::Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Sleep(std::chrono::milliseconds duration, const device::StopToken&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    slept_.push_back(duration);
  }
  bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
               const device::StopToken& stop) override {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = now_ + duration;
    ++waiters_;
    changed_.notify_all();
    bool ready = false;
    for (;;) {
      if (future.valid() && future.wait_for(0s) == std::future_status::ready) {
        ready = true;
        break;
      }
      if (stop.StopRequested() || now_ >= deadline) break;
      changed_.wait_for(lock, 1ms);
    }
    --waiters_;
    ++wakes_;
    changed_.notify_all();
    return ready;
  }

  void Advance(std::chrono::milliseconds duration) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += duration;
    }
    changed_.notify_all();
  }
  // Waits (real time, at most `bound`) until `count` threads wait on the
  // clock.
  bool WaitForWaiters(int count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiters_ >= count; });
  }
  // How many waits have ended so far, and a wait (real time, at most
  // `bound`) until `count` have: after an Advance, a waiter counted by
  // WaitForWaiters may not have woken yet.
  int Wakes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakes_;
  }
  bool WaitForWakes(int count, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return wakes_ >= count; });
  }
  // Waits (real time, at most `bound`) until no thread waits on the clock.
  bool WaitForNoWaiters(std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiters_ == 0; });
  }
  int Waiters() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_;
  }
  std::vector<std::chrono::milliseconds> Slept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slept_;
  }
  void ClearSlept() {
    std::lock_guard<std::mutex> lock(mutex_);
    slept_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 40)};
  int waiters_ = 0;
  int wakes_ = 0;
  std::vector<std::chrono::milliseconds> slept_;
};

// Collects the texts a publisher of strings publishes.
class TextRecorder {
 public:
  explicit TextRecorder(utilities::event::Publisher<std::string>& publisher) {
    id_ = publisher.Subscribe([this](void*, const utilities::event::EventArgs<std::string>& args) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(args.Payload());
    });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::int32_t id_ = 0;
};

// Collects the statuses of a device's connection events.
class ConnectionRecorder : public utilities::event::Subscriber<device::connection::Event> {
 public:
  explicit ConnectionRecorder(Device& device)
      : subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::connection::Event>&>(device), this)) {}
  void OnEvent(void*, const utilities::event::EventArgs<device::connection::Event>& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_.push_back(args.Payload().status);
  }
  std::vector<int> Statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> statuses_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

using DiagnosticRecorder = DiagnosticCapture;

// While it lives, no job queue can start a worker once it has been made, as
// when the system has no thread to spare; the failures reported meanwhile
// are recorded.
class NoWorkerStarts {
 public:
  NoWorkerStarts() { utilities::TaskQueue::FailWorkerStartsForTesting(true); }
  ~NoWorkerStarts() { utilities::TaskQueue::FailWorkerStartsForTesting(false); }
  NoWorkerStarts(const NoWorkerStarts&) = delete;
  NoWorkerStarts& operator=(const NoWorkerStarts&) = delete;
  std::string Reported() { return reports_.Text(); }

 private:
  DiagnosticRecorder reports_;
};

// What one simulated product is.
struct Product {
  const char* name;
  std::uint16_t vendorId;
  std::uint16_t productId;
  const char* type;  // mock document type; empty for a camera
  const char* build;
  const char* version;
  // The USB serial text (a manufacturing KRN120 on product id 0x0002 says so
  // there).
  const wchar_t* usbSerial = L"USB0001";
};

// The mock document of a bar with identity `identity`.
inline json BarDocument(const Product& product, const std::string& identity) {
  json file = {{"type", product.type},
               {"buildType", product.build},
               {"state", {{"firmwareVersion", product.version}}}};
  const std::string type = product.type;
  if (type == "krn150" || type == "dual-krn") {
    file["boxAddress"] = identity;
  } else {
    file["serialNumber"] = identity;
  }
  if (type == "ZEP_SystemHub") {
    file["ZEP_SystemHub_count"] = 1;
    file["ZEP_AudioBar_count"] = 2;
    file["ZEP_MicPod_count"] = 1;
  }
  json document;
  std::string error;
  EXPECT_TRUE(mock::BuildDefaultStatusForMockFile(file, document, &error)) << type << ": " << error;
  return document;
}

// The firmware the simulated bar runs: what it recognises on the wire.
inline device::firmware::Firmware BarFirmware(std::int32_t productType, const std::string& build) {
  device::firmware::Firmware firmware;
  firmware.productType = productType;
  firmware.major = 99;
  firmware.minor = 99;
  firmware.patch = 99;
  firmware.buildType = build == "manufacturing" ? BT::Manufacturing
                       : build == "development" ? BT::Development
                                                : BT::Release;
  return firmware;
}

// The HID collections of a bar: firmware and configuration, and QLP where
// the product speaks it.
inline usbsim::DeviceSpec BarSpec(std::uint16_t vendorId, std::uint16_t productId, std::wstring serial,
                                  const platform::Guid& container, bool quorlink) {
  usbsim::DeviceSpec spec =
      mock::sim::MockUsbDevice::BarSpec(vendorId, productId, std::move(serial), container);
  if (!quorlink) spec.hidCollections.pop_back();
  return spec;
}

inline platform::Guid NewContainer() {
  platform::Guid id;
  EXPECT_TRUE(platform::CreateGuid(id));
  return id;
}

// The wide form of an ASCII text.
inline std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A camera's information block 43 carries the version at bytes 96..98.
inline std::vector<std::uint8_t> VersionBlock(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  std::size_t offset = 0, capacity = 0;
  protocol::channel::Uvc::InformationArea(43, offset, capacity);
  std::vector<std::uint8_t> block(capacity, 0);
  block[144 - offset] = major;
  block[145 - offset] = minor;
  block[146 - offset] = patch;
  return block;
}

// Waits (real time, at most `bound`) until `done` holds: for what threads of
// their own publish after a test has released them.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The number of threads before a test starts its own: a thread started and
// joined first lets a sanitizer start its helper thread.
inline int BaselineThreadCount() {
  std::thread([] {}).join();
  std::this_thread::sleep_for(50ms);
  return ThreadCount();
}

// Waits (at most `bound`) until the process has at most `count` threads.
inline bool WaitForThreadCount(int count, std::chrono::milliseconds bound = 5s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (ThreadCount() > count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A USB monitor whose walks wait while the test holds `walks`: a bar that the
// test unplugs and plugs again under it is away for no walk to see it gone.
class WalkGuardedMonitor : public network::physical::WindowsUsbConnectionMonitor {
 public:
  WalkGuardedMonitor(std::vector<network::physical::ProductFilter> filters,
                     std::chrono::milliseconds debounce, std::mutex& walks)
      : WindowsUsbConnectionMonitor(std::move(filters), debounce), walks_(walks) {}
  ~WalkGuardedMonitor() override { Shutdown(); }
  std::vector<std::shared_ptr<network::physical::Connection>> EnumerateConnections() override {
    std::lock_guard<std::mutex> lock(walks_);
    return WindowsUsbConnectionMonitor::EnumerateConnections();
  }

 private:
  std::mutex& walks_;
};

// A manager over the simulated bus whose USB monitor reacts within a
// millisecond, with a hand-moved clock; the agents' pauses are skipped.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
    clock_ = std::make_shared<ManualClock>();
  }
  void TearDown() override {
    manager_.reset();
    usbMonitor_ = fileMonitor_ = nullptr;
    sessionMonitor_ = nullptr;
    plugged_.clear();
    usbsim::Bus::Instance().UnplugAll();
    device::configuration::SetSleeper({});
  }

  DeviceManager::Settings Settings() {
    DeviceManager::Settings settings;
    settings.monitorFile = false;
    settings.traceMaxEntries = 500;
    settings.clock = clock_;
    settings.usbMonitorFactory = [this](std::vector<network::physical::ProductFilter> filters) {
      auto monitor = std::make_unique<WalkGuardedMonitor>(std::move(filters), debounce_, walks_);
      usbMonitor_ = monitor.get();
      return monitor;
    };
    // The mock monitors walk and list every few milliseconds.
    settings.fileMonitorFactory = [this](std::vector<network::physical::ProductFilter> filters) {
      network::physical::FileMonitorTiming timing;
      timing.poll = 5ms;
      timing.debounce = 1ms;
      auto monitor = std::make_unique<network::physical::FileConnectionMonitor>(
          std::move(filters), std::vector<std::wstring>{}, 0, timing);
      fileMonitor_ = monitor.get();
      return monitor;
    };
    settings.sessionMonitorFactory = [this](std::vector<network::physical::ProductFilter> filters) {
      auto monitor = std::make_unique<network::physical::SocketConnectionMonitor>(
          std::move(filters), network::physical::SessionMonitorTiming{20ms, {}});
      sessionMonitor_ = monitor.get();
      return monitor;
    };
    return settings;
  }

  void StartManager() { StartManager(Settings()); }
  void StartManager(DeviceManager::Settings settings) {
    manager_.reset();
    usbMonitor_ = fileMonitor_ = nullptr;
    sessionMonitor_ = nullptr;
    manager_ = std::make_unique<DeviceManager>(std::promise<void>(), std::move(settings));
    events_ = std::make_unique<TextRecorder>(*manager_);
  }

  // Has the monitor enumerate the bus as it is now and waits until the
  // monitor and the manager have handled every change.
  void Settle() {
    if (usbMonitor_ != nullptr) usbMonitor_->ScheduleRefresh();
    if (sessionMonitor_ != nullptr) sessionMonitor_->ScheduleRefresh();
    for (int round = 0; round < 2; ++round) {
      for (auto* monitor : {usbMonitor_, fileMonitor_}) {
        ASSERT_TRUE(monitor == nullptr || monitor->WaitUntilIdleForTesting(20s));
      }
      ASSERT_TRUE(manager_->WaitUntilIdleForTesting(60s));
    }
  }

  // Unplugs the plugged bars and waits until a KRN150's grace and the
  // manager's removal notice both wait (on the test's clock).
  void UnplugIntoGrace() {
    plugged_.clear();
    Settle();
    ASSERT_TRUE(clock_->WaitForWaiters(2));
  }

  // Plugs a simulated bar of `product` whose identity is `identity`.
  std::shared_ptr<mock::sim::MockUsbDevice> PlugBar(const Product& product, const std::string& identity,
                                                    bool quorlink) {
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(product, identity));
    return PlugBar(product, state, quorlink);
  }
  std::shared_ptr<mock::sim::MockUsbDevice> PlugBar(const Product& product,
                                                    const std::shared_ptr<InMemoryMockState>& state,
                                                    bool quorlink,
                                                    const platform::Guid& container = NewContainer()) {
    const std::int32_t productType = ProductTypeOf(product.type);
    auto device = mock::sim::MockUsbDevice::Plug(
        BarSpec(product.vendorId, product.productId, product.usbSerial, container, quorlink), state,
        BarFirmware(productType, product.build));
    plugged_.push_back(device);
    return device;
  }

  static std::int32_t ProductTypeOf(const std::string& type) {
    if (type == "krn120") return PT::KRN120;
    if (type == "krn150" || type == "dual-krn") return PT::KRN150;
    if (type == "krn160" || type == "krn190") return PT::KRN160;
    if (type == "ZEP_SystemHub") return PT::ZEPSystemHub;
    return PT::Unrecognized;
  }

  static std::string FirmwareText(const device::firmware::Firmware& f) {
    return std::to_string(f.major) + "." + std::to_string(f.minor) + "." + std::to_string(f.patch);
  }

  std::shared_ptr<ManualClock> clock_;
  // Held by a test while it swaps plugs that no USB walk may see half done
  // (declared before the manager, whose monitor uses it).
  std::mutex walks_;
  std::unique_ptr<DeviceManager> manager_;
  std::unique_ptr<TextRecorder> events_;
  network::physical::ConnectionMonitor* usbMonitor_ = nullptr;
  network::physical::ConnectionMonitor* fileMonitor_ = nullptr;
  network::physical::SocketConnectionMonitor* sessionMonitor_ = nullptr;
  std::chrono::milliseconds debounce_ = 1ms;
  std::vector<std::shared_ptr<mock::sim::MockUsbDevice>> plugged_;
};

}  // namespace bexlon::testing
