// A node or sysfs path found for a listed device is used only while it is
// still that plug of the device: a bar unplugged after a listing and
// another maker's device plugged into its port get the same hidraw names
// and interface names, and the kit must ask the newcomer nothing. A USB
// monitor's refresh held up inside a hidraw call while the bar is swapped
// for a keyboard leaves the keyboard alone, and so do a HID or usbfs open of
// a path listed before a swap and the media clean-up of a card listed
// before one.
//
// The testbed shows what umockdev does with a file descriptor opened on the
// bar's node before the keyboard takes the node's name: it keeps handing
// that descriptor's calls to the bar's handler (which fails them, the bar
// being gone), as the kernel keeps an open hidraw file on its own device.
// The keyboard's handler serves only files opened after it came.
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <tuple>

#include "KernelSeams.h"
#include "LinuxTestSupport.h"
#include "network/physical/UsbMonitor.h"
#include "platform/Text.h"
#include "platform/media/MediaNodes.h"
#include "platform/media/linux/LinuxMediaNodes.h"
#include "platform/usb/UsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::testing {
namespace {

namespace fs = std::filesystem;
namespace usb = platform::usb;
using platform::Win32Error;

// Another maker's keyboard with a second HID interface for its media keys:
// two hidraw nodes, the names a bar with two HID interfaces had.
lb::UsbDeviceSpec KeyboardWithMediaKeys(const std::string& sysName) {
  lb::UsbDeviceSpec spec = lb::KeyboardUsbSpec(sysName);
  lb::InterfaceSpec keys = spec.interfaces[0];
  keys.number = 1;
  keys.settings = {lb::AltSettingSpec{{lb::EndpointSpec{0x82, 3, 8, 10}}}};
  // Consumer control: one 16-bit usage.
  keys.reportDescriptor = {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19,
                           0x00, 0x2A, 0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0};
  spec.interfaces.push_back(keys);
  return spec;
}

std::vector<std::size_t> KnownChannels(const network::physical::ConnectionMonitor& monitor) {
  std::vector<std::size_t> channels;
  for (const auto& connection : monitor.KnownConnections()) channels.push_back(connection->GetChannelCount());
  return channels;
}

// An interface path names the plug it was listed from; a key without the
// plug's device number names none.
TEST(ListedPlug, AnInterfacePathNamesTheNodeThePortAndTheDeviceNumberOfItsPlug) {
  namespace linuxusb = platform::usb::linuxusb;
  struct Row {
    const wchar_t* path;
    std::optional<std::tuple<std::string, std::string, int, int, int>> listed;
  } rows[] = {
      {L"\\\\?\\hid#vid_5c93&pid_0002&mi_01#hidraw3&1-2.3&7#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       std::make_tuple("hidraw3", "1-2.3", 7, 0x5C93, 0x0002)},
      {L"\\\\?\\usb#vid_5c93&pid_0003&mi_04#1-2.3:1.4&112#{4f1b7c2e-9a3d-4e58-b6c1-0d2e7f3a9b45}",
       std::make_tuple("1-2.3:1.4", "1-2.3", 112, 0x5C93, 0x0003)},
      {L"\\\\?\\hid#vid_5c93&pid_0002&mi_01#hidraw3&1-2.3#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       std::nullopt},
      {L"\\\\?\\usb#vid_5c93&pid_0003&mi_04#1-2.3:1.4#{4f1b7c2e-9a3d-4e58-b6c1-0d2e7f3a9b45}", std::nullopt},
      {L"\\\\?\\usb#vid_5c93&pid_0003&mi_04#1-2.3:1.4&256#{4f1b7c2e-9a3d-4e58-b6c1-0d2e7f3a9b45}",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(platform::WideToUtf8(row.path));
    const auto listed = linuxusb::ListedInterfaceOf(row.path);
    ASSERT_EQ(listed.has_value(), row.listed.has_value());
    if (!listed) continue;
    EXPECT_EQ(std::make_tuple(listed->name, listed->deviceName, int{listed->deviceNumber},
                              int{listed->vendorId}, int{listed->productId}),
              *row.listed);
  }
}

// The refresh lists the bar's two HID interfaces, then opens and queries
// one after the other; it is held inside an ioctl of the first while the
// bar leaves and the keyboard comes with the bar's hidraw names. When the
// held call returns (with the bar's answer, given before it left), the
// refresh goes on from the listing it made.
TEST(ListedPlug, ARefreshHeldWhileTheBarIsSwappedForAKeyboardAsksTheKeyboardNothing) {
  struct Row {
    const char* name;
    unsigned long held;
  } rows[] = {
      // The handle's descriptor read, the first call of the refresh on a
      // node: the handle's later calls go to the bar, which is gone.
      {"in the first node's first ioctl", HIDIOCGRDESCSIZE},
      // Its attributes, the last query of the first node: the refresh goes
      // on to the second node, whose name the keyboard has now.
      {"in the first node's last ioctl", HIDIOCGRAWINFO},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    auto bar = bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0002, false, false));
    const std::vector<std::string> names = {bar->Nodes().interfaceNodes[1], bar->Nodes().interfaceNodes[2]};
    bar->HoldNextHidrawIoctl(row.held);
    network::physical::WindowsUsbConnectionMonitor monitor({{0x5C93, 0x0002}}, 20ms);
    monitor.Run();
    ASSERT_EQ(monitor.Listening().wait_for(10s), std::future_status::ready);
    // Whatever happens, the held call returns before the monitor goes.
    struct Release {
      lb::EmulatedDevice& device;
      ~Release() { device.ReleaseHeldIoctl(); }
    } release{*bar};
    monitor.ScheduleRefresh();
    ASSERT_TRUE(WaitUntil([&] { return bar->IoctlHeld(); }));

    bench.Unplug(*bar);
    auto keyboard = bench.Plug(KeyboardWithMediaKeys("1-1"));
    ASSERT_EQ(keyboard->Nodes().interfaceNodes, names);
    bar->ReleaseHeldIoctl();

    EXPECT_TRUE(WaitUntil(
        [&] { return monitor.WaitUntilIdleForTesting(10s) && KnownChannels(monitor).empty(); }, 20s))
        << KnownChannels(monitor).size() << " bars";
    EXPECT_EQ(keyboard->Stats().hidrawCalls, 0u);
  }
}

std::string Content(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The path of the first interface of `interfaceClass` listed now.
std::wstring ListedPath(const platform::Guid& interfaceClass) {
  Win32Error error = 1;
  auto set = usb::Usb().Devices().OpenPresentInterfaces(interfaceClass, error);
  std::wstring path;
  if (!set || set->InterfaceAt(0) != usb::err::kOk || set->InterfacePath(0, path) != usb::err::kOk) {
    ADD_FAILURE() << "nothing listed";
  }
  return path;
}

// Another maker's device laid out as the bar `spec` is: the same
// interfaces, so the same hidraw names and interface names in the same port.
lb::UsbDeviceSpec LookAlike(lb::UsbDeviceSpec spec) {
  spec.vendorId = 0x0D8C;
  spec.productId = 0x0014;
  spec.serial = "OTHER1";
  spec.manufacturer = "Other";
  return spec;
}

// Binds a driver to the audio interface of `device`: one directory per
// device, so that every unbind shows in its own file. Gives that file.
std::string BindSoundDriver(lb::Bench& bench, const lb::EmulatedDevice& device, const std::string& tag) {
  const std::string root = bench.Bed().Root();
  const std::string driver = root + "/sys/bus/usb/drivers/snd-usb-audio-" + tag;
  fs::create_directories(driver);
  std::ofstream(driver + "/unbind").close();
  fs::create_symlink(driver, root + device.Nodes().interfacePaths[0] + "/driver");
  return driver + "/unbind";
}

// Plugs `spec` as the device that comes after the bar, with a sound card
// and its driver, and with the device number `deviceNumber` when one is
// given (0: the bus's next); gives the driver's unbind file.
std::string PlugNewcomerWithCard(lb::Bench& bench, const lb::UsbDeviceSpec& spec,
                                 std::shared_ptr<lb::EmulatedDevice>& newcomer,
                                 std::uint8_t deviceNumber = 0) {
  newcomer = deviceNumber != 0 ? bench.PlugNumbered(spec, deviceNumber) : bench.Plug(spec);
  lb::AddSoundCard(bench.Bed(), newcomer->Nodes().interfacePaths[0], 1, "Headset", "usb-Other_Headset-00");
  return BindSoundDriver(bench, *newcomer, "newcomer");
}

// The node of a listed HID path changes between the open's look-up in
// sysfs and the open itself: the file opened is closed without a request,
// and the open fails as for a device that is gone.
TEST(ListedPlug, AHidNodeThatChangedBetweenItsLookUpAndItsOpenIsClosedUnasked) {
  ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
  struct Row {
    const char* name;
    std::function<void(lb::Bench&, std::shared_ptr<lb::EmulatedDevice>& bar)> change;
  } rows[] = {
      {"the bar swapped for another maker's device with its hidraw names",
       [](lb::Bench& bench, std::shared_ptr<lb::EmulatedDevice>& bar) {
         const lb::UsbDeviceSpec spec = bar->Spec();
         bench.Unplug(*bar);
         bar = bench.Plug(LookAlike(spec));
       }},
      // A static /dev made for another machine, say.
      {"the node's file another device number's than sysfs gives",
       [](lb::Bench& bench, std::shared_ptr<lb::EmulatedDevice>& bar) {
         const std::string link =
             bench.Bed().Root() + "/dev/.node/" + bar->Nodes().interfaceNodes[1].substr(5);
         fs::remove(link);
         fs::create_symlink("240:9", link);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    auto bar = bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0002, false, false));
    const std::wstring path = ListedPath(usb::kHidInterfaceClass);
    std::shared_ptr<lb::EmulatedDevice> now = bar;
    // The open file answers fstat as the kernel's node would, so that its
    // number is there to compare.
    lb::KernelNodeStat kernelStat;
    lb::ChangeAtOpen change(bar->Nodes().interfaceNodes[1], [&] { row.change(bench, now); });
    Win32Error error = 0;
    EXPECT_FALSE(usb::Usb().Hid().Open(path, error));
    EXPECT_EQ(error, usb::err::kFileNotFound);
    ASSERT_TRUE(change.Ran());
    EXPECT_EQ(now->Stats().hidrawCalls, 0u);
  }
}

// What the bar offered is listed, the bar leaves and another maker's device
// laid out as the bar comes into its port: the same hidraw names, interface
// names and sysfs paths, and a sound card on its audio interface. The
// listed path or card is then used. So is a path listed before the very
// same bar (same ids and serial number) is plugged again: the same names,
// and only the device number the kernel gives the new plug differs. And a
// path listed before the other maker's device came with the bar's own
// device number (the bus's count wrapped round to it): only its ids differ.
TEST(ListedPlug, APathOrCardListedBeforeASwapIsNotUsedOnTheNewcomer) {
  ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
  namespace media = platform::media;
  const auto hidOpen = [] {
    const std::wstring path = ListedPath(usb::kHidInterfaceClass);
    return [path] {
      Win32Error error = 0;
      EXPECT_FALSE(usb::Usb().Hid().Open(path, error));
      EXPECT_EQ(error, usb::err::kFileNotFound);
    };
  };
  struct Row {
    const char* name;
    // Lists the bar's interface or card, and returns its use after the
    // swap, which checks its own answer.
    std::function<std::function<void()>()> list;
    // The newcomer is the bar itself, plugged again.
    bool sameBarAgain = false;
    // The newcomer gets the bar's device number.
    bool barsDeviceNumber = false;
  };
  const Row rows[] = {
      {"HID open", hidOpen},
      {"HID open of the same bar plugged again", hidOpen, true},
      {"HID open of another maker's device with the bar's device number", hidOpen, false, true},
      {"usbfs open",
       [] {
         const std::wstring path = ListedPath(usb::kBulkInterfaceClass);
         return [path] {
           Win32Error error = 0;
           EXPECT_FALSE(
               usb::Usb().WinUsb().OpenPath(path, usb::kReadControl, usb::kFileFlagOverlapped, error));
           EXPECT_EQ(error, usb::err::kFileNotFound);
         };
       }},
      {"media clean-up: the card's removal",
       [] {
         Win32Error error = 1;
         std::shared_ptr<media::DeviceInfoSet> set =
             media::MediaNodes().GetClassDevices(media::kMediaClass, error);
         EXPECT_TRUE(set && set->HasElement(0));
         // The listed card has gone: nothing to remove.
         return [set] { EXPECT_EQ(set->CallRemoveInstaller(0), usb::err::kOk); };
       }},
      {"media clean-up: the probe of a card unbound before the swap",
       [] {
         Win32Error error = 1;
         std::shared_ptr<media::DeviceInfoSet> set =
             media::MediaNodes().GetClassDevices(media::kMediaClass, error);
         EXPECT_TRUE(set && set->HasElement(0));
         EXPECT_EQ(set->CallRemoveInstaller(0), usb::err::kOk);
         // The set goes and probes what it unbound.
         return [set]() mutable { set.reset(); };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    const std::string root = bench.Bed().Root();
    std::ofstream(root + "/sys/bus/usb/drivers_probe").close();
    lb::UsbDeviceSpec spec = lb::BarUsbSpec("1-1", "SN1", 0x0002, false, true);
    auto bar = bench.Plug(spec);
    lb::AddSoundCard(bench.Bed(), bar->Nodes().interfacePaths[0], 1, "KRN120", "usb-Bexlon_KRN120_SN1-00");
    const std::string barUnbind = BindSoundDriver(bench, *bar, "bar");
    const std::function<void()> use = row.list();
    const std::string unboundBefore = Content(barUnbind);

    bench.Unplug(*bar);
    std::shared_ptr<lb::EmulatedDevice> newcomer;
    const std::string newcomerUnbind =
        PlugNewcomerWithCard(bench, row.sameBarAgain ? spec : LookAlike(spec), newcomer,
                             row.barsDeviceNumber ? bar->Spec().deviceNumber : 0);
    ASSERT_EQ(newcomer->Nodes().interfaceNodes, bar->Nodes().interfaceNodes);
    ASSERT_EQ(newcomer->Nodes().interfacePaths, bar->Nodes().interfacePaths);
    ASSERT_EQ(newcomer->Spec().deviceNumber == bar->Spec().deviceNumber, row.barsDeviceNumber);

    use();
    const lb::EmulatedStats stats = newcomer->Stats();
    EXPECT_EQ(stats.hidrawCalls, 0u);
    EXPECT_EQ(stats.usbfsCalls, 0u);
    EXPECT_EQ(Content(newcomerUnbind), "");
    EXPECT_EQ(Content(root + "/sys/bus/usb/drivers_probe"), "");
    EXPECT_EQ(Content(barUnbind), unboundBefore);
    EXPECT_TRUE(dynamic_cast<media::LinuxMediaNodes&>(media::MediaNodes()).UnboundInterfaces().empty());
  }
}

// The bar is swapped for another maker's device laid out as it is between
// the removal's check of the plug and its write of the unbind: the write
// goes through the directory of the interface checked, which has gone with
// the bar, and unbinds nothing of the newcomer.
TEST(ListedPlug, ACardSwappedAsItsUnbindIsWrittenIsNotUnboundOnTheNewcomer) {
  ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
  namespace media = platform::media;
  lb::Bench bench;
  const std::string root = bench.Bed().Root();
  std::ofstream(root + "/sys/bus/usb/drivers_probe").close();
  const lb::UsbDeviceSpec spec = lb::BarUsbSpec("1-1", "SN1", 0x0002, false, true);
  auto bar = bench.Plug(spec);
  lb::AddSoundCard(bench.Bed(), bar->Nodes().interfacePaths[0], 1, "KRN120", "usb-Bexlon_KRN120_SN1-00");
  const std::string barUnbind = BindSoundDriver(bench, *bar, "bar");
  Win32Error error = 1;
  std::shared_ptr<media::DeviceInfoSet> set = media::MediaNodes().GetClassDevices(media::kMediaClass, error);
  ASSERT_TRUE(set && set->HasElement(0));

  std::shared_ptr<lb::EmulatedDevice> newcomer;
  std::string newcomerUnbind;
  {
    lb::ChangeAtOpen change("driver/unbind", [&] {
      bench.Unplug(*bar);
      newcomerUnbind = PlugNewcomerWithCard(bench, LookAlike(spec), newcomer);
    });
    EXPECT_EQ(set->CallRemoveInstaller(0), usb::err::kOk);
    ASSERT_TRUE(change.Ran());
  }
  ASSERT_EQ(newcomer->Nodes().interfacePaths, bar->Nodes().interfacePaths);
  set.reset();
  EXPECT_EQ(Content(newcomerUnbind), "");
  EXPECT_EQ(Content(barUnbind), "");
  EXPECT_EQ(Content(root + "/sys/bus/usb/drivers_probe"), "");
  EXPECT_TRUE(dynamic_cast<media::LinuxMediaNodes&>(media::MediaNodes()).UnboundInterfaces().empty());
}

}  // namespace
}  // namespace bexlon::testing
