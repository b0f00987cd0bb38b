// The other devices a load reaches through the device: a VYC70 camera on the
// simulated bus, which restarts by itself after its copy, and a mock device
// file, whose load agent is bound to its mock facade.
#include "../mock/MockConnectionSupport.h"
#include "DeviceLoadSupport.h"
#include "mock/channel/Mock.h"

namespace bexlon::testing {
namespace {

class CameraLoad : public DeviceLoadTest {
 protected:
  usbsim::Bus::DeviceId PlugCamera() {
    usbsim::DeviceSpec spec;
    spec.vendorId = 0x5C93;
    spec.productId = 0x0011;
    spec.serialNumber = L"CAM-FW";
    spec.containerId = NewContainer();
    spec.camera = camera_;
    return usbsim::Bus::Instance().Plug(spec);
  }

  std::shared_ptr<camsim::Camera> camera_ = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
};

TEST_F(CameraLoad, APackageEndsCompleteOnceTheCameraIsBack) {
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '-', 'F', 'W'};
  serial.resize(40, 0);
  camera_->SetBuffer(39, serial);
  camera_->SetBuffer(43, VersionBlock(9, 1, 10));
  auto id = PlugCamera();
  StartManager(FirmwareSettings());
  const auto device = manager_->GetDevices().at(0);
  ASSERT_EQ(device->GetProductType(), PT::VYC70);
  LoadLog log(*device);
  ConnectionRecorder connection(*device);

  const Bytes image = Pattern(10000, 7);
  const std::string name = "Q26.VT_V9.1.12_release.img";
  const Bytes package =
      Gzip(Tar({{"config.ini.tar.gz", Pattern(300, 8)}, {name, image}, {"md5.txt", {'x'}}}));
  camera_->QueueUpgradeStatus(0x81, 40, 100);
  camera_->QueueUpgradeStatus(0x81, 98, 100);
  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(package), true, true); });
  // The camera restarts by itself at the end of its copy.
  ASSERT_TRUE(Within([&] { return connection.Statuses() == std::vector<int>{CS::Resetting}; }));
  usbsim::Bus::Instance().Unplug(id);
  Settle();
  id = PlugCamera();
  Settle();
  load.join();

  const auto files = camera_->Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, name);
  EXPECT_EQ(Crc(files[1].content), Crc(Padded(image)));
  EXPECT_EQ(camera_->Resets(), 0u);
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Resetting, CS::Reconnected}));
  EXPECT_FALSE(device->IsUpdatingFirmware());
  const auto events = log.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "starting");
  EXPECT_EQ(events.back().phase, "complete");
  EXPECT_EQ(events.back().progress, 100);
  EXPECT_EQ(log.Finals().size(), 1u);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

class MockFileLoad : public DeviceLoadTest {
 protected:
  TempDir dir_;
};

TEST_F(MockFileLoad, TheMockFacadeTakesTheLoadAndReportsTheNewVersion) {
  WriteText(dir_ / "bar160.json", json{{"type", "krn160"},
                                       {"buildType", "release"},
                                       {"serialNumber", "MF-FW-160"},
                                       {"state", {{"firmwareVersion", "1.2.345"}}}}
                                      .dump(2));
  auto settings = FirmwareSettings();
  settings.monitorFile = true;
  StartManager(std::move(settings));
  ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
  Settle();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().at(0);
  const auto connection = device->FindFileConnection();
  ASSERT_TRUE(connection);
  auto* mock = dynamic_cast<protocol::channel::Mock*>(connection->GetChannels().at("fw-load").get());
  ASSERT_NE(mock, nullptr);
  // The binding hands the mock the device's version.
  EXPECT_EQ(mock->LoadedFirmwareVersion(), std::optional<std::string>("1.2.345"));
  const auto agent = FirmwareOf(*device).Agent();
  EXPECT_EQ(agent->GetChannel("fw-load", ""), connection->GetChannels().at("fw-load"));

  LoadLog log(*device);
  // A KRN160 image of later firmware still takes the block road on a mock.
  device->LoadFirmware(std::make_shared<Bytes>(BarImage(70000, HeaderForm::LongMagic, 2, 0, 1)), false, true);

  EXPECT_FALSE(FirmwareOf(*device).SendsAsFileFirst());
  EXPECT_EQ(mock->LoadedFirmwareVersion(), std::optional<std::string>("2.0.1"));
  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().front().phase, "starting");
  EXPECT_EQ(log.Events().back().phase, "complete");
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

}  // namespace
}  // namespace bexlon::testing
