// Listener windows of the simulated bus.
#include <algorithm>
#include <condition_variable>
#include <deque>

#include "platform/devices/ListenerRegistries.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::usb::sim {

// A listener window: a message queue plus the interface classes it is
// registered for.
class SimWindow final : public devices::MessageWindow {
 public:
  explicit SimWindow(Bus& bus) : bus_(bus) {}

  Win32Error RegisterInterfaceNotice(const Guid& interfaceClass, std::uintptr_t& handle) override;
  Win32Error UnregisterNotice(std::uintptr_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_.Remove(handle);
  }
  // Blocks without a time limit and returns 1 with the oldest message. It returns 0 only after
  // Destroy, which empties the queue, so a reader loop can end on 0.
  int GetMessage(devices::WindowMessage& out) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping and after each wake-up, so a message queued earlier
    // is not missed and a stray wake-up does no harm.
    changed_.wait(lock, [this] { return destroyed_ || !queue_.empty(); });
    if (queue_.empty()) return 0;
    out = std::move(queue_.front());
    queue_.pop_front();
    return 1;
  }
  // The close message lines up behind notices already queued and does not destroy the window; that
  // is left to whoever reads it. False means the window was already destroyed.
  bool PostClose() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return false;
    devices::WindowMessage close;
    close.message = devices::kWmClose;
    queue_.push_back(std::move(close));
    changed_.notify_all();
    return true;
  }
  // Drops unread messages and wakes blocked readers, which then see the flag and an empty queue
  // and return 0. Later registrations, closes and deliveries are refused or ignored.
  void Destroy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    destroyed_ = true;
    queue_.clear();
    notices_.Clear();
    changed_.notify_all();
  }
  // Queues a notice when the window is registered for the class (a notice
  // without a header reaches every window).
  void Deliver(const devices::WindowMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    const bool wanted = message.headerDeviceType != devices::kDbtDevtypDeviceInterface ||
                        notices_.Wants(message.interfaceClass);
    if (!wanted) return;
    queue_.push_back(message);
    changed_.notify_all();
  }
  bool Destroyed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
  }
  ~SimWindow() override = default;

 private:
  Bus& bus_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<devices::WindowMessage> queue_;
  devices::NoticeRegistrations notices_;
  bool destroyed_ = false;
  friend class Bus;
};

// Takes the bus lock and the window lock one after the other, never nested: LiveWindows takes a
// window's lock while holding sideMutex_, so the opposite nesting could deadlock.
Win32Error SimWindow::RegisterInterfaceNotice(const Guid& interfaceClass, std::uintptr_t& handle) {
  bool fails = false;
  {
    std::lock_guard<std::mutex> side(bus_.sideMutex_);
    // Counts attempts over all windows since the faults were last set, failed ones included. With
    // registerNoticeFailsAt at 1 the second attempt fails and the third goes through.
    const std::size_t index = bus_.noticeRegistrations_++;
    fails = bus_.notificationFaults_.registerNoticeFailsAt &&
            *bus_.notificationFaults_.registerNoticeFailsAt == index;
  }
  if (fails) return err::kAccessDenied;
  std::lock_guard<std::mutex> lock(mutex_);
  if (destroyed_) return err::kInvalidHandle;
  handle = notices_.Add(interfaceClass);
  return err::kOk;
}

bool Bus::ClassExists(const std::string& className) {
  std::lock_guard<std::mutex> side(sideMutex_);
  return classes_.Exists(className);
}

Win32Error Bus::RegisterWindowClass(const std::string& className) {
  std::lock_guard<std::mutex> side(sideMutex_);
  if (notificationFaults_.registerClassFails) return err::kAccessDenied;
  return classes_.Register(className);
}

Win32Error Bus::UnregisterWindowClass(const std::string& className) {
  std::lock_guard<std::mutex> side(sideMutex_);
  return classes_.Unregister(className);
}

// The class must be registered first. The bus keeps only a weak reference, so the window lives as
// long as the caller holds it.
std::shared_ptr<devices::MessageWindow> Bus::CreateListenerWindow(const std::string& className,
                                                                  Win32Error& error) {
  std::lock_guard<std::mutex> side(sideMutex_);
  if (notificationFaults_.createWindowFails) {
    error = err::kAccessDenied;
    return nullptr;
  }
  if (!classes_.Exists(className)) {
    error = devices::kCannotFindWindowClass;
    return nullptr;
  }
  auto window = std::make_shared<SimWindow>(*this);
  // Windows released since the last call are dropped here, which keeps the list from growing.
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](const auto& w) { return w.expired(); }),
                 windows_.end());
  windows_.push_back(window);
  error = err::kOk;
  return window;
}

void Bus::SetNotificationFaults(NotificationFaults faults) {
  std::lock_guard<std::mutex> side(sideMutex_);
  notificationFaults_ = faults;
  // Restarting the count makes registerNoticeFailsAt relative to this call.
  noticeRegistrations_ = 0;
}

// Sends one message to each window still held by someone; Deliver then filters by class and by the
// destroyed state.
void Bus::PostDeviceChange(std::uintptr_t event, std::uint32_t headerDeviceType, const Guid& interfaceClass,
                           const std::wstring& path) {
  std::vector<std::shared_ptr<SimWindow>> windows;
  {
    std::lock_guard<std::mutex> side(sideMutex_);
    for (const auto& weak : windows_) {
      // Strong references keep the windows alive after the lock is released, so delivery runs
      // without sideMutex_.
      if (auto window = weak.lock()) windows.push_back(std::move(window));
    }
  }
  devices::WindowMessage message;
  message.message = devices::kWmDeviceChange;
  message.wParam = event;
  message.headerDeviceType = headerDeviceType;
  message.interfaceClass = interfaceClass;
  message.devicePath = path;
  for (auto& window : windows) window->Deliver(message);
}

std::size_t Bus::LiveWindows() const {
  std::lock_guard<std::mutex> side(sideMutex_);
  std::size_t live = 0;
  for (const auto& weak : windows_) {
    // A window counts only while someone holds it and Destroy has not run on it.
    if (auto window = weak.lock()) live += window->Destroyed() ? 0 : 1;
  }
  return live;
}

// A bulk device causes two notices, so a window registered for both classes gets two messages per
// plug. HID collections cause none of their own.
void Bus::NotifyDevice(const DeviceSpec& spec, std::uintptr_t event) {
  PostDeviceChange(event, devices::kDbtDevtypDeviceInterface, kUsbDeviceInterfaceClass);
  if (spec.bulk) PostDeviceChange(event, devices::kDbtDevtypDeviceInterface, kBulkInterfaceClass);
}

}  // namespace bexlon::platform::usb::sim
