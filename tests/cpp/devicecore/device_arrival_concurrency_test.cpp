// A bar plugged at any moment around the manager's start is listed exactly
// once, without anything but its own arrival to make the monitor look.
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

const Product kBar{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};

enum class PlugMoment {
  BeforeTheStart,
  // After the manager's own enumeration, before its monitor listens: the
  // arrival notice reaches no window.
  BetweenEnumerationAndListening,
  RightAfterTheStart,
};

// Runs `onFirstEnumeration` once, right after the first enumeration (the
// manager's own, made before Start).
class PlugAfterFirstEnumeration : public network::physical::WindowsUsbConnectionMonitor {
 public:
  PlugAfterFirstEnumeration(std::vector<network::physical::ProductFilter> filters,
                            std::chrono::milliseconds debounce, std::function<void()> onFirstEnumeration)
      : WindowsUsbConnectionMonitor(std::move(filters), debounce),
        onFirstEnumeration_(std::move(onFirstEnumeration)) {}
  // No refresh may call into this part while it is destroyed.
  ~PlugAfterFirstEnumeration() override { Shutdown(); }

  std::vector<std::shared_ptr<network::physical::Connection>> EnumerateConnections() override {
    auto found = WindowsUsbConnectionMonitor::EnumerateConnections();
    std::function<void()> once;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      once.swap(onFirstEnumeration_);
    }
    if (once) once();
    return found;
  }

 private:
  std::mutex mutex_;
  std::function<void()> onFirstEnumeration_;
};

class ArrivalTest : public ManagerTest {
 protected:
  void Plug() { PlugBar(kBar, "SN-ARRIVAL", false); }
};

TEST_F(ArrivalTest, BarPluggedAroundTheStartIsListedOnce) {
  const struct {
    PlugMoment moment;
    const char* name;
  } cases[] = {
      {PlugMoment::BeforeTheStart, "before the start"},
      {PlugMoment::BetweenEnumerationAndListening, "between enumeration and listening"},
      {PlugMoment::RightAfterTheStart, "right after the start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Settings();
    settings.usbMonitorFactory = [this, &c](std::vector<network::physical::ProductFilter> filters) {
      std::function<void()> plug;
      if (c.moment == PlugMoment::BetweenEnumerationAndListening) plug = [this] { Plug(); };
      auto monitor = std::make_unique<PlugAfterFirstEnumeration>(std::move(filters), debounce_, plug);
      usbMonitor_ = monitor.get();
      return monitor;
    };
    if (c.moment == PlugMoment::BeforeTheStart) Plug();
    StartManager(std::move(settings));
    if (c.moment == PlugMoment::RightAfterTheStart) Plug();

    EXPECT_TRUE(WaitUntil([&] { return manager_->GetDevices().size() == 1; }));
    // Whatever else the monitor and the manager had queued has run.
    ASSERT_TRUE(usbMonitor_->WaitUntilIdleForTesting(20s));
    ASSERT_TRUE(manager_->WaitUntilIdleForTesting(60s));
    EXPECT_EQ(manager_->GetDevices().size(), 1u);
    EXPECT_EQ(manager_->AllDevicesForTesting().size(), 1u);
    EXPECT_EQ(usbMonitor_->KnownConnections().size(), 1u);

    manager_.reset();
    usbMonitor_ = nullptr;
    plugged_.clear();
    usbsim::Bus::Instance().UnplugAll();
  }
}

}  // namespace
}  // namespace bexlon::testing
