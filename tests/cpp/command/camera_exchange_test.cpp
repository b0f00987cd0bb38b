// One camera exchange through a facade double: the request the command
// writes, the decoders and setters with their byte examples, and every
// failure ending in exactly one failed response.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CameraTestSupport.h"
#include "Utilities/BoundedTypes/value.h"
#include "Utilities/KitError.h"
#include "device/camera/Command.h"
#include "device/configuration/Sleeper.h"

namespace bexlon::testing {
namespace {

using namespace camera_test;
using BoundedError = utilities::BoundedValueException<int>;
using protocol::Bytes;

// One facade double is shared by the commands a test builds. A test scripts its reply first, runs
// the command, then checks both the requests the facade saw and the response the callback stored.
// The callback counts its calls, so a second or a missing response shows up as well as a wrong
// one.
class CameraExchange : public ::testing::Test {
 protected:
  // Waits that go through the sleeper return at once, so an exchange costs no real time. The
  // sleeper is set by a free function and outlives the fixture object, which is why TearDown
  // replaces the lambda again.
  void SetUp() override {
    device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override { device::configuration::SetSleeper({}); }

  // A null values pointer builds a read, a filled vector builds a write. The callback captures
  // this fixture, so a command must not be executed after the test object is gone. An exception
  // from building passes straight through to the caller.
  std::shared_ptr<cmd::Command> Build(const std::string& name, const std::vector<int>* values = nullptr,
                                      std::shared_ptr<device::firmware::Firmware> fw = Firmware(VYC)) {
    return cmd::CreateCommand(CameraRegistry(), name, Args(std::move(fw), facade_, values),
                              [this](std::shared_ptr<cmd::Response> r) {
                                ++callbacks_;
                                response_ = std::move(r);
                              });
  }
  // Builds, executes and returns the last response. The command is a temporary and is destroyed
  // before the response is looked at, so the response has to stand on its own.
  std::shared_ptr<cmd::Response> Run(const std::string& name, const std::vector<int>* values = nullptr) {
    Build(name, values)->Execute();
    // The count is not reset here. A test that calls Run more than once sets callbacks_ to 0
    // before each further run, otherwise the second run would find 2.
    EXPECT_EQ(callbacks_, 1);
    return response_;
  }
  // Only builds, without executing, so it catches what the factory refuses and not what the
  // exchange reports. An empty result means that the command was built. The address of values is
  // passed even when the vector is empty, which the command takes as a read.
  std::string Refusal(const std::string& name, const std::vector<int>& values,
                      std::shared_ptr<device::firmware::Firmware> fw = Firmware(VYC)) {
    try {
      Build(name, &values, std::move(fw));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // googletest constructs a new fixture object for each test, so scripted replies, seen requests
  // and the callback count start fresh without any reset in SetUp.
  std::shared_ptr<CameraFacade> facade_ = std::make_shared<CameraFacade>();
  int callbacks_ = 0;
  std::shared_ptr<cmd::Response> response_;
};

TEST_F(CameraExchange, ReadSendsTheIdentifiersWithoutPayload) {
  // The single byte 1 is both the number and the key into the value names, so the response carries
  // 1 and TwoX.
  facade_->AnswerData({1});
  const auto response = Run("zoom_limit");
  const auto seen = facade_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, '?');
  EXPECT_EQ(seen[0].name, "zoom_limit");
  EXPECT_EQ(seen[0].category, 0x10);
  EXPECT_EQ(seen[0].function, 0x05);
  EXPECT_TRUE(seen[0].payload.empty());
  // No receive buffer goes with this request. The serial number command differs: its request
  // points to a record that the facade can fill.
  EXPECT_FALSE(seen[0].hasBuffer);
  // The request carries the value names too, not just the identifiers, so the facade can see the
  // name of a value other than the one it answers.
  EXPECT_EQ(seen[0].names.at(4), "EightX");
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_EQ(response->numberValue, 1);
  EXPECT_EQ(response->stringValue, "TwoX");
}

TEST_F(CameraExchange, WriteSendsThePayload) {
  const std::vector<int> values{-7};
  // An empty payload in a successful reply is enough for a write, which still ends with status
  // 200.
  facade_->AnswerData({});
  const auto response = Run("exposure_compensation_value", &values);
  const auto seen = facade_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].op, '=');
  EXPECT_EQ(seen[0].control, 4);
  // The value goes out as a 64-bit two's complement number, lowest byte first: -7 gives 256 - 7 =
  // 249 = 0xF9, and the sign fills the other seven bytes with 0xFF.
  EXPECT_EQ(seen[0].payload, (Bytes{0xF9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(response->statusCode, 200);
}

TEST_F(CameraExchange, ArgumentVectorWithoutValuesIsARead) {
  // The shapes are: no values element at all, an element of the wrong vector type, and nothing
  // after the facade. std::any matches exact types only, so a vector of long is not a vector of
  // int. For the same reason the double is converted to a pointer to Facade before it is stored.
  const std::vector<std::vector<std::any>> shapes = {
      {Firmware(VYC), std::shared_ptr<protocol::channel::Facade>(facade_), std::uint8_t{1}, std::uint8_t{2},
       std::uint8_t{1}},
      {Firmware(VYC), std::shared_ptr<protocol::channel::Facade>(facade_), std::uint8_t{1}, std::uint8_t{2},
       std::uint8_t{1}, std::vector<long>{5}},
      {Firmware(VYC), std::shared_ptr<protocol::channel::Facade>(facade_)},
  };
  for (const auto& args : shapes) {
    auto command = cmd::CreateCommand(CameraRegistry(), "camera_brightness", args, cmd::DiscardResponse);
    command->Execute();
    EXPECT_EQ(facade_->Seen().back().op, '?');
    EXPECT_TRUE(facade_->Seen().back().payload.empty());
  }
  // The optional tail may be missing, but the facade argument may not: with the firmware alone the
  // command is not built.
  EXPECT_THROW(
      cmd::CreateCommand(CameraRegistry(), "camera_brightness", {Firmware(VYC)}, cmd::DiscardResponse),
      utilities::KitError);
}

// One reply and what the decoder must make of it. The kind selects which response field is
// compared with number; for a String case number is not looked at.
struct DecodeCase {
  const char* name;
  Bytes payload;
  cmd::PayloadKind kind;
  long long number;  // numberValue or number64Value
  const char* text;  // value name or serial text
};

TEST_F(CameraExchange, Decoders) {
  // 256 - 100 = 156 = 0x9C in the lowest byte, with the sign carried through the other seven.
  const Bytes kMinus100{0x9C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Width decides the sign. A full 8 bytes are read as a signed number, lowest byte first, while
  // shorter replies stay unsigned: 0x9C alone is 156 for tilt_value. The gains are the exception,
  // reading one byte signed, so 0xF6 is -10. Surplus bytes are ignored, as the ninth of
  // zoom_value, and an empty reply gives -1. The 257 of anti_flicker has no name although its low
  // byte 1 has one, so the lookup must not cut the number to a byte. White balance 0xC4, 0x09 is
  // 0x09C4 = 2500.
  const DecodeCase cases[] = {
      {"style", {}, cmd::PayloadKind::Number, -1, ""},
      {"anti_flicker", {2}, cmd::PayloadKind::Number, 2, "SixtyHz"},
      {"style", {0x07}, cmd::PayloadKind::Number, 7, ""},
      {"blue_gain", {0xF6}, cmd::PayloadKind::Number, -10, ""},
      {"red_gain", {0x0A, 0xFF}, cmd::PayloadKind::Number, 10, ""},
      {"camera_brightness", {0xF6}, cmd::PayloadKind::Number, 246, ""},
      // A property's value as the UVC facade answers it: 8 bytes.
      {"camera_brightness",
       {0xF6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       cmd::PayloadKind::Number,
       -10,
       ""},
      {"focus_depth", {0xFF, 0x03, 0, 0, 0, 0, 0, 0}, cmd::PayloadKind::Number, 1023, ""},
      {"backlight_compensation", {1, 0, 0, 0, 0, 0, 0, 0}, cmd::PayloadKind::Number, 1, "On"},
      {"anti_flicker", {0x01, 0x01, 0, 0, 0, 0, 0, 0}, cmd::PayloadKind::Number, 257, ""},
      {"pan_value", {}, cmd::PayloadKind::Number64, -1, ""},
      {"pan_value", kMinus100, cmd::PayloadKind::Number64, -100, ""},
      {"tilt_value", {0x9C}, cmd::PayloadKind::Number64, 0x9C, ""},
      {"roll_value", {1, 2, 3, 4, 5, 6, 7}, cmd::PayloadKind::Number64, 0x07060504030201, ""},
      {"zoom_value", {0, 0x40, 0, 0, 0, 0, 0, 0, 0xEE}, cmd::PayloadKind::Number64, 16384, ""},
      {"exposure_compensation_value",
       {0xF3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       cmd::PayloadKind::Number64,
       -13,
       ""},
      {"white_balance_value", {0xC4, 0x09}, cmd::PayloadKind::Number, 2500, ""},
      {"white_balance_value", {0x40, 0x1F, 0, 0, 0, 0, 0, 0}, cmd::PayloadKind::Number, 8000, ""},
      {"white_balance_value", {0xFF, 0xFF}, cmd::PayloadKind::Number, 65535, ""},
      {"white_balance_value", {0xC4}, cmd::PayloadKind::Number, 0xC4, ""},
      {"white_balance_value", {}, cmd::PayloadKind::Number, -1, ""},
      {"camera_serial_number", {'A', 'B', '1', '2', ' ', ' ', 0, 0}, cmd::PayloadKind::String, 0, "AB12"},
      {"camera_serial_number",
       {' ', 'S', '\t', 'N', '\r', '\n', '\v', '\f', 0},
       cmd::PayloadKind::String,
       0,
       " S\tN"},
  };
  for (const auto& c : cases) {
    // Several cases share a name, so the payload size helps to tell them apart. The inner
    // parentheses make a std::string first; two plain character pointers could not be added.
    SCOPED_TRACE(c.name + (" " + std::to_string(c.payload.size())));
    callbacks_ = 0;
    facade_->AnswerData(c.payload);
    const auto response = Run(c.name);
    EXPECT_EQ(response->payloadKind, c.kind);
    // Decoding leaves the raw bytes as they arrived, including the padding that is trimmed from
    // the serial text.
    EXPECT_EQ(response->payload, c.payload);
    if (c.kind == cmd::PayloadKind::Number64) {
      EXPECT_EQ(response->number64Value, c.number);
    } else if (c.kind == cmd::PayloadKind::Number) {
      EXPECT_EQ(response->numberValue, c.number);
    }
    // Checked for number cases too: a value without a name must leave the text empty.
    EXPECT_EQ(response->stringValue, c.text);
  }
}

TEST_F(CameraExchange, SerialNumberKeepsEmbeddedNulsAndFallsBackToTheRecord) {
  facade_->AnswerData({'A', 0, 'B', ' ', 0});
  // The trailing blank and NUL are cut, but the NUL between the letters stays. The expected string
  // needs its explicit length 3, because construction from a plain literal would stop after the A.
  EXPECT_EQ(Run("camera_serial_number")->stringValue, std::string("A\0B", 3));

  callbacks_ = 0;
  facade_->AnswerData({});
  // With an empty payload the decoder takes the text from the record behind buffer_. The hook
  // plays the part of a facade that fills this record during the read.
  facade_->onRead = [](protocol::camera::Packet* request) {
    // A failed ASSERT leaves only this lambda, not the test. That is enough to skip the copy into
    // a null buffer.
    ASSERT_NE(request->buffer_, nullptr);
    std::memcpy(request->buffer_, "SN-77", 5);  // the other 59 bytes stay zero
  };
  EXPECT_EQ(Run("camera_serial_number")->stringValue, "SN-77");
}

TEST_F(CameraExchange, RecordOutlivesTheCommandWhileTheRequestIsHeld) {
  protocol::camera::Packet* kept = nullptr;
  facade_->onRead = [&kept](protocol::camera::Packet* request) { kept = request; };
  // The command is held in a variable, unlike in Run, so that the moment it is released is
  // explicit and lies after the exchange.
  auto command = Build("camera_serial_number");
  command->Execute();
  // The facade (like the UVC facade) still holds the request after the
  // exchange; its buffer must stay valid after the command is gone.
  command.reset();
  ASSERT_NE(kept, nullptr);
  // Touches the full 64 bytes of the record. No expectation follows: a record freed together with
  // the command would show as a crash or in a memory checker's report.
  std::memset(kept->buffer_, 'x', 64);
}

// A written value and the exact bytes the facade must see for it.
struct SetterCase {
  const char* name;
  std::vector<int> values;
  Bytes payload;
};

TEST_F(CameraExchange, SetterPayloads) {
  // Presets count from 1 for the caller and from 0 on the wire, so 127 becomes 0x7E and 0 wraps to
  // 0xFF. The tracking commands share one 8-byte record and each fills its own element: 0 for the
  // seconds, 1 for the area, 2 for the mode. Properties written as a long take 8 bytes,
  // single-byte commands take one, and home_button drops its value.
  const SetterCase cases[] = {
      {"go_to_preset", {1}, {0x00}},
      {"go_to_preset", {127}, {0x7E}},
      {"go_to_preset", {0}, {0xFF}},
      {"write_preset", {5}, {0x04}},
      {"tracking_mode", {2}, {0, 0, 2, 0, 0, 0, 0, 0}},
      {"tracking_area", {1}, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"tracking_retain_seconds", {5}, {5, 0, 0, 0, 0, 0, 0, 0}},
      {"blue_gain", {-10}, {0xF6}},
      {"red_gain", {10}, {0x0A}},
      {"restore_defaults", {1}, {0x01}},
      {"home_button", {7}, {}},
      {"camera_brightness", {14}, {14, 0, 0, 0, 0, 0, 0, 0}},
      {"saturation", {65}, {65, 0, 0, 0, 0, 0, 0, 0}},  // the step is not enforced
      {"style", {3}, {3}},
      {"focus_auto", {2}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" " + std::to_string(c.values.front())));
    callbacks_ = 0;
    Run(c.name, &c.values);
    // The facade keeps requests across the loop, so the latest one belongs to this case.
    const auto seen = facade_->Seen().back();
    EXPECT_EQ(seen.op, '=');
    EXPECT_EQ(seen.payload, c.payload);
  }
}

TEST_F(CameraExchange, AutoFlagsPassOutsideTheCameraRange) {
  // This command shares camera property 4 with exposure_compensation_value and therefore gets its
  // range, -13 to -5, although its own values are 1 and 2. The flag 1 must pass all the same,
  // while 0 is measured against the reported range.
  facade_->ReportRange(4, true, -13, -5, 1);
  const std::vector<int> one{1};
  auto command = Build("exposure_compensation_auto", &one);
  EXPECT_EQ(*command->payload_, Bytes{1});
  EXPECT_EQ(command->min_, -13);
  EXPECT_EQ(Refusal("exposure_compensation_auto", {0}), "BoundedValueException: !(-13<=0<=-5)");
  // 257 would turn into 1 if it were cut to a byte before the check, so the comparison has to be
  // made on the full int.
  EXPECT_EQ(Refusal("exposure_compensation_auto", {257}), "BoundedValueException: !(-13<=257<=-5)");
}

// The firmware's product and build belong to the case, because a refusal can come from them as
// well as from the value. The text is compared in full.
struct RefusalCase {
  const char* name;
  std::vector<int> values;
  int product;
  int build;
  const char* text;
};

TEST_F(CameraExchange, RefusedValues) {
  // The bounds errors of the tracking setters end with this suffix, the other bounds errors do
  // not. The joined texts live in named strings because a case stores only a pointer, which would
  // dangle if it came from a temporary.
  const char* kAssert = " - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29";
  const std::string trackingMode = std::string("BoundedValueException: !(0<=3<=2)") + kAssert;
  const std::string retain = std::string("BoundedValueException: !(1<=0<=5)") + kAssert;
  const RefusalCase cases[] = {
      {"go_to_preset", {128}, VYC, REL, "BoundedValueException: !(0<=128<=127)"},
      {"write_preset", {-1}, VYC, REL, "BoundedValueException: !(0<=-1<=127)"},
      {"tracking_mode", {3}, VYC, REL, trackingMode.c_str()},
      {"tracking_retain_seconds", {0}, VYC, REL, retain.c_str()},
      {"restore_defaults", {2}, VYC, REL, "BoundedValueException: !(1<=2<=1)"},
      {"restore_defaults", {}, VYC, REL, "UnsupportedCommandException: RestoreDefaults is not gettable."},
      {"blue_gain", {-11}, VYC, REL, "BoundedValueException: !(-10<=-11<=10)"},
      {"anti_flicker", {3}, VYC, REL, "BoundedValueException: !(0<=3<=2)"},
      {"camera_brightness", {15}, UVC, REL, "BoundedValueException: !(0<=15<=14)"},
      {"zoom_value", {16385}, VYC, REL, "BoundedValueException: !(0<=16385<=16384)"},
      // Every camera property takes one value: more are refused, not dropped.
      {"style", {3, 99}, VYC, REL, cmd::kMultipleValuesText},
      {"zoom_value", {1, 2}, VYC, REL, cmd::kMultipleValuesText},
      {"tracking_mode", {2, 0}, VYC, REL, cmd::kMultipleValuesText},
      {"camera_serial_number", {1}, VYC, REL, "UnsupportedCommandException: this command is read-only."},
      {"number_of_presets", {0}, VYC, REL, "UnsupportedCommandException: this command is read-only."},
      {"camera_serial_number",
       {},
       VYC,
       DEV,
       "UnsupportedCommandException: this firmware build does not support the function you are attempting to "
       "call."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Refusal(c.name, c.values, Firmware(c.product, c.build)), c.text);
  }
  // Each refusal above happened while building, so not one request may have reached the facade.
  EXPECT_TRUE(facade_->Seen().empty());
  // SetValues can also be called on a command that was built as a read. A record of three elements
  // is neither a single value nor the full eight, and is refused.
  EXPECT_THROW(Build("tracking_mode", nullptr)->SetValues({0, 0, 1}), cmd::UnsupportedCommandException);
  // The starting text makes a missing exception show up plainly in the comparison below.
  std::string sevenValues = "nothing thrown";
  try {
    Build("tracking_area")->SetValues({0, 0, 0, 0, 0, 0, 0});
  } catch (const cmd::UnsupportedCommandException& e) {
    sevenValues = e.what();
  }
  EXPECT_EQ(sevenValues,
            "UnsupportedCommandException: this function requires a vector of 8 (eight) integers as its "
            "argument. ");
  const std::vector<int> camera = {3};
  // Refusal compares texts only, so the exception type of an out-of-range tracking value is
  // checked here: 3 lies above the upper bound 2.
  EXPECT_THROW(Build("tracking_mode", &camera), BoundedError);
}

TEST_F(CameraExchange, FixedRecordSetterTakesOtherElementsAsTheyAre) {
  auto command = Build("tracking_area");
  // Only element 1, the area, belongs to this command. The 9 in element 0 passes although
  // tracking_retain_seconds itself allows just 1 to 5, and the rest are cut to their low byte: 300
  // = 0x12C becomes 0x2C and -1 becomes 0xFF.
  command->SetValues({9, 2, 300, -1, 0, 0, 0, 7});
  EXPECT_EQ(*command->payload_, (Bytes{9, 2, 0x2C, 0xFF, 0, 0, 0, 7}));
}

// The first fields script the failed reply, and code, expectedName and expectedDetails say what
// the response must make of it.
struct FailureCase {
  const char* name;
  bool write;
  std::uint8_t status;
  const char* statusName;
  const char* message;
  int code;
  const char* expectedName;
  const char* expectedDetails;  // prefix
};

TEST_F(CameraExchange, FailedRepliesCarryTheReplyStatus) {
  // A status name or message in the reply is passed on. Without them the name comes from the
  // direction, ErrorRead or ErrorWrite, and the details are a generated sentence. Codes such as
  // 144 and 255 are kept, but a 200 on a failed read turns into 411, and the 0 that comes with
  // ErrorTransport into 421.
  const FailureCase cases[] = {
      {"zoom_value", false, 144, "", "", 144, "ErrorRead",
       "The camera did not complete the read of zoom_value"},
      {"zoom_value", true, 255, "", "", 255, "ErrorWrite",
       "The camera did not complete the write of zoom_value"},
      {"style", false, 17, "ErrorDeviceError", "the camera is busy", 17, "ErrorDeviceError",
       "the camera is busy"},
      // A failed reply must never read as success.
      {"style", false, 200, "", "", 411, "ErrorRead", "The camera did not complete"},
      {"style", true, 0, "ErrorTransport", "", 421, "ErrorTransport", "The camera did not complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.status));
    callbacks_ = 0;
    facade_->AnswerFailure(c.status, c.statusName, c.message);
    // The value 1 is within the bounds of the commands written here, so the write gets past
    // building and fails in the reply.
    const std::vector<int> value{1};
    const auto response = Run(c.name, c.write ? &value : nullptr);
    EXPECT_EQ(response->statusCode, c.code);
    EXPECT_EQ(response->statusName, c.expectedName);
    EXPECT_EQ(response->message, c.expectedName);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(response->details.rfind(c.expectedDetails, 0), 0u) << response->details;
    EXPECT_TRUE(response->payload.empty());
    // A failed response must not be decoded: an empty payload would otherwise read as the number
    // -1.
    EXPECT_EQ(response->payloadKind, cmd::PayloadKind::None);
  }
}

TEST_F(CameraExchange, NoReplyPacketFails) {
  facade_->AnswerNothing();
  const auto response = Run("dcr_strength");
  // With no reply there is no status to pass on, so the test only rules out success and leaves the
  // exact code open.
  EXPECT_NE(response->statusCode, 200);
  EXPECT_EQ(response->statusName, "ErrorRead");
  EXPECT_EQ(response->details, "The camera did not complete the read of dcr_strength: no reply.");
}

TEST_F(CameraExchange, RefusedWriteIsATransportErrorWithoutARead) {
  facade_->RefuseWrites();
  // This is a read command, yet it too starts by writing its request to the facade. When that
  // write is refused no answer can come, so the reply must not be read for.
  const auto response = Run("webrtc");
  EXPECT_EQ(response->statusCode, 421);
  EXPECT_EQ(response->statusName, "ErrorTransport");
  EXPECT_EQ(facade_->Reads(), 0);
}

// Whatever the facade throws ends in one failed response.
TEST_F(CameraExchange, FacadeExceptionsEndInOneFailedResponse) {
  // An exception raised inside the facade's read, and the name and text that the response must
  // show for it.
  struct ThrowCase {
    std::function<void()> raise;
    const char* statusName;
    const char* details;
  };
  // The exceptions derived from std::exception pass on their own text. The thrown int has none, so
  // the details fall back to a sentence naming the command.
  const ThrowCase cases[] = {
      {[] { throw std::invalid_argument("stoll"); }, "ErrorTransport", "stoll"},
      {[] { (void)nlohmann::json().get<std::string>(); }, "ErrorTransport",
       "type must be string, but is null"},
      {[] { throw utilities::KitError("ErrorTransport", "not spoken"); }, "ErrorTransport", "not spoken"},
      {[] { throw 42; }, "ErrorTransport", "The camera exchange of pan_value failed."},
  };
  for (const auto& c : cases) {
    callbacks_ = 0;
    // The hook refers to the loop variable, which is sound because it is replaced on each pass
    // before the next read.
    facade_->onRead = [&c](protocol::camera::Packet*) { c.raise(); };
    const auto response = Run("pan_value");
    EXPECT_EQ(response->statusName, c.statusName);
    EXPECT_EQ(response->statusCode, 421);
    // The JSON library puts its own prefix before the message, so the expected text is searched
    // for instead of compared whole.
    EXPECT_NE(response->details.find(c.details), std::string::npos) << response->details;
  }
}

TEST_F(CameraExchange, ReadOfAWriteOnlyCommandIsRefusedUnsent) {
  // These commands can be built without a value, and the refusal comes from Execute as a response.
  // A restore_defaults without a value is refused earlier, by an exception while building.
  for (const char* name : {"go_to_preset", "write_preset", "home_button"}) {
    SCOPED_TRACE(name);
    callbacks_ = 0;
    const auto response = Run(name);
    EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(response->details, "UnsupportedCommandException: this command is write only.");
  }
  EXPECT_TRUE(facade_->Seen().empty());
}

TEST_F(CameraExchange, NullFacadeFailsCleanly) {
  // The facade argument is present and has the right type but holds no object. That differs from a
  // missing argument, which already stops the command from being built.
  std::vector<std::any> args{Firmware(VYC), std::shared_ptr<protocol::channel::Facade>()};
  auto command = cmd::CreateCommand(CameraRegistry(), "hue", args, [this](std::shared_ptr<cmd::Response> r) {
    ++callbacks_;
    response_ = std::move(r);
  });
  // With no facade to ask for a range, the command keeps the fallback bounds 0 to 14.
  EXPECT_EQ(command->min_, 0);
  EXPECT_EQ(command->max_, 14);
  command->Execute();
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(response_->statusName, "ErrorTransport");
}

TEST(CameraRegistration, EarlierFactoryOfANameIsKept) {
  cmd::CommandRegistry registry;
  bool earlier = false;
  // Stands in the registry before the camera commands are added, and records its call, so the test
  // can tell which factory the name leads to.
  registry["pan_value"] = [&earlier](std::vector<std::any>, const cmd::ResponseCallback&) {
    earlier = true;
    return std::shared_ptr<cmd::Command>();
  };
  cmd::RegisterCameraCommands(registry);
  // The earlier entry counts as one of the 43, so registration adds the other names and neither
  // replaces this one nor gives up on meeting it.
  EXPECT_EQ(registry.size(), 43u);
  registry.at("pan_value")({}, cmd::DiscardResponse);
  EXPECT_TRUE(earlier);
}

}  // namespace
}  // namespace bexlon::testing
