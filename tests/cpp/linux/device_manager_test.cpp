// The device manager over the real Linux backend on a umockdev testbed:
// bars on the machine's USB become devices with their identity, firmware and
// port speed and answer property reads and writes and a firmware delivery; a
// node this user may not open, or one gone before it is opened, leaves its
// bar out without taking other devices along; a bar with the bulk interface
// keeps its connection through refreshes; a bar's audio agent finds the
// speaker of its own sound card; a VYC70 and another maker's UVC camera
// become devices whose camera properties read and write, the other maker's
// camera opened only once its product is managed. (Hot-plug and the unplug
// in the middle of a transfer: hotplug_test.cpp.)
#include <cstring>
#include <set>

#include "../firmware/DeviceLoadSupport.h"
#include "EmulatedCamera.h"
#include "LinuxTestSupport.h"
#include "device/audio/AudioDevices.h"
#include "device/audio/DeviceAudioSupport.h"
#include "platform/audio/linux/LinuxAudioEndpoints.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::testing {
namespace {

namespace audio = device::audio;
namespace camsim = lb::camsim;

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
    // The bars that cannot be opened are given up at once, not probed: the
    // set-up does not stall. The bound leaves a busy machine room (a few
    // seconds on a quiet one, over half a minute on one asked for ten
    // times what it has).
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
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

// The machine's endpoints (the sound cards of its USB devices) with the
// audio library's device list that a sound server gives for them. The
// library's own ALSA and sound-server backends cannot run on a testbed
// (ALSA probes 32 card nodes, more failed opens than umockdev's preload
// library can track), so the list comes through the library's custom
// backend, each sink and source mapped to its endpoint as the sound-server
// backend's device ids are mapped (EndpointIdOf).
class SoundServerOverCards final : public platform::audio::AudioEndpointBackend {
 public:
  using Flow = platform::audio::Flow;

  // Sinks and sources the server lists, in its order; `defaults` are the
  // server's default sink and source.
  void Serve(std::vector<std::string> sinks, std::vector<std::string> sources,
             std::set<std::string> defaults) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_ = std::move(sinks);
    sources_ = std::move(sources);
    defaults_ = std::move(defaults);
  }

  platform::audio::LibraryBackend Library() const override {
    return platform::audio::LibraryBackend::Simulated;
  }
  platform::HResult EnumerateActiveEndpoints(
      Flow flow, std::vector<std::shared_ptr<platform::audio::Endpoint>>& out) override {
    return machine_.EnumerateActiveEndpoints(flow, out);
  }
  int ListLibraryDevices(std::vector<platform::audio::LibraryDevice>& playback,
                         std::vector<platform::audio::LibraryDevice>& capture) override {
    std::lock_guard<std::mutex> lock(mutex_);
    playback = Devices(Flow::Render, sinks_);
    capture = Devices(Flow::Capture, sources_);
    return 0;
  }
  std::unique_ptr<platform::audio::EndpointWatch> WatchEndpoint(const std::wstring&,
                                                                std::function<void()>) override {
    return nullptr;
  }

 private:
  // A name that stands for no endpoint (a monitor source) keeps its own
  // text, which matches none.
  std::vector<platform::audio::LibraryDevice> Devices(Flow flow, const std::vector<std::string>& names) {
    std::vector<platform::audio::LibraryDevice> devices;
    for (const std::string& name : names) {
      platform::audio::LibraryDevice device;
      device.id = machine_.EndpointIdOf(platform::audio::SystemApi::PulseAudio, flow, name);
      if (device.id.empty()) device.id = Wide(name);
      device.name = name;
      device.isDefault = defaults_.count(name) != 0;
      devices.push_back(std::move(device));
    }
    return devices;
  }

  platform::audio::LinuxAudioEndpoints machine_;
  std::mutex mutex_;
  std::vector<std::string> sinks_;    // guarded by mutex_
  std::vector<std::string> sources_;  // guarded by mutex_
  std::set<std::string> defaults_;    // guarded by mutex_
};

TEST_F(LinuxManagerTest, ABarsAudioAgentFindsTheSpeakerOfItsOwnSoundCard) {
  TestbedBar& bar = Plug(kTestbedKrn120, "SN-120", At("1-1", "USB120", false));
  const std::string card = lb::AddSoundCard(bench_->Bed(), bar.usb->Nodes().interfacePaths[0], 1, "KRN120",
                                            "usb-Bexlon_KRN120_USB120-00");
  // Another maker's headset with a sound card, listed first by the server.
  lb::UsbDeviceSpec headset;
  headset.vendorId = 0x0D8C;
  headset.productId = 0x0014;
  headset.serial = "";
  headset.sysName = "1-2";
  lb::InterfaceSpec audioInterface;
  audioInterface.interfaceClass = 1;
  audioInterface.subClass = 1;
  headset.interfaces = {audioInterface};
  const auto other = bench_->Plug(headset);
  lb::AddSoundCard(bench_->Bed(), other->Nodes().interfacePaths[0], 2, "Headset",
                   "usb-C-Media_USB_Headset-00");

  const std::string barSink = "alsa_output.usb-Bexlon_KRN120_USB120-00.analog-stereo";
  const std::string barSource = "alsa_input.usb-Bexlon_KRN120_USB120-00.mono-fallback";
  const std::string headsetSink = "alsa_output.usb-C-Media_USB_Headset-00.analog-stereo";
  const std::string headsetSource = "alsa_input.usb-C-Media_USB_Headset-00.mono-fallback";
  SoundServerOverCards server;
  server.Serve({headsetSink, barSink}, {headsetSink + ".monitor", headsetSource, barSource},
               {headsetSink, barSource});
  auto settings = Settings();
  settings.support.audio = [&server](Device& owner) -> std::unique_ptr<device::AudioSupport> {
    return std::make_unique<audio::DeviceAudioSupport>(owner, server);
  };
  StartManager(std::move(settings));
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  const auto& device = devices.front();
  EXPECT_EQ(device->GetProductType(), PT::KRN120);
  auto* support = dynamic_cast<audio::DeviceAudioSupport*>(device->GetAudioSupport());
  ASSERT_NE(support, nullptr);
  const auto agent = support->GetAgent();
  ASSERT_TRUE(agent);

  // The agent's endpoint is the container of the device's USB connection,
  // which its sound card's endpoints carry too.
  EXPECT_EQ(agent->GetEndpoint().containerId, device->FindUsbConnection()->usbConnection_->containerId);
  EXPECT_TRUE(agent->LookupDevicePlaybackAudioEndpoint());
  const ma_device_id found = audio::FindPlaybackDeviceByContainerId(
      audio::AudioContextMutex(), agent->GetEndpoint(), audio::kPlaybackDeviceType, agent->Backend());
  EXPECT_STREQ(found.custom.s, "hw:CARD=KRN120,DEV=0");
  // Default only when the server's default sink and source are both the
  // bar's.
  EXPECT_FALSE(device->IsDefaultAudioDevice());
  server.Serve({headsetSink, barSink}, {headsetSource, barSource}, {barSink, barSource});
  EXPECT_TRUE(device->IsDefaultAudioDevice());

  // Without its card the bar has no speaker, though the server lists the
  // same names.
  bench_->Bed().Remove(card);
  EXPECT_FALSE(agent->LookupDevicePlaybackAudioEndpoint());
  EXPECT_FALSE(device->IsDefaultAudioDevice());
}

// The device manager over the Linux backends: a VYC70 and another maker's
// camera on the testbed become devices as on any machine.
class LinuxCameraManagerTest : public LinuxManagerTest {
 protected:
  void SetUp() override {
    LinuxManagerTest::SetUp();
    maker_ = MakerVyc70();
    generic_ = std::make_shared<camsim::Camera>(camsim::CameraSpec::Generic());
    vyc70_ = lb::PlugCamera(
        *bench_, lb::CameraUsbSpec("1-1", lb::kMakerVendorId, lb::kVyc70ProductId, "VYC70-0042", "VYC70"),
        maker_, {{1, 16}, {2, 20}, {3, 23}, {4, 25}}, "/dev/video0", "Bexlon VYC70");
    webcam_ = lb::PlugCamera(*bench_, lb::CameraUsbSpec("1-2", 0x046D, 0x0825, "G123", "Webcam C930"),
                             generic_, {{0, 6}}, "/dev/video2", "Webcam C930");
  }
  void TearDown() override {
    manager_.reset();
    vyc70_ = {};
    webcam_ = {};
    LinuxManagerTest::TearDown();
  }

  std::shared_ptr<camsim::Camera> maker_;
  std::shared_ptr<camsim::Camera> generic_;
  lb::PluggedCamera vyc70_;
  lb::PluggedCamera webcam_;
};

TEST_F(LinuxCameraManagerTest, CamerasBecomeVyc70AndGenericUvcDevicesWhosePropertiesReadAndWrite) {
  StartManager();
  Settle();
  // The other maker's camera is not a device until its pair is managed.
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto products = manager_->GetGenericUvcProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.front().first, 0x046Du);
  EXPECT_EQ(products.front().second, 0x0825u);
  EXPECT_EQ(products.front().text, L"Webcam C930");
  // Nor is it opened until then.
  EXPECT_EQ(lb::SettledUse(webcam_.videoNode, *webcam_.node), (lb::NodeUse{0, 0}));
  manager_->AddManagedUvcProduct(products.front());
  Settle();
  EXPECT_TRUE(manager_->GetGenericUvcProducts().empty());

  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  const auto& vyc70 = devices[0];
  EXPECT_EQ(vyc70->GetProductType(), PT::VYC70);
  // Its identity is the camera serial number, its version the information
  // blocks, both read over the extension units.
  EXPECT_EQ(vyc70->GetDeviceId(), L"VYC70-0042");
  EXPECT_EQ(FirmwareText(*vyc70->GetFirmware()), "10.2.7");
  EXPECT_EQ(vyc70->FindUsbConnection()->usbConnection_->serialNumber, L"VYC70-0042");
  const auto& generic = devices[1];
  EXPECT_EQ(generic->GetProductType(), PT::GenericUvc);
  // Its identity is its USB serial text and the name of its channel.
  const std::wstring id = generic->GetDeviceId();
  EXPECT_EQ(id.rfind(L"G123(", 0), 0u) << utilities::ToUtf8(id);
  EXPECT_EQ(id.back(), L')');

  struct Case {
    std::shared_ptr<Device> device;
    const char* name;
    int value;
  };
  const Case cases[] = {
      {vyc70, "pan_value", 150},
      {vyc70, "camera_brightness", 200},
      {generic, "pan_value", 3600},
      {generic, "camera_brightness", -20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + utilities::ToUtf8(c.device->GetDeviceId()));
    const auto written = AskDevice([&](auto cb) { c.device->SetProperty(c.name, {c.value}, cb); });
    ASSERT_EQ(written->statusCode, 200) << written->message;
    const auto read = AskDevice([&](auto cb) { c.device->GetProperty(c.name, cb); });
    ASSERT_EQ(read->statusCode, 200) << read->message;
    EXPECT_EQ(
        read->payloadKind == device::command::PayloadKind::Number64 ? read->number64Value : read->numberValue,
        c.value);
  }
  // The cameras hold the values written: pan in degrees, brightness as is.
  auto brightness = [](camsim::Camera& camera) {
    std::int32_t value = 0;
    std::int32_t flags = 0;
    EXPECT_EQ(camera.PropertyGet(false, 0, value, flags), 0);
    return value;
  };
  EXPECT_EQ(maker_->CameraControlState(0).value, 150);
  EXPECT_EQ(brightness(*maker_), 200);
  EXPECT_EQ(generic_->CameraControlState(0).value, 3600);
  EXPECT_EQ(brightness(*generic_), -20);
}

}  // namespace
}  // namespace bexlon::testing
