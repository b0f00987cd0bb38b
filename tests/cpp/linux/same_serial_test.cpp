// Devices that report one serial number: generic cameras that all say the
// same, units of one batch. Each needs an instance id, and a camera a
// video-input path, of its own, so that a connection reaches its own device
// alone; a device without a serial number gets one from its port. Through
// the real backends on a testbed: two cameras at two ports, asked through
// the channels their containers find and through the connections the USB
// monitor lists (the opens and ioctls counted at each node); two bars'
// HID and bulk channels; and the device manager's devices made of them.
#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LinuxTestSupport.h"
#include "Utilities/StringConversion.h"
#include "network/physical/UsbMonitor.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "network/transport/UvcChannel.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::testing {
namespace {

namespace cam = platform::camera;
namespace transport = network::transport;
namespace physical = network::physical;
using platform::Guid;

constexpr const char* kPorts[2] = {"1-1", "1-2"};
// The ports' speeds in sysfs, and the speeds a connection records for them.
constexpr const char* kPortSpeeds[2] = {"5000", "12"};
constexpr std::int32_t kConnectionSpeeds[2] = {4, 2};

// The connection of `connections` whose container is `container`.
std::shared_ptr<physical::UsbConnection<Guid>> ConnectionOf(
    const std::vector<std::shared_ptr<physical::Connection>>& connections, const Guid& container) {
  for (const auto& connection : connections) {
    auto usb = std::dynamic_pointer_cast<physical::UsbConnection<Guid>>(connection);
    if (usb && usb->containerId == container) return usb;
  }
  ADD_FAILURE() << "no connection of that container";
  return nullptr;
}

template <typename Kind>
std::vector<std::shared_ptr<Kind>> ChannelsOf(physical::Connection& connection) {
  std::vector<std::shared_ptr<Kind>> found;
  for (const auto& channel : connection.Channels()) {
    if (auto typed = std::dynamic_pointer_cast<Kind>(channel)) found.push_back(std::move(typed));
  }
  return found;
}

// Two of the maker's cameras at ports 1-1 and 1-2 (super and full speed)
// that report one serial number (also in another case: video-input paths are
// compared without regard to case), or none: each video input has a path of
// its own; the channel found by one camera's container opens and asks that
// camera alone; and each connection the USB monitor lists, whose serial text
// the device core reads (its instance id's tail after the last '\' or '/'),
// answers from its own camera and records its own port's speed (which the
// hub walk finds by the port its id carries, also past a camera without a
// serial number at an earlier port). Two cameras of two products that
// report one serial number are told apart by their product ids already and
// keep their plain ids, as two with serial numbers of their own do.
TEST(SameSerialNumber, EachCameraConnectionAnswersFromItsOwnCameraAlone) {
  constexpr std::uint16_t kOtherCameraProductId = 0x0012;
  struct Camera {
    std::uint16_t productId;
    const char* serial;
    // The part of its instance id after the ids, and of its video input's
    // path.
    const wchar_t* instance;
  };
  struct Row {
    const char* name;
    Camera cameras[2];
    // The serial number of a twin plugged at port 1-3 but not set up (not
    // listed), if any.
    const char* twinNotSetUp = nullptr;
  } rows[] = {
      {"one serial number",
       {{lb::kVyc70ProductId, "VYC", L"VYC&1-1"}, {lb::kVyc70ProductId, "VYC", L"VYC&1-2"}}},
      {"one serial number in two cases",
       {{lb::kVyc70ProductId, "vyc", L"vyc&1-1"}, {lb::kVyc70ProductId, "VYC", L"VYC&1-2"}}},
      // The whole serial number counts, as sysfs gives it.
      {"one serial number with a line break in it",
       {{lb::kVyc70ProductId, "VY\nC", L"VY\nC&1-1"}, {lb::kVyc70ProductId, "VY\nC", L"VY\nC&1-2"}}},
      {"one serial number with a '/' in it",
       {{lb::kVyc70ProductId, "VY/C", L"VY/C&1-1"}, {lb::kVyc70ProductId, "VY/C", L"VY/C&1-2"}}},
      // The port is what follows the last '&'.
      {"one serial number with a '&' in it",
       {{lb::kVyc70ProductId, "VY&C", L"VY&C&1-1"}, {lb::kVyc70ProductId, "VY&C", L"VY&C&1-2"}}},
      {"one serial number, two products",
       {{lb::kVyc70ProductId, "VYC", L"VYC"}, {kOtherCameraProductId, "VYC", L"VYC"}}},
      {"serial numbers of their own",
       {{lb::kVyc70ProductId, "VYC1", L"VYC1"}, {lb::kVyc70ProductId, "VYC2", L"VYC2"}}},
      {"no serial number", {{lb::kVyc70ProductId, "", L"6&1-1&0"}, {lb::kVyc70ProductId, "", L"6&1-2&0"}}},
      {"no serial number, and one whose twin is not set up",
       {{lb::kVyc70ProductId, "", L"6&1-1&0"}, {lb::kVyc70ProductId, "VYC", L"VYC&1-2"}},
       "VYC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    std::shared_ptr<lb::camsim::Camera> simulated[2];
    lb::PluggedCamera cameras[2];
    for (int i = 0; i < 2; ++i) {
      const Camera& camera = row.cameras[i];
      simulated[i] = std::make_shared<lb::camsim::Camera>(lb::camsim::CameraSpec::Maker());
      lb::UsbDeviceSpec usb =
          lb::CameraUsbSpec(kPorts[i], lb::kMakerVendorId, camera.productId, camera.serial, "VYC70");
      usb.speed = kPortSpeeds[i];
      cameras[i] = lb::PlugCamera(bench, std::move(usb), simulated[i], {{1, 16}},
                                  "/dev/video" + std::to_string(2 * i), "Bexlon VYC70");
    }
    if (row.twinNotSetUp) {
      lb::UsbDeviceSpec twin =
          lb::CameraUsbSpec("1-3", lb::kMakerVendorId, lb::kVyc70ProductId, row.twinNotSetUp, "VYC70");
      twin.authorized = false;
      bench.Plug(twin);
    }
    std::vector<std::shared_ptr<cam::VideoInput>> inputs;
    ASSERT_EQ(platform::usb::Usb().Cameras().EnumerateVideoInputs(inputs), 0);
    std::vector<std::wstring> paths;
    for (const auto& input : inputs) {
      std::wstring path;
      EXPECT_EQ(input->ReadBagString(L"DevicePath", path), 0);
      paths.push_back(path);
    }
    std::vector<std::wstring> expected;
    for (const Camera& camera : row.cameras) {
      std::wstring lower = camera.instance;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
      wchar_t product[5];
      std::swprintf(product, 5, L"%04x", camera.productId);
      expected.push_back(L"\\\\?\\usb#vid_5c93&pid_" + std::wstring(product) + L"#" + lower +
                         L"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
    }
    EXPECT_EQ(paths, expected);

    // Asked through the channel its container finds, each camera is the
    // only one opened and asked.
    for (int asked = 0; asked < 2; ++asked) {
      SCOPED_TRACE(kPorts[asked]);
      const int other = 1 - asked;
      lb::NodeUse before = lb::SettledUse(cameras[other].videoNode, *cameras[other].node);
      const auto channels =
          transport::GetUvcChannelList(lb::ContainerOf(cameras[asked].usb->Nodes().sysPath));
      ASSERT_EQ(channels.size(), 1u);
      auto uvc = std::dynamic_pointer_cast<transport::UvcChannel>(channels.front());
      ASSERT_TRUE(uvc);
      EXPECT_TRUE(uvc->SetCameraControl(cam::camera_control::kPan, 10 + asked, 2));
      EXPECT_EQ(simulated[asked]->CameraControlState(cam::camera_control::kPan).value, 10 + asked);
      // The other camera's use, less the open and ioctl of the count taken
      // before.
      const lb::NodeUse after = lb::SettledUse(cameras[other].videoNode, *cameras[other].node);
      EXPECT_EQ((lb::NodeUse{after.opens - before.opens - 1, after.ioctls - before.ioctls - 1}),
                (lb::NodeUse{0, 0}));
    }

    physical::WindowsUsbConnectionMonitor monitor(
        {{lb::kMakerVendorId, lb::kVyc70ProductId}, {lb::kMakerVendorId, kOtherCameraProductId}});
    const auto connections = monitor.EnumerateConnections();
    ASSERT_EQ(connections.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(kPorts[i]);
      const auto connection = ConnectionOf(connections, lb::ContainerOf(cameras[i].usb->Nodes().sysPath));
      ASSERT_TRUE(connection);
      const std::wstring instance = row.cameras[i].instance;
      EXPECT_EQ(connection->serialNumber, instance.substr(instance.find_last_of(L'/') + 1));
      EXPECT_EQ(connection->speed, kConnectionSpeeds[i]);
      const auto uvc = ChannelsOf<transport::UvcChannel>(*connection);
      ASSERT_EQ(uvc.size(), 1u);
      EXPECT_TRUE(uvc.front()->SetCameraControl(cam::camera_control::kPan, 20 + i, 2));
      EXPECT_EQ(simulated[i]->CameraControlState(cam::camera_control::kPan).value, 20 + i);
    }
  }
}

// Twins that report one serial number, or none, one of them on the last port
// of a hub that the walk visits first: each connection the USB monitor lists
// records its own port's speed, the twin behind the hub's last port too.
TEST(SameSerialNumber, ATwinOnAHubsLastPortIsFoundAtThatPort) {
  const struct {
    const char* port;
    const char* speed;
    std::int32_t expected;
  } bars[] = {{"1-1.2", "12", 2}, {"1-2", "5000", 4}};
  for (const char* serial : {"SN1", ""}) {
    SCOPED_TRACE(*serial != '\0' ? "one serial number" : "no serial number");
    lb::Bench bench;
    bench.PlugHub(lb::HubUsbSpec("1-1", 2, "480"));
    std::shared_ptr<lb::EmulatedDevice> plugged[std::size(bars)];
    for (std::size_t i = 0; i < std::size(bars); ++i) {
      lb::UsbDeviceSpec spec = lb::BarUsbSpec(bars[i].port, serial, 0x0003, false, false);
      spec.speed = bars[i].speed;
      plugged[i] = bench.Plug(spec);
    }
    physical::WindowsUsbConnectionMonitor monitor({{0x5C93, 0x0003}});
    const auto connections = monitor.EnumerateConnections();
    ASSERT_EQ(connections.size(), std::size(bars));
    for (std::size_t i = 0; i < std::size(bars); ++i) {
      SCOPED_TRACE(bars[i].port);
      const auto connection = ConnectionOf(connections, lb::ContainerOf(plugged[i]->Nodes().sysPath));
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->speed, bars[i].expected);
    }
  }
}

// A twin that is present but not set up yet (not authorised, so without
// a configuration; or without its driver) is not listed, but it counts for
// the serial numbers shared: the camera set up beside it keeps its port in
// its USB device's instance id and path, as its video input's path does.
TEST(SameSerialNumber, ATwinNotSetUpStillGivesTheOtherItsPort) {
  struct Row {
    const char* name;
    bool authorized;
    bool driverBound;
  } rows[] = {
      {"the twin not authorised (no configuration)", false, true},
      {"the twin without its driver", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    lb::PlugCamera(bench, lb::CameraUsbSpec("1-1", lb::kMakerVendorId, lb::kVyc70ProductId, "VYC", "VYC70"),
                   std::make_shared<lb::camsim::Camera>(lb::camsim::CameraSpec::Maker()), {{1, 16}},
                   "/dev/video0", "Bexlon VYC70");
    lb::UsbDeviceSpec twin =
        lb::CameraUsbSpec("1-2", lb::kMakerVendorId, lb::kVyc70ProductId, "VYC", "VYC70");
    twin.authorized = row.authorized;
    const auto plugged = bench.Plug(twin);
    if (!row.driverBound) std::filesystem::remove(bench.Bed().Root() + plugged->Nodes().sysPath + "/driver");

    platform::Win32Error error = 1;
    auto set =
        platform::usb::Usb().Devices().OpenPresentInterfaces(platform::usb::kUsbDeviceInterfaceClass, error);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->InterfaceAt(0), platform::usb::err::kOk);
    EXPECT_NE(set->InterfaceAt(1), platform::usb::err::kOk);
    std::wstring path;
    ASSERT_EQ(set->InterfacePath(0, path), platform::usb::err::kOk);
    EXPECT_EQ(path, L"\\\\?\\usb#vid_5c93&pid_0011#vyc&1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
    std::vector<std::uint8_t> raw;
    ASSERT_EQ(set->ReadProperty(0, platform::usb::DeviceProperty::InstanceId, 256, raw),
              platform::usb::err::kOk);
    const std::wstring instanceId = utilities::Utf16LeToWide(raw);
    EXPECT_EQ(instanceId, L"USB\\VID_5C93&PID_0011\\VYC&1-1");

    std::vector<std::shared_ptr<cam::VideoInput>> inputs;
    ASSERT_EQ(platform::usb::Usb().Cameras().EnumerateVideoInputs(inputs), 0);
    ASSERT_EQ(inputs.size(), 1u);
    std::wstring input;
    EXPECT_EQ(inputs.front()->ReadBagString(L"DevicePath", input), 0);
    EXPECT_EQ(input, L"\\\\?\\usb#vid_5c93&pid_0011#vyc&1-1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
  }
}

// Answers every frame with the frame itself.
usbsim::Responder Echo() {
  return [](const usbsim::Transfer& t) { return std::vector<lb::Frame>{t.data}; };
}

// Two bars that report one serial number: their HID and bulk channels are
// found by container, and each connection's channels reach its own bar.
TEST(SameSerialNumber, EachBarsHidAndBulkChannelsReachItsOwnBar) {
  lb::Bench bench;
  std::shared_ptr<lb::EmulatedDevice> bars[2];
  for (int i = 0; i < 2; ++i)
    bars[i] = bench.Plug(lb::BarUsbSpec(kPorts[i], "SN1", 0x0003, false, true), Echo());
  physical::WindowsUsbConnectionMonitor monitor({{0x5C93, 0x0003}});
  const auto connections = monitor.EnumerateConnections();
  ASSERT_EQ(connections.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kPorts[i]);
    const auto connection = ConnectionOf(connections, lb::ContainerOf(bars[i]->Nodes().sysPath));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->serialNumber, std::wstring(L"SN1&") + Wide(kPorts[i]));
    const std::size_t written[2] = {bars[0]->Written().size(), bars[1]->Written().size()};
    // A mark of this bar's own, none of the zeros a failed read gives.
    const auto mark = static_cast<std::uint8_t>(0xA0 + i);

    const auto hid = ChannelsOf<transport::HidChannel>(*connection);
    ASSERT_EQ(hid.size(), 2u);
    const auto config =
        std::find_if(hid.begin(), hid.end(), [](const auto& c) { return c->UsagePage() == 0xFFA2; });
    ASSERT_NE(config, hid.end());
    auto frame = std::make_shared<std::vector<std::uint8_t>>(64, 0);
    (*frame)[0] = 0x6A;
    (*frame)[1] = mark;
    ASSERT_TRUE((*config)->Write(frame));
    EXPECT_EQ((*(*config)->Read(0x6A))[1], mark);

    const auto bulk = ChannelsOf<transport::BulkChannel>(*connection);
    ASSERT_EQ(bulk.size(), 1u);
    ASSERT_TRUE(bulk.front()->IsReady());
    auto block = std::make_shared<std::vector<std::uint8_t>>(512, mark);
    ASSERT_TRUE(bulk.front()->Write(block));
    const auto answer = bulk.front()->Read();
    ASSERT_FALSE(answer->empty());
    EXPECT_EQ(answer->front(), mark);

    // Both frames went to this bar, none to the other.
    EXPECT_EQ(bars[i]->Written().size(), written[i] + 2);
    EXPECT_EQ(bars[1 - i]->Written().size(), written[1 - i]);
  }
}

// The device manager over two VYC70s that report one USB serial number
// (each its own camera serial number over its extension units), and over
// two cameras of another maker that report one: each becomes a device of
// its own, and each device's properties are its own camera's. A generic
// camera's identity is its USB serial text and channel name: here the
// serial number with the port behind it.
// (The manager goes before the bench in LinuxManagerTest's TearDown.)
using SameSerialManagerTest = LinuxManagerTest;

TEST_F(SameSerialManagerTest, EachCameraBecomesADeviceThatAnswersFromItsOwnCamera) {
  std::shared_ptr<lb::camsim::Camera> makers[2];
  std::shared_ptr<lb::camsim::Camera> generics[2];
  for (int i = 0; i < 2; ++i) {
    makers[i] = MakerVyc70();
    std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0',
                                     '-', '0', '0', '0', static_cast<std::uint8_t>('1' + i)};
    serial.resize(40, 0);
    makers[i]->SetBuffer(39, serial);
    lb::PlugCamera(*bench_,
                   lb::CameraUsbSpec(kPorts[i], lb::kMakerVendorId, lb::kVyc70ProductId, "VYC", "VYC70"),
                   makers[i], {{1, 16}, {2, 20}, {3, 23}, {4, 25}}, "/dev/video" + std::to_string(2 * i),
                   "Bexlon VYC70");
    generics[i] = std::make_shared<lb::camsim::Camera>(lb::camsim::CameraSpec::Generic());
    lb::PlugCamera(
        *bench_,
        lb::CameraUsbSpec(std::string("1-") + std::to_string(3 + i), 0x046D, 0x0825, "G123", "Webcam C930"),
        generics[i], {{0, 6}}, "/dev/video" + std::to_string(4 + 2 * i), "Webcam C930");
  }
  StartManager();
  Settle();
  const auto products = manager_->GetGenericUvcProducts();
  ASSERT_FALSE(products.empty());
  manager_->AddManagedUvcProduct(products.front());
  Settle();

  struct Expected {
    std::wstring id;
    std::shared_ptr<lb::camsim::Camera> camera;
    const char* property;
    int value;
  };
  // In the order of their ids.
  const Expected expected[] = {
      {L"G123&1-3(Webcam C930)", generics[0], "pan_value", 3600},
      {L"G123&1-4(Webcam C930)", generics[1], "pan_value", -3600},
      {L"VYC70-0001", makers[0], "pan_value", 101},
      {L"VYC70-0002", makers[1], "pan_value", 102},
  };
  const auto devices = manager_->GetDevices();
  std::vector<std::wstring> ids;
  for (const auto& device : devices) ids.push_back(device->GetDeviceId());
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids, (std::vector<std::wstring>{expected[0].id, expected[1].id, expected[2].id, expected[3].id}));
  for (const Expected& e : expected) {
    SCOPED_TRACE(utilities::ToUtf8(e.id));
    const auto device = *std::find_if(devices.begin(), devices.end(),
                                      [&](const auto& d) { return d->GetDeviceId() == e.id; });
    const auto written = AskDevice([&](auto cb) { device->SetProperty(e.property, {e.value}, cb); });
    ASSERT_EQ(written->statusCode, 200) << written->message;
    EXPECT_EQ(e.camera->CameraControlState(cam::camera_control::kPan).value, e.value);
  }
}

}  // namespace
}  // namespace bexlon::testing
