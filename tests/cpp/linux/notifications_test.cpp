// Device-change notices of the real Linux backend: a udev monitor's uevents
// reach the listener windows registered for their interface class, and a
// posted close ends a window's wait at once.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "LinuxTestSupport.h"
#include "platform/devices/DeviceNotifications.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::testing {
namespace {

namespace devices = platform::devices;
namespace usb = platform::usb;

// A window on a thread of its own that records every message it takes.
class Listener {
 public:
  explicit Listener(const std::string& className, const std::vector<platform::Guid>& classes) {
    auto& notices = usb::Usb().Notifications();
    EXPECT_EQ(notices.RegisterWindowClass(className), usb::err::kOk);
    platform::Win32Error error = 1;
    window_ = notices.CreateListenerWindow(className, error);
    EXPECT_TRUE(window_) << error;
    for (const auto& cls : classes) {
      std::uintptr_t handle = 0;
      EXPECT_EQ(window_->RegisterInterfaceNotice(cls, handle), usb::err::kOk);
    }
    thread_ = std::thread([this] {
      devices::WindowMessage message;
      while (window_->GetMessage(message) == 1) {
        if (message.message == devices::kWmClose) window_->Destroy();
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
      }
      ended_ = true;
    });
  }
  ~Listener() {
    window_->PostClose();
    thread_.join();
  }

  // The device-change notices of `event` and `cls` taken so far.
  std::size_t Count(std::uintptr_t event, const platform::Guid& cls) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(), [&](const auto& m) {
      return m.message == devices::kWmDeviceChange && m.wParam == event &&
             m.headerDeviceType == devices::kDbtDevtypDeviceInterface && m.interfaceClass == cls;
    }));
  }
  devices::MessageWindow& Window() { return *window_; }
  bool Ended() const { return ended_; }

 private:
  std::shared_ptr<devices::MessageWindow> window_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<devices::WindowMessage> messages_;
  std::atomic<bool> ended_{false};
};

TEST(LinuxNotifications, UeventsReachTheWindowsOfTheirClassAndACloseEndsTheWaitAtOnce) {
  lb::Bench bench;
  Listener both("both-classes", {usb::kUsbDeviceInterfaceClass, usb::kBulkInterfaceClass});
  Listener bulkOnly("bulk-only", {usb::kBulkInterfaceClass});

  auto bar = bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, true));
  ASSERT_TRUE(WaitUntil([&] {
    return both.Count(devices::kDbtDeviceArrival, usb::kUsbDeviceInterfaceClass) > 0 &&
           both.Count(devices::kDbtDeviceArrival, usb::kBulkInterfaceClass) == 1 &&
           bulkOnly.Count(devices::kDbtDeviceArrival, usb::kBulkInterfaceClass) == 1;
  }));
  // Another vendor's device: a USB device notice, no bulk one.
  bench.Plug(lb::KeyboardUsbSpec("1-2"));
  bench.Unplug(*bar);
  ASSERT_TRUE(WaitUntil([&] {
    return both.Count(devices::kDbtDeviceRemoveComplete, usb::kUsbDeviceInterfaceClass) > 0 &&
           both.Count(devices::kDbtDeviceRemoveComplete, usb::kBulkInterfaceClass) == 1 &&
           bulkOnly.Count(devices::kDbtDeviceRemoveComplete, usb::kBulkInterfaceClass) == 1;
  }));
  EXPECT_EQ(bulkOnly.Count(devices::kDbtDeviceArrival, usb::kUsbDeviceInterfaceClass), 0u);
  EXPECT_EQ(bulkOnly.Count(devices::kDbtDeviceArrival, usb::kBulkInterfaceClass), 1u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(bulkOnly.Window().PostClose());
  ASSERT_TRUE(WaitUntil([&] { return bulkOnly.Ended(); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_FALSE(bulkOnly.Window().PostClose());  // destroyed
}

}  // namespace
}  // namespace bexlon::testing
