/*
 * Checks how cameras are found as channels and what the channel's calls do. Most tests plug a
 * simulated camera into the bus, get its channel by container id and compare the results with the
 * state and call log of the camera object, which the test still holds and can give faults after
 * plugging. The instance-id test goes without the bus: OneElementSet hands chosen bytes or an
 * error straight to ReadUvcDeviceProperties, so that odd ids can be tried one by one.
 */
#include <gtest/gtest.h>

#include "DiscoveryFixture.h"
#include "network/transport/UvcChannel.h"
#include "platform/Text.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::testing {
namespace {

using network::transport::ExtensionUnitRequest;
using network::transport::GetUvcChannelList;
using network::transport::UvcChannel;

// Returns null when the list is empty or its first entry is of another type, so callers assert on
// the result before using it. With more than one entry the test fails but goes on with the first.
std::shared_ptr<UvcChannel> OnlyChannel(const platform::Guid& container) {
  auto list = GetUvcChannelList(container);
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? nullptr : std::dynamic_pointer_cast<UvcChannel>(list.front());
}

class UvcChannelTest : public SimBusTest {};

TEST_F(UvcChannelTest, CameraOfTheContainerBecomesOneChannel) {
  const auto container = NewContainer();
  bus().Plug(CameraSpec(container, MakerCamera()));
  // A second camera in another container: the search by container must leave it out, while
  // GetUvcDeviceList below reports both.
  bus().Plug(CameraSpec(NewContainer(), MakerCamera(), 0x046D, 0x0825));

  auto channel = OnlyChannel(container);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name_, L"Bexlon VYC70");
  EXPECT_EQ(channel->type_, 1);
  EXPECT_EQ(channel->VendorId(), 0x5C93u);
  EXPECT_EQ(channel->ProductId(), 0x0011u);
  // Only the device-specific nodes, in topology order, not yet identified.
  ASSERT_EQ(channel->device_.nodes.size(), 4u);
  // The first entry has node id 1, so a position in this list is not a node id.
  EXPECT_EQ(channel->device_.nodes[0].property.nodeId, 1u);
  EXPECT_EQ(channel->device_.nodes[0].unit, 0);

  EXPECT_TRUE(GetUvcChannelList(NewContainer()).empty());
  const auto all = network::transport::GetUvcDeviceList();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].first, 0x046Du);
  EXPECT_EQ(all[1].second, 0x0825u);
}

// A camera that is the whole USB device has its serial number in its instance
// id (UTF-16, a surrogate pair beyond U+FFFF) and in its video-input path
// (wide text): the two meet only when the pair comes back as one code point.
TEST_F(UvcChannelTest, SerialBeyondTheBasicPlaneStillMatchesTheVideoInput) {
  const auto container = NewContainer();
  sim::DeviceSpec spec = CameraSpec(container, MakerCamera());
  spec.serialNumber = L"SN\U0001F600";
  spec.cameraIsWholeDevice = true;
  bus().Plug(spec);

  platform::Win32Error error = platform::err::kOk;
  auto set =
      platform::usb::Usb().Devices().OpenPresentOfSetupClass(platform::camera::kCameraSetupClass, error);
  ASSERT_TRUE(set);
  // Checked before the search, so that a badly decoded instance id can be told from a failed match
  // with the video input.
  EXPECT_EQ(network::transport::ReadUvcDeviceProperties(*set, 0).devicePath,
            L"\\\\?\\USB#VID_5C93&PID_0011#SN\U0001F600");
  EXPECT_TRUE(OnlyChannel(container));
}

TEST_F(UvcChannelTest, ImagingClassCamerasAreFoundToo) {
  const auto container = NewContainer();
  auto spec = camsim::CameraSpec::Maker();
  spec.imagingClass = true;
  bus().Plug(CameraSpec(container, std::make_shared<camsim::Camera>(spec)));
  EXPECT_TRUE(OnlyChannel(container));
}

TEST_F(UvcChannelTest, CameraWithoutExtensionUnitsYieldsNoChannel) {
  const auto container = NewContainer();
  auto spec = camsim::CameraSpec::Maker();
  spec.nodes = {camsim::NodeSpec{platform::Guid{}, false, false}};
  bus().Plug(CameraSpec(container, std::make_shared<camsim::Camera>(spec)));
  // A camera without extension units is left out altogether instead of giving a channel with no
  // nodes.
  EXPECT_TRUE(GetUvcChannelList(container).empty());
}

TEST_F(UvcChannelTest, PropertyOperations) {
  const auto container = NewContainer();
  auto camera = MakerCamera();
  bus().Plug(CameraSpec(container, camera));
  auto channel = OnlyChannel(container);
  ASSERT_TRUE(channel);

  // The start values differ from the expected ones, so an output that was not written shows up.
  // Step and default are passed as null, which the call accepts.
  std::int64_t min = 1, max = 1, step = -7, def = -7;
  EXPECT_TRUE(channel->GetCameraControlRange(3, &min, &max, nullptr, nullptr, 0));
  EXPECT_EQ(min, 100);
  EXPECT_EQ(max, 500);
  EXPECT_EQ(step, -7);
  EXPECT_EQ(def, -7);
  EXPECT_FALSE(channel->GetCameraControlRange(3, &min, &max, &step, &def, 1));

  // Flags 0 keeps the camera's flags.
  EXPECT_TRUE(channel->SetCameraControl(3, 250, 0));
  EXPECT_EQ(camera->CameraControlState(3).value, 250);
  EXPECT_EQ(camera->CameraControlState(3).flags, 2);
  // A value beyond 32 bits is refused without asking the camera.
  const auto callsBefore = camera->PropertyCalls().size();
  EXPECT_FALSE(channel->SetCameraControl(3, std::int64_t{1} << 40, 2));
  EXPECT_EQ(camera->PropertyCalls().size(), callsBefore);

  std::int64_t value = 0, flags = 0;
  EXPECT_TRUE(channel->GetCameraControl(3, &value, &flags));
  EXPECT_EQ(value, 250);
  EXPECT_TRUE(channel->SetCameraControlFlags(3, 1));
  EXPECT_EQ(camera->CameraControlState(3).flags, 1);
  EXPECT_TRUE(channel->ResetCameraControl(3));
  EXPECT_EQ(camera->CameraControlState(3).value, 100);

  // Presence: only "element not found" means absent.
  EXPECT_FALSE(channel->HasCameraControl(5));
  camsim::CameraFaults faults;
  // Control 3 now fails when asked, but it exists, so it must still count as present.
  faults.failingCameraControls = {3};
  camera->SetFaults(faults);
  EXPECT_TRUE(channel->HasCameraControl(3));
  // Any value but 0 will do: a failed read sets the output to 0, so callers must go by the
  // returned bool and not expect their old value back.
  value = 77;
  EXPECT_FALSE(channel->GetCameraControl(3, &value, nullptr));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(channel->HasVideoProcAmp(0));
  EXPECT_FALSE(channel->HasVideoProcAmp(2));
}

TEST_F(UvcChannelTest, TransferToAnUnknownUnitDoesNotReachTheCamera) {
  const auto container = NewContainer();
  auto camera = MakerCamera();
  bus().Plug(CameraSpec(container, camera));
  auto channel = OnlyChannel(container);
  ASSERT_TRUE(channel);
  std::uint8_t byte = 0;
  ExtensionUnitRequest request;
  request.requestType = 0xA1;
  request.request = 0x81;
  request.value = 1 << 8;
  // The unit number sits in the high byte, so 16 << 8 addresses unit 16, which this camera does
  // not have. The size query then answers 0, and the camera's transfer log stays empty.
  request.index = 16 << 8;
  request.length = 1;
  request.data = &byte;
  EXPECT_FALSE(channel->TransferExtensionUnit(request));
  EXPECT_EQ(channel->GetExtensionUnitControlSize(request), 0);
  EXPECT_TRUE(camera->Transfers().empty());
}

// An element set that answers one instance-id property with raw bytes.
class OneElementSet : public platform::usb::DeviceInterfaceSet {
 public:
  explicit OneElementSet(std::vector<std::uint8_t> raw, platform::Win32Error error = 0)
      : raw_(std::move(raw)), error_(error) {}
  // Reports a device at whatever index is asked for, while the interface methods below all fail
  // with 259, so a reader gets its data from ReadProperty alone.
  platform::Win32Error DeviceAt(std::uint32_t) override { return 0; }
  platform::Win32Error InterfaceAt(std::uint32_t) override { return 259; }
  platform::Win32Error InterfaceDetailSize(std::uint32_t, std::size_t&) override { return 259; }
  platform::Win32Error InterfacePath(std::uint32_t, std::wstring&) override { return 259; }
  platform::Win32Error ReadProperty(std::uint32_t, platform::usb::DeviceProperty, std::size_t,
                                    std::vector<std::uint8_t>& raw) override {
    // The bytes are handed over even together with an error, so a reader that ignores the error is
    // caught by the case with error 122.
    raw = raw_;
    return error_;
  }

 private:
  std::vector<std::uint8_t> raw_;
  platform::Win32Error error_;
};

// Widens char by char, so the text must be ASCII. "A" becomes 41 00, followed by 00 00 when
// terminated.
std::vector<std::uint8_t> Utf16(const std::string& text, bool terminated = true) {
  std::vector<std::uint8_t> raw = platform::WideToUtf16LeBytes(std::wstring(text.begin(), text.end()));
  if (terminated) raw.insert(raw.end(), {0, 0});
  return raw;
}

TEST_F(UvcChannelTest, DevicePropertiesFromTheInstanceId) {
  // The path is the instance id behind a fixed prefix, with backslashes turned into "#" and cut
  // off before a "#{". The ids are the hex digits after an upper-case VID_ or PID_: "VID_1" gives
  // 1, while "VID_ZZ12" and "vid_5c93" give 0. A missing terminator does no harm, but a single
  // byte, half a UTF-16 unit, gives an empty path.
  const struct {
    std::vector<std::uint8_t> raw;
    platform::Win32Error error;
    std::wstring path;
    std::int32_t vid, pid;
  } cases[] = {
      {Utf16("USB\\VID_5C93&PID_0011&MI_00\\7&1&0&0000"), 0, L"\\\\?\\USB#VID_5C93&PID_0011&MI_00#7&1&0&0000",
       0x5C93, 0x11},
      {Utf16("USB\\VID_ZZ12&PID_12"), 0, L"\\\\?\\USB#VID_ZZ12&PID_12", 0, 0x12},
      {Utf16("USB\\vid_5c93&PID_0011"), 0, L"\\\\?\\USB#vid_5c93&PID_0011", 0, 0x11},
      {Utf16("ROOT\\X#{6994ad05}\\Y"), 0, L"\\\\?\\ROOT#X", 0, 0},
      {Utf16("USB\\VID_1", false), 0, L"\\\\?\\USB#VID_1", 1, 0},
      {{0x41}, 0, L"", 0, 0},
      {Utf16("USB\\VID_5C93"), 122, L"", 0, 0},
  };
  for (const auto& c : cases) {
    OneElementSet set(c.raw, c.error);
    const auto properties = network::transport::ReadUvcDeviceProperties(set, 0);
    EXPECT_EQ(properties.devicePath, c.path);
    EXPECT_EQ(properties.vendorId, c.vid);
    EXPECT_EQ(properties.productId, c.pid);
  }
}

TEST_F(UvcChannelTest, UnpluggedCameraFailsEveryCall) {
  const auto container = NewContainer();
  auto camera = MakerCamera();
  const auto id = bus().Plug(CameraSpec(container, camera));
  auto channel = OnlyChannel(container);
  ASSERT_TRUE(channel);
  // The channel object outlives the device: its calls must now return false, and a new search must
  // no longer find the camera.
  bus().Unplug(id);
  std::int64_t value = 0;
  EXPECT_FALSE(channel->GetCameraControl(3, &value, nullptr));
  EXPECT_FALSE(channel->SetVideoProcAmp(0, 10, 0));
  EXPECT_TRUE(GetUvcChannelList(container).empty());
}

}  // namespace
}  // namespace bexlon::testing
