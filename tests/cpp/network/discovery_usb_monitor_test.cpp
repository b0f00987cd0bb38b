/*
 * Checks what a single enumeration makes of a simulated bus: which devices become connections, and
 * which name, ids, serial number, port speed and channels they get. A test plugs device specs into
 * the bus and calls Enumerate, which asks a monitor that was never started, so the result does not
 * depend on notices or a debounce. Serial number and speed are linked, because the hub walk finds
 * a device's port by its serial number; tests that upset the instance id therefore look at both.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "DiscoveryFixture.h"
#include "network/physical/UsbMonitor.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "network/transport/UvcChannel.h"

namespace bexlon::testing {
namespace {

using network::physical::ProductFilter;
using network::physical::UsbConnection;
using network::physical::WindowsUsbConnectionMonitor;
using UsbConn = UsbConnection<platform::Guid>;

// The connections are shared, so they outlive the local monitor. One of another type is reported
// as a failure and left out, so the returned list holds no null pointers.
std::vector<std::shared_ptr<UsbConn>> Enumerate(std::vector<ProductFilter> filters) {
  WindowsUsbConnectionMonitor monitor(std::move(filters));
  std::vector<std::shared_ptr<UsbConn>> out;
  for (auto& c : monitor.EnumerateConnections()) {
    auto usb = std::dynamic_pointer_cast<UsbConn>(c);
    EXPECT_TRUE(usb);
    if (usb) out.push_back(usb);
  }
  return out;
}

template <typename T>
std::size_t CountOf(const network::physical::Connection& c) {
  // Fetched once, so that both iterators below belong to the same list.
  const auto channels = c.Channels();
  return static_cast<std::size_t>(std::count_if(channels.begin(), channels.end(), [](const auto& ch) {
    return std::dynamic_pointer_cast<T>(ch) != nullptr;
  }));
}

class UsbMonitorTest : public SimBusTest {};

TEST_F(UsbMonitorTest, BarAndCameraBecomeConnectionsWithTheirPortSpeeds) {
  const auto barContainer = NewContainer();
  const auto cameraContainer = NewContainer();
  sim::DeviceSpec bar = BarSpec(barContainer);
  bar.speed = sim::UsbSpeed::SuperPlus;
  bus().Plug(bar);
  bus().Plug(CameraSpec(cameraContainer, MakerCamera()));
  bus().Plug(Spec(NewContainer(), 0x0777, {{kConfigPage, 1, {}}}));  // not in the filter

  auto found = Enumerate({{kVendor, kBarProduct}, {kVendor, kCameraProduct}});
  ASSERT_EQ(found.size(), 2u);
  const auto& b = found[0];
  EXPECT_EQ(b->name_, platform::GuidToWideString(barContainer));
  // 32 hex digits, 4 hyphens and 2 braces make 38.
  EXPECT_EQ(b->name_.size(), 38u);
  EXPECT_EQ(b->name_.front(), L'{');
  EXPECT_EQ(b->type_, 0);
  EXPECT_EQ(b->vendorId, kVendor);
  EXPECT_EQ(b->productId, kBarProduct);
  EXPECT_EQ(b->serialNumber, L"BAR0001");
  // SuperPlus is reported as 5 and Super, in a later test, as 4; 0 is left for a port that was not
  // found.
  EXPECT_EQ(b->speed, 5);
  EXPECT_EQ(CountOf<network::transport::HidChannel>(*b), 3u);
  EXPECT_EQ(CountOf<network::transport::BulkChannel>(*b), 1u);
  // HID channels first, bulk last.
  EXPECT_TRUE(std::dynamic_pointer_cast<network::transport::BulkChannel>(b->Channels().back()));

  const auto& c = found[1];
  EXPECT_EQ(c->name_, platform::GuidToWideString(cameraContainer));
  EXPECT_EQ(c->speed, 3);
  EXPECT_EQ(CountOf<network::transport::UvcChannel>(*c), 1u);
  EXPECT_EQ(c->Channels().size(), 1u);
}

TEST_F(UsbMonitorTest, FirstMatchingFilterPairIsRecorded) {
  bus().Plug(BarSpec(NewContainer()));
  // The first pair has the wrong product and the last two are the same: the device matches the
  // second and still gives one connection, not two.
  auto found = Enumerate({{kVendor, 0x0002}, {kVendor, kBarProduct}, {kVendor, kBarProduct}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->productId, kBarProduct);
  // Vendor and product must match together; the right product under another vendor finds nothing.
  EXPECT_TRUE(Enumerate({{0x1234, kBarProduct}}).empty());
}

TEST_F(UsbMonitorTest, DeviceWithUnreadableContainerIsSkipped) {
  const auto id = bus().Plug(BarSpec(NewContainer()));
  sim::FaultPlan faults;
  faults.containerIdUnreadable = true;
  bus().SetFaults(id, faults);
  // A second, readable bar shows that the enumeration goes on after the skipped one.
  bus().Plug(BarSpec(NewContainer(), L"OTHER"));
  auto found = Enumerate({{kVendor, kBarProduct}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->serialNumber, L"OTHER");
}

TEST_F(UsbMonitorTest, DeviceOutsideTheHubTreeKeepsSpeedZero) {
  sim::DeviceSpec bar = BarSpec(NewContainer());
  // No hub in the tree has this port, so the walk finds nothing, yet the device still becomes a
  // connection.
  bar.port = sim::PortSpec{99, 1};
  bus().Plug(bar);
  auto found = Enumerate({{kVendor, kBarProduct}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->speed, 0);
}

TEST_F(UsbMonitorTest, InstanceIdTooLongForItsBufferGivesNoSerial) {
  bus().Plug(BarSpec(NewContainer(), std::wstring(200, L'7')));
  auto found = Enumerate({{kVendor, kBarProduct}});
  ASSERT_EQ(found.size(), 1u);
  // The failed read costs the serial number, and with it the speed, but not the connection.
  EXPECT_EQ(found[0]->serialNumber, L"");
  EXPECT_EQ(found[0]->speed, 0);
}

// The instance id carries a serial number beyond U+FFFF as a surrogate pair:
// it must come back as its one code point, and the hub walk must then find
// the device's port by it.
TEST_F(UsbMonitorTest, SerialBeyondTheBasicPlaneComesBackWhole) {
  // U+1F600 is the pair D83D DE00 in UTF-16; taking each unit as a character of its own would give
  // a serial number that is one too long.
  sim::DeviceSpec bar = BarSpec(NewContainer(), L"SN\U0001F600");
  bar.speed = sim::UsbSpeed::Super;
  bus().Plug(bar);
  auto found = Enumerate({{kVendor, kBarProduct}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->serialNumber, L"SN\U0001F600");
  EXPECT_EQ(found[0]->speed, 4);
}

TEST_F(UsbMonitorTest, PropertyBytesBecomeTheGuid) {
  const std::uint8_t bytes[16] = {0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11,
                                  0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
  platform::Guid guid;
  ASSERT_TRUE(network::physical::PropertyBytesToGuid(bytes, guid));
  // The first three fields are stored low byte first, so 10 BF DC A5 reads a5dcbf10, while the
  // last eight bytes keep their order.
  EXPECT_EQ(network::physical::GuidToWideString(guid), L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_FALSE(network::physical::PropertyBytesToGuid(nullptr, guid));
}

}  // namespace
}  // namespace bexlon::testing
