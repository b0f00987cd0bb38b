// Camera commands end to end: the configuration agent runs them over the
// real UVC channel and facade of a simulated VYC70 and of a simulated
// generic UVC camera on the simulated USB bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CameraBusSupport.h"
#include "CameraTestSupport.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"

namespace bexlon::testing {
namespace {

using namespace camera_test;
using protocol::Bytes;

// Tests start with Connect, which plugs a simulated camera and builds an agent over its facade.
// Invoke then runs one command through that agent, and LastSet shows which bytes reached the
// camera. facade_ and agent_ are null until Connect has run; the last test does without it and
// builds its own agent over a fake facade.
class CameraOverUvc : public CameraBusTest {
 protected:
  void SetUp() override {
    // Waits that go through the sleeper return at once, so retries do not slow the tests down.
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override {
    // The sleeper is set through a free function, so the no-op would outlast this fixture if it
    // were not replaced here.
    device::configuration::SetSleeper({});
    CameraBusTest::TearDown();
  }

  // The maker camera with every standard property the commands use.
  static camsim::CameraSpec FullVyc70() {
    // The ranges set below replace single entries; whatever Maker() put in the others stays.
    camsim::CameraSpec spec = camsim::CameraSpec::Maker();
    // A control starts at its default, so a changed reading can only follow from a write. Hue, for
    // example, spans 0 to 14 and starts at 7.
    const auto ranged = [](std::int32_t min, std::int32_t max, std::int32_t def) {
      camsim::ControlSpec control;
      control.range = platform::camera::PropertyRange{min, max, 1, def, 3};
      control.value = def;
      control.flags = 2;
      return control;
    };
    spec.videoProcAmp[2] = ranged(0, 14, 7);       // hue
    spec.videoProcAmp[5] = ranged(100, 300, 220);  // gamma
    spec.videoProcAmp[6] = ranged(0, 14, 7);       // colour
    spec.videoProcAmp[8] = ranged(0, 1, 0);        // backlight compensation
    spec.videoProcAmp[9] = ranged(0, 64, 0);       // gain
    return spec;
  }

  // Plugs in the camera and gives a new agent its facade and firmware. The product number and the
  // firmware are passed separately from the spec, so a test can pair one camera with several
  // firmware versions.
  void Connect(const camsim::CameraSpec& spec, std::shared_ptr<device::firmware::Firmware> fw,
               std::int32_t product) {
    // The previous agent was given the old facade, so it goes before PlugCamera replaces that
    // facade.
    agent_.reset();
    facade_ = PlugCamera(spec);
    ASSERT_TRUE(facade_);
    agent_ = std::make_unique<device::configuration::Agent>(product);
    agent_->AddChannel("uvc", facade_);
    agent_->SetFirmware(std::move(fw));
  }

  // Runs one command and returns its response. An empty list asks for a read, and one value asks
  // for a write. The callback fills locals by reference, so it must have run before agent_->Invoke
  // returns; the count also catches a command that answers twice. Without a callback the result is
  // null.
  std::shared_ptr<cmd::Response> Invoke(const std::string& name, std::vector<int> values = {}) {
    int callbacks = 0;
    std::shared_ptr<cmd::Response> response;
    agent_->Invoke(name, values, [&](std::shared_ptr<cmd::Response> r) {
      ++callbacks;
      response = std::move(r);
    });
    EXPECT_EQ(callbacks, 1) << name;
    return response;
  }

  // The bytes of the last SET of (set, selector) the camera saw.
  Bytes LastSet(const platform::Guid& set, std::uint32_t selector) const {
    // Transfers are walked in order and a later match overwrites an earlier one. If the camera saw
    // no such SET the result is empty, which cannot equal the non-empty bytes the tests expect.
    Bytes last;
    for (const auto& t : camera_->Transfers()) {
      if (t.isSet && t.set == set && t.selector == selector) last = t.data;
    }
    return last;
  }

  std::shared_ptr<protocol::channel::Uvc> facade_;
  std::unique_ptr<device::configuration::Agent> agent_;
};

// One row of a write-then-read table: value is sent to the command, and the following read must
// give readBack as its number and text as its string. An empty text is for plain numbers that have
// no name.
struct RoundTrip {
  const char* name;
  int value;
  long long readBack;  // 32-bit or 64-bit number
  const char* text;
};

TEST_F(CameraOverUvc, Vyc70PropertiesWriteAndReadBack) {
  // Version 10.0.0 matters here: roll_value and colour_level are in the table, and both are
  // refused on 9.9.9.
  Connect(FullVyc70(), Firmware(VYC, REL, 10, 0, 0), device::ProductType::VYC70);
  const RoundTrip cases[] = {
      // Bounds from the camera's own range: beyond the fallback bounds.
      {"pan_value", 150, 150, ""},
      {"tilt_value", -30, -30, ""},
      {"roll_value", -120, -120, ""},
      {"zoom_value", 500, 500, ""},
      {"exposure_compensation_value", -7, -7, ""},
      {"focus_depth", 200, 200, ""},
      {"camera_brightness", 200, 200, ""},
      {"contrast_level", 100, 100, ""},
      {"hue", 9, 9, ""},
      {"saturation", 250, 250, ""},
      {"sharpness_level", 3, 3, ""},
      {"gamma", 280, 280, ""},
      {"gain", 64, 64, ""},
      {"colour_level", 12, 12, ""},
      {"backlight_compensation", 1, 1, "On"},
      {"anti_flicker", 2, 2, "SixtyHz"},
      {"white_balance_value", 6500, 6500, ""},
      {"white_balance_auto", 1, 1, "On"},
      {"exposure_compensation_auto", 2, 2, "Off"},
      {"focus_auto", 1, 1, "On"},
  };
  // SCOPED_TRACE puts the command name into a failure message, since the rows share the same
  // lines. The asserts stop the test at a failed status, before the response's number is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = Invoke(c.name, {c.value});
    ASSERT_EQ(written->statusCode, 200) << written->details;
    const auto read = Invoke(c.name);
    ASSERT_EQ(read->statusCode, 200) << read->details;
    // The number sits in one of two fields, and payloadKind tells which. Reading the wrong one
    // would compare a field the response did not use.
    if (read->payloadKind == cmd::PayloadKind::Number64) {
      EXPECT_EQ(read->number64Value, c.readBack);
    } else {
      EXPECT_EQ(read->numberValue, c.readBack);
    }
    EXPECT_EQ(read->stringValue, c.text);
  }
  // The colour level has a property of its own: the brightness kept its value.
  EXPECT_EQ(Invoke("camera_brightness")->numberValue, 200);

  // 171 is one past the camera's upper end of 170. The message names both bounds, which shows that
  // the reported range was used.
  const auto beyond = Invoke("pan_value", {171});
  EXPECT_EQ(beyond->statusName, "ErrorUnknownArgument");
  EXPECT_EQ(beyond->message, "BoundedValueException: !(-170<=171<=170)");
}

TEST_F(CameraOverUvc, Vyc70ExtensionUnitCommands) {
  Connect(FullVyc70(), Firmware(VYC, REL, 10, 0, 0), device::ProductType::VYC70);
  // The text belongs to the command, not to the number: 1 reads "On" for auto_tracking but "Off"
  // for auto_frame_control.
  const RoundTrip cases[] = {
      {"auto_tracking", 1, 1, "On"},
      {"auto_frame_control", 1, 1, "Off"},
      {"dcr_strength", 8, 8, ""},
      {"blue_gain", -10, -10, ""},
      {"red_gain", 7, 7, ""},
      {"style", 5, 5, "Face"},
      {"zoom_limit", 4, 4, "EightX"},
      {"flip_horizontal_value", 1, 1, "Flipped"},
      {"flip_vertical_value", 1, 1, "Flipped"},
      {"webrtc", 1, 1, "On"},
      {"focus_area", 3, 3, "MiddleArea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Invoke(c.name, {c.value})->statusCode, 200);
    const auto read = Invoke(c.name);
    ASSERT_EQ(read->statusCode, 200);
    EXPECT_EQ(read->numberValue, c.readBack);
    EXPECT_EQ(read->stringValue, c.text);
  }
  EXPECT_EQ(LastSet(camsim::kFeatureSetA, 0x11), Bytes{1});
  // A negative gain travels as one two's complement byte: blue_gain -10 becomes 256 - 10 = 246,
  // which is 0xF6.
  EXPECT_EQ(LastSet(camsim::kFeatureSetA, 0x0e), Bytes{0xF6});

  // Presets: the byte is the preset number less one.
  ASSERT_EQ(Invoke("go_to_preset", {3})->statusCode, 200);
  EXPECT_EQ(LastSet(camsim::kFeatureSetB, 0x05), Bytes{0x02});
  ASSERT_EQ(Invoke("write_preset", {1})->statusCode, 200);
  EXPECT_EQ(LastSet(camsim::kFeatureSetB, 0x04), Bytes{0x00});
  ASSERT_EQ(Invoke("restore_defaults", {1})->statusCode, 200);
  EXPECT_EQ(LastSet(camsim::kFeatureSetA, 0x17), Bytes{0x01});
  // Without a value the call is a read, which this command does not offer.
  EXPECT_EQ(Invoke("restore_defaults")->statusName, "ErrorUnsupportedCommand");

  // Read-only blocks the camera fills.
  camera_->SetControl(camsim::kFeatureSetB, 0x01, {2});
  camera_->SetControl(camsim::kFeatureSetB, 0x03, {8});
  // The 6 in the second byte is what get_current_preset must return below. It differs from presets
  // 3 and 1 used above, so a number remembered from those writes would not pass.
  camera_->SetControl(camsim::kRegistrationSet, 0x0d, Bytes{1, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Invoke("auto_frame_behaviour")->stringValue, "ZoomOutFully");
  EXPECT_EQ(Invoke("number_of_presets")->numberValue, 8);
  EXPECT_EQ(Invoke("camera_in_use")->stringValue, "in_use");
  EXPECT_EQ(Invoke("get_current_preset")->numberValue, 6);

  // Tracking: each command writes its own byte of the camera's record.
  camera_->SetControl(camsim::kRegistrationSet, 0x05, Bytes{3, 1, 2, 0, 0, 0, 0, 0});
  // The record 3, 1, 2 becomes 3, 0, 2. The neighbouring bytes must come from the camera's current
  // record, or this write would wipe the other tracking settings.
  ASSERT_EQ(Invoke("tracking_area", {0})->statusCode, 200);
  EXPECT_EQ(LastSet(camsim::kRegistrationSet, 0x05), (Bytes{3, 0, 2, 0, 0, 0, 0, 0}));
  // The zero written by tracking_area must still be there, so the second write has to start from
  // the updated record and not from the first one.
  ASSERT_EQ(Invoke("tracking_retain_seconds", {5})->statusCode, 200);
  EXPECT_EQ(LastSet(camsim::kRegistrationSet, 0x05), (Bytes{5, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Invoke("tracking_mode")->stringValue, "Default");
  EXPECT_EQ(Invoke("tracking_area")->stringValue, "Full");
  EXPECT_EQ(Invoke("tracking_retain_seconds")->numberValue, 5);
  // The mode accepts 2, read back above as "Default", but 3 is outside what it knows.
  EXPECT_EQ(Invoke("tracking_mode", {3})->statusName, "ErrorUnknownArgument");

  // Home: zoom, pan and tilt back to the camera's defaults.
  ASSERT_EQ(Invoke("pan_value", {100})->statusCode, 200);
  // Pan and zoom are moved away from their defaults first; otherwise reading 0 and 100 afterwards
  // would prove nothing about home_button.
  ASSERT_EQ(Invoke("zoom_value", {300})->statusCode, 200);
  ASSERT_EQ(Invoke("home_button", {1})->statusCode, 200);
  EXPECT_EQ(Invoke("pan_value")->number64Value, 0);
  EXPECT_EQ(Invoke("zoom_value")->number64Value, 100);
  EXPECT_EQ(Invoke("home_button")->statusName, "ErrorUnsupportedCommand");
}

TEST_F(CameraOverUvc, Vyc70SerialNumberFromItsInformationBuffer) {
  Connect(FullVyc70(), Firmware(VYC, REL, 9, 1, 78), device::ProductType::VYC70);
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0', '-', '0', '0', '4', '2'};
  // Ten characters are followed by thirty zero bytes. The expected string has just the ten, so the
  // padding must not end up in the response.
  serial.resize(40, 0);
  camera_->SetBuffer(39, serial);
  const auto response = Invoke("camera_serial_number");
  ASSERT_EQ(response->statusCode, 200) << response->details;
  EXPECT_EQ(response->payloadKind, cmd::PayloadKind::String);
  EXPECT_EQ(response->stringValue, "VYC70-0042");

  // A buffer larger than the record is refused, not copied past its end.
  camera_->SetBuffer(39, std::vector<std::uint8_t>(65, 'x'));
  EXPECT_EQ(Invoke("camera_serial_number")->statusName, "ErrorRead");
}

TEST_F(CameraOverUvc, Vyc70FirmwareRules) {
  // At 9.9.9 roll_value and colour_level are refused while camera_in_use answers, so the limit is
  // set per command and not for the whole device.
  Connect(FullVyc70(), Firmware(VYC, REL, 9, 9, 9), device::ProductType::VYC70);
  EXPECT_EQ(Invoke("roll_value")->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(Invoke("colour_level")->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(Invoke("camera_in_use")->statusCode, 200);
  // The agent and its channel stay; the next command is judged by the new firmware.
  agent_->SetFirmware(Firmware(VYC, REL, 9, 1, 47));
  EXPECT_EQ(Invoke("camera_in_use")->statusName, "ErrorUnsupportedCommand");
  // Major 109 counts as 9, so this is 9.1.48, one patch above the version refused just before. The
  // serial number is still refused here, though REL 9.1.78 gives it.
  agent_->SetFirmware(Firmware(VYC, DEV, 109, 1, 48));
  EXPECT_EQ(Invoke("tracking_mode")->statusCode, 200);
  EXPECT_EQ(Invoke("camera_serial_number")->statusName, "ErrorUnsupportedCommand");
}

TEST_F(CameraOverUvc, GenericCameraWithAndWithoutReportedRanges) {
  camsim::CameraSpec spec = camsim::CameraSpec::Generic();
  spec.videoProcAmp[9].reportsRange = false;  // gain: present, no range
  Connect(spec, Firmware(UVC, REL, 0, 0, 0), device::ProductType::GenericUvc);

  // Several values lie outside the VYC70's ranges, such as hue -1500 against 0 to 14 and pan 36000
  // against a limit of 170. They pass only if the bounds follow the attached camera.
  const RoundTrip cases[] = {
      {"camera_brightness", -10, -10, ""},  // the camera's range is -64..64
      {"hue", -1500, -1500, ""},
      {"gamma", 300, 300, ""},
      {"focus_depth", 1000, 1000, ""},
      {"pan_value", 36000, 36000, ""},
      {"exposure_compensation_value", -2, -2, ""},
      {"anti_flicker", 1, 1, "FiftyHz"},
      {"white_balance_value", 2800, 2800, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Invoke(c.name, {c.value})->statusCode, 200);
    const auto read = Invoke(c.name);
    ASSERT_EQ(read->statusCode, 200) << read->details;
    if (read->payloadKind == cmd::PayloadKind::Number64) {
      EXPECT_EQ(read->number64Value, c.readBack);
    } else {
      EXPECT_EQ(read->numberValue, c.readBack);
    }
    EXPECT_EQ(read->stringValue, c.text);
  }
  // The upper bound is itself negative: -2 was accepted in the table, and -1 is one above it.
  EXPECT_EQ(Invoke("exposure_compensation_value", {-1})->message, "BoundedValueException: !(-11<=-1<=-2)");

  // Without a reported range the fallback 0..64 bounds the gain, although
  // the camera would take 65; reading it needs the range and fails.
  EXPECT_EQ(Invoke("gain", {64})->statusCode, 200);
  // The success status alone would not show that the value got through, so the last property call
  // is checked too.
  EXPECT_EQ(camera_->PropertyCalls().back().value, 64);
  EXPECT_EQ(Invoke("gain", {65})->message, "BoundedValueException: !(0<=65<=64)");
  const auto unreadable = Invoke("gain");
  EXPECT_EQ(unreadable->statusCode, 144);
  EXPECT_EQ(unreadable->statusName, "ErrorRead");

  // Extension-unit commands are the VYC70's; a missing property is refused
  // before the firmware is looked at (roll needs 10.0.0 and is absent).
  EXPECT_EQ(Invoke("auto_tracking")->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(Invoke("roll_value")->message, "UnsupportedCommandException: property not supported.");
  // No transfer unit: the serial number cannot be read.
  EXPECT_EQ(Invoke("camera_serial_number")->statusCode, 255);
}

TEST_F(CameraOverUvc, VanishedCameraFailsWithOneCallback) {
  Connect(FullVyc70(), Firmware(VYC, REL, 10, 0, 0), device::ProductType::VYC70);
  // The camera goes away after Connect, so the agent already holds a facade and the failure comes
  // from the command itself. Invoke checks that a failure still gives exactly one callback.
  camera_->SetPresent(false);
  const auto read = Invoke("pan_value");
  EXPECT_EQ(read->statusName, "ErrorRead");
  const auto write = Invoke("style", {1});
  EXPECT_EQ(write->statusName, "ErrorWrite");
  EXPECT_EQ(write->statusCode, 255);
}

TEST_F(CameraOverUvc, FacadeExceptionThroughTheAgentIsOneFailedResponse) {
  auto facade = std::make_shared<CameraFacade>();
  // The exception is a plain standard one, not one of the kit's own types, and it must not escape
  // from Agent::Invoke.
  facade->onRead = [](protocol::camera::Packet*) { throw std::out_of_range("invalid vector subscript"); };
  device::configuration::Agent agent(device::ProductType::VYC70);
  agent.AddChannel("uvc", facade);
  agent.SetFirmware(Firmware(VYC));
  int callbacks = 0;
  std::shared_ptr<cmd::Response> response;
  // The fixture's Invoke works on agent_, which is null in this test, so the callback counting is
  // repeated for the local agent.
  agent.Invoke("zoom_value", std::vector<int>{}, [&](std::shared_ptr<cmd::Response> r) {
    ++callbacks;
    response = std::move(r);
  });
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(response->statusName, "ErrorTransport");
  EXPECT_EQ(response->details, "invalid vector subscript");
  // The throwing read is tried up to the limit, yet the caller hears of it once, after the last
  // attempt.
  EXPECT_EQ(facade->Reads(), device::configuration::kMaxAttempts);
}

}  // namespace
}  // namespace bexlon::testing
