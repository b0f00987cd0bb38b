#include <gtest/gtest.h>

#include <sstream>

#include "DiscoveryFixture.h"
#include "Utilities/logging/TraceAgent.h"
#include "network/physical/HubWalk.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::testing {
namespace {

using network::physical::BexlonUsbDeviceInfo;
using network::physical::FindUsbDevice;
using utilities::logging::g_traceAgent;

// Runs the walk; -1 when the callback was not called, else the speed the
// monitor derives from the port information.
int SpeedOf(int vid, int pid, const std::wstring& serial, int* calls = nullptr) {
  std::int32_t speed = -1;
  int count = 0;
  FindUsbDevice(vid, pid, serial, [&](const BexlonUsbDeviceInfo& info) {
    ++count;
    speed = 0;
    network::physical::SpeedFromDeviceInfo(info, speed);
    EXPECT_NE(info.configurationDescriptor, nullptr);
    EXPECT_GE(info.configurationLength, 9u);
  });
  if (calls) *calls = count;
  return speed;
}

sim::DeviceSpec Device(std::uint16_t pid, std::wstring serial, sim::UsbSpeed speed = sim::UsbSpeed::High) {
  sim::DeviceSpec spec = Spec(NewContainer(), pid, {});
  spec.serialNumber = std::move(serial);
  spec.speed = speed;
  return spec;
}

class HubWalkTest : public SimBusTest {
 protected:
  // Tracing on for every case: each trace line's format meets its
  // arguments.
  void SetUp() override { g_traceAgent.Initialize(1000, false); }
  void TearDown() override {
    g_traceAgent.Initialize(0, false);
    SimBusTest::TearDown();
  }
  std::string Trace() {
    std::ostringstream out;
    g_traceAgent.Dump(out, 1000);
    return out.str();
  }
};

TEST_F(HubWalkTest, PortSpeedsMapToConnectionSpeeds) {
  const struct {
    sim::UsbSpeed speed;
    int expected;
  } cases[] = {{sim::UsbSpeed::Low, 1},
               {sim::UsbSpeed::Full, 2},
               {sim::UsbSpeed::High, 3},
               {sim::UsbSpeed::Super, 4},
               {sim::UsbSpeed::SuperPlus, 5}};
  for (const auto& c : cases) {
    bus().Plug(Device(0x0042, L"S1", c.speed));
    int calls = 0;
    EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"S1", &calls), c.expected);
    EXPECT_EQ(calls, 1);
    bus().UnplugAll();
  }
}

// A hub that does not answer the V2 query still reports the port's speed;
// only the super-speed flags are missing, so a super-speed device stays high.
TEST_F(HubWalkTest, PortWithoutV2InformationKeepsItsSpeed) {
  const struct {
    sim::UsbSpeed speed;
    int expected;
  } cases[] = {{sim::UsbSpeed::Low, 1},
               {sim::UsbSpeed::Full, 2},
               {sim::UsbSpeed::High, 3},
               {sim::UsbSpeed::Super, 3},
               {sim::UsbSpeed::SuperPlus, 3}};
  for (const auto& c : cases) {
    sim::DeviceSpec spec = Device(0x0042, L"S1", c.speed);
    spec.hubFaults.connectionInfoV2Fails = true;
    bus().Plug(spec);
    int calls = 0;
    EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"S1", &calls), c.expected);
    EXPECT_EQ(calls, 1);
    bus().UnplugAll();
  }
  EXPECT_NE(Trace().find("DeviceIoControl(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2) failed: 31"),
            std::string::npos);
}

TEST_F(HubWalkTest, DeviceBehindTwoHubsIsFoundWithTwoMoreTabs) {
  const auto first = bus().AddHub(sim::Bus::kRootHub, 3, 4);
  const auto second = bus().AddHub(first, 2, 4);
  sim::DeviceSpec deep = Device(0x0042, L"DEEP", sim::UsbSpeed::Super);
  deep.port = sim::PortSpec{second, 4};
  bus().Plug(deep);
  bus().Plug(Device(0x0099, L"ROOT"));  // lands on root port 1

  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"DEEP"), 4);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("  Port 1: device connected"), std::string::npos);
  EXPECT_NE(trace.find("\t\t  Port 4: device connected"), std::string::npos);
  EXPECT_EQ(trace.find("\t\t\t  Port 4: device connected"), std::string::npos);
}

TEST_F(HubWalkTest, SerialNumberChoosesBetweenTwins) {
  bus().Plug(Device(0x0042, L"AAA", sim::UsbSpeed::Full));
  bus().Plug(Device(0x0042, L"BBB", sim::UsbSpeed::SuperPlus));
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"BBB"), 5);
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"AAA"), 2);
  // Trailing and leading underscores and spaces are not part of the serial.
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"_BBB__ "), 5);
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"CCC"), -1);
}

// Serials that differ only in where their underscores and spaces sit match:
// neither holds the other until both are trimmed.
TEST_F(HubWalkTest, TrimmedSerialsMatchAcrossLeadingAndTrailingPadding) {
  bus().Plug(Device(0x0042, L"ABC_", sim::UsbSpeed::Super));
  bus().Plug(Device(0x0043, L" XYZ", sim::UsbSpeed::Full));
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"_ABC"), 4);
  EXPECT_EQ(SpeedOf(kVendor, 0x0043, L"XYZ "), 2);
}

// The string descriptor carries a serial number beyond U+FFFF as a surrogate
// pair; twins that differ only there are told apart.
TEST_F(HubWalkTest, SerialBeyondTheBasicPlaneIsComparedWhole) {
  bus().Plug(Device(0x0042, L"SN\U0001F600", sim::UsbSpeed::Full));
  bus().Plug(Device(0x0042, L"SN\U0001F601", sim::UsbSpeed::SuperPlus));
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"SN\U0001F601"), 5);
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"SN\U0001F600"), 2);
}

TEST_F(HubWalkTest, DeviceWithoutSerialStringMatchesFirst) {
  sim::DeviceSpec silent = Device(0x0042, L"AAA", sim::UsbSpeed::Full);
  silent.hubFaults.noSerialString = true;
  bus().Plug(silent);
  bus().Plug(Device(0x0042, L"BBB", sim::UsbSpeed::Super));
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"BBB"), 2);
}

TEST_F(HubWalkTest, UnreadableHubNameSkipsThatHubButNotTheNextController) {
  const auto hub = bus().AddHub(sim::Bus::kRootHub, 1, 4);
  bus().SetHubNameUnreadable(hub);
  const auto second = bus().AddController(4);
  sim::DeviceSpec behind = Device(0x0042, L"HIDDEN");
  behind.port = sim::PortSpec{hub, 1};
  bus().Plug(behind);
  sim::DeviceSpec other = Device(0x0043, L"OTHER", sim::UsbSpeed::Super);
  other.port = sim::PortSpec{second, 2};
  bus().Plug(other);
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"HIDDEN"), -1);
  EXPECT_EQ(SpeedOf(kVendor, 0x0043, L"OTHER"), 4);
}

TEST_F(HubWalkTest, FailedConnectionInformationEndsTheHubWithoutCallback) {
  sim::DeviceSpec broken = Device(0x0042, L"S1");
  broken.hubFaults.connectionInfoFails = true;
  bus().Plug(broken);
  EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"S1"), -1);
}

TEST_F(HubWalkTest, BadConfigurationDescriptorsGiveNoCallback) {
  const std::vector<std::vector<std::uint8_t>> bad = {
      {9, 2, 8, 0, 1, 1, 0, 0x80, 50},    // total length too small
      {9, 2, 200, 0, 1, 1, 0, 0x80, 50},  // announces more than it returns
      {9, 2},                             // short first reply
  };
  for (const auto& descriptor : bad) {
    sim::DeviceSpec spec = Device(0x0042, L"S1");
    spec.hubFaults.configDescriptor = descriptor;
    bus().Plug(spec);
    int calls = 0;
    SpeedOf(kVendor, 0x0042, L"S1", &calls);
    EXPECT_EQ(calls, 0);
    bus().UnplugAll();
  }
}

// String descriptors come from the device: their lengths, types and text are
// checked before use.
TEST_F(HubWalkTest, StringDescriptorsAreCheckedBeforeUse) {
  const struct {
    std::vector<std::uint8_t> raw;
    std::wstring expected;
  } cases[] = {
      {{6, 3, 'A', 0, 'B', 0}, L"AB"},
      {{6, 3, 'A', 0, 0, 0}, L"A"},    // stops at the first zero character
      {{5, 3, 'A', 0, 'B'}, L""},      // odd length
      {{6, 4, 'A', 0, 'B', 0}, L""},   // wrong type
      {{40, 3, 'A', 0, 'B', 0}, L""},  // longer than what arrived
      {{4, 3, 'A', 0, 'B', 0}, L""},   // shorter than what arrived
      {{3}, L""},                      // no type byte
      {{0, 3}, L""},                   // zero length
      {{2, 3}, L""},                   // no text
  };
  for (const auto& c : cases) {
    sim::DeviceSpec spec = Device(0x0042, L"S1");
    spec.hubFaults.stringDescriptor = c.raw;
    bus().Plug(spec);
    platform::Win32Error error = 0;
    auto root = platform::usb::Usb().Hubs().OpenNode(
        L"\\\\.\\USB#ROOT_HUB30#4&0&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", error);
    ASSERT_TRUE(root);
    EXPECT_EQ(network::physical::GetStringDescriptor(*root, 1, 3, 0x0409), c.expected);
    bus().UnplugAll();
  }
}

// A hub whose answers the test scripts byte by byte.
class ScriptedHub : public platform::hub::UsbNode {
 public:
  std::function<platform::Win32Error(std::uint32_t, std::uint8_t*, std::size_t, std::size_t&)> answer;
  int calls = 0;
  platform::Win32Error Control(std::uint32_t code, const std::uint8_t*, std::size_t, std::uint8_t* out,
                               std::size_t outLength, std::size_t& returned) override {
    ++calls;
    returned = 0;
    return answer(code, out, outLength, returned);
  }
};

// Port 1 holds a hub; its name structure announces `actualLength` bytes.
platform::Win32Error HubOnPortOne(std::uint32_t code, std::uint8_t* out, std::size_t outLength,
                                  std::size_t& returned, std::uint32_t actualLength) {
  namespace hub = platform::hub;
  if (code == hub::kIoctlGetNodeConnectionInformationEx) {
    std::fill_n(out, outLength, std::uint8_t{0});
    out[hub::conninfo::kDeviceIsHub] = 1;
    out[hub::conninfo::kConnectionStatus] = 1;
    returned = 35;
    return 0;
  }
  if (code == hub::kIoctlGetNodeConnectionName) {
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(actualLength >> (8 * i));
    returned = outLength;
    return 0;
  }
  return platform::err::kGenFailure;
}

TEST_F(HubWalkTest, AnnouncedNameLengthsAreBounded) {
  for (std::uint32_t actual : {0u, 5u, 10u, 0xFFFFFFFFu, 1u << 20}) {
    ScriptedHub hub;
    hub.answer = [actual](std::uint32_t code, std::uint8_t* out, std::size_t length, std::size_t& returned) {
      return HubOnPortOne(code, out, length, returned, actual);
    };
    bool called = false;
    EXPECT_FALSE(network::physical::EnumerateHubPorts(
        hub, 4, kVendor, 1, L"", [&](const BexlonUsbDeviceInfo&) { called = true; }, ""));
    EXPECT_FALSE(called);
    EXPECT_EQ(hub.calls, 2) << actual;  // the probe only; the hub's walk ends
  }
}

TEST_F(HubWalkTest, ShortConnectionInformationEndsTheHub) {
  ScriptedHub hub;
  hub.answer = [](std::uint32_t, std::uint8_t* out, std::size_t length, std::size_t& returned) {
    std::fill_n(out, length, std::uint8_t{0xFF});
    returned = 4;
    return platform::Win32Error{0};
  };
  EXPECT_FALSE(network::physical::EnumerateHubPorts(hub, 4, kVendor, 1, L"", {}, ""));
  EXPECT_EQ(hub.calls, 1);
}

TEST_F(HubWalkTest, EmptyTreeCallsNothing) { EXPECT_EQ(SpeedOf(kVendor, 0x0042, L"S1"), -1); }

}  // namespace
}  // namespace bexlon::testing
