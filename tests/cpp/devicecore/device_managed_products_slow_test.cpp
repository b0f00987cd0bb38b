// Managing many UVC products stays linear: each pair added, then removed,
// one call at a time.
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

TEST_F(ManagerTest, TwoHundredThousandManagedProductsComeAndGoInLinearTime) {
  auto settings = Settings();
  settings.monitorFile = true;
  StartManager(std::move(settings));
  std::vector<device::ComponentInfo> products;
  for (std::uint32_t i = 0; i < 200000; ++i) products.push_back({0x1000 + i / 0x10000, i % 0x10000, L""});

  const auto started = std::chrono::steady_clock::now();
  for (const auto& product : products) manager_->AddManagedUvcProduct(product);
  // The last added first: each is the pair farthest from the filter's start.
  for (auto product = products.rbegin(); product != products.rend(); ++product) {
    manager_->RemoveManagedUvcProduct(*product);
  }
  // Linear work takes a few seconds even in a sanitised debug build; a
  // filter that scans itself on every removal or refresh takes minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  auto* usb = dynamic_cast<network::physical::BaseUsbConnectionMonitor*>(usbMonitor_);
  auto* file = dynamic_cast<network::physical::FileConnectionMonitor*>(fileMonitor_);
  ASSERT_NE(usb, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(usb->Filters(), DeviceManager::DefaultProductFilter());
  EXPECT_EQ(file->Filters(), DeviceManager::DefaultProductFilter());
}

}  // namespace
}  // namespace bexlon::testing
