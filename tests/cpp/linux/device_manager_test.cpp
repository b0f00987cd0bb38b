// The device manager over the real Linux backend on a umockdev testbed:
// bars on the machine's USB become devices with their identity, firmware and
// port speed, answer property reads and writes and a firmware delivery, come
// and go by uevents alone, and the failures of a real machine (a node this
// user may not open, a node gone before it is opened, an unplug in the
// middle of a transfer) end at once without taking other devices along.
#include <atomic>
#include <future>

#include "../firmware/DeviceLoadSupport.h"
#include "LinuxTestSupport.h"

namespace bexlon::testing {
namespace {

using device::command::Response;

// Runs `request` and returns the one response it delivered.
std::shared_ptr<Response> Ask(const std::function<void(Device::ResponseCallback)>& request) {
  std::vector<std::shared_ptr<Response>> responses;
  request([&responses](std::shared_ptr<Response> r) { responses.push_back(std::move(r)); });
  EXPECT_EQ(responses.size(), 1u);
  return responses.empty() ? device::command::MakeResponse("ErrorUnknown") : responses.back();
}

const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
const Product kKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
const Product kKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "2.0.0"};

Placement At(const std::string& sysName, const std::string& usbSerial, bool quorlink,
             const std::string& speed = "480") {
  Placement where;
  where.sysName = sysName;
  where.usbSerial = usbSerial;
  where.quorlink = quorlink;
  where.speed = speed;
  return where;
}

std::shared_ptr<Device> DeviceWithId(DeviceManager& manager, const std::wstring& id) {
  for (const auto& device : manager.GetDevices()) {
    if (device->GetDeviceId() == id) return device;
  }
  return nullptr;
}

TEST_F(LinuxManagerTest, BarsOnTheMachinesUsbAreListedWithIdentityFirmwareAndPortSpeed) {
  Plug(kKrn160, "SN-160", At("1-2", "USB160", true, "5000"));
  Plug(kKrn120, "SN-120", At("1-4", "USB120", false, "12"));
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
  const auto set = Ask([&](auto cb) { krn160->SetProperty("speaker_treble_level", {42}, cb); });
  EXPECT_EQ(set->statusName, "Success") << set->message;
  const auto treble = Ask([&](auto cb) { krn160->GetProperty("speaker_treble_level", cb); });
  ASSERT_EQ(treble->statusCode, 200) << treble->message;
  EXPECT_EQ(treble->numberValue, 42);
  const auto motif = Ask([&](auto cb) { krn120->GetProperty("selected_motif", cb); });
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

TEST_F(LinuxManagerTest, UeventsOfARemovalAndAReturnGiveDeviceRemovedAndDeviceAdded) {
  Plug(kKrn120, "SN-120", At("1-1", "USB120", false));
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  events_->Clear();

  Unplug(bars_.back());
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  EXPECT_TRUE(manager_->GetDevices().empty());

  events_->Clear();
  Plug(kKrn120, bars_.back().mock->State(), At("1-1", "USB120", false));
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  EXPECT_EQ(manager_->GetDevices().front(), device);
}

TEST_F(LinuxManagerTest, AKrn150KeepsItsDeviceWithinItsGraceAndIsRemovedAfterIt) {
  Plug(kKrn150, "A1B2C3D4E5F6", At("1-1", "USB150", false));
  const auto state = bars_.back().mock->State();
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  // Back within the grace: the same device, no event.
  Unplug(bars_.back());
  ASSERT_TRUE(clock_->WaitForWaiters(2));  // the device's grace and the manager's removal notice
  EXPECT_TRUE(device->IsReconnecting());
  Plug(kKrn150, state, At("1-1", "USB150", false));
  ASSERT_TRUE(WaitUntil([&] { return !connection.Statuses().empty(); }, 20s));
  EXPECT_EQ(connection.Statuses(), std::vector<int>{device::connection::ConnectionStatus::Reconnected});
  EXPECT_TRUE(events_->Texts().empty());

  // Away longer than the grace: removed once, after it.
  Unplug(bars_.back());
  ASSERT_TRUE(WaitUntil([&] { return clock_->Waiters() >= 2; }, 20s));
  clock_->Advance(Device::kDisconnectGrace);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  events_->Clear();
  Plug(kKrn150, state, At("1-1", "USB150", false));
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
  EXPECT_EQ(manager_->GetDevices().at(0), device);
}

TEST_F(LinuxManagerTest, ANodeThisUserMayNotOpenOrOneGoneBeforeOpenLeavesItsBarOutAndTheOthersWorking) {
  TestbedBar& denied = Plug(kKrn120, "SN-DENIED", At("1-1", "USB1", false));
  TestbedBar& vanished = Plug(kKrn120, "SN-VANISHED", At("1-2", "USB2", false));
  Plug(kKrn160, "SN-GOOD", At("1-3", "USB3", true));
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
  const auto got = Ask([&](auto cb) { devices.front()->GetProperty("speaker_treble_level", cb); });
  EXPECT_EQ(got->statusCode, 200) << got->message;
  const std::string text = diagnostics.Text();
  EXPECT_NE(text.find(denied.usb->Nodes().interfaceNodes[1]), std::string::npos) << text;
  EXPECT_NE(text.find("70-bexlon.rules"), std::string::npos) << text;
  EXPECT_EQ(text.find(vanished.usb->Nodes().interfaceNodes[2]), std::string::npos) << text;
}

TEST_F(LinuxManagerTest, AnUnplugInTheMiddleOfAPropertyReadFailsItAtOnce) {
  // Once `drop` is set, QLP requests go unanswered: the host waits for a
  // reply that does not come.
  struct Switch {
    std::atomic<bool> drop{false};
    std::atomic<bool> signalled{false};
    std::promise<void> dropped;
  };
  const auto held = std::make_shared<Switch>();
  const auto mock =
      mock::sim::MockUsbDevice::Unplugged(BarSpec(0x5C93, 0x0003, L"USB160", NewContainer(), true),
                                          std::make_shared<InMemoryMockState>(BarDocument(kKrn160, "SN-160")),
                                          BarFirmware(PT::KRN160, "release"));
  TestbedBar bar{mock, bench_->Plug(lb::BarUsbSpec("1-1", "USB160", 0x0003, true, false),
                                    [held, mock](const usbsim::Transfer& t) {
                                      if (held->drop && t.kind == usbsim::TransferKind::InterruptOut) {
                                        if (!held->signalled.exchange(true)) held->dropped.set_value();
                                        return std::vector<lb::Frame>{};
                                      }
                                      return mock->Answer(t);
                                    })};
  for (auto& [collection, report] : mock->InitialReports()) bar.usb->Queue(false, collection, report);
  bars_.push_back(bar);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  events_->Clear();

  held->drop = true;
  auto reply = std::async(std::launch::async, [&] {
    return Ask([&](auto cb) { device->GetProperty("speaker_treble_level", cb); });
  });
  ASSERT_EQ(held->dropped.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(WaitUntil([&] { return bar.usb->Stats().waitingReads > 0; }));
  const auto start = std::chrono::steady_clock::now();
  Unplug(bar);
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_NE(reply.get()->statusCode, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const bool seen = WaitForEvents(1);
  for (auto& t : events_->Texts()) std::cerr << "EVENT " << t << "\n";
  std::cerr << "devices " << manager_->GetDevices().size() << "\n";
  ASSERT_TRUE(seen);
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
}

}  // namespace
}  // namespace bexlon::testing
