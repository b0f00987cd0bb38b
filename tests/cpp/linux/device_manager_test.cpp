// The device manager over the real Linux backend on a umockdev testbed:
// bars on the machine's USB become devices with their identity, firmware and
// port speed and answer property reads and writes and a firmware delivery; a
// node this user may not open, or one gone before it is opened, leaves its
// bar out without taking other devices along; a bar with the bulk interface
// keeps its connection through refreshes. (Hot-plug and the unplug in
// the middle of a transfer: hotplug_test.cpp.)
#include "../firmware/DeviceLoadSupport.h"
#include "LinuxTestSupport.h"

namespace bexlon::testing {
namespace {

std::shared_ptr<Device> DeviceWithId(DeviceManager& manager, const std::wstring& id) {
  for (const auto& device : manager.GetDevices()) {
    if (device->GetDeviceId() == id) return device;
  }
  return nullptr;
}

TEST_F(LinuxManagerTest, BarsOnTheMachinesUsbAreListedWithIdentityFirmwareAndPortSpeed) {
  Plug(kTestbedKrn160, "SN-160", At("1-2", "USB160", true, "5000"));
  Plug(kTestbedKrn120, "SN-120", At("1-4", "USB120", false, "12"));
  bench_->Plug(lb::KeyboardUsbSpec("1-3"));
  StartManager();
  ASSERT_EQ(manager_->GetDevices().size(), 2u);  // not the keyboard

  const auto krn160 = DeviceWithId(*manager_, L"SN-160");
  ASSERT_TRUE(krn160);
  EXPECT_EQ(krn160->GetProductType(), PT::KRN160);
  EXPECT_EQ(FirmwareText(*krn160->GetFirmware()), "2.0.0");
  const auto usb160 = krn160->FindUsbConnection();
  ASSERT_TRUE(usb160);
  EXPECT_EQ(usb160->usbConnection_->serialNumber, L"USB160");
  EXPECT_EQ(usb160->usbConnection_->speed, 4);  // 5000 Mb/s: super speed

  const auto krn120 = DeviceWithId(*manager_, L"SN-120");
  ASSERT_TRUE(krn120);
  EXPECT_EQ(krn120->GetProductType(), PT::KRN120);
  EXPECT_EQ(FirmwareText(*krn120->GetFirmware()), "1.2.3");
  EXPECT_EQ(krn120->FindUsbConnection()->usbConnection_->speed, 2);  // 12 Mb/s: full speed

  // QLP over interrupt reports, and the configuration protocol over feature
  // reports.
  const auto set = AskDevice([&](auto cb) { krn160->SetProperty("speaker_treble_level", {42}, cb); });
  EXPECT_EQ(set->statusName, "Success") << set->message;
  const auto treble = AskDevice([&](auto cb) { krn160->GetProperty("speaker_treble_level", cb); });
  ASSERT_EQ(treble->statusCode, 200) << treble->message;
  EXPECT_EQ(treble->numberValue, 42);
  const auto motif = AskDevice([&](auto cb) { krn120->GetProperty("selected_motif", cb); });
  ASSERT_EQ(motif->statusCode, 200) << motif->message;
  EXPECT_EQ(motif->numberValue, 1);
}

TEST_F(LinuxManagerTest, AFirmwareDeliveryOverHidRunsToComplete) {
  auto loader = std::make_shared<usbsim::BootLoader>(usbsim::BootLoader::Options{0, std::uint8_t{0x68}});
  Plug(kBlockKrn160, "SN-FW-160", At("1-1", "USBFW", true), loader->AsResponder());
  auto settings = Settings();
  settings.support.firmware = fw::MakeFirmwareSupportFactory(
      [](Device&) -> std::shared_ptr<fw::FirmwareFileSender> { return nullptr; });
  StartManager(std::move(settings));
  const auto device = manager_->GetDevices().at(0);
  device->StopPollers();
  LoadLog log(*device);
  const Bytes image = Krn160Image();
  device->LoadFirmware(std::make_shared<Bytes>(image), false, true);

  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().back().phase, "complete");
  EXPECT_EQ(log.Events().back().message, kDelivered);
  EXPECT_EQ(loader->Primary(), image);
}

TEST_F(LinuxManagerTest, ANodeThisUserMayNotOpenOrOneGoneBeforeOpenLeavesItsBarOutAndTheOthersWorking) {
  TestbedBar& denied = Plug(kTestbedKrn120, "SN-DENIED", At("1-1", "USB1", false));
  TestbedBar& vanished = Plug(kTestbedKrn120, "SN-VANISHED", At("1-2", "USB2", false));
  Plug(kTestbedKrn160, "SN-GOOD", At("1-3", "USB3", true));
  for (std::size_t i = 1; i <= 2; ++i) bench_->Bed().DenyNode(denied.usb->Nodes().interfaceNodes[i]);
  // The configuration node goes while sysfs still lists it.
  bench_->Bed().RemoveNodeFile(vanished.usb->Nodes().interfaceNodes[2]);
  DiagnosticRecorder diagnostics;
  {
    // The manager's threads start without root's file-access override.
    lb::WithoutAccessOverride noOverride;
    const auto start = std::chrono::steady_clock::now();
    StartManager();
    Settle();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front()->GetDeviceId(), L"SN-GOOD");
  const auto got = AskDevice([&](auto cb) { devices.front()->GetProperty("speaker_treble_level", cb); });
  EXPECT_EQ(got->statusCode, 200) << got->message;
  const std::string text = diagnostics.Text();
  EXPECT_NE(text.find(denied.usb->Nodes().interfaceNodes[1]), std::string::npos) << text;
  EXPECT_NE(text.find("70-bexlon.rules"), std::string::npos) << text;
  EXPECT_EQ(text.find(vanished.usb->Nodes().interfaceNodes[2]), std::string::npos) << text;
}

// The kernel lets one open file claim an interface: a refresh lists the bar
// again while its connection holds the bulk interface, and must find the
// same channels, so that the connection stays as it is.
TEST_F(LinuxManagerTest, ABarWithTheBulkInterfaceKeepsItsConnectionThroughRefreshes) {
  Placement where = At("1-1", "USB160", true);
  where.bulk = true;
  Plug(kTestbedKrn160, "SN-160", where);
  StartManager();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().front();
  const auto connection = device->FindUsbConnection()->usbConnection_;
  const std::size_t channels = connection->GetChannelCount();
  EXPECT_EQ(channels, 4u);  // three HID interfaces and the bulk interface
  events_->Clear();

  for (int round = 0; round < 2; ++round) {
    Settle();
    EXPECT_EQ(device->FindUsbConnection()->usbConnection_, connection) << round;
    EXPECT_EQ(device->FindUsbConnection()->usbConnection_->GetChannelCount(), channels) << round;
  }
  EXPECT_TRUE(events_->Texts().empty());
}

}  // namespace
}  // namespace bexlon::testing
