// Fixtures of the Linux backend tests: a testbed bench per test, bars on it
// that answer through the mock logic of the simulated bus
// (mock::sim::MockUsbDevice), and the device manager of the device-core
// tests running over the real backend (this program chooses no simulated
// hardware, so every USB family is the Linux one).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "../devicecore/DeviceCoreSupport.h"
#include "EmulatedCamera.h"
#include "EmulatedUsb.h"
#include "device/command/Response.h"
#include "platform/Hardware.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::testing {

namespace lb = linuxbed;

// A bar on the testbed: the mock logic that answers it and its nodes.
struct TestbedBar {
  std::shared_ptr<mock::sim::MockUsbDevice> mock;
  std::shared_ptr<lb::EmulatedDevice> usb;
};

// Where a bar sits and what its USB side says.
struct Placement {
  std::string sysName = "1-1";
  std::string usbSerial = "USB0001";
  std::string speed = "480";
  bool quorlink = false;
  bool bulk = false;
};

inline std::int32_t ProductTypeOfDocument(const std::string& type) {
  if (type == "krn120") return PT::KRN120;
  if (type == "krn150" || type == "dual-krn") return PT::KRN150;
  if (type == "krn160" || type == "krn190") return PT::KRN160;
  if (type == "ZEP_SystemHub") return PT::ZEPSystemHub;
  return PT::Unrecognized;
}

// Plugs a bar of `product` whose state is `state` at `where`; frames the
// mock logic does not take (firmware-load reports, bulk transfers) go to
// `loader` when one is given.
inline TestbedBar PlugTestbedBar(lb::Bench& bench, const Product& product,
                                 const std::shared_ptr<InMemoryMockState>& state, const Placement& where,
                                 usbsim::Responder loader = {}) {
  TestbedBar bar;
  bar.mock = mock::sim::MockUsbDevice::Unplugged(
      BarSpec(product.vendorId, product.productId, Wide(where.usbSerial), NewContainer(), where.quorlink),
      state, BarFirmware(ProductTypeOfDocument(product.type), product.build));
  if (loader) bar.mock->SetFirmwareLoader(std::move(loader));
  lb::UsbDeviceSpec spec =
      lb::BarUsbSpec(where.sysName, where.usbSerial, product.productId, where.quorlink, where.bulk);
  spec.speed = where.speed;
  std::weak_ptr<mock::sim::MockUsbDevice> weak = bar.mock;
  bar.usb = bench.Plug(std::move(spec), [weak](const usbsim::Transfer& transfer) {
    const auto alive = weak.lock();
    return alive ? alive->Answer(transfer) : std::vector<lb::Frame>{};
  });
  for (auto& [collection, report] : bar.mock->InitialReports()) bar.usb->Queue(false, collection, report);
  return bar;
}

inline const Product kTestbedKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
inline const Product kTestbedKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
inline const Product kTestbedKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "2.0.0"};

inline Placement At(const std::string& sysName, const std::string& usbSerial, bool quorlink,
                    const std::string& speed = "480") {
  Placement where;
  where.sysName = sysName;
  where.usbSerial = usbSerial;
  where.quorlink = quorlink;
  where.speed = speed;
  return where;
}

// The maker's VYC70 as its extension units answer: serial number
// "VYC70-0042" in information buffer 39, firmware 10.2.7 in the version
// block and the other information blocks empty.
inline std::shared_ptr<lb::camsim::Camera> MakerVyc70() {
  auto camera = std::make_shared<lb::camsim::Camera>(lb::camsim::CameraSpec::Maker());
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0', '-', '0', '0', '4', '2'};
  serial.resize(40, 0);
  camera->SetBuffer(39, serial);
  for (std::uint8_t block = 42; block <= 47; ++block) {
    std::size_t offset = 0;
    std::size_t capacity = 0;
    protocol::channel::Uvc::InformationArea(block, offset, capacity);
    camera->SetBuffer(block, block == 43 ? VersionBlock(10, 2, 7) : std::vector<std::uint8_t>(capacity, 0));
  }
  return camera;
}

// Runs `request` and returns the one response it delivered.
inline std::shared_ptr<device::command::Response> AskDevice(
    const std::function<void(Device::ResponseCallback)>& request) {
  std::vector<std::shared_ptr<device::command::Response>> responses;
  request([&responses](std::shared_ptr<device::command::Response> r) { responses.push_back(std::move(r)); });
  EXPECT_EQ(responses.size(), 1u);
  return responses.empty() ? device::command::MakeResponse("ErrorUnknown") : responses.back();
}

// The device manager over the testbed's devices; the manager is gone before
// the testbed is.
class LinuxManagerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
    ManagerTest::SetUp();
    bench_ = std::make_unique<lb::Bench>();
  }
  void TearDown() override {
    ManagerTest::TearDown();
    bars_.clear();
    bench_.reset();
  }

  TestbedBar& Plug(const Product& product, const std::string& identity, const Placement& where,
                   usbsim::Responder loader = {}) {
    return Plug(product, std::make_shared<InMemoryMockState>(BarDocument(product, identity)), where,
                std::move(loader));
  }
  TestbedBar& Plug(const Product& product, const std::shared_ptr<InMemoryMockState>& state,
                   const Placement& where, usbsim::Responder loader = {}) {
    bars_.push_back(PlugTestbedBar(*bench_, product, state, where, std::move(loader)));
    return bars_.back();
  }
  void Unplug(TestbedBar& bar) { bench_->Unplug(*bar.usb); }

  // Waits until the manager has published `count` events (the monitor saw
  // the uevents by itself: nothing schedules a refresh here), then until it
  // is idle.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds bound = 20s) {
    if (!WaitUntil([&] { return events_->Texts().size() >= count; }, bound)) return false;
    return manager_->WaitUntilIdleForTesting(20s);
  }

  std::unique_ptr<lb::Bench> bench_;
  std::deque<TestbedBar> bars_;
};

}  // namespace bexlon::testing
