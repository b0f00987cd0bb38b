/*
 * Checks which channel facades a USB, SPI or UDP connection offers, under which keys, and which
 * transport channel each one uses. Most USB tests plug simulated devices into the bus, enumerate
 * them through Found, wrap the connection in a Usb facade and compare the keys of its map; one
 * hands the connection a channel list directly. The SPI and UDP tests build their connections from
 * a channel list and plug nothing in. Devices have to be on the bus before Found or
 * GetUvcChannelList is called, since the tests work with the result of that one call.
 */
#include <gtest/gtest.h>

#include <set>

#include "../network/DiscoveryFixture.h"
#include "network/physical/UsbMonitor.h"
#include "network/transport/HidChannel.h"
#include "network/transport/SpiChannel.h"
#include "network/transport/UdpChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/channel/UsbBulk.h"
#include "protocol/channel/Uvc.h"
#include "protocol/connection/Usb.h"

namespace bexlon::testing {
namespace {

using network::physical::UsbConnection;
using network::physical::WindowsUsbConnectionMonitor;
using protocol::connection::ChannelMap;
using UsbConn = UsbConnection<platform::Guid>;

// A set, so the comparisons depend neither on the map's own order nor on the order in which
// facades were added.
std::set<std::string> Keys(const ChannelMap& map) {
  std::set<std::string> keys;
  for (const auto& entry : map) keys.insert(entry.first);
  return keys;
}

// The connections the USB monitor finds for the given filter pairs.
std::vector<std::shared_ptr<UsbConn>> Found(std::vector<network::physical::ProductFilter> filters) {
  WindowsUsbConnectionMonitor monitor(std::move(filters));
  std::vector<std::shared_ptr<UsbConn>> out;
  // A connection of another class becomes a null entry instead of being dropped, so the size still
  // counts it and the positions stay those of the enumeration.
  for (auto& c : monitor.EnumerateConnections()) out.push_back(std::dynamic_pointer_cast<UsbConn>(c));
  return out;
}

class ConnectionFacadeTest : public SimBusTest {};

TEST_F(ConnectionFacadeTest, BarAndCameraFromTheMonitorGetTheirKeys) {
  const auto barContainer = NewContainer();
  const auto cameraContainer = NewContainer();
  sim::DeviceSpec bar = BarSpec(barContainer);
  // Set to differ from the camera, which keeps its default speed: the two connections must then
  // report 4 and 3, which shows the speed is read per device.
  bar.speed = sim::UsbSpeed::Super;
  bus().Plug(bar);
  bus().Plug(CameraSpec(cameraContainer, MakerCamera()));

  const auto found = Found({{kVendor, kBarProduct}, {kVendor, kCameraProduct}});
  ASSERT_EQ(found.size(), 2u);
  // The size check alone would let a null entry through, and the lines below dereference both.
  ASSERT_TRUE(found[0] && found[1]);
  EXPECT_EQ(found[0]->name_, platform::GuidToWideString(barContainer));
  EXPECT_EQ(found[0]->speed, 4);
  EXPECT_EQ(found[1]->name_, platform::GuidToWideString(cameraContainer));
  EXPECT_EQ(found[1]->speed, 3);

  auto barFacade = std::make_shared<protocol::connection::Usb>(found[0]);
  const ChannelMap barMap = barFacade->GetChannels();
  EXPECT_EQ(Keys(barMap), (std::set<std::string>{"bulk-transfer", "config", "fw-file", "fw-load",
                                                 "fw-version", "quorlink"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::UsbBulk>(barMap.at("bulk-transfer")));
  // Three distinct facades over one HID channel.
  EXPECT_NE(barMap.at("fw-load"), barMap.at("fw-version"));
  EXPECT_NE(barMap.at("fw-load"), barMap.at("fw-file"));
  EXPECT_EQ(barMap.at("fw-load")->transport_, barMap.at("fw-file")->transport_);
  // The firmware keys and "config" go over different channels on the bar, unlike on the camera
  // further down, where they share one.
  EXPECT_NE(barMap.at("fw-load")->transport_, barMap.at("config")->transport_);
  // Building the map selects no protocol; whoever takes a facade from it has to set one.
  for (const auto& entry : barMap) EXPECT_TRUE(entry.second->protocol_.empty()) << entry.first;

  auto cameraFacade = std::make_shared<protocol::connection::Usb>(found[1]);
  const ChannelMap cameraMap = cameraFacade->GetChannels();
  EXPECT_EQ(Keys(cameraMap), (std::set<std::string>{"config", "fw-file", "fw-load", "fw-version"}));
  for (const auto& entry : cameraMap) {
    EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::Uvc>(entry.second)) << entry.first;
    EXPECT_TRUE(entry.second->protocol_.empty()) << entry.first;
  }
  // Two facades over one channel: each has its own protocol_, so "config" and "fw-load" can be set
  // up differently while using the same transport.
  EXPECT_NE(cameraMap.at("config"), cameraMap.at("fw-load"));
  EXPECT_EQ(cameraMap.at("config")->transport_, cameraMap.at("fw-load")->transport_);
}

TEST_F(ConnectionFacadeTest, CameraKeepsItsOtherHidKeysAndItsUvcFacadesWin) {
  sim::DeviceSpec camera = CameraSpec(NewContainer(), MakerCamera());
  // The config and firmware pages compete with the camera's UVC facades for the same four keys,
  // while page 0x000C gives "cntrl", which no UVC facade claims. The map thus ends with five keys:
  // one HID facade and four UVC ones.
  camera.hidCollections = {{0x000C, 1, {}}, {kConfigPage, 1, {}}, {kFirmwarePage, 1, {}}};
  bus().Plug(camera);
  const auto found = Found({{kVendor, kCameraProduct}});
  ASSERT_EQ(found.size(), 1u);
  // The Usb facade is a temporary here; the map stays usable because it holds shared pointers to
  // the channel facades.
  const ChannelMap map = protocol::connection::Usb(found[0]).GetChannels();
  EXPECT_EQ(Keys(map), (std::set<std::string>{"cntrl", "config", "fw-file", "fw-load", "fw-version"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::Hid>(map.at("cntrl")));
  for (const char* key : {"config", "fw-file", "fw-load", "fw-version"}) {
    EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::Uvc>(map.at(key))) << key;
  }
}

TEST_F(ConnectionFacadeTest, OtherCamerasGetOnlyConfigAndVendorPagesAddNothing) {
  const auto container = NewContainer();
  // The same simulated camera under another vendor and product id, so the missing firmware keys
  // come from the ids and not from what the camera can do.
  sim::DeviceSpec other = CameraSpec(container, MakerCamera(), 0x046D, 0x0825);
  other.hidCollections = {{kConfigPage, 1, {}}, {0xFF00, 1, {}}};
  bus().Plug(other);
  const auto found = Found({{0x046D, 0x0825}});
  ASSERT_EQ(found.size(), 1u);
  auto facade = std::make_shared<protocol::connection::Usb>(found[0]);
  const ChannelMap map = facade->GetChannels();
  EXPECT_EQ(Keys(map), (std::set<std::string>{"config"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::Uvc>(map.at("config")));

  // On a maker's device other than the camera, a UVC channel replaces the
  // HID "config" facade; a HID page 0xFF00 adds nothing.
  bus().UnplugAll();
  sim::DeviceSpec bar = BarSpec(NewContainer());
  bar.hidCollections.push_back({0xFF00, 1, {}});
  bar.camera = MakerCamera();
  bus().Plug(bar);
  const auto bars = Found({{kVendor, kBarProduct}});
  ASSERT_EQ(bars.size(), 1u);
  const ChannelMap barMap = protocol::connection::Usb(bars[0]).GetChannels();
  // The same six keys as for a plain bar: the UVC channel takes over "config" without adding a
  // key, and the extra HID page adds none.
  EXPECT_EQ(barMap.size(), 6u);
  EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::Uvc>(barMap.at("config")));
}

TEST_F(ConnectionFacadeTest, LaterUvcChannelOfAnotherCameraWins) {
  // Separate containers let each lookup below return exactly one channel, so a and b are known to
  // belong to different cameras.
  const auto first = NewContainer();
  const auto second = NewContainer();
  bus().Plug(CameraSpec(first, MakerCamera(), 0x046D, 0x0825));
  bus().Plug(CameraSpec(second, MakerCamera(), 0x046D, 0x0825));
  auto a = network::transport::GetUvcChannelList(first);
  auto b = network::transport::GetUvcChannelList(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // A connection of another vendor whose cached list holds both channels.
  struct ListedConnection : UsbConn {
    using UsbConn::SetChannels;
    using UsbConn::UsbConn;
  };
  // Its container is a new one with no device plugged in, so the channels can only come from the
  // list set on the next line.
  auto connection = std::make_shared<ListedConnection>(NewContainer(), 0x046D, 0x0825, L"", 0);
  connection->SetChannels({a.front(), b.front()});
  const ChannelMap map = protocol::connection::Usb(connection).GetChannels();
  EXPECT_EQ(Keys(map), (std::set<std::string>{"config"}));
  // Both channels claim "config"; the list order decides, and b, being last, replaces a.
  EXPECT_EQ(map.at("config")->transport_, b.front());
}

TEST_F(ConnectionFacadeTest, GetChannelsCopiesTheMapNotTheFacades) {
  bus().Plug(BarSpec(NewContainer()));
  const auto found = Found({{kVendor, kBarProduct}});
  ASSERT_EQ(found.size(), 1u);
  protocol::connection::Usb facade(found[0]);
  ChannelMap copy = facade.GetChannels();
  // Equal pointers: the copied map refers to the very facades the connection holds, so a change
  // made through one is seen through the other. Erasing a key below affects the copy alone.
  EXPECT_EQ(copy.at("config"), facade.channels_.at("config"));
  copy.erase("config");
  EXPECT_EQ(facade.channels_.count("config"), 1u);
  EXPECT_EQ(facade.usbConnection_, found[0]);
  EXPECT_EQ(facade.connection_, found[0]);
}

TEST_F(ConnectionFacadeTest, UdpIdentityFromTheDeviceRecord) {
  // Each row gives a record with the product and build types expected from it. A fifth byte of 0,
  // 1 or 2 comes back as the build type, while 7 gives 3. The fifth row differs from the first
  // only in its two leading bytes, which turns product 6 into 8 but leaves build 0. A record of
  // two bytes or none gives 8 and 3.
  const struct {
    std::vector<std::uint8_t> record;
    int product, build;
  } cases[] = {
      {{0x93, 0x5C, 0x04, 0x81, 0}, 6, 0},
      {{0x93, 0x5C, 0x04, 0x00, 1}, 5, 1},
      {{0x93, 0x5C, 0x04, 0x82, 2}, 7, 2},
      {{0x93, 0x5C, 0x01, 0x00, 7}, 8, 3},
      {{0x6D, 0x04, 0x04, 0x81, 0}, 8, 0},
      {{0x93, 0x5C}, 8, 3},
      {{}, 8, 3},
  };
  for (const auto& c : cases) {
    auto connection = std::make_shared<network::physical::UDPSocketDeviceConnection>(
        c.record, std::vector<std::shared_ptr<network::transport::Channel>>{});
    protocol::connection::UDPSockConnectionFacade facade(connection);
    EXPECT_EQ(facade.GetProductType(), c.product);
    EXPECT_EQ(facade.GetBuildType(), c.build);
    EXPECT_TRUE(facade.GetChannels().empty());  // no channel: no facade, no crash
  }
  auto spi = std::make_shared<network::physical::SPIConnection>(
      std::vector<std::shared_ptr<network::transport::Channel>>{});
  protocol::connection::SPI spiFacade(spi);
  // The SPI product type does not depend on a channel: it is 2 even with an empty list.
  EXPECT_EQ(spiFacade.GetProductType(), 2);
  EXPECT_TRUE(spiFacade.GetChannels().empty());
}

TEST_F(ConnectionFacadeTest, SpiAndUdpFacadesOverTheirFirstChannel) {
  auto spiChannel = std::make_shared<network::transport::SPIChannel>();
  auto spi = std::make_shared<network::physical::SPIConnection>(
      std::vector<std::shared_ptr<network::transport::Channel>>{spiChannel});
  const ChannelMap spiMap = protocol::connection::SPI(spi).GetChannels();
  EXPECT_EQ(Keys(spiMap), (std::set<std::string>{"config", "fw-file", "fw-load", "fw-version", "quorlink"}));
  // All five SPI facades share the one channel, yet "config" and "quorlink" are separate objects.
  for (const auto& entry : spiMap) EXPECT_EQ(entry.second->transport_, spiChannel);
  EXPECT_NE(spiMap.at("config"), spiMap.at("quorlink"));

  auto udpChannel = std::make_shared<network::transport::UDPSocketChannel>("127.0.0.1", "9");
  // The SPI channel in second place must be ignored: only "quorlink" appears, over the UDP
  // channel.
  auto udp = std::make_shared<network::physical::UDPSocketDeviceConnection>(
      std::vector<std::uint8_t>{0x93, 0x5C, 0x04, 0x81, 0},
      std::vector<std::shared_ptr<network::transport::Channel>>{udpChannel, spiChannel});
  const ChannelMap udpMap = protocol::connection::UDPSockConnectionFacade(udp).GetChannels();
  EXPECT_EQ(Keys(udpMap), (std::set<std::string>{"quorlink"}));
  EXPECT_EQ(udpMap.at("quorlink")->transport_, udpChannel);

  // A first channel of another class gives no facade.
  auto mixed = std::make_shared<network::physical::SPIConnection>(
      std::vector<std::shared_ptr<network::transport::Channel>>{udpChannel, spiChannel});
  // The SPI channel is present but second, so the map stays empty: the facade looks at the first
  // entry and does not search on for one that fits.
  EXPECT_TRUE(protocol::connection::SPI(mixed).GetChannels().empty());
}

}  // namespace
}  // namespace bexlon::testing
