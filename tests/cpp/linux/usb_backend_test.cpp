// The real Linux USB backend on a umockdev testbed, through the platform
// interfaces and the network layer's own code above them: device sets in
// Windows shapes, the USB monitor's enumeration with serial numbers and port
// speeds from the hub walk, HID channels over hidraw, the bulk channel over
// libusb, and the failures a real machine gives (a node gone before it is
// opened, a node this user may not open, an unplug during a transfer).
#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "../mock/MockConnectionSupport.h"
#include "KernelSeams.h"
#include "LinuxTestSupport.h"
#include "network/physical/HubWalk.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "platform/Text.h"
#include "platform/hub/UsbHub.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::testing {
namespace {

namespace usb = platform::usb;
namespace transport = network::transport;
namespace physical = network::physical;
using platform::Guid;
using platform::Win32Error;

// Answers every frame with the frame itself, its second byte incremented.
usbsim::Responder Echo() {
  return [](const usbsim::Transfer& t) {
    lb::Frame reply = t.data;
    if (reply.size() > 1) ++reply[1];
    return std::vector<lb::Frame>{reply};
  };
}

struct SetEntry {
  std::wstring path;
  Guid container;
  std::wstring instanceId;
};

std::vector<SetEntry> Snapshot(const Guid& interfaceClass) {
  Win32Error error = 1;
  auto set = usb::Usb().Devices().OpenPresentInterfaces(interfaceClass, error);
  EXPECT_EQ(error, usb::err::kOk);
  std::vector<SetEntry> entries;
  for (std::uint32_t i = 0; set && set->InterfaceAt(i) == usb::err::kOk; ++i) {
    SetEntry entry;
    EXPECT_EQ(set->InterfacePath(i, entry.path), usb::err::kOk);
    std::vector<std::uint8_t> raw;
    EXPECT_EQ(set->ReadProperty(i, usb::DeviceProperty::ContainerId, 120, raw), usb::err::kOk);
    if (raw.size() >= 16) entry.container = platform::FromWireBytes(raw.data());
    raw.clear();
    EXPECT_EQ(set->ReadProperty(i, usb::DeviceProperty::InstanceId, 256, raw), usb::err::kOk);
    std::u16string text;
    for (std::size_t b = 0; b + 1 < raw.size(); b += 2) {
      const auto c = static_cast<char16_t>(raw[b] | (raw[b + 1] << 8));
      if (c == 0) break;
      text.push_back(c);
    }
    entry.instanceId = platform::Utf16ToWide(text);
    entries.push_back(entry);
  }
  return entries;
}

bool Contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

class UsbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real); }

  Guid ContainerOf(const std::wstring& vidPid) {
    for (const auto& entry : Snapshot(usb::kUsbDeviceInterfaceClass)) {
      if (Contains(entry.path, vidPid)) return entry.container;
    }
    ADD_FAILURE() << "no USB device " << platform::WideToUtf8(vidPid);
    return Guid{};
  }

  // Opens the bench's one bulk interface and initialises it.
  void OpenBulkPipe(std::shared_ptr<usb::DeviceFile>& file, std::shared_ptr<usb::WinUsbInterface>& pipe) {
    Win32Error error = 1;
    const auto bulk = Snapshot(usb::kBulkInterfaceClass);
    ASSERT_EQ(bulk.size(), 1u);
    file = usb::Usb().WinUsb().OpenPath(bulk[0].path, usb::kReadControl, usb::kFileFlagOverlapped, error);
    ASSERT_TRUE(file) << error;
    pipe = usb::Usb().WinUsb().Initialize(file, error);
    ASSERT_TRUE(pipe) << error;
  }

  lb::Bench bench_;
};

TEST_F(UsbBackendTest, SetsListUsbDevicesHidNodesAndTheMakersBulkInterfaceInWindowsShapes) {
  bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, true));
  bench_.Plug(lb::KeyboardUsbSpec("1-2"));

  const auto devices = Snapshot(usb::kUsbDeviceInterfaceClass);
  ASSERT_EQ(devices.size(), 2u);  // the root hub is no USB device here
  EXPECT_EQ(devices[0].path, L"\\\\?\\usb#vid_5c93&pid_0003#sn1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(devices[0].instanceId, L"USB\\VID_5C93&PID_0003\\SN1");
  // A device without a serial number gets a location-derived instance id.
  EXPECT_EQ(devices[1].instanceId, L"USB\\VID_046D&PID_C31C\\6&1-2&0");
  const Guid bar = devices[0].container;
  EXPECT_NE(bar, devices[1].container);

  const auto hid = Snapshot(usb::kHidInterfaceClass);
  ASSERT_EQ(hid.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(Contains(hid[static_cast<std::size_t>(i)].path,
                         L"\\\\?\\hid#vid_5c93&pid_0003&mi_0" + std::to_wstring(i + 1) + L"#"));
    // The node, the port and the device number of the bar's plug.
    EXPECT_TRUE(Contains(hid[static_cast<std::size_t>(i)].path,
                         L"#hidraw" + std::to_wstring(i) + L"&1-1&2#{4d1e55b2-f16f-11cf-88cb-001111000030}"));
    EXPECT_EQ(hid[static_cast<std::size_t>(i)].container, bar);
  }
  EXPECT_NE(hid[3].container, bar);

  const auto bulk = Snapshot(usb::kBulkInterfaceClass);
  ASSERT_EQ(bulk.size(), 1u);  // the maker's vendor interface only
  EXPECT_EQ(bulk[0].path,
            L"\\\\?\\usb#vid_5c93&pid_0003&mi_04#1-1:1.4&2#{4f1b7c2e-9a3d-4e58-b6c1-0d2e7f3a9b45}");
  EXPECT_EQ(bulk[0].container, bar);

  EXPECT_EQ(Snapshot(platform::hub::kHostControllerInterfaceClass).size(), 1u);
}

TEST_F(UsbBackendTest, TheContainerIdStaysOnReplugIntoTheSamePortAndDiffersOnAnother) {
  auto first = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0002, false, false));
  const Guid before = ContainerOf(L"pid_0002");
  bench_.Unplug(*first);
  EXPECT_TRUE(Snapshot(usb::kUsbDeviceInterfaceClass).empty());
  auto again = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0002, false, false));
  EXPECT_EQ(ContainerOf(L"pid_0002"), before);
  bench_.Unplug(*again);
  bench_.Plug(lb::BarUsbSpec("1-3", "SN1", 0x0002, false, false));
  EXPECT_NE(ContainerOf(L"pid_0002"), before);
}

TEST_F(UsbBackendTest, TheMonitorListsFilteredBarsWithSerialAndTheSpeedOfTheirPort) {
  // Four ports of the root hub, and a hub whose two ports run at different
  // speeds.
  struct Row {
    const char* sysName;
    const char* speed;
    const char* serial;
    int expected;
  } rows[] = {
      {"1-1", "1.5", "LOW1", 1},    {"1-2", "12", "FULL1", 2},    {"1-4", "5000", "SUPER1", 4},
      {"1-5", "10000", "PLUS1", 5}, {"1-3.1", "480", "HIGH1", 3}, {"1-3.2", "12", "FULL2", 2},
  };
  bench_.PlugHub(lb::HubUsbSpec("1-3", 2, "480"));
  for (const Row& row : rows) {
    lb::UsbDeviceSpec spec = lb::BarUsbSpec(row.sysName, row.serial, 0x0002, false, false);
    spec.speed = row.speed;
    bench_.Plug(spec);
  }
  bench_.Plug(lb::KeyboardUsbSpec("1-6"));

  physical::WindowsUsbConnectionMonitor monitor({{0x5C93, 0x0002}});
  const auto connections = monitor.EnumerateConnections();
  ASSERT_EQ(connections.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.serial);
    const auto it = std::find_if(connections.begin(), connections.end(), [&](const auto& c) {
      return std::static_pointer_cast<physical::UsbConnection<Guid>>(c)->serialNumber == Wide(row.serial);
    });
    ASSERT_NE(it, connections.end());
    const auto& connection = static_cast<physical::UsbConnection<Guid>&>(**it);
    EXPECT_EQ(connection.speed, row.expected);
    EXPECT_EQ(connection.vendorId, 0x5C93);
    // Each bar's two HID interfaces are its channels.
    EXPECT_EQ(connection.GetChannelCount(), 2u);
  }
}

TEST_F(UsbBackendTest, HidChannelsMoveFeatureAndInterruptReportsThroughHidraw) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false), Echo());
  const auto channels = transport::GetHidChannelList(ContainerOf(L"pid_0003"));
  ASSERT_EQ(channels.size(), 3u);
  std::vector<std::uint16_t> pages;
  for (const auto& c : channels)
    pages.push_back(std::static_pointer_cast<transport::HidChannel>(c)->UsagePage());
  EXPECT_EQ(pages, (std::vector<std::uint16_t>{0xFFA0, 0xFFA2, 0xFFCC}));
  auto config = std::static_pointer_cast<transport::HidChannel>(channels[1]);
  auto qlp = std::static_pointer_cast<transport::HidChannel>(channels[2]);
  EXPECT_EQ(config->ProductId(), 0x0003u);

  auto frame = std::make_shared<std::vector<std::uint8_t>>(64, 0);
  (*frame)[0] = 0x6A;
  (*frame)[1] = 9;
  ASSERT_TRUE(config->Write(frame));
  auto reply = config->Read(0x6A);
  EXPECT_EQ((*reply)[1], 10);
  (*frame)[0] = 0xCC;
  (*frame)[1] = 20;
  ASSERT_TRUE(qlp->Write(frame));
  reply = qlp->Read(0xCC);
  EXPECT_EQ((*reply)[0], 0xCC);
  EXPECT_EQ((*reply)[1], 21);
  const auto written = bar->Written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].kind, usbsim::TransferKind::SetFeature);
  EXPECT_EQ(written[1].kind, usbsim::TransferKind::InterruptOut);
  EXPECT_EQ(written[1].function, 2u);
}

// One HID interface of a bar opened directly through the platform.
std::shared_ptr<usb::HidDevice> OpenHid(std::size_t index, Win32Error& error) {
  const auto hid = Snapshot(usb::kHidInterfaceClass);
  if (index >= hid.size()) return nullptr;
  return usb::Usb().Hid().Open(hid[index].path, error);
}

TEST_F(UsbBackendTest, AnInterruptReadWaitsItsTimeOutAndAnUnplugEndsAWaitingReadAtOnce) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
  Win32Error error = 1;
  auto qlp = OpenHid(2, error);
  ASSERT_TRUE(qlp) << error;
  std::uint8_t buffer[64] = {0xCC};
  std::size_t got = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qlp->ReadInterrupt(buffer, 64, 60, got), usb::err::kOperationAborted);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(got, 0u);

  auto pending = std::async(std::launch::async, [&] {
    std::size_t n = 0;
    return qlp->ReadInterrupt(buffer, 64, 20000, n);
  });
  ASSERT_TRUE(WaitUntil([&] { return bar->Stats().waitingReads > 0; }));
  start = std::chrono::steady_clock::now();
  bench_.Unplug(*bar);
  // Half the read's 20 s: ended by the unplug, with room for a busy machine.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), usb::err::kDeviceNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The handle stays dead.
  std::uint8_t report[64] = {0x6A};
  EXPECT_EQ(qlp->GetFeature(report, 64), usb::err::kDeviceNotConnected);
  EXPECT_EQ(qlp->WriteInterrupt(report, 64, 300), usb::err::kDeviceNotConnected);
}

// A HID interface with one 63-byte input report, nested 33 collections deep
// (one more than the capability parser reads), with report id `id` or none.
std::vector<std::uint8_t> DeepDescriptor(std::uint8_t id) {
  std::vector<std::uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};
  for (int i = 1; i < 33; ++i) d.insert(d.end(), {0x09, 0x01, 0xA1, 0x02});
  if (id != 0) d.insert(d.end(), {0x85, id});
  d.insert(d.end(), {0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 63, 0x09, 0x01, 0x81, 0x02});
  d.insert(d.end(), 33, 0xC0);
  return d;
}

// A read gives the report behind its id, as the HID API does: a report
// without an id behind a 0, whether or not the capability parser can read
// the descriptor (only its items say whether reports carry ids). Id 1, the
// one most devices use, is an id like any other.
TEST_F(UsbBackendTest, InterruptReadsPutTheReportIdInByteZeroWhateverTheDescriptor) {
  const std::vector<std::uint8_t> keyboard = lb::KeyboardUsbSpec("1-1").interfaces[0].reportDescriptor;
  std::vector<std::uint8_t> numbered(64, 0x5A);
  numbered[0] = 0x42;
  std::vector<std::uint8_t> first = numbered;
  first[0] = 0x01;
  // The deep descriptor's report in one application collection, with id 1.
  const std::vector<std::uint8_t> flat = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85,
                                          0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
                                          0x95, 63,   0x09, 0x01, 0x81, 0x02, 0xC0};
  struct Row {
    const char* name;
    std::vector<std::uint8_t> descriptor;
    std::vector<std::uint8_t> report;  // as the device sends it
    std::vector<std::uint8_t> read;    // as the read gives it
  } rows[] = {
      {"keyboard, no report ids", keyboard, {2, 0, 4, 5, 6, 7, 8}, {0, 2, 0, 4, 5, 6, 7, 8}},
      {"refused descriptor, no report ids", DeepDescriptor(0), std::vector<std::uint8_t>(63, 0x5A), {}},
      {"refused descriptor, report id 0x42", DeepDescriptor(0x42), numbered, numbered},
      {"refused descriptor, report id 1", DeepDescriptor(0x01), first, first},
      {"parsed descriptor, report id 1", flat, first, first},
  };
  rows[1].read = rows[1].report;
  rows[1].read.insert(rows[1].read.begin(), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    lb::UsbDeviceSpec spec = lb::KeyboardUsbSpec("1-1");
    spec.interfaces[0].reportDescriptor = row.descriptor;
    auto device = bench.Plug(spec);
    Win32Error error = 1;
    auto hid = OpenHid(0, error);
    ASSERT_TRUE(hid) << error;
    device->Queue(false, 0, row.report);
    std::uint8_t buffer[65] = {0xEE};
    std::size_t got = 0;
    ASSERT_EQ(hid->ReadInterrupt(buffer, sizeof buffer, 1000, got), usb::err::kOk);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + got), row.read);
  }
}

// A node of an unplugged device fails its calls with whatever error its
// driver gives; the node gone from /dev still says "not connected".
TEST_F(UsbBackendTest, HidCallsAfterAnUnplugAnswerNotConnectedWhateverErrorTheNodeGives) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
  std::uint8_t report[64] = {0xCC};
  std::size_t got = 0;
  const std::pair<const char*, std::function<Win32Error(usb::HidDevice&)>> calls[] = {
      {"read", [&](usb::HidDevice& d) { return d.ReadInterrupt(report, 64, 1000, got); }},
      {"write", [&](usb::HidDevice& d) { return d.WriteInterrupt(report, 64, 1000); }},
      {"get feature", [&](usb::HidDevice& d) { return d.GetFeature(report, 64); }},
      {"set feature", [&](usb::HidDevice& d) { return d.SetFeature(report, 64); }},
      {"attributes",
       [](usb::HidDevice& d) {
         usb::HidAttributes attributes;
         return d.GetAttributes(attributes);
       }},
      {"preparsed data",
       [](usb::HidDevice& d) {
         std::unique_ptr<usb::HidPreparsedData> preparsed;
         return d.GetPreparsedData(preparsed);
       }},
  };
  // One handle per call: a handle that has seen its device go answers at
  // once afterwards.
  std::vector<std::shared_ptr<usb::HidDevice>> handles;
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    Win32Error error = 1;
    handles.push_back(OpenHid(2, error));
    ASSERT_TRUE(handles.back()) << error;
  }
  DiagnosticRecorder diagnostics;
  bar->SetFaults(lb::NodeFaults{EPIPE});
  bench_.Unplug(*bar);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(calls[i].first);
    EXPECT_EQ(calls[i].second(*handles[i]), usb::err::kDeviceNotConnected);
  }
  EXPECT_EQ(diagnostics.Text(), "");  // an unplugged device is not "left out"
}

TEST_F(UsbBackendTest, ASecondInterruptReadOnOneHandleIsRefusedWhileTheFirstWaits) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
  Win32Error error = 1;
  auto qlp = OpenHid(2, error);
  ASSERT_TRUE(qlp) << error;
  std::uint8_t first[64] = {};
  auto pending = std::async(std::launch::async, [&] {
    std::size_t n = 0;
    return qlp->ReadInterrupt(first, 64, 20000, n);
  });
  ASSERT_TRUE(WaitUntil([&] { return bar->Stats().waitingReads > 0; }));
  std::uint8_t second[64] = {};
  std::size_t got = 1;
  EXPECT_EQ(qlp->ReadInterrupt(second, 64, 200, got), usb::err::kInvalidParameter);
  EXPECT_EQ(got, 0u);
  // The first read still gets the report.
  bar->Queue(false, 2, lb::Frame(64, 0xCC));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get(), usb::err::kOk);
  EXPECT_EQ(first[0], 0xCC);
}

// An interrupt write does not wait for the node to poll writable (hidraw
// never says so before Linux 5.5); it answers what the kernel's write gave.
TEST_F(UsbBackendTest, InterruptWritesGoOutOnANodeThatNeverPollsWritable) {
  struct Row {
    const char* name;
    int writeError;
    Win32Error expected;
    bool delivered;
  } rows[] = {
      {"taken by the device", 0, usb::err::kOk, true},
      {"ended by the kernel's time-out", ETIMEDOUT, usb::err::kOperationAborted, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    auto bar = bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false), Echo());
    Win32Error error = 1;
    auto qlp = OpenHid(2, error);
    ASSERT_TRUE(qlp) << error;
    lb::NodeFaults faults;
    faults.hidWriteError = row.writeError;
    bar->SetFaults(faults);
    lb::OldHidrawPoll oldKernel(bar->Nodes().interfaceNodes[3]);
    std::uint8_t frame[64] = {0xCC, 5};
    // A wait for POLLOUT would last the whole 5 s; the write alone is far
    // quicker, even on a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qlp->WriteInterrupt(frame, 64, 5000), row.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(bar->Written().size(), row.delivered ? 1u : 0u);
  }
}

TEST_F(UsbBackendTest, ANodeGoneBeforeItIsOpenedEndsTheListingWithTheCreateFileError) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
  // The configuration interface's node is gone while sysfs still lists it.
  bench_.Bed().RemoveNodeFile(bar->Nodes().interfaceNodes[2]);
  TraceCapture trace;
  const auto channels = transport::GetHidChannelList(ContainerOf(L"pid_0003"));
  // The firmware interface came first; the listing ends at the failure.
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<transport::HidChannel>(channels[0])->UsagePage(), 0xFFA0);
  EXPECT_TRUE(trace.Contains("CreateFile failed. Err: 2")) << trace.Text();
}

TEST_F(UsbBackendTest, ANodeThisUserMayNotOpenIsReportedOnceNamingItAndTheRulesFile) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
  bench_.Plug(lb::KeyboardUsbSpec("1-2"));
  for (std::size_t i = 1; i <= 3; ++i) bench_.Bed().DenyNode(bar->Nodes().interfaceNodes[i]);
  DiagnosticRecorder diagnostics;
  const Guid container = ContainerOf(L"pid_0003");
  lb::WithoutAccessOverride noOverride;
  EXPECT_TRUE(transport::GetHidChannelList(container).empty());
  EXPECT_TRUE(transport::GetHidChannelList(container).empty());
  const std::string text = diagnostics.Text();
  EXPECT_NE(text.find(bar->Nodes().interfaceNodes[1]), std::string::npos) << text;
  EXPECT_NE(text.find("70-bexlon.rules"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The other device keeps working.
  EXPECT_EQ(transport::GetHidChannelList(ContainerOf(L"pid_c31c")).size(), 1u);
}

// A node udev has not yet given its rules (a busy machine) may still be
// root's alone: it is left out without a notice, since its own event, once
// the rules are applied, leads to another listing. Once udev is done with
// it, a node still denied is reported. (Where no udev runs, a denied node
// is reported at once: the test above.)
TEST_F(UsbBackendTest, ADeniedNodeUdevHasNotYetGivenItsRulesIsLeftOutWithoutANotice) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
  std::vector<std::string> nodes;
  for (std::size_t i = 1; i <= 3; ++i) {
    nodes.push_back(bar->Nodes().interfaceNodes[i]);
    bench_.Bed().DenyNode(nodes.back());
  }
  DiagnosticRecorder diagnostics;
  const Guid container = ContainerOf(L"pid_0003");
  lb::WithoutAccessOverride noOverride;
  {
    lb::UdevRulesPending pending(nodes);
    EXPECT_TRUE(transport::GetHidChannelList(container).empty());
    EXPECT_EQ(diagnostics.Text(), "");
  }
  lb::UdevRulesPending done({});
  EXPECT_TRUE(transport::GetHidChannelList(container).empty());
  const std::string text = diagnostics.Text();
  EXPECT_NE(text.find(nodes[0] + ";"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// The kernel often gives a device plugged in again the node name it had
// before: that node, still denied, is reported again. (Each round is a new
// testbed whose nodes have the same names.)
TEST(UsbNodeNotices, ADeniedNodeMadeAnewUnderTheSameNameIsReportedAgain) {
  ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
  DiagnosticRecorder diagnostics;
  std::string node;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    lb::Bench bench;
    auto bar = bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, false));
    if (round == 1) node = bar->Nodes().interfaceNodes[1];
    ASSERT_EQ(bar->Nodes().interfaceNodes[1], node);
    for (std::size_t i = 1; i <= 3; ++i) bench.Bed().DenyNode(bar->Nodes().interfaceNodes[i]);
    const Guid container = lb::ContainerOf(bar->Nodes().sysPath);
    const std::size_t before = diagnostics.Text().size();
    lb::WithoutAccessOverride noOverride;
    EXPECT_TRUE(transport::GetHidChannelList(container).empty());
    const std::string text = diagnostics.Text().substr(before);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find(node + ";"), std::string::npos) << text;
  }
}

TEST_F(UsbBackendTest, TheBulkChannelClaimsOnlyTheVendorInterfaceAndMovesFramesThroughLibusb) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, true), Echo());
  {
    auto channels = transport::GetBulkChannelList(ContainerOf(L"pid_0003"));
    ASSERT_EQ(channels.size(), 1u);
    auto bulk = std::static_pointer_cast<transport::BulkChannel>(channels[0]);
    ASSERT_TRUE(bulk->IsReady());
    EXPECT_EQ(bulk->GetMaxWriteSize(), 512u);
    EXPECT_EQ(bulk->GetMaxReadSize(), 512u);
    // Only the vendor interface lost its kernel driver; the audio
    // interface keeps its own.
    EXPECT_FALSE(bar->DriverBound(4));
    EXPECT_TRUE(bar->DriverBound(0));
    EXPECT_EQ(bar->Stats().detachedDrivers, 1u);

    auto frame = std::make_shared<std::vector<std::uint8_t>>(512, 0x5A);
    (*frame)[1] = 1;
    ASSERT_TRUE(bulk->Write(frame));
    const auto reply = bulk->Read();
    ASSERT_EQ(reply->size(), 512u);
    EXPECT_EQ((*reply)[1], 2);
    // One byte more than a packet is refused without a transfer.
    EXPECT_FALSE(bulk->Write(std::make_shared<std::vector<std::uint8_t>>(513, 0)));
    ASSERT_EQ(bar->Written().size(), 1u);
    EXPECT_EQ(bar->Written()[0].kind, usbsim::TransferKind::BulkOut);
    EXPECT_EQ(bar->Written()[0].function, 0x01u);

    // Listed again while this channel holds the interface (the monitor's
    // next refresh): the interface is shared, and given back only when the
    // last channel goes.
    const auto again = transport::GetBulkChannelList(ContainerOf(L"pid_0003"));
    ASSERT_EQ(again.size(), 1u);
    auto second = std::static_pointer_cast<transport::BulkChannel>(again[0]);
    EXPECT_TRUE(second->IsReady());
    bulk.reset();
    channels.clear();
    EXPECT_FALSE(bar->DriverBound(4));
    ASSERT_TRUE(second->Write(frame));
    EXPECT_EQ((*second->Read())[1], 2);
  }
  // The channels are gone: the interface has its driver again.
  EXPECT_TRUE(bar->DriverBound(4));
}

TEST_F(UsbBackendTest, APipeReadTimesOutWithNothingInFlightAndAnUnplugEndsAWaitingOneAtOnce) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, false, true));
  std::shared_ptr<usb::DeviceFile> file;
  std::shared_ptr<usb::WinUsbInterface> pipe;
  ASSERT_NO_FATAL_FAILURE(OpenBulkPipe(file, pipe));
  std::uint8_t buffer[512];
  std::size_t got = 1;
  EXPECT_EQ(pipe->ReadPipe(0x81, buffer, 512, 50, got), usb::err::kSemTimeout);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(bar->Stats().waitingReads, 0u);  // the timed-out transfer was taken back
  EXPECT_EQ(pipe->AbortPipe(0x81), usb::err::kOk);

  auto pending = std::async(std::launch::async, [&] {
    std::size_t n = 0;
    return pipe->ReadPipe(0x81, buffer, 512, 20000, n);
  });
  ASSERT_TRUE(WaitUntil([&] { return bar->Stats().waitingReads > 0; }));
  const auto start = std::chrono::steady_clock::now();
  bench_.Unplug(*bar);
  // Half the read's 20 s: ended by the unplug, with room for a busy machine.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), usb::err::kDeviceNotConnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(pipe->WritePipe(0x01, buffer, 64, 100, got), usb::err::kDeviceNotConnected);
}

TEST_F(UsbBackendTest, APipeTransferEndedByItsTimeOutAnswersTheTimeOutWithTheBytesThatCame) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, false, true));
  std::shared_ptr<usb::DeviceFile> file;
  std::shared_ptr<usb::WinUsbInterface> pipe;
  ASSERT_NO_FATAL_FAILURE(OpenBulkPipe(file, pipe));
  std::uint8_t buffer[1024] = {};
  // Time-out 0 is "at once" (libusb would take it as "for ever").
  auto zero = std::async(std::launch::async, [&] {
    std::size_t n = 1;
    const Win32Error result = pipe->ReadPipe(0x81, buffer, 512, 0, n);
    return std::make_pair(result, n);
  });
  if (zero.wait_for(2s) != std::future_status::ready) {
    bench_.Unplug(*bar);  // ends the read, so that the test can fail
    FAIL() << "a read with time-out 0 still waits";
  }
  EXPECT_EQ(zero.get(), std::make_pair(usb::err::kSemTimeout, std::size_t{0}));
  EXPECT_EQ(pipe->AbortPipe(0x81), usb::err::kOk);

  // One whole packet of a two-packet read, then nothing: the time-out ends
  // the read with the packet in the buffer.
  bar->Queue(true, 0, lb::Frame(512, 0x5A));
  std::size_t got = 0;
  EXPECT_EQ(pipe->ReadPipe(0x81, buffer, sizeof buffer, 100, got), usb::err::kSemTimeout);
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(std::count(buffer, buffer + 512, 0x5A), 512);
  EXPECT_EQ(bar->Stats().waitingReads, 0u);
}

// The kit's libusb context keeps its choices to itself: a Node application's
// own USB library in the same process still finds the machine's devices.
TEST_F(UsbBackendTest, AnotherLibusbUserInTheProcessStillSeesTheDevices) {
  bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, false, true));
  std::shared_ptr<usb::DeviceFile> file;
  std::shared_ptr<usb::WinUsbInterface> pipe;
  ASSERT_NO_FATAL_FAILURE(OpenBulkPipe(file, pipe));  // the kit's context is made by now
  libusb_context* other = nullptr;
  ASSERT_EQ(libusb_init(&other), LIBUSB_SUCCESS);
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(other, &list);
  bool found = false;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) == LIBUSB_SUCCESS &&
        descriptor.idVendor == 0x5C93 && descriptor.idProduct == 0x0003) {
      found = true;
    }
  }
  if (count >= 0) libusb_free_device_list(list, 1);
  libusb_exit(other);
  EXPECT_TRUE(found) << count << " devices";
}

// Where libusb cannot start its device monitor (a container whose sandbox
// refuses netlink sockets), the kit's context does without it: the bulk
// pipe still opens and moves frames. The kit makes its context once per
// process, at the first bulk open; ctest runs each test in a process of its
// own, so this open is the first (run by hand, the test wants a process of
// its own too: --gtest_filter with its name alone).
TEST_F(UsbBackendTest, TheBulkPipeOpensWhereLibusbCannotStartItsDeviceMonitor) {
  auto bar = bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, false, true), Echo());
  lb::NoNetlink container;
  std::shared_ptr<usb::DeviceFile> file;
  std::shared_ptr<usb::WinUsbInterface> pipe;
  ASSERT_NO_FATAL_FAILURE(OpenBulkPipe(file, pipe));
  ASSERT_GT(container.Refused(), 0) << "the kit's libusb context was made earlier in this process: run this "
                                       "test in a process of its own, as ctest does";
  std::uint8_t frame[64] = {0x5A, 1};
  std::size_t moved = 0;
  ASSERT_EQ(pipe->WritePipe(0x01, frame, sizeof frame, 1000, moved), usb::err::kOk);
  std::uint8_t reply[512] = {};
  ASSERT_EQ(pipe->ReadPipe(0x81, reply, sizeof reply, 1000, moved), usb::err::kOk);
  EXPECT_EQ(moved, sizeof frame);
  EXPECT_EQ(reply[1], 2);
}

// A device or node left out for a reason other than permissions is named
// once, with the reason.
TEST(UsbLeftOut, ADeviceOrNodeLeftOutIsNamedOnceWithTheReason) {
  ASSERT_EQ(platform::ChosenHardware(), platform::Hardware::Real);
  struct Row {
    const char* name;
    bool bulk;
    std::vector<std::uint8_t> configurationDescriptor;  // HID interface 2's, when not empty
    // Spoils the device after it is plugged; returns the node the notice
    // must name.
    std::function<std::string(lb::Bench&, lb::EmulatedDevice&)> spoil;
    // Lists what the device would be found in.
    std::function<void(const lb::EmulatedDevice&, const Guid&)> list;
    std::string reason;
  };
  const auto hidChannels = [](const lb::EmulatedDevice&, const Guid& container) {
    transport::GetHidChannelList(container);
  };
  const Row rows[] = {
      {"ids that are not hexadecimal",
       false,
       {},
       [](lb::Bench& bench, lb::EmulatedDevice& bar) {
         bench.Bed().SetAttribute(bar.Nodes().sysPath, "idProduct", "0x03");
         return bar.Nodes().sysPath;
       },
       [](const lb::EmulatedDevice&, const Guid&) { Snapshot(usb::kUsbDeviceInterfaceClass); },
       "its idProduct \"0x03\" is not hexadecimal"},
      {"a node that does not answer the hidraw requests",
       false,
       {},
       [](lb::Bench&, lb::EmulatedDevice& bar) {
         lb::NodeFaults faults;
         faults.hidIoctlError = ENOTTY;
         bar.SetFaults(faults);
         return bar.Nodes().interfaceNodes[1];
       },
       hidChannels,
       "it does not answer HIDIOCGRDESCSIZE (Inappropriate ioctl for device)"},
      {"a node that gives its report descriptor but not its raw info",
       false,
       {},
       [](lb::Bench&, lb::EmulatedDevice& bar) {
         lb::NodeFaults faults;
         faults.hidRawInfoError = EINVAL;
         bar.SetFaults(faults);
         return bar.Nodes().interfaceNodes[1];
       },
       hidChannels,
       "it does not answer HIDIOCGRAWINFO (Invalid argument)"},
      {"a report descriptor the parser refuses", false, DeepDescriptor(0x6A),
       [](lb::Bench&, lb::EmulatedDevice& bar) { return bar.Nodes().interfaceNodes[2]; }, hidChannels,
       "its report descriptor (" + std::to_string(DeepDescriptor(0x6A).size()) + " bytes) cannot be parsed"},
      {"a usbfs node libusb will not take",
       true,
       {},
       [](lb::Bench&, lb::EmulatedDevice& bar) {
         lb::NodeFaults faults;
         faults.usbfsError = EIO;
         bar.SetFaults(faults);
         return bar.Nodes().usbfsNode;
       },
       [](const lb::EmulatedDevice&, const Guid& container) { transport::GetBulkChannelList(container); },
       "libusb does not take it (LIBUSB_ERROR_IO)"},
      {"descriptors that cannot be parsed",
       true,
       {},
       [](lb::Bench& bench, lb::EmulatedDevice& bar) {
         bench.Bed().SetBinaryAttribute(bar.Nodes().sysPath, "descriptors", std::vector<std::uint8_t>(40, 7));
         return bar.Nodes().sysPath;
       },
       [](const lb::EmulatedDevice&, const Guid&) { Snapshot(usb::kBulkInterfaceClass); },
       "its descriptors (40 bytes) cannot be parsed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    lb::UsbDeviceSpec spec = lb::BarUsbSpec("1-1", "SN1", 0x0003, false, row.bulk);
    if (!row.configurationDescriptor.empty())
      spec.interfaces[2].reportDescriptor = row.configurationDescriptor;
    auto bar = bench.Plug(spec);
    const Guid container = lb::ContainerOf(bar->Nodes().sysPath);
    DiagnosticRecorder diagnostics;
    const std::string node = row.spoil(bench, *bar);
    row.list(*bar, container);
    row.list(*bar, container);
    const std::string text = diagnostics.Text();
    EXPECT_EQ(text, "Bexlon: " + node + " is left out: " + row.reason + "\n");
  }
}

// A HID device, a device file and a WinUSB interface each get a handle value
// no other open handle of the process has, however many were opened before
// (channels are named after them). The HID device is opened and closed until
// its values pass those of the file and the interface held meanwhile.
TEST_F(UsbBackendTest, OpenHandlesNeverShareAValueWhateverTheirKind) {
  bench_.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, true));
  std::shared_ptr<usb::DeviceFile> file;
  std::shared_ptr<usb::WinUsbInterface> pipe;
  ASSERT_NO_FATAL_FAILURE(OpenBulkPipe(file, pipe));
  Win32Error error = 1;
  const std::int64_t held[] = {file->HandleValue(), static_cast<std::int64_t>(pipe->HandleValue())};
  ASSERT_NE(held[0], held[1]);
  const std::int64_t highest = std::max(held[0], held[1]);
  const auto hid = Snapshot(usb::kHidInterfaceClass);
  ASSERT_FALSE(hid.empty());
  std::int64_t value = 0;
  for (int opened = 0; opened < 4096 && value <= highest; ++opened) {
    const auto device = usb::Usb().Hid().Open(hid[0].path, error);
    ASSERT_TRUE(device) << error;
    value = device->HandleValue();
    ASSERT_NE(value, held[0]) << "after " << opened << " opens";
    ASSERT_NE(value, held[1]) << "after " << opened << " opens";
  }
  EXPECT_GT(value, highest);
}

}  // namespace
}  // namespace bexlon::testing
