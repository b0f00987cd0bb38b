// The 43 camera commands as the registry builds them: on which products,
// builds and firmware each is accepted or refused, its identifiers, access,
// bounds (fallback, or the range the facade reports), signedness, value
// names and the payload its factory makes from a written value.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "CameraBusSupport.h"
#include "CameraTestSupport.h"
#include "Utilities/BoundedTypes/value.h"
#include "device/camera/Command.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::testing {
namespace {

using namespace camera_test;
using BoundedError = utilities::BoundedValueException<int>;

// The same text answers a wrong product, a wrong build and too low a firmware, so a test can tell
// these apart only by changing one of them at a time.
constexpr const char* kNotSupported =
    "UnsupportedCommandException: this firmware build does not support the function you are "
    "attempting to call.";
constexpr const char* kReadOnly = "UnsupportedCommandException: this command is read-only.";
// Kept apart from the firmware text so that the tests can see which of the two checks answered
// first.
constexpr const char* kPropertyMissing = "UnsupportedCommandException: property not supported.";

// One row of the camera command table.
struct Row {
  const char* name;
  // Searched letter by letter: an r makes the command readable, a w writable.
  const char* access;             // "rw", "r", "w"
  const char* products;           // "3" or "3,4"
  int fwMajor, fwMinor, fwPatch;  // the lowest firmware accepted
  // When set, a development build is refused even if its version is high enough.
  bool releaseOnly;
  int category, function;    // -1: not set (0)
  // An unchecked property still gives the command its control number, but the facade is not asked
  // for its range and the fixed bounds stay.
  const char* property;      // "-", "camera N", "video N", "unchecked camera N" / "unchecked video N"
  // Also the source of test values: min is what a write-only command is built with, max and max +
  // 1 are what the setter test writes.
  long long min, max, step;  // fixed bounds, or the fallback of a property
  // How a value becomes bytes: long is 8 bytes with the lowest first, byte is one, preset is one
  // byte holding the value less 1, tracking N is 8 zero bytes with the value in element N, and
  // none is empty.
  const char* setter;        // "long", "byte", "preset", "tracking N", "none"
  bool signedReply;
  const char* names;  // "0=Off;1=On"
  // Names the decoder. Only default rows take part in the signedness test, and only the text row
  // owns a record for the reply.
  const char* reply;  // "default", "64-bit", "16-bit", "text"
};

// Negative, so it cannot collide with a real identifier in the table. The comparison turns it into
// 0.
constexpr int X = -1;

// Transcribed from the camera command table; the colour level (no property
// there) takes the video-processing colour property 6, so that the UVC
// facade, which serves it by number, does not change the brightness (0).
const Row kRows[] = {
    {"anti_flicker", "rw", "3,4", 0, 0, 0, false, X, 0x01, "video 13", 0, 2, 1, "long", false,
     "0=Off;1=FiftyHz;2=SixtyHz", "default"},
    {"auto_tracking", "rw", "3", 0, 0, 0, false, 0x10, 0x11, "-", 0, 1, 1, "byte", false, "0=Off;1=On",
     "default"},
    {"auto_frame_behaviour", "r", "3", 0, 0, 0, false, 0x14, 0x01, "-", 0, 2, 1, "byte", false,
     "0=Disabled;1=RemainInPlace;2=ZoomOutFully", "default"},
    {"auto_frame_control", "rw", "3", 0, 0, 0, false, 0x14, 0x02, "-", 0, 1, 1, "byte", false, "0=On;1=Off",
     "default"},
    {"backlight_compensation", "rw", "3,4", 0, 0, 0, false, X, 0x03, "video 8", 0, 1, 1, "long", false,
     "0=Off;1=On", "default"},
    {"camera_brightness", "rw", "3,4", 0, 0, 0, false, X, 0x04, "video 0", 0, 14, 1, "long", false, "",
     "default"},
    {"camera_in_use", "r", "3", 9, 1, 48, false, 0x19, 0x0d, "-", 0, 1, 1, "byte", false,
     "0=not_in_use;1=in_use", "default"},
    {"colour_level", "rw", "3", 10, 0, 0, false, X, 0x05, "unchecked video 6", 0, 14, 1, "long", false, "",
     "default"},
    {"contrast_level", "rw", "3,4", 0, 0, 0, false, X, 0x06, "video 1", 0, 14, 1, "long", false, "",
     "default"},
    {"dcr_strength", "rw", "3", 0, 0, 0, false, 0x10, 0x0c, "-", 0, 8, 1, "byte", false, "", "default"},
    {"exposure_compensation_auto", "rw", "3,4", 0, 0, 0, false, 0x03, 0x0a, "camera 4", 1, 2, 1, "byte",
     false, "1=On;2=Off", "default"},
    {"exposure_compensation_value", "rw", "3,4", 0, 0, 0, false, 0x03, 0x0b, "camera 4", -13, -5, 1, "long",
     false, "", "64-bit"},
    {"flip_horizontal_value", "rw", "3", 0, 0, 0, false, 0x10, 0x19, "-", 0, 1, 1, "byte", false,
     "0=Normal;1=Flipped", "default"},
    {"flip_vertical_value", "rw", "3", 0, 0, 0, false, 0x10, 0x18, "-", 0, 1, 1, "byte", false,
     "0=Normal;1=Flipped", "default"},
    {"focus_area", "rw", "3", 0, 0, 0, false, 0x10, 0x04, "unchecked camera 6", 0, 3, 1, "byte", false,
     "0=UpperHalf;1=All;2=BottomHalf;3=MiddleArea", "default"},
    {"focus_auto", "rw", "3,4", 0, 0, 0, false, 0x03, 0x08, "camera 6", 1, 2, 1, "byte", false, "1=On;2=Off",
     "default"},
    {"focus_depth", "rw", "3,4", 0, 0, 0, false, 0x03, 0x09, "camera 6", 0, 101, 1, "long", false, "",
     "default"},
    {"gain", "rw", "3,4", 0, 0, 0, false, X, 0x17, "video 9", 0, 64, 1, "long", false, "", "default"},
    {"home_button", "w", "3", 0, 0, 0, false, 0x03, X, "-", 0, 0, 1, "none", false, "", "default"},
    {"blue_gain", "rw", "3", 0, 0, 0, false, 0x10, 0x0e, "-", -10, 10, 1, "byte", true, "", "default"},
    {"red_gain", "rw", "3", 0, 0, 0, false, 0x10, 0x0f, "-", -10, 10, 1, "byte", true, "", "default"},
    {"gamma", "rw", "3,4", 0, 0, 0, false, X, 0x18, "video 5", 159, 238, 1, "long", false, "", "default"},
    {"get_current_preset", "r", "3", 9, 1, 48, false, 0x19, 0x0d, "-", 0, 0, 0, "byte", false, "", "default"},
    {"go_to_preset", "w", "3", 0, 0, 0, false, 0x14, 0x05, "-", 0, 127, 1, "preset", false, "", "default"},
    {"hue", "rw", "3,4", 0, 0, 0, false, X, 0x19, "video 2", 0, 14, 1, "long", false, "", "default"},
    {"number_of_presets", "r", "3", 0, 0, 0, false, 0x14, 0x03, "-", 0, 0, 0, "byte", false, "", "default"},
    {"pan_value", "rw", "3,4", 0, 0, 0, false, X, 0x17, "camera 0", -100, 100, 1, "long", false, "",
     "64-bit"},
    {"restore_defaults", "w", "3", 0, 0, 0, false, 0x10, 0x17, "-", 1, 1, 1, "byte", false, "", "default"},
    {"roll_value", "rw", "3,4", 10, 0, 0, false, X, 0x1a, "camera 2", 0, 100, 1, "long", false, "", "64-bit"},
    {"saturation", "rw", "3,4", 0, 0, 0, false, X, 0x1b, "video 3", 60, 200, 10, "long", false, "",
     "default"},
    {"sharpness_level", "rw", "3,4", 0, 0, 0, false, X, 0x0b, "video 4", 0, 14, 1, "long", false, "",
     "default"},
    {"camera_serial_number", "r", "3,4", 0, 0, 0, true, X, 0x27, "-", 0, 0, 0, "long", false, "", "text"},
    {"style", "rw", "3", 0, 0, 0, false, 0x10, 0x0d, "-", 0, 6, 1, "byte", false,
     "0=Normal;1=Clarity;2=Bright;3=PC;4=LED;5=Face;6=Default", "default"},
    {"tilt_value", "rw", "3,4", 0, 0, 0, false, X, 0x37, "camera 1", -100, 100, 1, "long", false, "",
     "64-bit"},
    {"tracking_area", "rw", "3", 9, 1, 48, false, 0x19, 0x05, "-", 0, 2, 1, "tracking 1", false,
     "0=Full;1=TopTwoThirds;2=TopHalf", "default"},
    {"tracking_mode", "rw", "3", 9, 1, 48, false, 0x19, 0x05, "-", 0, 2, 1, "tracking 2", false,
     "0=Mode1;1=Mode2;2=Default", "default"},
    {"tracking_retain_seconds", "rw", "3", 9, 1, 48, false, 0x19, 0x05, "-", 1, 5, 1, "tracking 0", false, "",
     "default"},
    {"webrtc", "rw", "3", 0, 0, 0, false, 0x10, 0x1b, "-", 0, 1, 1, "byte", false, "0=Off;1=On", "default"},
    {"white_balance_auto", "rw", "3,4", 0, 0, 0, false, X, 0x0a, "video 7", 1, 2, 1, "byte", false,
     "1=On;2=Off", "default"},
    {"white_balance_value", "rw", "3,4", 0, 0, 0, false, 0x03, 0x0b, "video 7", 2500, 8000, 1, "long", false,
     "", "16-bit"},
    {"write_preset", "w", "3", 0, 0, 0, false, 0x14, 0x04, "-", 0, 127, 1, "preset", false, "", "default"},
    {"zoom_limit", "rw", "3", 0, 0, 0, false, 0x10, 0x05, "-", 0, 4, 1, "byte", false,
     "0=OnePointFiveX;1=TwoX;2=ThreeX;3=FourX;4=EightX", "default"},
    {"zoom_value", "rw", "3,4", 0, 0, 0, false, X, 0x0f, "camera 3", 0, 16384, 1, "long", false, "",
     "64-bit"},
};

// The parsed form of a row's property text. The defaults describe a command without a property,
// whose control number is expected to be 0.
struct Property {
  bool present = false;
  bool checked = false;
  bool isCameraControl = false;
  int id = 0;
};

// Reads the text word by word. For example, "unchecked video 6" gives present, not checked, not a
// camera control, id 6, while "camera 4" gives a checked camera control with id 4.
Property ParseProperty(const std::string& text) {
  Property p;
  // The id stays 0 here, which is also the number of a real property such as "video 0". Callers
  // therefore go by checked, not by the id.
  if (text == "-") return p;
  std::istringstream in(text);
  std::string word;
  in >> word;
  p.present = true;
  p.checked = word != "unchecked";
  // The first word was the marker, so the class of the property is the next one. Without the
  // marker the first word already is the class.
  if (!p.checked) in >> word;
  p.isCameraControl = word == "camera";
  in >> p.id;
  return p;
}

// Splits at the semicolons and then at the equals sign: "1=On;2=Off" gives 1 to On and 2 to Off.
// An empty text yields no items and thus an empty map.
std::map<std::uint8_t, std::string> ParseNames(const std::string& text) {
  std::map<std::uint8_t, std::string> names;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ';')) {
    const auto eq = item.find('=');
    // Each item needs its equals sign and a number in front of it; std::stoi throws if the text
    // does not start with digits.
    names[static_cast<std::uint8_t>(std::stoi(item.substr(0, eq)))] = item.substr(eq + 1);
  }
  return names;
}

// A plain substring search, which is enough while the product numbers in the table have one digit.
// A row listing 13 would match product 3 as well.
bool Offers(const Row& row, int product) {
  return std::string(row.products).find(std::to_string(product)) != std::string::npos;
}

// The lowest firmware of the row (10.0.0 when it has no minimum, a version
// every row accepts).
std::shared_ptr<device::firmware::Firmware> Lowest(const Row& row, int product = VYC, int build = REL) {
  // A major of 0 marks a row without a minimum.
  if (row.fwMajor == 0) return Firmware(product, build, 10, 0, 0);
  return Firmware(product, build, row.fwMajor, row.fwMinor, row.fwPatch);
}

// Write-only commands are built as writes of their lowest value (a read of
// restore_defaults is refused).
std::vector<int> Probe(const Row& row) {
  // An empty vector makes Build pass no values, so commands that can be read are built as reads.
  if (std::string(row.access) != "w") return {};
  return {static_cast<int>(row.min)};
}

// An empty values vector is turned into a null pointer and so into a read. The cast to the camera
// class gives the tests its members, such as the bounds and the control number.
std::shared_ptr<device::camera::Command> Build(const std::string& name,
                                               std::shared_ptr<device::firmware::Firmware> fw,
                                               std::shared_ptr<protocol::channel::Facade> facade,
                                               const std::vector<int>& values = {}) {
  auto command = cmd::CreateCommand(
      CameraRegistry(), name, Args(std::move(fw), std::move(facade), values.empty() ? nullptr : &values),
      cmd::DiscardResponse);
  auto camera = std::dynamic_pointer_cast<device::camera::Command>(command);
  // Thrown instead of returning null, so the failure names the command. Refusal would return this
  // text too, and a command of another class cannot pass as built.
  if (!camera) throw std::runtime_error(name + " is not a camera command");
  return camera;
}

// The text of the exception that building the command throws, or "" when it
// is built.
std::string Refusal(const std::string& name, std::shared_ptr<device::firmware::Firmware> fw,
                    std::shared_ptr<protocol::channel::Facade> facade, const std::vector<int>& values = {}) {
  try {
    Build(name, std::move(fw), std::move(facade), values);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(CameraTable, RegistryHoldsExactlyTheTableNames) {
  std::set<std::string> expected;
  for (const Row& row : kRows) expected.insert(row.name);
  // A name entered twice in the table would shrink the set below 43 and stop the test here, before
  // the comparison with the registry.
  ASSERT_EQ(expected.size(), 43u);
  std::set<std::string> registered;
  for (const auto& name : cmd::ListCommandNames(CameraRegistry())) registered.insert(name);
  EXPECT_EQ(registered, expected);
}

TEST(CameraTable, EachNameOnTheDeviceItIsMadeFor) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto facade = std::make_shared<CameraFacade>();
    // This facade has no range scripted, so the bounds compared below are the fallback ones of the
    // row.
    auto command = Build(row.name, Lowest(row), facade, Probe(row));
    const Property property = ParseProperty(row.property);
    EXPECT_EQ(command->name_, row.name);
    EXPECT_EQ(command->readable_, std::string(row.access).find('r') != std::string::npos);
    EXPECT_EQ(command->writable_, std::string(row.access).find('w') != std::string::npos);
    EXPECT_EQ(command->categoryId_, row.category == X ? 0 : row.category);
    EXPECT_EQ(command->functionId_, row.function == X ? 0 : row.function);
    EXPECT_EQ(command->controlId_, property.id);
    EXPECT_EQ(command->min_, row.min);
    EXPECT_EQ(command->max_, row.max);
    EXPECT_EQ(command->step_, row.step);
    EXPECT_EQ(command->signedReply_, row.signedReply);
    EXPECT_EQ(command->valueNames_, ParseNames(row.names));
    EXPECT_EQ(command->channelKinds_, std::vector<std::string>{"ucv-config"});
    // Only the write-only rows were given a value by Probe; the others were built as reads and
    // must hold none.
    EXPECT_EQ(command->values_.empty(), std::string(row.access) != "w");
    EXPECT_EQ(command->data_ != nullptr, std::string(row.reply) == "text");
    // Only a checked property asks the facade for its range.
    const auto queries = facade->Queries();
    if (property.checked) {
      ASSERT_EQ(queries.size(), 1u);
      // The number alone does not identify a property: pan_value uses camera control 0 and
      // camera_brightness video property 0. The query has to carry the class as well.
      EXPECT_EQ(queries[0], std::make_pair(property.id, property.isCameraControl));
    } else {
      EXPECT_TRUE(queries.empty());
    }
  }
}

// Starts from a combination that is accepted and then changes the product, the build or the
// version, so a refusal can be put down to that one change.
TEST(CameraTable, ProductsBuildsAndFirmware) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto facade = std::make_shared<CameraFacade>();
    EXPECT_EQ(Refusal(row.name, Lowest(row), facade, Probe(row)), "");
    // The one other product that some rows offer. The two products after it are refused for each
    // row.
    EXPECT_EQ(Refusal(row.name, Lowest(row, UVC), facade, Probe(row)), Offers(row, UVC) ? "" : kNotSupported);
    EXPECT_EQ(Refusal(row.name, Lowest(row, KRN120), facade, Probe(row)), kNotSupported);
    EXPECT_EQ(Refusal(row.name, Lowest(row, HUB), facade, Probe(row)), kNotSupported);
    EXPECT_EQ(Refusal(row.name, Lowest(row, VYC, DEV), facade, Probe(row)),
              row.releaseOnly ? kNotSupported : "");
    EXPECT_EQ(Refusal(row.name, Lowest(row, VYC, MFG), facade, Probe(row)), kNotSupported);
    // A development build's major counts less 100.
    auto development = Lowest(row, VYC, DEV);
    // A minimum of 9.1.48 is thus met by a development build 109.1.48, and 10.0.0 by 110.0.0.
    // Release-only rows stay refused whatever the version.
    development->major += 100;
    EXPECT_EQ(Refusal(row.name, development, facade, Probe(row)), row.releaseOnly ? kNotSupported : "");
    if (row.fwMajor != 0) {
      const int patch = row.fwPatch;
      // The closest version below the minimum: 9.1.48 becomes 9.1.47. With a patch of 0 the major
      // is lowered instead, so 10.0.0 becomes 9.9.9.
      const auto below = patch > 0 ? Firmware(VYC, REL, row.fwMajor, row.fwMinor, patch - 1)
                                   : Firmware(VYC, REL, row.fwMajor - 1, 9, 9);
      EXPECT_EQ(Refusal(row.name, below, facade, Probe(row)), kNotSupported);
      // On a release build a major above 100 is simply a newer version and is accepted.
      EXPECT_EQ(Refusal(row.name, Firmware(VYC, REL, 200, 0, 0), facade, Probe(row)), "");
    } else {
      // Rows without a minimum accept even the lowest version.
      EXPECT_EQ(Refusal(row.name, Firmware(VYC, REL, 0, 0, 0), facade, Probe(row)), "");
    }
  }
}

TEST(CameraTable, ReportedRangesReplaceTheFallbackBounds) {
  auto facade = std::make_shared<CameraFacade>();
  // The ids 0 to 13 cover the property numbers in the table. Each id and class gets its own range,
  // so a command that asks for the wrong one ends up with wrong bounds: camera control 4 reports
  // -1004 to 1004 in steps of 2, video property 4 reports -2004 to 2004 in steps of 3.
  for (int id = 0; id <= 13; ++id) {
    facade->ReportRange(id, true, -1000 - id, 1000 + id, 2);
    facade->ReportRange(id, false, -2000 - id, 2000 + id, 3);
  }
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const Property property = ParseProperty(row.property);
    auto command = Build(row.name, Lowest(row), facade, Probe(row));
    if (property.checked) {
      EXPECT_EQ(command->min_, (property.isCameraControl ? -1000 : -2000) - property.id);
      EXPECT_EQ(command->max_, (property.isCameraControl ? 1000 : 2000) + property.id);
      EXPECT_EQ(command->step_, property.isCameraControl ? 2 : 3);
    } else {
      // Includes the unchecked properties. focus_area is bound to camera control 6, for which a
      // range is reported, and still keeps 0 to 3.
      EXPECT_EQ(command->min_, row.min);
      EXPECT_EQ(command->max_, row.max);
      EXPECT_EQ(command->step_, row.step);
    }
  }
}

// The reply byte 0xF6: 246 unless the command reads it signed; the other
// decoders are covered by the exchange tests.
TEST(CameraTable, Signedness) {
  for (const Row& row : kRows) {
    if (std::string(row.reply) != "default") continue;
    SCOPED_TRACE(row.name);
    auto command = Build(row.name, Lowest(row), std::make_shared<CameraFacade>(), Probe(row));
    auto response = cmd::MakeResponse("Success");
    response->payload = {0xF6};
    // The decoder is called directly on a response made by hand, so no exchange takes place. Read
    // signed, 0xF6 is 246 - 256 = -10.
    command->ProcessResponse(response);
    EXPECT_EQ(response->payloadKind, cmd::PayloadKind::Number);
    EXPECT_EQ(response->numberValue, row.signedReply ? -10 : 246);
  }
}

// Writes the upper bound and one beyond: the payload each setter makes, and
// the refusals.
TEST(CameraTable, WrittenValues) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string setter = row.setter;
    const auto facade = std::make_shared<CameraFacade>();
    const std::vector<int> top{static_cast<int>(row.max)};
    // One above the bound. The facade reports no range, so the row's fallback bounds decide, and
    // for exposure_compensation_value this is -4 against an upper bound of -5.
    const std::vector<int> beyond{static_cast<int>(row.max) + 1};
    if (std::string(row.access) == "r") {
      // The value itself would be within bounds, so the refusal comes from the access and not from
      // the range.
      EXPECT_EQ(Refusal(row.name, Lowest(row), facade, top), kReadOnly);
      continue;
    }
    if (setter == "none") {
      // A command without a setter does not check its value either: 1 is above the row's maximum
      // of 0 and is accepted. It is kept in values_ but adds nothing to the payload.
      auto command = Build(row.name, Lowest(row), facade, beyond);
      EXPECT_TRUE(command->payload_->empty());
      EXPECT_EQ(command->values_, beyond);
      continue;
    }
    auto command = Build(row.name, Lowest(row), facade, top);
    const auto v = static_cast<std::uint8_t>(row.max);
    protocol::Bytes expected;
    if (setter == "long") {
      // Lowest byte first: 16384 = 0x4000 gives 0x00, 0x40 and six zeros. The cast to unsigned
      // comes before the shift, so a negative bound such as -5 yields 0xFB followed by 0xFF bytes.
      for (int i = 0; i < 8; ++i)
        expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(row.max) >> (8 * i)));
    } else if (setter == "byte") {
      expected = {v};
    } else if (setter == "preset") {
      // The highest preset, 127, goes out as 126.
      expected = {static_cast<std::uint8_t>(v - 1)};
    } else {
      // The last character is the element number, so "tracking 2" puts the value in the third
      // byte. This works for a single digit only, which is enough for a record of 8.
      const int element = setter.back() - '0';
      expected.assign(8, 0);
      expected[static_cast<std::size_t>(element)] = v;
    }
    EXPECT_EQ(*command->payload_, expected);
    EXPECT_THROW(Build(row.name, Lowest(row), facade, beyond), BoundedError);
  }
}

// A camera that lacks a property refuses the commands bound to it before
// the firmware is looked at; the other commands do not ask.
using CameraTableOnUvc = CameraBusTest;

// Uses a simulated camera on the bus instead of the double, because the refusal depends on what
// the UVC facade finds out about the device.
TEST_F(CameraTableOnUvc, MissingPropertyIsRefusedBeforeTheFirmwareCheck) {
  camsim::CameraSpec spec = camsim::CameraSpec::Maker();
  // Both lists are emptied, so camera controls and video properties are missing alike, and the
  // checked rows of either class must be refused.
  spec.cameraControls.clear();
  spec.videoProcAmp.clear();
  const auto facade = PlugCamera(spec);
  ASSERT_TRUE(facade);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    if (ParseProperty(row.property).checked) {
      EXPECT_EQ(Refusal(row.name, Lowest(row), facade, Probe(row)), kPropertyMissing);
      // The manufacturing build alone would be refused with the firmware text, as the test of
      // products and builds shows. Getting the property text here proves the order of the two
      // checks.
      EXPECT_EQ(Refusal(row.name, Lowest(row, VYC, MFG), facade, Probe(row)), kPropertyMissing);
    } else {
      // Unchecked rows such as colour_level are built even though the camera has no such property.
      EXPECT_EQ(Refusal(row.name, Lowest(row), facade, Probe(row)), "");
    }
  }
  // Without the UVC facade nothing can say that the camera has the
  // property: a facade of another class over a camera channel refuses.
  EXPECT_EQ(Refusal("camera_brightness", Firmware(VYC),
                    std::make_shared<CameraFacade>(
                        static_cast<std::int32_t>(network::transport::ChannelType::Uvc))),
            kPropertyMissing);
}

}  // namespace
}  // namespace bexlon::testing
