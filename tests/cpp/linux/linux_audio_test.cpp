// A bar's speaker and its media nodes through the Linux backends: a KRN120
// on a umockdev testbed whose audio interface carries a sound card, beside
// another maker's headset that calls itself "KRN120" too. The bar's
// endpoints carry the container id of its USB device, the audio library's
// names of its card stand for them, its media node is found by its model
// name and removed by unbinding the card's interface, then probed again;
// the headset is never touched. A second bar of the same model and serial
// number shows what a sound server's names cannot tell apart, and a removal
// that fails half-way.
//
// The audio library itself does not run here: ALSA probes 32 card control
// nodes, more failed opens than umockdev's preload library can track.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
    // drivers_probe is a FIFO that the fixture holds open for reading (so
    // no write to it blocks), and whose bytes stay in the pipe until
    // Probed() reads them: every probe is kept, none overwrites another.
    const std::string root = bench_.Bed().Root();
    const std::string probe = root + "/sys/bus/usb/drivers_probe";
    ASSERT_EQ(::mkfifo(probe.c_str(), 0644), 0) << std::strerror(errno);
    probeReader_ = ::open(probe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probeReader_, 0) << std::strerror(errno);

    UsbDeviceSpec bar = BarUsbSpec("1-1", "SN1", 0x0002, true, false);
    bar.product = "KRN120";
    bar_ = bench_.Plug(bar);
    barCard_ =
        AddSoundCard(bench_.Bed(), bar_->Nodes().interfacePaths[0], 1, "KRN120", "usb-Bexlon_KRN120_SN1-00");
    barUnbind_ = BindSoundDriver(*bar_);

    // Another maker's headset whose product string is the bar's model name.
    UsbDeviceSpec headset;
    headset.vendorId = 0x0D8C;
    headset.productId = 0x0014;
    headset.serial = "";
    headset.product = "KRN120";
    headset.sysName = "1-2";
    InterfaceSpec audio;
    audio.number = 0;
    audio.interfaceClass = 1;
    audio.subClass = 1;
    headset.interfaces = {audio};
    headset_ = bench_.Plug(headset);
    AddSoundCard(bench_.Bed(), headset_->Nodes().interfacePaths[0], 2, "Headset",
                 "usb-C-Media_USB_Headset-00");
    headsetUnbind_ = BindSoundDriver(*headset_);
  }

  void TearDown() override {
    if (probeReader_ >= 0) ::close(probeReader_);
  }

  // Binds the sound driver to the device's audio interface; returns the
  // driver's "unbind" file. Each interface gets a driver directory of its
  // own (in the kernel they share one), so that every unbind shows in its
  // own file.
  std::string BindSoundDriver(const EmulatedDevice& device) {
    const std::string root = bench_.Bed().Root();
    const std::string interface = device.Nodes().interfacePaths[0];
    const std::string driver =
        root + "/sys/bus/usb/drivers/snd-usb-audio-" + interface.substr(interface.rfind('/') + 1);
    fs::create_directories(driver);
    std::ofstream(driver + "/unbind").close();
    fs::create_symlink(driver, root + interface + "/driver");
    return driver + "/unbind";
  }

  // Another KRN120 with the bar's serial number: at port 1-3 on card 3, or
  // where `port` and `card` say.
  std::shared_ptr<EmulatedDevice> PlugTwin(const std::string& port = "1-3", int card = 3) {
    UsbDeviceSpec spec = BarUsbSpec(port, "SN1", 0x0002, true, false);
    spec.product = "KRN120";
    auto twin = bench_.Plug(spec);
    AddSoundCard(bench_.Bed(), twin->Nodes().interfacePaths[0], card, "KRN120_" + std::to_string(card - 2),
                 "usb-Bexlon_KRN120_SN1-00");
    return twin;
  }

  // The interfaces written to drivers_probe since the last call, one after
  // another in the order of the writes (the pipe keeps no bounds between
  // them: "1-1:1.0" then "1-3:1.0" reads "1-1:1.01-3:1.0").
  std::string Probed() {
    std::string written;
    char buffer[256];
    ssize_t size = 0;
    while ((size = ::read(probeReader_, buffer, sizeof buffer)) > 0) written.append(buffer, size);
    return written;
  }
  static std::vector<std::string> LeftUnbound() {
    return dynamic_cast<platform::media::LinuxMediaNodes&>(platform::media::MediaNodes()).UnboundInterfaces();
  }

  // The bar's card and its twin's (at 1-3) were each unbound once, then
  // probed back, and no card is left without its driver.
  void ExpectBothCardsUnboundThenProbed(const std::string& twinUnbind) {
    EXPECT_EQ(Content(barUnbind_), "1-1:1.0");
    EXPECT_EQ(Content(twinUnbind), "1-3:1.0");
    EXPECT_EQ(Probed(),
              "1-1:1.0"
              "1-3:1.0");
    EXPECT_TRUE(LeftUnbound().empty());
  }

  audio::Endpoint BarEndpoint() { return {ContainerOf(bar_->Nodes().sysPath), L"SN1"}; }

  Bench bench_;
  std::shared_ptr<EmulatedDevice> bar_;
  std::shared_ptr<EmulatedDevice> headset_;
  std::string barCard_;
  std::string barUnbind_;
  std::string headsetUnbind_;
  int probeReader_ = -1;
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

// Two bars of one model with the same serial number: their cards get the
// same sound-server name, and the server tells their sinks apart by a
// suffix whose order nothing shows. No such name may stand for either bar
// (before, all three went to the first), while ALSA's names still do.
TEST_F(LinuxAudioTest, SinksOfTwoCardsOfOneServerNameStandForNeither) {
  const auto twin = PlugTwin();
  auto& endpoints = platform::audio::AudioEndpoints();
  const audio::Endpoint twinEndpoint{ContainerOf(twin->Nodes().sysPath), L"SN1"};
  ASSERT_FALSE(twinEndpoint.containerId == BarEndpoint().containerId);
  for (const char* sink : {"alsa_output.usb-Bexlon_KRN120_SN1-00.analog-stereo",
                           "alsa_output.usb-Bexlon_KRN120_SN1-00.analog-stereo.2",
                           "alsa_output.usb-Bexlon_KRN120_SN1-00.2.analog-stereo"}) {
    EXPECT_EQ(endpoints.EndpointIdOf(SystemApi::PulseAudio, Flow::Render, sink), L"") << sink;
  }
  EXPECT_EQ(endpoints.EndpointIdOf(SystemApi::PulseAudio, Flow::Capture,
                                   "alsa_input.usb-Bexlon_KRN120_SN1-00.2.mono-fallback"),
            L"");
  struct Case {
    const char* libraryId;
    const audio::Endpoint endpoint;
  };
  const Case cases[] = {{":1,0", BarEndpoint()},
                        {":3,0", twinEndpoint},
                        {"hw:CARD=KRN120,DEV=0", BarEndpoint()},
                        {"hw:CARD=KRN120_1,DEV=0", twinEndpoint}};
  for (const Case& c : cases) {
    const std::wstring id = endpoints.EndpointIdOf(SystemApi::Alsa, Flow::Render, c.libraryId);
    EXPECT_TRUE(audio::GetEndpointContainerId(c.endpoint, id, endpoints)) << c.libraryId;
  }
  // With one of them gone, the name is the other's again.
  bench_.Unplug(*twin);
  const std::wstring id = endpoints.EndpointIdOf(SystemApi::PulseAudio, Flow::Render,
                                                 "alsa_output.usb-Bexlon_KRN120_SN1-00.analog-stereo");
  EXPECT_TRUE(audio::GetEndpointContainerId(BarEndpoint(), id, endpoints));
}

TEST_F(LinuxAudioTest, TheBarsMediaNodeIsFoundByItsModelUnboundAndProbedAgain) {
  const auto records = audio::ListMediaDevices();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].instanceId, "USB\\VID_5C93&PID_0002&MI_00\\7&1-1&0&0000");
  EXPECT_EQ(records[0].name, "KRN120");
  EXPECT_EQ(records[1].instanceId, "USB\\VID_0D8C&PID_0014&MI_00\\7&1-2&0&0000");
  EXPECT_EQ(records[1].name, "KRN120");

  // A model without nodes of its name: nothing is touched.
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN160), audio::kDevnodeNotFound);
  EXPECT_EQ(Content(barUnbind_), "");

  // The bar's node: the card's interface is unbound from its driver, then
  // probed again. The other maker's headset of the same name is left alone.
  TraceCapture trace;
  audio::CleanMediaDescriptors(pt::KRN120);
  EXPECT_EQ(Content(barUnbind_), "1-1:1.0");
  EXPECT_EQ(Content(headsetUnbind_), "");
  EXPECT_EQ(Probed(), "1-1:1.0");
  EXPECT_TRUE(LeftUnbound().empty());
  const auto lines = trace.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Info|   <== CleanMediaDescriptors: media devnode removed ok.");

  // With the bar gone, only another maker's card has the name: not found.
  bench_.Unplug(*bar_);
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeNotFound);
  EXPECT_EQ(Content(headsetUnbind_), "");
}

// Two bars with the same serial number are two nodes: each card is unbound
// and probed again (before, both records named the first card).
TEST_F(LinuxAudioTest, TwoBarsWithOneSerialNumberAreTwoNodes) {
  const auto twin = PlugTwin();
  const std::string twinUnbind = BindSoundDriver(*twin);
  const auto records = audio::ListMediaDevices();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].instanceId, records[2].instanceId);

  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeRemoved);
  ExpectBothCardsUnboundThenProbed(twinUnbind);
}

// A removal that fails after earlier cards were unbound gives those cards
// back: each is probed again, though the clean-up failed and asks for no
// re-enumeration.
TEST_F(LinuxAudioTest, AFailedRemovalProbesTheCardsItUnbound) {
  const auto twin = PlugTwin();
  const std::string twinUnbind = BindSoundDriver(*twin);
  const auto third = PlugTwin("1-4", 4);
  const std::string thirdUnbind = BindSoundDriver(*third);
  struct Case {
    const char* name;
    std::function<void()> breakThird;
    bool unprivileged;
    int code;
  };
  const Case cases[] = {
      {"access denied", [&] { ::chmod(thirdUnbind.c_str(), 0); }, true, audio::kDevnodeAccessDenied},
      {"other failure",
       [&] {
         fs::remove(thirdUnbind);
         fs::create_directory(thirdUnbind);
       },
       false, audio::kDevnodeRemoveFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(barUnbind_).close();
    std::ofstream(twinUnbind).close();
    c.breakThird();
    int code = -1;
    if (c.unprivileged) {
      WithoutAccessOverride unprivileged;
      code = audio::KRNMediaDevnodeCleanup(pt::KRN120);
    } else {
      code = audio::KRNMediaDevnodeCleanup(pt::KRN120);
    }
    EXPECT_EQ(code, c.code);
    ExpectBothCardsUnboundThenProbed(twinUnbind);
  }
}

// A card whose probe failed is probed again by a re-enumeration, and by
// any later clean-up, also one that finds nothing to remove.
TEST_F(LinuxAudioTest, AProbeThatFailsIsTriedAgainByTheNextCleanUpOrReenumeration) {
  const std::string probe = bench_.Bed().Root() + "/sys/bus/usb/drivers_probe";
  struct Case {
    const char* name;
    std::function<void()> retry;
  };
  const Case cases[] = {
      {"re-enumeration",
       [] {
         auto& nodes = platform::media::MediaNodes();
         platform::media::DevInst root = 0;
         ASSERT_EQ(nodes.LocateRootDevNode(root), platform::media::kCrSuccess);
         EXPECT_EQ(nodes.ReenumerateDevNode(root), platform::media::kCrSuccess);
       }},
      {"a clean-up that finds nothing",
       [] { EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN160), audio::kDevnodeNotFound); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(probe.c_str(), 0);
    {
      WithoutAccessOverride unprivileged;
      EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeRemoved);
    }
    EXPECT_EQ(LeftUnbound(), std::vector<std::string>{"1-1:1.0"});
    EXPECT_EQ(Probed(), "");
    ::chmod(probe.c_str(), 0644);
    c.retry();
    EXPECT_EQ(Probed(), "1-1:1.0");
    EXPECT_TRUE(LeftUnbound().empty());
  }
}

TEST_F(LinuxAudioTest, RemovalWithoutWriteAccessIsRefusedAndOtherFailuresFail) {
  ::chmod(barUnbind_.c_str(), 0);
  {
    WithoutAccessOverride unprivileged;
    EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeAccessDenied);
  }
  EXPECT_EQ(Probed(), "");
  fs::remove(barUnbind_);
  fs::create_directory(barUnbind_);
  EXPECT_EQ(audio::KRNMediaDevnodeCleanup(pt::KRN120), audio::kDevnodeRemoveFailed);
  EXPECT_EQ(Probed(), "");
  EXPECT_EQ(platform::media::SysfsWriteError(EPERM), platform::err::kAccessDenied);
  EXPECT_EQ(platform::media::SysfsWriteError(ENODEV), platform::err::kOk);
}

}  // namespace
}  // namespace bexlon::testing::linuxbed
