// Properties read and written by name on devices of the three roads (a
// simulated USB bar, a mock device file, a mock-server device); the guards
// and refusals of the device; the conversion of written texts; the names the
// device handles itself; the audio-settings batches; the device reset.
#include <algorithm>
#include <future>

#include "../mock/KelmockSession.h"
#include "DevicePropsSupport.h"
#include "device/AudioSettingsReset.h"
#include "device/PropertyText.h"

namespace bexlon::testing {
namespace {

using device::command::PayloadKind;
namespace CS = device::connection::ConnectionStatus;

constexpr const char* kUpdateText =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
constexpr const char* kNoConnectionText = "The current device has no active connection.";

// One property: what is written (nothing for a read-only one), the kind of
// value a read gives, and what the read must show afterwards.
struct PropertyRow {
  const char* name;
  std::vector<int> write;
  const char* text;  // written as text instead, when not null
  PayloadKind kind;
  std::function<void(const Response&)> check;
};

// A KRN160's properties, one or more of every kind of value a property read
// gives on it.
const std::vector<PropertyRow>& BarRows() {
  static const std::vector<PropertyRow> rows = {
      {"speaker_treble_level",
       {42},
       nullptr,
       PayloadKind::Number,
       [](const Response& r) { EXPECT_EQ(r.numberValue, 42); }},
      {"noise_reduction_level",
       {},
       "High",
       PayloadKind::Number,
       [](const Response& r) { EXPECT_EQ(r.stringValue, "High"); }},
      {"serial_number",
       {},
       nullptr,
       PayloadKind::String,
       [](const Response& r) { EXPECT_FALSE(r.stringValue.empty()); }},
      {"zone_enable_flags", {}, nullptr, PayloadKind::Number64, [](const Response&) {}},
      {"location_information", {}, nullptr, PayloadKind::Location, [](const Response&) {}},
      {"device_status",
       {},
       nullptr,
       PayloadKind::DeviceStatus,
       [](const Response& r) { EXPECT_EQ(r.payload.size(), 16u); }},
      {"location_infoext", {}, nullptr, PayloadKind::LocationEx, [](const Response&) {}},
      {"location_info_tdoa", {}, nullptr, PayloadKind::LocationTdoa, [](const Response&) {}},
      {"geometry_info", {}, nullptr, PayloadKind::Geometry, [](const Response&) {}},
      {"zone_definition_index0",
       {},
       nullptr,
       PayloadKind::ZoneDefinition,
       [](const Response& r) { EXPECT_EQ(r.zoneDefinition.zoneIndex, 0); }},
      {"second_bar_info", {}, nullptr, PayloadKind::RoomDimensions, [](const Response&) {}},
      {"microphone_eq",
       {3, -2, 5},
       nullptr,
       PayloadKind::MicrophoneEq,
       [](const Response& r) {
         EXPECT_EQ(r.microphoneEq.low, 3);
         EXPECT_EQ(r.microphoneEq.mid, -2);
         EXPECT_EQ(r.microphoneEq.high, 5);
       }},
  };
  return rows;
}

// The kinds only a ZEP system hub's properties give.
const std::vector<PropertyRow>& HubRows() {
  static const std::vector<PropertyRow> rows = {
      {"zep_geometry_info", {}, nullptr, PayloadKind::ZepGeometry, [](const Response&) {}},
      {"zep_room_dimensions", {}, nullptr, PayloadKind::ZepRoomDimensions, [](const Response&) {}},
      {"bar_0_info", {}, nullptr, PayloadKind::ComponentGeometry, [](const Response&) {}},
      {"voice_lift_enabled",
       {},
       "Enabled",
       PayloadKind::Number,
       [](const Response& r) { EXPECT_EQ(r.stringValue, "Enabled"); }},
  };
  return rows;
}

void CheckRows(Device& device, const std::vector<PropertyRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(device.HasCommand(row.name));
    if (row.text != nullptr) {
      const auto set = Ask([&](auto cb) { device.SetStringProperty(row.name, row.text, cb); });
      EXPECT_EQ(set->statusName, "Success") << set->message;
    } else if (!row.write.empty()) {
      const auto set = Ask([&](auto cb) { device.SetProperty(row.name, row.write, cb); });
      EXPECT_EQ(set->statusName, "Success") << set->message;
    }
    const auto got = Ask([&](auto cb) { device.GetProperty(row.name, cb); });
    ASSERT_EQ(got->statusCode, 200) << got->statusName << ": " << got->message;
    EXPECT_EQ(got->payloadKind, row.kind);
    row.check(*got);
  }
}

const Product kUsbKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "2.0.0"};

class PropertyRoadsTest : public ManagerTest {};

TEST_F(PropertyRoadsTest, EveryRoadReadsAndWritesPropertiesByName) {
  TempDir dir;
  KelmockSession session;
  session.CreateDevice("krn160", "2.0.0");
  session.CreateDevice("ZEP_SystemHub-2-1", "1.10.9");
  WriteText(dir / "hub.json", json{{"type", "ZEP_SystemHub"},
                                   {"buildType", "release"},
                                   {"serialNumber", "MF-HUB"},
                                   {"ZEP_SystemHub_count", 1},
                                   {"ZEP_AudioBar_count", 2},
                                   {"ZEP_MicPod_count", 1},
                                   {"state", {{"firmwareVersion", "1.10.7"}}}}
                                  .dump());
  WriteText(dir / "bar.json", json{{"type", "krn160"},
                                   {"buildType", "release"},
                                   {"serialNumber", "MF-160"},
                                   {"state", {{"firmwareVersion", "2.0.0"}}}}
                                  .dump());
  PlugBar(kUsbKrn160, "USB-160", true);
  auto settings = Settings();
  settings.monitorFile = true;
  StartManager(std::move(settings));
  ASSERT_TRUE(manager_->AddMockDirectory(dir.path().string()));
  std::ostringstream messages;
  ASSERT_TRUE(manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token()));
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 5u);

  std::set<std::int32_t> kinds;
  for (const auto& device : devices) {
    const auto kind = device->GetConnections().front()->connection_->type_;
    kinds.insert(kind);
    SCOPED_TRACE("connection kind " + std::to_string(kind) + ", " + device->GetDeviceType());
    CheckRows(*device, device->GetProductType() == PT::ZEPSystemHub ? HubRows() : BarRows());
  }

  // A real bar keeps its second-bar half of the room record when the room
  // is written; a mock takes the values as they are.
  for (const auto& device : devices) {
    if (device->GetProductType() != PT::KRN160) continue;
    const bool usb = device->FindUsbConnection() != nullptr;
    SCOPED_TRACE(usb ? "usb" : "mock");
    const auto before = Ask([&](auto cb) { device->GetProperty("second_bar_info", cb); })->roomDimensions;
    const auto set = Ask([&](auto cb) {
      device->SetProperty("room_dimensions", {-300, 300, 0, 500, -100, 200}, cb);
    });
    if (!usb) continue;
    EXPECT_EQ(set->statusName, "Success") << set->message;
    const auto after = Ask([&](auto cb) { device->GetProperty("room_dimensions", cb); })->roomDimensions;
    EXPECT_EQ(after.x_limit_left, -300);
    EXPECT_EQ(after.z_limit_up, 200);
    EXPECT_EQ(after.bar1_x, before.bar1_x);
    EXPECT_EQ(after.bar1_to_bar0_orientation, before.bar1_to_bar0_orientation);
    const auto short_ = Ask([&](auto cb) { device->SetProperty("room_dimensions", {1, 2, 3}, cb); });
    EXPECT_EQ(short_->statusName, "ErrorUnknownArgument");
  }
  EXPECT_EQ(kinds, (std::set<std::int32_t>{0, 2, 3}));
}

// A room write on a device sends back the second bar's half it read, its
// orientation as the device holds it, even one that a caller may not write
// (an older kit sent 9); the orientation a caller gives is checked.
TEST_F(PropertyRoadsTest, ARoomWriteSendsTheDevicesOwnOrientationBack) {
  json document = BarDocument(kUsbKrn160, "USB-160");
  document["state"]["secondBarInfo"] = {{"x", 100}, {"y", 200}, {"z", 300}, {"orientation_to_bar0", 9}};
  const auto state = std::make_shared<InMemoryMockState>(document);
  PlugBar(kUsbKrn160, state, true);
  StartManager();
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  Device& device = *devices.front();

  const auto set = Ask([&](auto cb) {
    device.SetProperty("room_dimensions", {-300, 300, 0, 500, -100, 200}, cb);
  });
  EXPECT_EQ(set->statusName, "Success") << set->message;
  // Limits and a position both set: the simulated bar keeps the record whole.
  const json kept = state->Document()["state"]["roomDimensionsInternal"];
  EXPECT_EQ(kept["x_limit_left"], -300);
  EXPECT_EQ(kept["bar1_x"], 100);
  EXPECT_EQ(kept["orientation_to_bar0"], 9);

  for (const char* name : {"second_bar_info", "room_dimensions", "room_dimensions_internal"}) {
    SCOPED_TRACE(name);
    const auto refused = Ask([&](auto cb) {
      device.SetProperty(name, {-300, 300, 0, 500, -100, 200, 1, 2, 3, 9}, cb);
    });
    EXPECT_EQ(refused->statusCode, 417);
    EXPECT_EQ(refused->message, "BoundedValueException: !(0<=9<=3) - bar1_to_bar0_orientation is 0 to 3");
    EXPECT_EQ(refused->details, std::string("Command: ") + name);
  }
  EXPECT_EQ(state->Document()["state"]["roomDimensionsInternal"], kept) << "nothing was written";
}

// A reset whose value the command refuses is answered with the refusal and
// leaves the device as it was: not resetting (its status polls go on, and
// its next unplug is no restart), and no "Resetting" published.
TEST_F(PropertyRoadsTest, AResetWhoseValueIsRefusedLeavesTheDeviceAsItWas) {
  PlugBar(kUsbKrn160, "USB-160", true);
  StartManager();
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  Device& device = *devices.front();
  ConnectionRecorder events(device);
  const struct {
    int value;
    int status;
    const char* message;
  } rows[] = {
      {258, 417, "BoundedValueException: !(0<=258<=255) - value 0 is one byte"},
      {7, 418, "UnsupportedCommandException: invalid value for this hardware type. "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    const auto refused = Ask([&](auto cb) { device.SetProperty("devadmin_reset", {row.value}, cb); });
    EXPECT_EQ(refused->statusCode, row.status);
    EXPECT_EQ(refused->message, row.message);
    EXPECT_FALSE(device.IsResetting());
  }
  const std::vector<int> statuses = events.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), device::connection::ConnectionStatus::Resetting), 0);
}

class PropertiesTest : public MockFileDeviceTest {
 protected:
  std::shared_ptr<Device> OpenKrn160() {
    const auto device = Open(DefaultDocument("krn160"));
    device->StopPollers();
    return device;
  }
};

struct Refusal {
  const char* what;
  std::function<void(Device&, Device::ResponseCallback)> request;
  const char* status;
  const char* message;
};

TEST_F(PropertiesTest, RefusedRequestsAnswerOnceWithTheirStatusAndText) {
  const auto device = OpenKrn160();
  const std::vector<Refusal> rows = {
      {"unregistered read", [](Device& d, auto cb) { d.GetProperty("no_such_property", cb); },
       "ErrorUnsupportedCommand", nullptr},
      {"text write of an unsupported name",
       [](Device& d, auto cb) { d.SetStringProperty("no_such_property", "1", cb); }, "ErrorUnknownArgument",
       ""},
      {"empty text without a value name",
       [](Device& d, auto cb) { d.SetStringProperty("speaker_treble_level", "", cb); },
       "ErrorUnknownArgument", ""},
      {"audio stream by name", [](Device& d, auto cb) { d.GetProperty("audio_stream_frames", cb); },
       "ErrorUnsupportedCommand", nullptr},
      {"identify a bar that is not there",
       [](Device& d, auto cb) { d.SetIntProperty("identify_bar_0", 1, cb); }, "ErrorOutOfRange",
       "The current device does not have the desired component connected."},
      {"a read-only command written as text",
       [](Device& d, auto cb) { d.SetStringProperty("serial_number", "x", cb); }, "ErrorUnsupportedCommand",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Answers answers;
    row.request(*device, answers.Callback());
    const auto response = answers.One();
    EXPECT_EQ(response->statusName, row.status) << response->message;
    if (row.message != nullptr) {
      EXPECT_EQ(response->message, row.message);
    }
  }

  // A firmware update refuses reads and writes, not a reset.
  device->ExchangeUpdatingFirmware(true);
  for (const auto& request : std::vector<std::function<void(Device::ResponseCallback)>>{
           [&](auto cb) { device->GetProperty("speaker_treble_level", cb); },
           [&](auto cb) { device->SetIntProperty("speaker_treble_level", 3, cb); },
           [&](auto cb) { device->SetStringProperty("noise_reduction_level", "Low", cb); }}) {
    const auto response = Ask(request);
    EXPECT_EQ(response->statusName, "ErrorFirmwareUpdateInProgress");
    EXPECT_EQ(response->statusCode, 419);
    EXPECT_EQ(response->message, kUpdateText);
  }
  device->ExchangeUpdatingFirmware(false);

  // A device that vanishes under a request still answers it once.
  const json document = Document();
  fs::remove(path_);
  const auto vanished = Ask([&](auto cb) { device->GetProperty("speaker_treble_level", cb); });
  EXPECT_NE(vanished->statusCode, 200);
  WriteText(path_, document.dump());

  // Without a connection nothing is sent, and a reset leaves the device as
  // it was.
  device->OnConnectionRemoved(connection_);
  for (const auto& request : std::vector<std::function<void(Device::ResponseCallback)>>{
           [&](auto cb) { device->GetProperty("speaker_treble_level", cb); },
           [&](auto cb) { device->SetIntProperty("speaker_treble_level", 3, cb); },
           [&](auto cb) { device->SetIntProperty("devadmin_reset", 1, cb); }}) {
    const auto response = Ask(request);
    EXPECT_EQ(response->statusName, "ErrorNoActiveConnection");
    EXPECT_EQ(response->message, kNoConnectionText);
  }
  EXPECT_FALSE(device->IsResetting());
}

struct AddressRow {
  const char* text;
  std::vector<int> values;
};

TEST(PropertyTextTest, AddressesAndTextsBecomeValues) {
  const std::vector<AddressRow> rows = {
      {"A1:B2:C3", {161, 178, 195}},
      {"A1B2C3", {161, 178, 195}},
      {"a1,b2;c3.d4|e5", {161, 178, 195, 212, 229}},
      {"A1::;B2", {161, 178}},
      {"A1B", {161, 11}},
      {"22:G1", {34}},
      {"G1:22", {}},
      {":::", {}},
      {":A1", {}},
      {"A1:", {161}},
      {" 0x1F:-2", {31, -2}},
      {"7FFFFFFF:1", {2147483647, 1}},
  };
  for (const auto& row : rows) EXPECT_EQ(device::AddressTextToValues(row.text), row.values) << row.text;
  EXPECT_THROW(device::AddressTextToValues("1:80000000"), std::out_of_range);
  EXPECT_EQ(device::TextBytesToValues("AB1"), (std::vector<int>{65, 66, 49}));
  EXPECT_EQ(device::TextBytesToValues("\xC3\xA9"), (std::vector<int>{0xC3, 0xA9}));
}

TEST_F(PropertiesTest, TextWritesReachTheDeviceConverted) {
  const auto device = Open(DefaultDocument("krn160", "manufacturing"));
  device->StopPollers();
  const auto written =
      Ask([&](auto cb) { device->SetStringProperty("new_box_address", "A1B2C3D4E5F6", cb); });
  EXPECT_EQ(written->statusName, "Success") << written->message;
  EXPECT_EQ(Document()["state"]["boxAddress"], "a1:b2:c3:d4:e5:f6");
  const auto out = Ask([&](auto cb) { device->SetStringProperty("new_box_address", "1:80000000", cb); });
  EXPECT_EQ(out->statusName, "ErrorUnknownArgument");
  EXPECT_EQ(out->message, "stoi argument out of range");
  EXPECT_EQ(Document()["state"]["boxAddress"], "a1:b2:c3:d4:e5:f6");

  // A new serial number is written byte by byte and read back as the
  // device's identity.
  const auto serial =
      Ask([&](auto cb) { device->SetStringProperty("new_serial_number", "AB1NEW000000001", cb); });
  EXPECT_EQ(serial->statusName, "Success") << serial->message;
  EXPECT_EQ(device->GetDeviceId(), L"AB1NEW000000001");
  ASSERT_FALSE(device->GetComponents().empty());
  EXPECT_EQ(device->GetComponents().front().text, L"AB1NEW000000001");
}

TEST_F(PropertiesTest, ConfigurationResetRunsTheCleanUpBeforeItAnswers) {
  const auto device = OpenKrn160();
  clock_->ClearSlept();
  const auto response = Ask([&](auto cb) { device->SetIntProperty("reset_configuration", 1, cb); });
  EXPECT_EQ(response->statusName, "Success") << response->message;
  // One pause after each default the bar's table has.
  const auto defaults = device::CleanUpDefaults(PT::KRN160, device->GetSupportedCommands());
  const auto slept = clock_->Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 100ms), static_cast<std::ptrdiff_t>(defaults.size()));
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 2000ms), 1);
}

TEST_F(PropertiesTest, AudioSettingsBatchesReportEachWrite) {
  const auto hub = Open(DefaultDocument("ZEP_SystemHub"), "hub.json");
  hub->StopPollers();
  const auto response = Ask([&](auto cb) { hub->ResetAudioSettings(cb); });
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_EQ(response->payloadKind, PayloadKind::String);
  const json entries = json::parse(response->stringValue);
  ASSERT_EQ(entries.size(), 5u);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry["name"]);
    EXPECT_EQ(entry.size(), 5u);
    if (entry["success"].get<bool>()) {
      EXPECT_EQ(entry["code"], 200);
      EXPECT_EQ(entry["message"], "success");
    } else {
      EXPECT_NE(entry["code"], 200);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"echo_reduction_level", "microphone_gain", "microphonic_pickup",
                                             "noise_reduction_level", "speaker_treble_level"}));
  EXPECT_EQ(entries[1]["value"], 6);
  // Keys in the library's order.
  EXPECT_EQ(response->stringValue.rfind("[{\"code\":", 0), 0u);
  device_.reset();

  const auto bar = OpenKrn160();
  const auto cleanUp = Ask([&](auto cb) { bar->PostConfigResetSettingsCleanUp(cb); });
  const json done = json::parse(cleanUp->stringValue);
  ASSERT_EQ(done.size(), device::CleanUpDefaults(PT::KRN160, bar->GetSupportedCommands()).size() + 1);
  EXPECT_EQ(done.back()["name"], "room_dimensions_internal");
  EXPECT_EQ(done.back()["value"], "0");
}

TEST_F(PropertiesTest, AResetOfAMockDeviceRunsThroughTheFirmwareSupportUntilItIsBack) {
  std::atomic<int> resets{0};
  device::DeviceSupportFactories support;
  support.firmware = [&](Device&) { return std::make_unique<ResettingFirmware>(resets); };
  const auto device = Open(DefaultDocument("krn160"), "device.json", support);
  device->StopPollers();
  EventLog events(*device);
  DiagnosticRecorder diagnostics;

  // The power cycle's write.
  const auto response = Ask([&](auto cb) { device->SetStringProperty("devadmin_reset", "hard", cb); });
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_NE(diagnostics.Text().find("devadmin_reset resettting\n"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return resets.load() == 1; }, 5s));
  EXPECT_TRUE(device->IsResetting());
  EXPECT_TRUE(device->IsUpdatingFirmware());
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"#2", "#2"}));

  // A second reset meanwhile is refused, in its answer and a load event.
  LoadTexts loads(*device);
  Answers second;
  device->ResetDevice(second.Callback());
  EXPECT_EQ(second.One()->statusName, "ErrorFirmwareUpdateInProgress");
  EXPECT_EQ(second.One()->message,
            "A firmware update is in progress. Device cannot be reset until it completes.");
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(loads.Take(), std::vector<std::string>{"100 failure: A firmware update is in progress. Device "
                                                   "cannot be reset until it completes."});

  // The device comes back.
  device->OnReconnected();
  ASSERT_TRUE(Eventually([&] { return !device->IsUpdatingFirmware(); }, 5s));
  EXPECT_FALSE(device->IsResetting());

  // A USB speed change pauses 12 s, then resets the device the same way.
  clock_->ClearSlept();
  const auto speed = Ask([&](auto cb) { device->SetIntProperty("usb_speed_mode", 1, cb); });
  EXPECT_EQ(speed->statusName, "Success") << speed->message;
  EXPECT_EQ(clock_->Slept(), std::vector<std::chrono::milliseconds>{12000ms});
  ASSERT_TRUE(Eventually([&] { return resets.load() == 2; }, 5s));
  device->OnReconnected();
  ASSERT_TRUE(Eventually([&] { return !device->IsUpdatingFirmware(); }, 5s));
  EXPECT_EQ(events.Take(),
            (std::vector<std::string>{"#3", "usb-speed-reset-started", "#3", "usb-speed-reset-finished"}));
  // The reset threads hold the device until they end; the test lets them
  // end before it releases the device itself.
  EXPECT_TRUE(Eventually([&] { return device.use_count() == 2; }, 5s));
}

// "complete" and "reconnected" announce a device that answers: a listener of
// either (called on the returning thread, before the return goes on) finds
// the update over, reads the device and may restart it again at once; a
// restart begun from "complete" keeps its own wait for the device.
TEST_F(PropertiesTest, TheReturnIsAnnouncedOnceTheDeviceAnswers) {
  std::atomic<int> resets{0};
  device::DeviceSupportFactories support;
  support.firmware = [&](Device&) { return std::make_unique<ResettingFirmware>(resets); };
  const auto device = Open(DefaultDocument("krn160"), "device.json", support);
  device->StopPollers();
  DiagnosticRecorder diagnostics;
  using Load = utilities::event::Publisher<device::firmware::LoadEvent>;
  using Connection = utilities::event::Publisher<device::connection::Event>;
  // At each announcement: whether the device was updating, and its read.
  std::vector<std::string> seen;
  const auto look = [&](const std::string& what) {
    const auto read = Ask([&](auto cb) { device->GetProperty("speaker_volume", cb); });
    seen.push_back(what + (device->IsUpdatingFirmware() ? " updating " : " ") + read->statusName);
  };
  const auto restart = [&](int count) {
    EXPECT_EQ(Ask([&](auto cb) { device->SetIntProperty("devadmin_reset", 1, cb); })->statusName, "Success");
    EXPECT_TRUE(Eventually([&] { return resets.load() == count; }, 5s));
  };
  std::atomic<int> restartAt{0};
  const auto load = static_cast<Load&>(*device).Subscribe([&](void*, const auto& args) {
    if (args.Payload().phase != "complete") return;
    look("complete");
    if (restartAt.load() == 1) restart(3);
  });
  const auto connection = static_cast<Connection&>(*device).Subscribe([&](void*, const auto& args) {
    if (args.Payload().status != 3) return;
    look("reconnected");
    if (restartAt.load() == 2) restart(2);
  });

  restart(1);
  restartAt.store(2);
  device->OnReconnected();
  EXPECT_EQ(seen, (std::vector<std::string>{"complete Success", "reconnected Success"}));
  // The restart asked for at "reconnected" went ahead, and waits for its own return.
  EXPECT_TRUE(device->IsUpdatingFirmware());
  seen.clear();
  restartAt.store(1);
  device->OnReconnected();
  // One asked for at "complete", before the return it announces has ended,
  // keeps the promise it armed: only its own return fulfils it.
  EXPECT_EQ(seen, (std::vector<std::string>{"complete Success",
                                            "reconnected updating ErrorFirmwareUpdateInProgress"}));
  EXPECT_TRUE(device->IsUpdatingFirmware());
  EXPECT_NE(device->GetReadyFuture().wait_for(0s), std::future_status::ready);
  restartAt.store(0);
  device->OnReconnected();
  EXPECT_FALSE(device->IsUpdatingFirmware());
  static_cast<Load&>(*device).Unsubscribe(load, 2s);
  static_cast<Connection&>(*device).Unsubscribe(connection, 2s);
  EXPECT_TRUE(Eventually([&] { return device.use_count() == 2; }, 5s));
}

// A restart that cannot go ahead ends the reset before the write is
// answered: the answer and a "failure" load event say why, and the device
// answers at once. A USB speed change, answered before its reset, ends
// the same way, and no later return reports its end.
TEST_F(PropertiesTest, ARestartThatCannotGoAheadEndsTheResetAtOnceAndSaysWhy) {
  const device::ResetRequest refusals[] = {
      {false, "ErrorUnsupportedCommand", "no way to restart this product"},
      {false, "ErrorDeviceError", "Mock file device.json cannot restart: an earlier restart's file is kept"},
  };
  for (const device::ResetRequest& refusal : refusals) {
    SCOPED_TRACE(refusal.statusName);
    std::atomic<int> resets{0};
    device::DeviceSupportFactories support;
    support.firmware = [&](Device&) {
      return std::make_unique<ResettingFirmware>(resets,
                                                 [&](const std::function<void()>&) { return refusal; });
    };
    const auto device = Open(DefaultDocument("krn160"), "device.json", support);
    device->StopPollers();
    LoadTexts loads(*device);
    EventLog events(*device);
    DiagnosticRecorder diagnostics;
    const std::vector<std::string> failure{"100 failure: " + refusal.message};

    const auto response = Ask([&](auto cb) { device->SetIntProperty("devadmin_reset", 1, cb); });
    EXPECT_EQ(response->statusName, refusal.statusName);
    EXPECT_EQ(response->message, refusal.message);
    EXPECT_EQ(resets.load(), 1);
    EXPECT_EQ(loads.Take(), failure);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_FALSE(device->IsResetting());
    EXPECT_EQ(Ask([&](auto cb) { device->GetProperty("speaker_volume", cb); })->statusName, "Success");

    const auto speed = Ask([&](auto cb) { device->SetIntProperty("usb_speed_mode", 1, cb); });
    EXPECT_EQ(speed->statusName, "Success") << speed->message;
    std::vector<std::string> ended;
    ASSERT_TRUE(Eventually(
        [&] {
          for (auto& text : loads.Take()) ended.push_back(std::move(text));
          return !ended.empty();
        },
        5s));
    EXPECT_EQ(ended, failure);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_FALSE(device->IsResetting());
    device->OnReconnected();
    EXPECT_EQ(events.Take(), (std::vector<std::string>{"#2", "#2", "usb-speed-reset-started", "#3"}));
    EXPECT_TRUE(Eventually([&] { return device.use_count() == 2; }, 5s));
  }
}

// A mock device's reset is answered as soon as the device has gone away
// for its restart, not once the restart's gap has passed; the reset runs on
// until the device is back.
TEST_F(PropertiesTest, AMockResetIsAnsweredOnceTheDeviceWentAwayNotWhenItIsBack) {
  std::atomic<int> resets{0};
  std::atomic<bool> away{false};
  std::promise<void> gate, gap;
  const std::shared_future<void> gateOpen = gate.get_future().share(), gapOver = gap.get_future().share();
  device::DeviceSupportFactories support;
  support.firmware = [&](Device&) {
    return std::make_unique<ResettingFirmware>(resets, [&](const std::function<void()>& begun) {
      gateOpen.wait();
      away.store(true);
      begun();
      gapOver.wait();
      return device::ResetRequest{};
    });
  };
  const auto device = Open(DefaultDocument("krn160"), "device.json", support);
  device->StopPollers();
  DiagnosticRecorder diagnostics;
  bool awayWhenAnswered = false;
  auto answered = std::async(std::launch::async, [&] {
    return Ask([&](auto cb) {
      device->SetStringProperty("devadmin_reset", "hard", [&, cb](std::shared_ptr<Response> response) {
        awayWhenAnswered = away.load();
        cb(std::move(response));
      });
    });
  });
  ASSERT_TRUE(Eventually([&] { return resets.load() == 1; }, 5s));
  gate.set_value();
  const auto response = answered.get();
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_TRUE(awayWhenAnswered);
  EXPECT_TRUE(device->IsUpdatingFirmware());
  EXPECT_TRUE(device->IsResetting());
  gap.set_value();
  device->OnReconnected();
  ASSERT_TRUE(Eventually([&] { return !device->IsUpdatingFirmware(); }, 5s));
  EXPECT_TRUE(Eventually([&] { return device.use_count() == 2; }, 5s));
}

// A mock device's reset whose answer nobody asks for (the power cycle)
// does not hold the caller: the write returns while the restart is still
// held back, and the reset runs on until the device is back.
TEST_F(PropertiesTest, AMockResetThatNobodyWaitsForReturnsBeforeTheRestartGoesAhead) {
  std::atomic<int> resets{0};
  std::promise<void> gate;
  const std::shared_future<void> gateOpen = gate.get_future().share();
  device::DeviceSupportFactories support;
  support.firmware = [&](Device&) {
    return std::make_unique<ResettingFirmware>(resets, [&](const std::function<void()>& begun) {
      gateOpen.wait();
      begun();
      return device::ResetRequest{};
    });
  };
  const auto device = Open(DefaultDocument("krn160"), "device.json", support);
  device->StopPollers();
  EventLog events(*device);
  DiagnosticRecorder diagnostics;
  auto call =
      std::async(std::launch::async, [&] { device->SetStringProperty("devadmin_reset", "hard", {}); });
  // Opens the gate also when the test ends early, before `call` is waited for.
  struct Opener {
    std::promise<void>& gate;
    bool open = false;
    void Open() {
      if (!std::exchange(open, true)) gate.set_value();
    }
    ~Opener() { Open(); }
  } opener{gate};
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "held until the restart went ahead";
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"#2", "#2"}));
  opener.Open();
  ASSERT_TRUE(Eventually([&] { return resets.load() == 1; }, 5s));
  device->OnReconnected();
  ASSERT_TRUE(Eventually([&] { return !device->IsUpdatingFirmware(); }, 5s));
  EXPECT_TRUE(Eventually([&] { return device.use_count() == 2; }, 5s));
}

// A mock device's restart that neither goes ahead nor is refused within
// kResetBeginWait (its firmware support blocks in its reset request) is
// answered as such, and so is one whose device is going away meanwhile:
// never "Success", which would leave the caller waiting for a return.
TEST_F(PropertiesTest, AResetThatDoesNotBeginInTimeOrWhoseDeviceStopsIsNotAnsweredSuccess) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "the device stops" : "past the bound");
    std::atomic<int> resets{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    device::DeviceSupportFactories support;
    support.firmware = [&](Device&) {
      return std::make_unique<ResettingFirmware>(resets, [released](const std::function<void()>&) {
        released.wait();
        return device::ResetRequest{};
      });
    };
    path_ = dir_ / "device.json";
    WriteText(path_, DefaultDocument("krn160").dump(2));
    utilities::StopSource stop;
    device::DeviceServices services;
    services.clock = clock_;
    services.stop = stop.Token();
    services.support = std::move(support);
    const auto device = std::make_shared<Device>(std::move(services));
    device->AddConnection(std::make_shared<network::physical::FileConnection>(path_.wstring()));
    device->Initialize(false);
    device->StopPollers();
    DiagnosticRecorder diagnostics;
    const int waiters = clock_->Waiters();
    auto answered = std::async(std::launch::async, [&] {
      return Ask([&](auto cb) { device->SetIntProperty("devadmin_reset", 1, cb); });
    });
    ASSERT_TRUE(Eventually([&] { return resets.load() == 1; }, 5s));
    ASSERT_TRUE(clock_->WaitForWaiters(waiters + 1));
    if (stopping) {
      stop.RequestStop();
    } else {
      clock_->Advance(Device::kResetBeginWait);
    }
    const auto response = answered.get();
    EXPECT_EQ(response->statusName, "ErrorTransport");
    EXPECT_EQ(response->message, stopping ? "The device is going away: its restart was not waited for."
                                          : "The restart neither went ahead nor was refused in time.");
    release.set_value();
    if (!stopping) device->OnReconnected();
    EXPECT_TRUE(Eventually([&] { return device.use_count() == 1; }, 5s));
  }
}

TEST_F(PropertiesTest, AResetWithoutAFirmwareSupportGivesUpAtOnce) {
  const auto device = OpenKrn160();
  device->ResetDevice();
  EXPECT_FALSE(device->IsUpdatingFirmware());
  EXPECT_FALSE(device->IsResetting());
}

}  // namespace
}  // namespace bexlon::testing
