// A bar's speaker and its media nodes through the Linux backends: a KRN120
// on a umockdev testbed whose audio interface carries a sound card, beside
// another maker's headset. The bar's endpoints carry the container id of its
// USB device, the audio library's names of its card stand for them, its
// media node is found by its model name and removed by unbinding the card's
// interface, then probed again.
//
// The audio library itself does not run here: ALSA probes 32 card control
// nodes, more failed opens than umockdev's preload library can track.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../audio/AudioTestSupport.h"
#include "EmulatedUsb.h"
#include "device/audio/AudioDevices.h"
#include "device/audio/MediaCleanup.h"
#include "device/command/Command.h"
#include "platform/Hardware.h"
#include "platform/audio/linux/LinuxAudioEndpoints.h"
#include "platform/media/linux/LinuxMediaNodes.h"

namespace bexlon::testing::linuxbed {
namespace {

namespace fs = std::filesystem;
using platform::Guid;
using platform::audio::Flow;
using platform::audio::SystemApi;

std::string Content(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LinuxAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UsbDeviceSpec bar = BarUsbSpec("1-1", "SN1", 0x0002, true, false);
    bar.product = "KRN120";
    bar_ = bench_.Plug(bar);
    barCard_ =
        AddSoundCard(bench_.Bed(), bar_->Nodes().interfacePaths[0], 1, "KRN120", "usb-Bexlon_KRN120_SN1-00");

    UsbDeviceSpec headset;
    headset.vendorId = 0x0D8C;
    headset.productId = 0x0014;
    headset.serial = "";
    headset.product = "USB Headset";
    headset.sysName = "1-2";
    InterfaceSpec audio;
    audio.number = 0;
    audio.interfaceClass = 1;
    audio.subClass = 1;
    headset.interfaces = {audio};
    headset_ = bench_.Plug(headset);
    AddSoundCard(bench_.Bed(), headset_->Nodes().interfacePaths[0], 2, "Headset",
                 "usb-C-Media_USB_Headset-00");

    // The sound driver bound to both audio interfaces, and the bus's probe.
    const std::string root = bench_.Bed().Root();
    driver_ = root + "/sys/bus/usb/drivers/snd-usb-audio";
    fs::create_directories(driver_);
    std::ofstream(driver_ + "/unbind").close();
    std::ofstream(root + "/sys/bus/usb/drivers_probe").close();
    for (const auto& device : {bar_, headset_}) {
      fs::create_symlink(driver_, root + device->Nodes().interfacePaths[0] + "/driver");
    }
  }

  audio::Endpoint BarEndpoint() { return {ContainerOf(bar_->Nodes().sysPath), L"SN1"}; }

  Bench bench_;
  std::shared_ptr<EmulatedDevice> bar_;
  std::shared_ptr<EmulatedDevice> headset_;
  std::string barCard_;
  std::string driver_;
};

TEST_F(LinuxAudioTest, TheMachinesOwnBackendsServeAProcessOnRealHardware) {
  EXPECT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
  EXPECT_NE(dynamic_cast<platform::audio::LinuxAudioEndpoints*>(&platform::audio::AudioEndpoints()), nullptr);
  EXPECT_EQ(&platform::audio::AudioEndpointsFor(platform::audio::LibraryBackend::System),
            &platform::audio::AudioEndpoints());
  EXPECT_NE(dynamic_cast<platform::media::LinuxMediaNodes*>(&platform::media::MediaNodes()), nullptr);
}

TEST_F(LinuxAudioTest, TheBarsEndpointsCarryItsContainerAndTheLibrarysNamesStandForThem) {
  auto& endpoints = platform::audio::AudioEndpoints();
  for (const Flow flow : {Flow::Render, Flow::Capture}) {
    std::vector<std::shared_ptr<platform::audio::Endpoint>> listed;
    ASSERT_EQ(endpoints.EnumerateActiveEndpoints(flow, listed), 0);
    ASSERT_EQ(listed.size(), 2u);
    std::wstring id;
    Guid container;
    ASSERT_EQ(listed[0]->GetId(id), 0);
    ASSERT_EQ(listed[0]->GetContainerId(container), 0);
    EXPECT_EQ(id, L"hw:CARD=KRN120,DEV=0");
    EXPECT_EQ(container, ContainerOf(bar_->Nodes().sysPath));
    ASSERT_EQ(listed[1]->GetContainerId(container), 0);
    EXPECT_EQ(container, ContainerOf(headset_->Nodes().sysPath));
  }
  struct Case {
    SystemApi api;
    Flow flow;
    const char* libraryId;
    bool bars;
  };
  const Case cases[] = {
      {SystemApi::Alsa, Flow::Render, ":1,0", true},
      {SystemApi::Alsa, Flow::Capture, "plughw:CARD=KRN120,DEV=0", true},
      {SystemApi::PulseAudio, Flow::Render, "alsa_output.usb-Bexlon_KRN120_SN1-00.analog-stereo", true},
      {SystemApi::PulseAudio, Flow::Capture, "alsa_input.usb-Bexlon_KRN120_SN1-00.mono-fallback", true},
      {SystemApi::Alsa, Flow::Render, ":2,0", false},
      {SystemApi::PulseAudio, Flow::Render, "alsa_output.usb-C-Media_USB_Headset-00.analog-stereo", false},
  };
  DiagnosticCapture diagnostics;
  for (const Case& c : cases) {
    const std::wstring id = endpoints.EndpointIdOf(c.api, c.flow, c.libraryId);
    ASSERT_FALSE(id.empty()) << c.libraryId;
    EXPECT_EQ(audio::GetEndpointContainerId(BarEndpoint(), id, endpoints), c.bars) << c.libraryId;
  }
  // Once its card is gone, nothing stands for the bar's speaker.
  bench_.Bed().Remove(barCard_);
  EXPECT_EQ(endpoints.EndpointIdOf(SystemApi::Alsa, Flow::Render, ":1,0"), L"");
}

TEST_F(LinuxAudioTest, TheBarsMediaNodeIsFoundByItsModelUnboundAndProbedAgain) {
  const auto records = audio::ListMediaDevices();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].instanceId, "USB\\VID_5C93&PID_0002&MI_00\\SN1");
  EXPECT_EQ(records[0].name, "KRN120");
  EXPECT_EQ(records[1].name, "USB Headset");

  // A model without nodes of its name: nothing is touched.
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN160), audio::kDevnodeNotFound);
  EXPECT_EQ(Content(driver_ + "/unbind"), "");

  // The bar's node: the card's interface is unbound from its driver, then
  // probed again.
  TraceCapture trace;
  audio::CleanMediaDescriptors(pt::KRN120);
  EXPECT_EQ(Content(driver_ + "/unbind"), "1-1:1.0");
  EXPECT_EQ(Content(bench_.Bed().Root() + "/sys/bus/usb/drivers_probe"), "1-1:1.0");
  EXPECT_TRUE(dynamic_cast<platform::media::LinuxMediaNodes&>(platform::media::MediaNodes())
                  .UnboundInterfaces()
                  .empty());
  const auto lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Info|   <== CleanMediaDescriptors: media devnode removed ok.");
}

TEST_F(LinuxAudioTest, RemovalWithoutWriteAccessIsRefusedAndOtherFailuresFail) {
  const std::string unbind = driver_ + "/unbind";
  ::chmod(unbind.c_str(), 0);
  {
    WithoutAccessOverride unprivileged;
    EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeAccessDenied);
  }
  EXPECT_EQ(Content(bench_.Bed().Root() + "/sys/bus/usb/drivers_probe"), "");
  fs::remove(unbind);
  fs::create_directory(unbind);
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeRemoveFailed);
  EXPECT_EQ(platform::media::SysfsWriteError(EPERM), platform::err::kAccessDenied);
  EXPECT_EQ(platform::media::SysfsWriteError(ENODEV), platform::err::kOk);
}

}  // namespace
}  // namespace bexlon::testing::linuxbed
