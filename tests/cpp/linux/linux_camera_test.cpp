// Cameras through the Linux backend: a VYC70 and another maker's UVC camera
// plugged into a umockdev testbed as USB devices with video4linux capture
// nodes, whose V4L2 and extension-unit calls the simulated cameras answer.
// The camera class lists them with their USB device's container and
// instance ids, their video inputs match, and the camera commands run over
// the real UVC channel and facade: properties read and write, the
// extension units carry the serial number and the firmware version; a node
// this user may not open leaves its camera out with one notice, and its
// video input binds once the node opens.
//
// What is opened, counted at the nodes: another maker's camera is neither
// opened nor asked while its product is not managed (under a device
// manager's refreshes too, with and without udev's data), offers no
// property then, and works once it is; without udev's data the node that
// captures is found when the camera is bound, and a node under an interface
// of another class is no camera; a camera swapped after it was listed
// (between the listing and the binding, or as its node is opened) is asked
// nothing. Most tests manage the other maker's product as a monitor whose
// filter holds it does, through the camera family's product registry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedCamera.h"
#include "KernelSeams.h"
#include "LinuxTestSupport.h"
#include "device/command/Response.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/UvcChannel.h"
#include "platform/Text.h"
#include "platform/camera/CameraProducts.h"
#include "platform/camera/linux/LinuxCameras.h"
#include "platform/usb/UsbPlatform.h"
#include "protocol/camera/Packets.h"
#include "protocol/channel/Uvc.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::testing::linuxbed {
namespace {

namespace cam = platform::camera;
namespace linuxcam = platform::camera::linuxcam;
namespace transport = network::transport;
using platform::Guid;
namespace hr = platform::hr;

// The other maker's camera.
constexpr std::uint16_t kWebcamVendorId = 0x046D;
constexpr std::uint16_t kWebcamProductId = 0x0825;

std::shared_ptr<device::firmware::Firmware> Firmware(int product) {
  auto fw = std::make_shared<device::firmware::Firmware>();
  fw->productType = product;
  fw->buildType = 0;
  fw->major = 10;
  return fw;
}

class LinuxCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
    maker_ = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
    generic_ = std::make_shared<camsim::Camera>(camsim::CameraSpec::Generic());
    // The maker camera's four property sets on its nodes 1..4, as units 16,
    // 20, 23 and 25; the other camera's one device-specific node as unit 6.
    vyc70_ = PlugCamera(bench_, CameraUsbSpec("1-1", kMakerVendorId, kVyc70ProductId, "VYC70-0042", "VYC70"),
                        maker_, {{1, 16}, {2, 20}, {3, 23}, {4, 25}}, "/dev/video0", "Bexlon VYC70");
    webcam_ =
        PlugCamera(bench_, CameraUsbSpec("1-2", kWebcamVendorId, kWebcamProductId, "G123", "Webcam C930"),
                   generic_, {{0, 6}}, "/dev/video2", "Webcam C930");
    Manage(true);
  }
  void TearDown() override {
    Manage(false);
    device::configuration::SetSleeper({});
  }

  // Registers (or unregisters) the other maker's product with the camera
  // family, as a USB monitor whose filter holds it does.
  void Manage(bool managed) {
    cam::UnregisterProducts(managed_);
    managed_ = 0;
    if (managed) {
      managed_ = cam::RegisterProducts([](std::uint16_t vendorId, std::uint16_t productId) {
        return vendorId == kWebcamVendorId && productId == kWebcamProductId;
      });
    }
  }

  // The video input listed now whose path names `vendorId`.
  static std::shared_ptr<cam::VideoInput> InputOf(std::uint16_t vendorId) {
    std::vector<std::shared_ptr<cam::VideoInput>> inputs;
    EXPECT_EQ(platform::usb::Usb().Cameras().EnumerateVideoInputs(inputs), 0);
    wchar_t tag[16];
    std::swprintf(tag, 16, L"vid_%04x", vendorId);
    for (const auto& input : inputs) {
      std::wstring path;
      if (input->ReadBagString(L"DevicePath", path) == 0 && path.find(tag) != std::wstring::npos)
        return input;
    }
    return nullptr;
  }

  // Unplugs the VYC70 and plugs another VYC70 with the same serial number
  // into its port, whose node has the same name.
  PluggedCamera SwapVyc70() {
    vyc70_.node->Disconnect();
    bench_.Unplug(*vyc70_.usb);
    return PlugCamera(bench_, CameraUsbSpec("1-1", kMakerVendorId, kVyc70ProductId, "VYC70-0042", "VYC70"),
                      std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker()), {{1, 16}}, "/dev/video0",
                      "Bexlon VYC70");
  }

  // Gives the VYC70's node file another device number than sysfs gives its
  // node, as a static /dev made for another machine, or a container that
  // maps another camera's node to this node's name, does. Only a file that
  // stats as the kernel's nodes do (KernelNodeStat) carries the number.
  PluggedCamera RenumberVyc70Node() {
    const std::string link = bench_.Bed().Root() + "/dev/.node/" + vyc70_.videoNode.substr(5);
    std::filesystem::remove(link);
    std::filesystem::create_symlink("81:9", link);
    return vyc70_;
  }

  // A facade over the camera's UVC channel, found as its USB connection
  // finds it: by the container id of its USB device.
  std::shared_ptr<protocol::channel::Uvc> Facade(const PluggedCamera& camera, const char* protocol) {
    const auto channels = transport::GetUvcChannelList(ContainerOf(camera.usb->Nodes().sysPath));
    EXPECT_EQ(channels.size(), 1u);
    if (channels.empty()) return nullptr;
    auto channel = std::dynamic_pointer_cast<transport::UvcChannel>(channels.front());
    EXPECT_TRUE(channel);
    if (!channel) return nullptr;
    auto facade = std::make_shared<protocol::channel::Uvc>(channel, [](std::chrono::milliseconds) {});
    facade->SetProtocol(protocol);
    return facade;
  }

  std::shared_ptr<device::command::Response> Invoke(device::configuration::Agent& agent,
                                                    const std::string& name, std::vector<int> values = {}) {
    std::shared_ptr<device::command::Response> response;
    agent.Invoke(name, values,
                 [&](std::shared_ptr<device::command::Response> r) { response = std::move(r); });
    return response;
  }

  Bench bench_;
  std::shared_ptr<camsim::Camera> maker_;
  std::shared_ptr<camsim::Camera> generic_;
  PluggedCamera vyc70_;
  PluggedCamera webcam_;
  cam::ProductRegistration managed_ = 0;
};

TEST_F(LinuxCameraTest, CamerasAreListedWithTheirUsbIdentityAndVideoInputs) {
  platform::Win32Error error = 1;
  auto set = platform::usb::Usb().Devices().OpenPresentOfSetupClass(cam::kCameraSetupClass, error);
  ASSERT_TRUE(set);
  EXPECT_EQ(error, platform::err::kOk);
  std::map<std::wstring, Guid> listed;
  std::uint32_t count = 0;
  for (; set->DeviceAt(count) == platform::err::kOk; ++count) {
    std::vector<std::uint8_t> container;
    ASSERT_EQ(set->ReadProperty(count, platform::usb::DeviceProperty::ContainerId, 120, container), 0u);
    EXPECT_EQ(set->ReadProperty(count, platform::usb::DeviceProperty::ContainerId, 8, container),
              platform::err::kInsufficientBuffer);
    const auto properties = transport::ReadUvcDeviceProperties(*set, count);
    listed[properties.devicePath] = platform::FromWireBytes(container.data());
    if (properties.vendorId == kMakerVendorId) {
      EXPECT_EQ(properties.productId, kVyc70ProductId);
    }
    EXPECT_EQ(set->InterfaceAt(count), platform::err::kNoMoreItems);
  }
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(listed[L"\\\\?\\USB#VID_5C93&PID_0011#VYC70-0042"], ContainerOf(vyc70_.usb->Nodes().sysPath));
  EXPECT_EQ(listed[L"\\\\?\\USB#VID_046D&PID_0825#G123"], ContainerOf(webcam_.usb->Nodes().sysPath));
  // Every camera is in the camera class; the imaging class is empty.
  auto imaging = platform::usb::Usb().Devices().OpenPresentOfSetupClass(cam::kImagingSetupClass, error);
  ASSERT_TRUE(imaging);
  EXPECT_EQ(imaging->DeviceAt(0), platform::err::kNoMoreItems);

  std::vector<std::shared_ptr<cam::VideoInput>> inputs;
  // The USB platform serves the Linux cameras.
  EXPECT_EQ(&platform::usb::Usb().Cameras(), &linuxcam::Cameras());
  ASSERT_EQ(platform::usb::Usb().Cameras().EnumerateVideoInputs(inputs), 0);
  ASSERT_EQ(inputs.size(), 2u);
  std::wstring path;
  std::wstring name;
  std::uint32_t nodes = 0;
  ASSERT_EQ(inputs[0]->ReadBagString(L"DevicePath", path), 0);
  EXPECT_EQ(path, L"\\\\?\\usb#vid_5c93&pid_0011#vyc70-0042#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
  ASSERT_EQ(inputs[0]->ReadBagString(L"FriendlyName", name), 0);
  EXPECT_EQ(name, L"Bexlon VYC70");
  ASSERT_EQ(inputs[0]->Topology(nodes), 0);
  EXPECT_EQ(nodes, 4u);
  ASSERT_EQ(inputs[1]->Topology(nodes), 0);
  EXPECT_EQ(nodes, 1u);

  // The maker camera's nodes get the maker's unit numbers; the other
  // camera's node answers none of them.
  const auto vyc70 = Facade(vyc70_, "config");
  ASSERT_TRUE(vyc70);
  std::vector<std::int32_t> units;
  for (const auto& node : vyc70->uvcChannel_->device_.nodes) units.push_back(node.unit);
  EXPECT_EQ(units, (std::vector<std::int32_t>{16, 20, 23, 25}));
  const auto webcam = Facade(webcam_, "config");
  ASSERT_TRUE(webcam);
  ASSERT_EQ(webcam->uvcChannel_->device_.nodes.size(), 1u);
  EXPECT_EQ(webcam->uvcChannel_->device_.nodes[0].unit, 0);
  EXPECT_EQ(webcam->uvcChannel_->device_.friendlyName, L"Webcam C930");
  EXPECT_EQ(webcam->uvcChannel_->VendorId(), 0x046Du);
}

TEST_F(LinuxCameraTest, PropertiesReadAndWriteInWindowsUnitsThroughV4l2) {
  struct Case {
    const char* name;
    int value;
    long long readBack;
  };
  struct Camera {
    std::shared_ptr<protocol::channel::Uvc> facade;
    int product;
    std::vector<Case> cases;
  };
  const Camera cameras[] = {
      {Facade(vyc70_, "config"),
       device::ProductType::VYC70,
       {{"pan_value", 150, 150},
        {"tilt_value", -30, -30},
        {"zoom_value", 300, 300},
        {"exposure_compensation_value", -6, -6},
        {"camera_brightness", 200, 200},
        {"contrast_level", 100, 100},
        {"white_balance_value", 5000, 5000},
        {"anti_flicker", 2, 2},
        {"exposure_compensation_auto", 1, 1},
        {"exposure_compensation_auto", 2, 2},
        {"white_balance_auto", 1, 1}}},
      {Facade(webcam_, "config"),
       device::ProductType::GenericUvc,
       {{"camera_brightness", -20, -20},
        {"pan_value", 3600, 3600},
        {"hue", -1500, -1500},
        {"focus_auto", 1, 1}}},
  };
  for (const Camera& camera : cameras) {
    ASSERT_TRUE(camera.facade);
    device::configuration::Agent agent(camera.product);
    agent.AddChannel("uvc", camera.facade);
    agent.SetFirmware(Firmware(camera.product));
    for (const Case& c : camera.cases) {
      SCOPED_TRACE(c.name);
      const auto written = Invoke(agent, c.name, {c.value});
      ASSERT_TRUE(written);
      ASSERT_EQ(written->statusCode, 200) << written->message;
      const auto read = Invoke(agent, c.name);
      ASSERT_EQ(read->statusCode, 200) << read->message;
      EXPECT_EQ(read->payloadKind == device::command::PayloadKind::Number64 ? read->number64Value
                                                                            : read->numberValue,
                c.readBack);
    }
  }
  // The camera saw the values in its own units: the pan in degrees, the
  // exposure manual at 2^-6 s once the automatic mode was switched off.
  EXPECT_EQ(maker_->CameraControlState(0).value, 150);
  EXPECT_EQ(maker_->CameraControlState(4).value, -6);
  EXPECT_EQ(maker_->CameraControlState(4).flags, 2);
  // Writes beyond the camera's range are refused before they reach it.
  device::configuration::Agent agent(device::ProductType::VYC70);
  agent.AddChannel("uvc", cameras[0].facade);
  agent.SetFirmware(Firmware(device::ProductType::VYC70));
  EXPECT_EQ(Invoke(agent, "pan_value", {171})->statusName, "ErrorUnknownArgument");
  // V4L2 has no roll control: the camera does not offer it here.
  EXPECT_EQ(Invoke(agent, "roll_value")->statusName, "ErrorUnsupportedCommand");
}

TEST_F(LinuxCameraTest, ExtensionUnitsCarryTheSerialNumberAndTheFirmwareVersion) {
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0', '-', '0', '0', '4', '2'};
  serial.resize(40, 0);
  maker_->SetBuffer(39, serial);
  const auto config = Facade(vyc70_, "config");
  ASSERT_TRUE(config);
  device::configuration::Agent agent(device::ProductType::VYC70);
  agent.AddChannel("uvc", config);
  agent.SetFirmware(Firmware(device::ProductType::VYC70));
  const auto read = Invoke(agent, "camera_serial_number");
  ASSERT_EQ(read->statusCode, 200) << read->message;
  EXPECT_EQ(read->stringValue, "VYC70-0042");

  // The information buffers 42..47 fill the facade's information block, as
  // the device core reads them; the version read then answers bytes
  // 144..146 of it, which buffer 43 carries at its offset 96.
  for (std::uint8_t block = 42; block <= 47; ++block) {
    std::size_t offset = 0;
    std::size_t capacity = 0;
    ASSERT_TRUE(protocol::channel::Uvc::InformationArea(block, offset, capacity));
    std::vector<std::uint8_t> content(capacity, block);
    if (block == 43) {
      content[96] = 10;
      content[97] = 2;
      content[98] = 7;
    }
    maker_->SetBuffer(block, content);
  }
  const auto version = Facade(vyc70_, "fw-version");
  ASSERT_TRUE(version);
  for (std::uint8_t block = 42; block <= 47; ++block) {
    std::size_t offset = 0;
    std::size_t capacity = 0;
    protocol::channel::Uvc::InformationArea(block, offset, capacity);
    ASSERT_EQ(version->ReadBuffer(block, version->deviceInfo_.data() + offset, capacity), 0) << int{block};
  }
  const auto reply = std::dynamic_pointer_cast<protocol::camera::Packet>(version->Read());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->reply_.success);
  EXPECT_EQ(reply->reply_.data, (std::vector<std::uint8_t>{10, 2, 7}));
}

// uvcvideo moves exactly a control's length; the backend asks the length
// and moves that many bytes whatever buffer the caller hands it.
TEST_F(LinuxCameraTest, ExtensionUnitTransfersMoveTheControlsOwnLength) {
  constexpr std::uint8_t kUnit = 16;
  constexpr std::uint8_t kSelector = 4;
  maker_->SetControl(camsim::kFeatureSetA, kSelector, {7, 9});
  const auto facade = Facade(vyc70_, "config");
  ASSERT_TRUE(facade);
  transport::ExtensionUnitRequest size;
  size.value = kSelector << 8;
  size.index = kUnit << 8;
  EXPECT_EQ(facade->uvcChannel_->GetExtensionUnitControlSize(size), 2);

  // A larger buffer gets the control's bytes and zeros behind them; a
  // smaller one reads nothing.
  std::uint8_t wide[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(facade->GetCurUnit(kSelector, kUnit, wide, sizeof wide), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(wide, wide + 4), (std::vector<std::uint8_t>{7, 9, 0, 0}));
  std::uint8_t narrow[1] = {0xEE};
  EXPECT_EQ(facade->GetCurUnit(kSelector, kUnit, narrow, sizeof narrow), -1);
  EXPECT_EQ(narrow[0], 0xEE);

  // A write sends the control's length from a larger buffer and refuses a
  // smaller one.
  std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(facade->SetCur(kSelector, kUnit, bytes, sizeof bytes), 0);
  EXPECT_EQ(maker_->Control(camsim::kFeatureSetA, kSelector), (std::vector<std::uint8_t>{1, 2}));
  bytes[0] = 5;
  EXPECT_EQ(facade->SetCur(kSelector, kUnit, bytes, 1), -1);
  EXPECT_EQ(maker_->Control(camsim::kFeatureSetA, kSelector), (std::vector<std::uint8_t>{1, 2}));
}

TEST_F(LinuxCameraTest, AnUnpluggedCameraFailsItsCallsAndLeavesTheList) {
  const auto facade = Facade(webcam_, "config");
  ASSERT_TRUE(facade);
  device::configuration::Agent agent(device::ProductType::GenericUvc);
  agent.AddChannel("uvc", facade);
  agent.SetFirmware(Firmware(device::ProductType::GenericUvc));
  ASSERT_EQ(Invoke(agent, "camera_brightness")->statusCode, 200);
  webcam_.node->Disconnect();
  bench_.Unplug(*webcam_.usb);
  EXPECT_NE(Invoke(agent, "camera_brightness")->statusCode, 200);
  std::int64_t value = 0;
  EXPECT_FALSE(facade->uvcChannel_->GetVideoProcAmp(0, &value, nullptr));
  platform::Win32Error error = 0;
  auto set = platform::usb::Usb().Devices().OpenPresentOfSetupClass(cam::kCameraSetupClass, error);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->DeviceAt(0), platform::err::kOk);
  EXPECT_EQ(set->DeviceAt(1), platform::err::kNoMoreItems);
  EXPECT_EQ(transport::GetUvcChannelList(ContainerOf(vyc70_.usb->Nodes().sysPath)).size(), 1u);
}

// A camera whose node this user may not open is left out with one notice
// naming the node and what gives access to it (the udev rules file for the
// maker's cameras); the other camera keeps working. Once the node opens
// again, a later denial is reported again.
TEST_F(LinuxCameraTest, ANodeThisUserMayNotOpenIsLeftOutWithOneNoticeNamingIt) {
  bench_.Bed().DenyNode(vyc70_.videoNode);
  DiagnosticRecorder diagnostics;
  // The cameras whose filters bind.
  auto listed = [] {
    std::vector<std::shared_ptr<cam::VideoInput>> inputs;
    EXPECT_EQ(platform::usb::Usb().Cameras().EnumerateVideoInputs(inputs), 0);
    std::vector<std::wstring> names;
    for (const auto& input : inputs) {
      std::uint32_t nodes = 0;
      if (input->Topology(nodes) != 0) continue;
      std::wstring name;
      input->ReadBagString(L"FriendlyName", name);
      names.push_back(name);
    }
    return names;
  };
  {
    WithoutAccessOverride unprivileged;
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"Webcam C930"});
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"Webcam C930"});
    EXPECT_EQ(transport::GetUvcChannelList(ContainerOf(vyc70_.usb->Nodes().sysPath)).size(), 0u);
    // Another maker's camera is not the rules file's: its notice names
    // the cameras' own access.
    bench_.Bed().DenyNode(webcam_.videoNode);
    EXPECT_TRUE(listed().empty());
  }
  const std::string text = diagnostics.Text();
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const std::string first = text.substr(0, text.find('\n'));
  const std::string second = text.substr(first.size() + 1);
  EXPECT_NE(first.find(vyc70_.videoNode + ";"), std::string::npos) << text;
  EXPECT_NE(first.find("70-bexlon.rules"), std::string::npos) << text;
  EXPECT_NE(second.find(webcam_.videoNode + ";"), std::string::npos) << text;
  EXPECT_NE(second.find("video group"), std::string::npos) << text;
  EXPECT_EQ(second.find("70-bexlon.rules"), std::string::npos) << text;

  // Access given and taken again: the node is reported once more, the
  // other camera's, still denied, not again.
  {
    WithoutAccessOverride unprivileged;
    ::chmod((bench_.Bed().Root() + vyc70_.videoNode).c_str(), 0666);
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"Bexlon VYC70"});
    bench_.Bed().DenyNode(vyc70_.videoNode);
    EXPECT_TRUE(listed().empty());
  }
  const std::string later = diagnostics.Text().substr(text.size());
  EXPECT_EQ(std::count(later.begin(), later.end(), '\n'), 1) << later;
  EXPECT_NE(later.find(vyc70_.videoNode + ";"), std::string::npos) << later;
}

// A bind that failed is not kept: the video input whose node this user
// could not open binds at its next Topology once the node opens, and its
// calls reach the camera.
TEST_F(LinuxCameraTest, AVideoInputWhoseBindFailedBindsOnceItsNodeOpens) {
  DiagnosticRecorder diagnostics;
  const auto input = InputOf(kMakerVendorId);
  ASSERT_TRUE(input);
  std::uint32_t nodes = 0;
  bench_.Bed().DenyNode(vyc70_.videoNode);
  {
    WithoutAccessOverride unprivileged;
    EXPECT_NE(input->Topology(nodes), hr::kOk);
    ::chmod((bench_.Bed().Root() + vyc70_.videoNode).c_str(), 0666);
    ASSERT_EQ(input->Topology(nodes), hr::kOk);
    EXPECT_EQ(nodes, 4u);
    EXPECT_EQ(input->CameraControl()->Set(cam::camera_control::kPan, 120, 2), hr::kOk);
  }
  EXPECT_EQ(maker_->CameraControlState(cam::camera_control::kPan).value, 120);
}

// Without udev's data a video node is a camera's only under an interface
// not known to be of another class than video, its class read as sysfs
// writes it, in hexadecimal: a node under a vendor-specific interface ("ff")
// is no camera, and is not opened.
TEST_F(LinuxCameraTest, WithoutUdevsDataANodeUnderAnInterfaceOfAnotherClassIsNoCamera) {
  struct Row {
    const char* interfaceClass;
    const char* port;
    const char* videoNode;
    bool camera;
  } rows[] = {
      {"0e", "1-3", "/dev/video4", true},
      {"ff", "1-4", "/dev/video6", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.interfaceClass);
    const std::string serial = std::string("CLASS-") + row.interfaceClass;
    const PluggedCamera camera =
        PlugCamera(bench_, CameraUsbSpec(row.port, kMakerVendorId, kVyc70ProductId, serial, "VYC70"),
                   std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker()), {{1, 16}}, row.videoNode,
                   "Bexlon VYC70");
    bench_.Bed().SetAttribute(camera.usb->Nodes().interfacePaths[0], "bInterfaceClass", row.interfaceClass);
    std::vector<std::shared_ptr<cam::VideoInput>> inputs;
    ASSERT_EQ(platform::usb::Usb().Cameras().EnumerateVideoInputs(inputs), 0);
    const std::wstring tag = L"#class-" + platform::Utf8ToWide(row.interfaceClass) + L"#";
    const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) {
      std::wstring path;
      return i->ReadBagString(L"DevicePath", path) == 0 && path.find(tag) != std::wstring::npos;
    });
    EXPECT_EQ(input != inputs.end(), row.camera);
    EXPECT_EQ(transport::GetUvcChannelList(ContainerOf(camera.usb->Nodes().sysPath)).size(),
              row.camera ? 1u : 0u);
    if (!row.camera) {
      EXPECT_EQ(SettledUse(camera.videoNode, *camera.node), (NodeUse{0, 0}));
    }
  }
}

// A camera's channels bind (and so open) that camera alone, though every
// camera is listed and the other one's product is managed.
TEST_F(LinuxCameraTest, OnlyTheCameraAskedForIsOpened) {
  ASSERT_TRUE(Facade(vyc70_, "config"));
  EXPECT_EQ(SettledUse(webcam_.videoNode, *webcam_.node), (NodeUse{0, 0}));
  EXPECT_GT(SettledUse(vyc70_.videoNode, *vyc70_.node).opens, 0);
}

// Another maker's camera whose product nobody manages is listed and binds
// from its descriptors alone, so that it can be offered as a generic camera;
// it offers no property (its channel has none) and its interfaces refuse
// every call; it is never opened. Once its product is managed, a new
// listing opens it, its properties are there and its calls reach it.
TEST_F(LinuxCameraTest, AnotherMakersCameraIsNotOpenedAndRefusesCallsUntilItsProductIsManaged) {
  // The properties its channel is asked whether it has, on both interfaces.
  const auto offered = [this] {
    const auto channels = transport::GetUvcChannelList(ContainerOf(webcam_.usb->Nodes().sysPath));
    EXPECT_EQ(channels.size(), 1u);
    const auto uvc =
        channels.empty() ? nullptr : std::dynamic_pointer_cast<transport::UvcChannel>(channels[0]);
    if (!uvc) return std::vector<bool>{};
    return std::vector<bool>{uvc->HasCameraControl(cam::camera_control::kPan),
                             uvc->HasCameraControl(cam::camera_control::kFocus),
                             uvc->HasVideoProcAmp(cam::video_proc_amp::kBrightness),
                             uvc->HasVideoProcAmp(cam::video_proc_amp::kHue)};
  };
  Manage(false);
  auto input = InputOf(kWebcamVendorId);
  ASSERT_TRUE(input);
  std::uint32_t nodes = 0;
  ASSERT_EQ(input->Topology(nodes), hr::kOk);
  EXPECT_EQ(nodes, 1u);
  std::int32_t value = 0;
  std::int32_t flags = 0;
  cam::PropertyRange range;
  EXPECT_EQ(input->VideoProcAmp()->GetRange(cam::video_proc_amp::kBrightness, range), hr::kElementNotFound);
  EXPECT_EQ(offered(), std::vector<bool>(4, false));
  EXPECT_EQ(input->CameraControl()->Get(cam::camera_control::kPan, value, flags), hr::kAccessDenied);
  EXPECT_EQ(input->VideoProcAmp()->Set(cam::video_proc_amp::kBrightness, -20, 2), hr::kAccessDenied);
  std::shared_ptr<cam::KsControl> unit;
  ASSERT_EQ(input->CreateNodeControl(0, unit), hr::kOk);
  cam::KsNodeProperty property;
  property.id = 1;
  property.flags = cam::kKsPropertyTopology | cam::kKsPropertyGet;
  std::uint32_t returned = 0;
  EXPECT_EQ(unit->Property(property, nullptr, 0, returned), hr::kAccessDenied);
  // Its channel is still listed, as the list of generic cameras needs.
  EXPECT_EQ(transport::GetUvcChannelList(ContainerOf(webcam_.usb->Nodes().sysPath)).size(), 1u);
  EXPECT_EQ(SettledUse(webcam_.videoNode, *webcam_.node), (NodeUse{0, 0}));

  Manage(true);
  EXPECT_EQ(offered(), std::vector<bool>(4, true));
  input = InputOf(kWebcamVendorId);
  ASSERT_TRUE(input);
  ASSERT_EQ(input->Topology(nodes), hr::kOk);
  EXPECT_EQ(input->VideoProcAmp()->Set(cam::video_proc_amp::kBrightness, -20, 2), hr::kOk);
  EXPECT_EQ(generic_->PropertyGet(false, cam::video_proc_amp::kBrightness, value, flags), hr::kOk);
  EXPECT_EQ(value, -20);
  ASSERT_EQ(input->CreateNodeControl(0, unit), hr::kOk);
  const int before = webcam_.node->Use().ioctls;
  EXPECT_NE(unit->Property(property, nullptr, 0, returned), hr::kAccessDenied);
  EXPECT_GT(webcam_.node->Use().ioctls, before);
}

// Without udev's data a camera's nodes under its video interface are asked,
// in their sysfs index order, whether they capture once the camera is bound;
// with it the node that does not capture is not even opened. Either way the
// camera's calls go to its capture node.
TEST_F(LinuxCameraTest, TheNodeThatCapturesIsFoundWithOrWithoutUdevsData) {
  struct Case {
    const char* name;
    bool udevData;
    const char* port;
    const char* metadataNode;
    const char* videoNode;
    NodeUse metadataUse;
  };
  const Case cases[] = {
      {"without udev's data", false, "1-3", "/dev/video4", "/dev/video5", {1, 1}},
      {"with udev's data", true, "1-4", "/dev/video6", "/dev/video7", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraNodeOptions options;
    options.udevData = c.udevData;
    options.metadataNode = c.metadataNode;
    auto simulated = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
    const PluggedCamera camera = PlugCamera(
        bench_,
        CameraUsbSpec(c.port, kMakerVendorId, kVyc70ProductId, std::string("VYC70-") + c.port, "VYC70"),
        simulated, {{1, 16}}, c.videoNode, "Bexlon VYC70", options);
    const auto facade = Facade(camera, "config");
    ASSERT_TRUE(facade);
    EXPECT_TRUE(facade->uvcChannel_->SetCameraControl(cam::camera_control::kPan, 120, 2));
    EXPECT_EQ(simulated->CameraControlState(cam::camera_control::kPan).value, 120);
    EXPECT_EQ(SettledUse(camera.metadataNode, *camera.metadata), c.metadataUse);
  }
}

// A camera unplugged after it was listed, another plugged into its port
// whose node has the same name (a VYC70 with the same serial number, which
// only the plug's device number tells apart), or a node whose file is
// another device's than sysfs says: binding the listed camera fails, and
// the camera whose node has the name is not asked anything, whether the
// swap came before the binding or as the binding opened the node (the node
// then opens on the new camera, which the checks after the open find). A
// new listing binds the camera there, once its node's file is as umockdev
// makes it again (a plain file, without a number of its own).
TEST_F(LinuxCameraTest, ACameraSwappedAfterItWasListedIsAskedNothing) {
  struct Case {
    const char* name;
    bool asItsNodeOpens;
    // What happens to the listed camera; gives the camera whose node has
    // the listed node's name then.
    std::function<PluggedCamera()> change;
    // What the binding did to that camera's node.
    NodeUse use;
  };
  const Case cases[] = {
      {"swapped before the binding", false, [this] { return SwapVyc70(); }, {0, 0}},
      {"swapped as its node opens", true, [this] { return SwapVyc70(); }, {1, 0}},
      // A static /dev made for another machine, say.
      {"its node's file another device number's than sysfs gives",
       false,
       [this] { return RenumberVyc70Node(); },
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = InputOf(kMakerVendorId);
    ASSERT_TRUE(listed);
    PluggedCamera changed;
    NodeUse before;
    std::uint32_t nodes = 0;
    {
      // The open file answers fstat as the kernel's node would, so that its
      // number is there to compare.
      KernelNodeStat kernelStat;
      if (c.asItsNodeOpens) {
        ChangeAtOpen hook(vyc70_.videoNode, [&] { changed = c.change(); });
        EXPECT_NE(listed->Topology(nodes), hr::kOk);
        EXPECT_TRUE(hook.Ran());
      } else {
        changed = c.change();
        // The use so far, and SettledUse's own open and ioctl, which the
        // counts hold from then on.
        before = SettledUse(changed.videoNode, *changed.node);
        before.opens += 1;
        before.ioctls += 1;
        EXPECT_NE(listed->Topology(nodes), hr::kOk);
      }
    }
    ASSERT_TRUE(changed.node);
    const NodeUse after = SettledUse(changed.videoNode, *changed.node);
    EXPECT_EQ((NodeUse{after.opens - before.opens, after.ioctls - before.ioctls}), c.use);
    const auto now = InputOf(kMakerVendorId);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Topology(nodes), hr::kOk);
    vyc70_ = changed;
  }
}

// A VYC70 and another maker's camera under a device manager, with udev's
// data on their nodes or without it (no udev database, as in a container),
// and without it and without their interfaces' class in sysfs: the
// manager's start, three refreshes and the list of generic cameras neither
// open the other maker's node nor ask it anything, and the VYC70 becomes a
// device (its identity read over its extension units).
struct UdevCase {
  const char* name;
  bool udevData;
  bool interfaceClass;
};

void PrintTo(const UdevCase& c, std::ostream* out) { *out << c.name; }

class OtherMakersCameraTest : public LinuxManagerTest, public ::testing::WithParamInterface<UdevCase> {};

TEST_P(OtherMakersCameraTest, IsNeitherOpenedNorAskedWhileTheMakersCameraWorks) {
  const auto maker = MakerVyc70();
  CameraNodeOptions options;
  options.udevData = GetParam().udevData;
  options.interfaceClass = GetParam().interfaceClass;
  const PluggedCamera vyc70 =
      PlugCamera(*bench_, CameraUsbSpec("1-1", kMakerVendorId, kVyc70ProductId, "VYC70-0042", "VYC70"), maker,
                 {{1, 16}, {2, 20}, {3, 23}, {4, 25}}, "/dev/video0", "Bexlon VYC70", options);
  const PluggedCamera webcam =
      PlugCamera(*bench_, CameraUsbSpec("1-2", 0x046D, 0x0825, "G123", "Webcam C930"),
                 std::make_shared<camsim::Camera>(camsim::CameraSpec::Generic()), {{0, 6}}, "/dev/video2",
                 "Webcam C930", options);

  StartManager();
  for (int refresh = 0; refresh < 3; ++refresh) Settle();
  const auto products = manager_->GetGenericUvcProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.front().text, L"Webcam C930");
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front()->GetDeviceId(), L"VYC70-0042");

  EXPECT_EQ(SettledUse(webcam.videoNode, *webcam.node), (NodeUse{0, 0}));
  EXPECT_GT(SettledUse(vyc70.videoNode, *vyc70.node).ioctls, 0);
}

INSTANTIATE_TEST_SUITE_P(Udev, OtherMakersCameraTest,
                         ::testing::Values(UdevCase{"WithUdevData", true, true},
                                           UdevCase{"WithoutUdevData", false, true},
                                           UdevCase{"WithoutUdevDataOrInterfaceClass", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bexlon::testing::linuxbed
