// Devices with every upper layer the add-on gives them (firmware update,
// file transfer, audio), coming and going: a device is kept after it leaves,
// its threads are not.
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "../../support/ProcessStatus.h"
#include "../devicecore/DevicePropsSupport.h"
#include "device/audio/DeviceAudioSupport.h"
#include "device/file/DeviceFileAccess.h"
#include "device/firmware/DeviceFirmware.h"

namespace bexlon::testing {
namespace {

// What the add-on hands its device manager, over the simulated bus.
device::DeviceSupportFactories EveryLayer() {
  device::DeviceSupportFactories support;
  support.firmware = device::firmware::MakeFirmwareSupportFactory();
  support.fileTransfer = device::file::MakeFileTransferSupport;
  support.audio = device::audio::MakeAudioSupportFactory(platform::audio::LibraryBackend::Simulated);
  return support;
}

// 200 mock devices, each with a serial number of its own, come (attached and
// initialised as the manager does it) and go; some read a device file
// first. The devices are kept, as the manager keeps them, and the process
// is left with the threads it had before. Several come and go at once, so
// that the agents' start pauses overlap.
TEST(DeviceThreads, TwoHundredDistinctDevicesThatCameAndWentLeaveTheThreadCountFlat) {
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  TempDir dir;
  const auto clock = std::make_shared<ManualClock>();
  constexpr int kAtOnce = 20;
  constexpr int kEach = 10;
  const int before = BaselineThreadCount();
  const long residentBefore = ResidentKiB();
  std::vector<std::vector<std::shared_ptr<Device>>> kept(kAtOnce);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAtOnce; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string serial = "SN-" + std::to_string(t) + "-" + std::to_string(i);
        const auto path = dir.path() / (serial + ".json");
        WriteText(path, json{{"type", "krn120"},
                             {"buildType", "release"},
                             {"serialNumber", serial},
                             {"state", {{"firmwareVersion", "1.4.7"}}}}
                            .dump());
        device::DeviceServices services;
        services.clock = clock;
        services.support = EveryLayer();
        auto device = std::make_shared<Device>(std::move(services));
        const auto connection = std::make_shared<network::physical::FileConnection>(path.wstring());
        device->AddConnection(connection);
        device->Initialize(false);
        if (i % 5 == 0) {
          // Shared with the callback, which may run after a failed wait.
          const auto read = std::make_shared<std::promise<std::shared_ptr<device::command::Response>>>();
          device->ReadFile("Data", "IotCredentials", [read](auto r) { read->set_value(std::move(r)); });
          EXPECT_EQ(read->get_future().wait_for(10s), std::future_status::ready) << serial;
        }
        device->OnConnectionRemoved(connection);
        kept[static_cast<std::size_t>(t)].push_back(std::move(device));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(WaitForThreadCount(before)) << ThreadCount() << " threads, " << before << " before";
  std::printf("[ devices ] %d came and went: %d threads (%d before), resident %ld KiB (%ld KiB before)\n",
              kAtOnce * kEach, ThreadCount(), before, ResidentKiB(), residentBefore);
  kept.clear();
  device::configuration::SetSleeper({});
}

}  // namespace
}  // namespace bexlon::testing
