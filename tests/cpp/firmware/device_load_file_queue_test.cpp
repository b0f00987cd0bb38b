// The firmware's device-file road on a device with its own transfer agent
// and file-job queue: a firmware delivery that starts while a device-file
// job runs waits for that job, whatever the device's file-transfer flag
// says, and neither takes the other's answer.
#include "../file/DeviceFilesSupport.h"
#include "DeviceLoadSupport.h"

namespace bexlon::testing {
namespace {

class FileQueueRoad : public DeviceLoadTest {
 protected:
  // A KRN160 on the file road without a quorlink channel (its firmware goes
  // by file-transfer writes): file-transfer frames reach `files_` after
  // `gate_`; its firmware collection a boot loader answers.
  std::shared_ptr<Device> Start() {
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kFileKrn160, "SN-QUEUE-160"));
    const auto usb = PlugBar(kFileKrn160, state, false);
    loader_ = std::make_shared<usbsim::BootLoader>(usbsim::BootLoader::Options{0, std::uint8_t{0x68}});
    usb->SetFirmwareLoader([files = files_, gate = gate_,
                            weak = std::weak_ptr<usbsim::BootLoader>(loader_)](const usbsim::Transfer& t) {
      std::vector<Bytes> replies;
      if (t.kind != usbsim::TransferKind::BulkOut && !t.data.empty() && t.data[0] == kFileTransferReport) {
        gate->Pass();
        for (Bytes& reply : files->AnswerFile(Bytes(t.data.begin() + 1, t.data.end()))) {
          reply.insert(reply.begin(), kFileTransferReport);
          reply.resize(64, 0);
          replies.push_back(std::move(reply));
        }
        return replies;
      }
      const auto loader = weak.lock();
      return loader ? loader->Answer(t) : replies;
    });
    auto settings = Settings();
    settings.support.firmware = fw::MakeFirmwareSupportFactory();
    settings.support.fileTransfer = device::file::MakeFileTransferSupport;
    StartManager(settings);
    auto device = manager_->GetDevices().at(0);
    // The test hands the device its status reports itself.
    device->StopPollers();
    // Past the bars' start-up time of a KRN160.
    clock_->Advance(10s);
    return device;
  }
  // Runs `call`, which waits for the KRN160's next device-status report
  // first, on a thread of its own and hands it that report.
  std::thread AfterStatusReport(std::function<void()> call, Device& device) {
    std::thread thread(std::move(call));
    EXPECT_TRUE(clock_->WaitForWaiters(1));
    device.NotifyDeviceStatusHandled();
    return thread;
  }

  std::shared_ptr<SimFileDevice> files_ = std::make_shared<SimFileDevice>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<usbsim::BootLoader> loader_;
};

TEST_F(FileQueueRoad, ADeliveryWaitsForTheRunningJobAndNeitherTakesTheOthersAnswer) {
  const auto device = Start();
  LoadLog log(*device);
  Answers job;
  gate_->Close();
  AfterStatusReport([&] { device->WriteFile("Data", "MixerEngine", "{\"mix\":2}", job.Callback()); }, *device)
      .join();
  ASSERT_TRUE(gate_->WaitForWaiter()) << "the job is at the device";
  // The device's status report says that no transfer runs: the flag is
  // free, as a report may make it at any time.
  device->EndFileTransfer();

  const Bytes image = Krn160Image();
  std::thread load =
      AfterStatusReport([&] { device->LoadFirmware(std::make_shared<Bytes>(image), false, true); }, *device);
  ASSERT_TRUE(Within([&] {
    const auto phases = log.Phases();
    return std::find(phases.begin(), phases.end(), "starting") != phases.end();
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(job.Count(), 0u) << "the job is still running";
  EXPECT_TRUE(log.Finals().empty()) << "the delivery waits for the job";

  gate_->Open();
  const auto answer = job.At(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusCode, 200) << Said(*answer);
  load.join();
  EXPECT_FALSE(log.HasMessage("Firmware file transfer failure."));
  EXPECT_EQ(files_->Files()[fw::DeviceFirmware::kFirmwareFileCode], image);
  EXPECT_EQ(files_->Files()[kMixerEngineId], Bytes({'{', '"', 'm', 'i', 'x', '"', ':', '2', '}'}));
  EXPECT_EQ(loader_->Copies(), 1u);
  EXPECT_EQ(job.Count(), 1u);
  EXPECT_TRUE(files_->Violations().empty()) << files_->Violations().front();
}

TEST_F(FileQueueRoad, ALoadCancelledWhileItsDeliveryWaitsSendsNothing) {
  const auto device = Start();
  LoadLog log(*device);
  Answers job;
  gate_->Close();
  AfterStatusReport([&] { device->WriteFile("Data", "MixerEngine", "{\"mix\":3}", job.Callback()); }, *device)
      .join();
  ASSERT_TRUE(gate_->WaitForWaiter());
  device->EndFileTransfer();

  std::thread load = AfterStatusReport(
      [&] { device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), false, true); }, *device);
  ASSERT_TRUE(Within([&] {
    const auto phases = log.Phases();
    return std::find(phases.begin(), phases.end(), "starting") != phases.end();
  }));
  device->CancelFirmwareLoad();

  gate_->Open();
  load.join();
  const auto answer = job.At(0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusCode, 200) << Said(*answer);
  EXPECT_EQ(files_->Files().count(fw::DeviceFirmware::kFirmwareFileCode), 0u) << "the delivery did not run";
  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Finals()[0].message, fw::kCanceledText);
  EXPECT_EQ(loader_->Copies(), 0u);
}

}  // namespace
}  // namespace bexlon::testing
