// Mock::BuildReplyPayload: a property's value read from the mock document
// and encoded as the reply bytes the property's command decodes.
#include "mock/channel/ReplyPayload.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/EchoText.h"
#include "Utilities/KitError.h"
#include "mock/channel/Mock.h"
#include "mock/channel/PayloadDecoding.h"
#include "platform/NoDestructor.h"

namespace bexlon::protocol::channel {

namespace {

using utilities::AppendBe16;
using utilities::AppendBe32;
using utilities::AppendLe16;
using utilities::AppendLe32;
using utilities::AppendLe64;

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Compares whole names, unlike Has, which also matches in the middle of a name. Encode mixes both
// kinds of test, so the order of its rules matters.
bool OneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Reads a number at the start of `text` (blanks and a sign accepted, reading
// stops at the first other character) with `read` (std::stoll, std::stoi),
// naming the text in the error (as an echo: a state value may be long):
// std::invalid_argument when no number starts it, std::out_of_range when the
// number does not fit.
template <typename Read>
auto ReadNumber(const std::string& text, Read read) -> decltype(read()) {
  // The error keeps its type and only gains the text. Callers depend on this: AppendNumberBytes
  // and Equaliser end their list on std::invalid_argument but let std::out_of_range through.
  try {
    return read();
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("the state value \"" + utilities::EchoText(text) + "\" is not a number");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("the state value \"" + utilities::EchoText(text) + "\" is out of range");
  }
}

// N(T): a signed 64-bit decimal number at the start of T.
std::int64_t ReadInt64(const std::string& text) {
  return ReadNumber(text, [&] { return std::stoll(text, nullptr, 10); });
}

// n(T, b): a signed 32-bit number at the start of T in base b (0: automatic).
std::int32_t ReadInt32(const std::string& text, int base) {
  return ReadNumber(text, [&] { return std::stoi(text, nullptr, base); });
}

// Keeps the low eight bits without a range check: 300 is stored as 44, -1 as 255.
void AppendU8(Bytes& out, std::int64_t value) { out.push_back(static_cast<std::uint8_t>(value)); }

// The pieces between runs of , ; : . | (a leading run gives an empty first
// piece; a trailing run gives none).
std::vector<std::string> SplitList(const std::string& text) {
  // Static, so the pattern is compiled on the first call only.
  static const platform::NoDestructor<std::regex> separators("[,;:.|]+");
  std::vector<std::string> pieces;
  // The -1 asks for the text between the matches. A text without separators comes back as one
  // piece, and so does an empty text, as one empty piece.
  for (std::sregex_token_iterator it(text.begin(), text.end(), *separators, -1), end; it != end; ++it) {
    pieces.push_back(it->str());
  }
  return pieces;
}

// Unlike SplitList, keeps empty parts: "1..2" gives "1", "" and "2". There is at least one part
// even for an empty text, and Version and Clock pass each one to ReadInt32, which fails on an
// empty part.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Appends n(piece, base) as one byte per piece; a piece that does not start
// with a number ends the list (an out-of-range number still fails).
void AppendNumberBytes(Bytes& out, const std::vector<std::string>& pieces, int base) {
  for (const auto& piece : pieces) {
    try {
      // Parsed as 32 bits, then cut to a byte. Bytes appended before a failing piece stay in
      // `out`.
      AppendU8(out, ReadInt32(piece, base));
    } catch (const std::invalid_argument&) {
      return;
    }
  }
}

// Builds one reply for one request. Stage A fills the members from the document, stage B turns
// them into bytes. The object holds only references to the mock and the request, so both must
// outlive it, and it is meant for a single Build call, since the members are not reset.
class Builder {
 public:
  Builder(Mock& mock, const Packet& request) : mock_(mock), request_(request) {}

  // The order is fixed: the key is made from the normalised name, and the state lookup needs both.
  // An exception thrown while encoding leaves this method, whereas most failures of stage A end in
  // an empty reply.
  Bytes Build() {
    Normalise();
    key_ = SnakeToCamelCase(name_);
    if (!ReadStateText()) return {};
    return Encode();
  }

 private:
  // Maps the names used for writing a serial number or an address to the name whose entry is read,
  // so that both give the same reply. The request itself keeps its own name.
  void Normalise() {
    name_ = request_.name_;
    if (name_ == "camera_serial_number" || name_ == "new_serial_number") {
      name_ = "serial_number";
    } else if (name_ == "new_board_serial_number") {
      name_ = "board_serial_number";
    } else if (name_ == "new_box_address") {
      name_ = "box_address";
    } else if ((Has(name_, "ZEP_AudioBar") || Has(name_, "ZEP_MicPod") || Has(name_, "mac_address")) &&
               Has(name_, "new_")) {
      // Drops the four characters of "new_": "new_mac_address" becomes "mac_address".
      name_ = name_.substr(4);
    }
  }

  // Stage A. False when the build ends here with an empty reply. A state
  // that could not be reached at all (a mock-server reply that is no
  // answer) is no missing value: its transport failure goes on to the read.
  bool ReadStateText() {
    try {
      return ReadStateTextUnguarded();
    } catch (const utilities::KitError&) {
      throw;
    } catch (const std::exception&) {
      // Other failures while reading count as a missing value and give an empty reply. The
      // std::exception handler covers stage A only; the same failure in Encode reaches the caller.
      return false;
    }
  }

  bool ReadStateTextUnguarded() {
    product_ = mock_.GetString({"type"});
    // The product type decides here only whether a key that "state" lacks is looked up under
    // "zoning". Version uses product_ again to choose its layout.
    const bool largeBar = product_ == "krn190" || product_ == "krn160";
    const bool modular = Has(product_, "ZEP_") || Has(product_, "morlind");

    // The early returns from here to "led_level" skip the closing rules of this method, so a text
    // of "undefined" in a serial number is not treated as missing.
    if (Has(name_, "MicPod") || Has(name_, "AudioBar")) {
      text_ = mock_.GetString({key_, "serialNumber"});
      return true;
    }
    // This serial number sits at the root of the document, beside "type"; the board's own is kept
    // under "state".
    if (name_ == "serial_number") {
      text_ = mock_.GetString({"serialNumber"});
      return true;
    }
    if (name_ == "board_serial_number") {
      text_ = mock_.GetString({"state", key_});
      return true;
    }
    if (name_ == "led_level") {
      // The first payload byte of the request selects the member by position, not by number: 4
      // reads "D26". Without a payload the index is 0, so "D30" is read. An index of 8 or more
      // leaves text_ empty and must not reach the table.
      static const char* const kMembers[] = {"D30", "D31", "D32", "D33", "D26", "D23", "D24", "D25"};
      const SharedBytes& payload = request_.payload_;
      const std::uint8_t index = (payload && !payload->empty()) ? payload->front() : 0;
      if (index < 8) text_ = mock_.GetString({"state", "ledLevel", kMembers[index]});
      return true;
    }
    if (name_ == "poe0_status" || name_ == "poe1_status") {
      // Nothing is read.
    } else if (name_ == "box_address" || Has(name_, "bar_address") || Has(name_, "mac_address")) {
      // Addresses are hexadecimal without a "0x" prefix, so the automatic base would misread them:
      // "10" has to give 16, not ten. The count of 6 makes List answer a plain "0" with six zero
      // bytes.
      zeroCount_ = 6;
      base_ = 16;
      text_ = mock_.GetString({"state", key_});
      // Twelve digits become six zero bytes in List. An empty "box_address" is left empty and gets
      // no such default.
      if (text_.empty() && (Has(name_, "bar") || Has(name_, "mac"))) text_ = "000000000000";
    } else {
      // Contains reports the kind of the value as a byte; 0 is taken here as nothing held. Kinds
      // not handled below, such as an object, leave text_ empty, and the rules that need them read
      // the document themselves.
      const std::uint8_t kind = mock_.Contains({"state", key_});
      if (kind == static_cast<std::uint8_t>(mock::JsonValueKind::String)) {
        text_ = mock_.GetString({"state", key_});
      } else if (kind == static_cast<std::uint8_t>(mock::JsonValueKind::SignedInteger) ||
                 kind == static_cast<std::uint8_t>(mock::JsonValueKind::UnsignedInteger) ||
                 kind == static_cast<std::uint8_t>(mock::JsonValueKind::Float)) {
        // Numbers are turned into text so that the later rules have one form to parse. The signed
        // cast keeps the top half of the 64-bit range readable for ReadInt64: 2^64 - 5 becomes
        // "-5".
        text_ = std::to_string(static_cast<std::int64_t>(mock_.GetUInt64({"state", key_})));
      }
      // Zoning is consulted only when "state" has nothing under the key, so a direct entry wins.
      // The kind found is kept for ZoningOrDefault, the last rule of Encode.
      if (kind == 0 && (largeBar || modular)) {
        zoningKind_ = mock_.Contains({"state", "zoning", key_});
        if (zoningKind_ == 0 && name_ == "zone_enable") return false;
      }
    }

    // A flag written as true or false is put into the wording that the value names are searched
    // for in Encode.
    if (name_ == "speaker_mute") {
      if (text_ == "true") {
        text_ = "muted";
      } else if (text_ == "false") {
        text_ = "not_muted";
      }
    }
    if (text_ == "undefined") return false;
    if (OneOf(name_, {"reset_configuration", "restore_defaults", "speaker_volume_up", "speaker_volume_down",
                      "power_reset", "usb_reset", "poe_reset"})) {
      // These act; they hold no value. A write is acknowledged with the
      // code it carried, as the device does: a ZEP hub's volume step down
      // is the code 2, and an answer of 1 would refuse the step it made.
      const SharedBytes& payload = request_.payload_;
      const bool write = request_.op_ == '=' && payload && !payload->empty();
      // Kept as text so that it takes the usual way through Encode: a written byte 2 becomes "2"
      // and, if no value name matches, ZoningOrDefault turns it back into the byte 2.
      text_ = write ? std::to_string(payload->front()) : "1";
    }
    if (name_ == "tracking_mode" && text_ == "Traditional") text_ = "Mode1";
    return true;
  }

  // Stage B: the first rule that matches the name.
  Bytes Encode() {
    Bytes out;
    // Value names come before the rules below: if text_ is one of the request's names, the reply
    // is that name's single key byte, whatever the property. With 1 named "on", a state of "on"
    // gives the byte 1.
    const auto& names = request_.valueNames_;
    const auto found = FindKeyByValue(names.begin(), names.end(), text_);
    if (found != names.end()) return {found->first};

    if (OneOf(name_,
              {"firmware_version", "firmware_version_chip1", "bootloader_version", "bootloader_version_chip1",
               "recovery_firmware_version", "boot02_firmware_version", "boot03_firmware_version"})) {
      return Version();
    }
    if (name_ == "location_information") {
      for (const char* field : {"x", "y", "z", "power"}) {
        // Little-endian, unlike most integers in this method; the four fields make 16 bytes.
        AppendLe32(out, static_cast<std::uint32_t>(mock_.GetInt32({"state", "locationInformation", field})));
      }
      return out;
    }
    if (name_ == "location_infoext") {
      // The same x, y and z as in "location_information", but big-endian. With the two levels and
      // the 16-bit flags the reply has 22 bytes.
      for (const char* field : {"x", "y", "z"}) AppendInt32("locationInformation", field, out);
      for (const char* field : {"bp_level_smooth", "bp_level_raw"})
        AppendInt32("locationInfoext", field, out);
      AppendBe16(out, static_cast<std::uint16_t>(mock_.GetInt32({"state", "locationInfoext", "flags"})));
      return out;
    }
    if (Has(name_, "geometry_info")) return Geometry();
    // Combines two objects of the state: six limits, then the second bar's position and
    // orientation, 6 * 4 + 3 * 4 + 1 = 37 bytes.
    if (name_ == "room_dimensions_internal") {
      for (const char* field :
           {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_down", "z_limit_up"}) {
        AppendInt32("userRoomDimensions", field, out);
      }
      for (const char* field : {"x", "y", "z"}) AppendInt32("secondBarInfo", field, out);
      out.push_back(Orientation({"state", "secondBarInfo", "orientation_to_bar0"}));
      return out;
    }
    // Has to stand before the component rule: this name also contains "bar_" and "_info" and would
    // otherwise be encoded as a 28-byte record instead of these 13 bytes.
    if (name_ == "calibrated_second_bar_info") {
      for (const char* field : {"x", "y", "z"}) AppendInt32("calibratedSecondBarInfo", field, out);
      out.push_back(Orientation({"state", "calibratedSecondBarInfo", "orientation_to_bar0"}));
      return out;
    }
    if (name_ == "zep_room_dimensions") {
      for (const char* field :
           {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_down", "z_limit_up"}) {
        AppendInt32("roomDimensions", field, out);
      }
      return out;
    }
    // Must precede the list rule, whose test for "pod" would also match "pod_0_info".
    if ((Has(name_, "bar_") || Has(name_, "pod_")) && Has(name_, "_info")) return Component();
    if (Has(name_, "microphone_eq_segment")) return Equaliser();
    if (name_ == "serial_number" || name_ == "board_serial_number" || Has(name_, "AudioBar") ||
        Has(name_, "MicPod")) {
      // The characters alone, with no length and no terminator.
      return Bytes(text_.begin(), text_.end());
    }
    if (OneOf(name_, {"background_noise_level", "display_brightness", "signal_to_noise_ratio", "rt60",
                      "x_limit_left", "x_limit_right", "y_limit_far", "y_limit_near", "z_limit_low",
                      "z_limit_high", "zoning_flags", "echo_attenuation_level"})) {
      // Two bytes, big-endian, low 16 bits only; a negative value goes out in two's complement, so
      // "-70" gives FF BA. Parsing stops at the first other character, so "12.7" counts as 12. An
      // empty text gives an empty reply rather than a zero.
      if (!text_.empty()) AppendBe16(out, static_cast<std::uint16_t>(ReadInt64(text_)));
      return out;
    }
    if (name_ == "fan_speed_rpm") return FanSpeed();
    // Reached only by names that the rules above did not take. The substring tests are wide, so a
    // new rule for a name containing "pod" or "mac_address" belongs above this one.
    if (OneOf(name_, {"poe0_status", "poe1_status", "box_address"}) || Has(name_, "pod") ||
        Has(name_, "mac_address") || Has(name_, "bar_address") || Has(name_, "rpi_data_storage") ||
        Has(name_, "device_status") || Has(name_, "led_level")) {
      return List();
    }
    if (OneOf(name_, {"ambient_light_sensor", "core_temperature", "core_max_temperature", "core1_temperature",
                      "core1_max_temperature", "up_time", "up_time_chip1", "microphone_threshold"})) {
      if (!text_.empty()) AppendBe32(out, static_cast<std::uint32_t>(ReadInt64(text_)));
      return out;
    }
    if (name_ == "time") return Clock();
    if (name_ == "real_time_clock") {
      // The state holds an offset in seconds that is subtracted from the current time; an empty
      // text means no offset.
      const std::uint64_t packed = MakeRealTimeClockBytes(text_.empty() ? 0 : ReadInt64(text_));
      std::uint8_t bytes[8];
      utilities::PutLe64(bytes, packed);
      // Seven of the eight bytes are sent: year (low byte first), month, day, hour, minute,
      // second. The eighth is padding and is always 0.
      out.insert(out.end(), bytes, bytes + 7);
      return out;
    }
    if (OneOf(name_, {"exposure_compensation_value", "pan_value", "tilt_value", "roll_value",
                      "white_balance_value", "zoom_value"})) {
      if (!text_.empty()) AppendLe64(out, static_cast<std::uint64_t>(ReadInt64(text_)));
      return out;
    }
    if (name_ == "api_compat_ver") {
      // The value is an object, so text_ is empty and both numbers are read here, two bytes each
      // and little-endian. Anything but an object gives an empty reply.
      if (mock_.Contains({"state", key_}) == static_cast<std::uint8_t>(mock::JsonValueKind::Object)) {
        AppendLe16(out, static_cast<std::uint16_t>(mock_.GetInt32({"state", key_, "Ver"})));
        AppendLe16(out, static_cast<std::uint16_t>(mock_.GetInt32({"state", key_, "CompatVer"})));
      }
      return out;
    }
    return ZoningOrDefault();
  }

  void AppendInt32(const char* object, const char* field, Bytes& out) {
    AppendBe32(out, static_cast<std::uint32_t>(mock_.GetInt32({"state", object, field})));
  }

  // The version rule: parts of "state"/<key> split at '.', by product type.
  // Parts the text lacks count as 0.
  Bytes Version() {
    // Read afresh from the document rather than from text_. A part that does not start with a
    // number, including the single empty part of an empty text, raises std::invalid_argument.
    const std::vector<std::string> parts = SplitAt(mock_.GetString({"state", key_}), '.');
    std::vector<std::int32_t> numbers;
    for (const auto& part : parts) numbers.push_back(ReadInt32(part, 10));
    // Ensures that indexes 0 to 2 exist; parts after the third are parsed but not sent.
    numbers.resize(std::max<std::size_t>(numbers.size(), 3), 0);
    Bytes out;
    // "1.2.34" gives 01 02 00 22 here and 01 02 00 00 00 22 in the layout below, where the third
    // number takes four big-endian bytes. Another product type gets an empty reply.
    if (product_ == "krn150" || product_ == "dual-krn") {
      out = {static_cast<std::uint8_t>(numbers[0]), static_cast<std::uint8_t>(numbers[1]), 0,
             static_cast<std::uint8_t>(numbers[2])};
    } else if (product_ == "krn120" || product_ == "krn190" || product_ == "krn160" ||
               Has(product_, "ZEP_") || Has(product_, "morlind")) {
      out = {static_cast<std::uint8_t>(numbers[0]), static_cast<std::uint8_t>(numbers[1])};
      AppendBe32(out, static_cast<std::uint32_t>(numbers[2]));
    }
    return out;
  }

  // The orientation byte at `path`: a compass text or an integer.
  std::uint8_t Orientation(KeyPath path) {
    const std::uint8_t kind = mock_.Contains(path);
    if (kind == static_cast<std::uint8_t>(mock::JsonValueKind::String)) {
      const std::string text = mock_.GetString(path);
      if (text == "EAST") return 1;
      if (text == "NORTH") return 2;
      if (text == "WEST") return 3;
      // Other texts give the same 0 as a missing value.
      return 0;
    }
    if (kind == static_cast<std::uint8_t>(mock::JsonValueKind::SignedInteger) ||
        kind == static_cast<std::uint8_t>(mock::JsonValueKind::UnsignedInteger)) {
      return static_cast<std::uint8_t>(mock_.GetInt32(path));
    }
    return 0;
  }

  std::int32_t Geo(const std::string& field) { return mock_.GetInt32({"state", "geometryInfo", field}); }

  // The plain form has nine numbers and one 13-byte component, 49 bytes. The "zep" form adds a
  // 15-byte record for bar 0 and has five components of 28 bytes, 36 + 15 + 140 = 191 bytes.
  Bytes Geometry() {
    const bool zep = Has(name_, "zep");
    Bytes out;
    for (const char* field : {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_down",
                              "z_limit_up", "bar0_x", "bar0_y", "bar0_z"}) {
      AppendBe32(out, static_cast<std::uint32_t>(Geo(field)));
    }
    if (zep) {
      // Bar 0's record as the device sends it and the command decodes it:
      // orientation, mount type, then no wall-mount gross byte.
      out.push_back(Orientation({"state", "geometryInfo", "bar0_orientation_to_bar0"}));
      AppendU8(out, Geo("bar0_mount_type"));
      AppendBe32(out, static_cast<std::uint32_t>(Geo("bar0_wall_mount_fine")));
      AppendU8(out, Geo("bar0_ceiling_mount_gross"));
      AppendBe32(out, static_cast<std::uint32_t>(Geo("bar0_accelerometer")));
      AppendBe32(out, static_cast<std::uint32_t>(Geo("bar0_magnetometer")));
    }
    // This table and kPrefixes run in parallel: the same index names a component's own object and
    // its prefix in "geometryInfo". An entry added or moved in one must be matched in the other.
    static const char* const kComponents[] = {"secondBarInfo", "thirdBarInfo", "fourthBarInfo",
                                              "firstPodInfo", "secondPodInfo"};
    static const char* const kPrefixes[] = {"bar1_", "bar2_", "bar3_", "pod0_", "pod1_"};
    const std::size_t count = zep ? 5 : 1;
    for (std::size_t c = 0; c < count; ++c) {
      const std::string component = kComponents[c];
      auto read = [&](const char* field) { return mock_.GetInt32({"state", component, field}); };
      std::int32_t x = read("x"), y = read("y"), z = read("z");
      std::int32_t mount = 0, wallGross = 0, wallFine = 0, ceilingGross = 0, accelerometer = 0,
                   magnetometer = 0;
      if (zep) {
        mount = read("mount_type");
        wallGross = read("wall_mount_gross");
        wallFine = read("wall_mount_fine");
        ceilingGross = read("ceiling_mount_gross");
        accelerometer = read("accelerometer");
        magnetometer = read("magnetometer");
      }
      KeyPath orientationPath{"state", component, "orientation_to_bar0"};
      // A position of all zeros counts as not set, and the flat fields of "geometryInfo" stand in.
      // The whole record switches, mount and orientation included, so that values from the two
      // sources are not mixed. For the second bar, x then comes from "bar1_x".
      if (x == 0 && y == 0 && z == 0) {
        const std::string prefix = kPrefixes[c];
        x = Geo(prefix + "x");
        y = Geo(prefix + "y");
        z = Geo(prefix + "z");
        if (zep) {
          mount = Geo(prefix + "mount_type");
          wallGross = Geo(prefix + "wall_mount_gross");
          wallFine = Geo(prefix + "wall_mount_fine");
          ceilingGross = Geo(prefix + "ceiling_mount_gross");
          accelerometer = Geo(prefix + "accelerometer");
          magnetometer = Geo(prefix + "magnetometer");
        }
        orientationPath = {"state", "geometryInfo", prefix + "orientation_to_bar0"};
      }
      AppendBe32(out, static_cast<std::uint32_t>(x));
      AppendBe32(out, static_cast<std::uint32_t>(y));
      AppendBe32(out, static_cast<std::uint32_t>(z));
      if (!zep) {
        out.push_back(Orientation(orientationPath));
        // The plain form ends after the orientation; the mount and sensor fields below belong to
        // "zep" records.
        continue;
      }
      // Orientation before mount type, as in the device's placement record.
      out.push_back(Orientation(orientationPath));
      AppendU8(out, mount);
      AppendU8(out, wallGross);
      AppendBe32(out, static_cast<std::uint32_t>(wallFine));
      AppendU8(out, ceilingGross);
      AppendBe32(out, static_cast<std::uint32_t>(accelerometer));
      AppendBe32(out, static_cast<std::uint32_t>(magnetometer));
    }
    return out;
  }

  // The component rule: ten fields of a bar or pod (28 bytes).
  Bytes Component() {
    // The order of this table is the order on the wire, and kFlatSuffixes must follow it entry by
    // entry. The fine wall-mount value precedes the gross one here, the reverse of the records in
    // Geometry.
    static const char* const kFields[] = {"x",
                                          "y",
                                          "z",
                                          "orientation_to_bar0",
                                          "mount_type",
                                          "wall_mount_fine",
                                          "wall_mount_gross",
                                          "ceiling_mount_gross",
                                          "accelerometer",
                                          "magnetometer"};
    static const char* const kFlatSuffixes[] = {"_x",
                                                "_y",
                                                "_z",
                                                "_to_bar0_orientation",
                                                "_mount_type",
                                                "_wall_mount_fine",
                                                "_wall_mount_gross",
                                                "_ceiling_mount_gross",
                                                "_accelerometer",
                                                "_magnetometer"};
    const std::string word = Has(name_, "bar_") ? "bar" : "pod";
    const char digit = name_.size() > 4 ? name_[4] : '\0';
    Bytes out;
    for (std::size_t f = 0; f < 10; ++f) {
      std::int32_t value = 0;
      if (Has(name_, "_calibrated")) {
        // Calibrated values are flat fields of "geometryInfo": for "bar_1_info_calibrated" the
        // first one is "bar1_x".
        value = Geo(word + digit + kFlatSuffixes[f]);
      } else {
        // A name of the form bar_<d>_info keys its component by the digit;
        // "second_bar_info" keeps its own object "secondBarInfo".
        const std::string object = IsBarPodInfoName(name_) ? MakeBarPodInfoKey(name_) : key_;
        // For "bar_1_info" this reads from "secondBarInfo", since digits count from 0.
        value = mock_.GetInt32({"state", object, kFields[f]});
      }
      // Orientation, mount type and the two gross values take one byte each; the other six take
      // four. 4 * 1 + 6 * 4 = 28. Reordering the field tables means changing these indexes too.
      if (f == 3 || f == 4 || f == 6 || f == 7) {
        AppendU8(out, value);
      } else {
        AppendBe32(out, static_cast<std::uint32_t>(value));
      }
    }
    return out;
  }

  Bytes Equaliser() {
    // Skips the 14 characters of "microphone_eq_", leaving the member name:
    // "microphone_eq_segment3" reads "segment3".
    const std::string segment = name_.size() > 14 ? name_.substr(14) : std::string();
    if (mock_.Contains({"state", "microphoneEq", segment}) == 0) {
      // A read can change the document here: a segment not held yet is reset to its default first,
      // so that the text read below comes from the document in both cases.
      mock_.ResetValueToDefault({"state", "microphoneEq", segment});
    }
    Bytes out;
    for (const auto& piece : SplitList(mock_.GetString({"state", "microphoneEq", segment}))) {
      try {
        // Base 0 accepts decimal and "0x" forms alike: "500" and "0x1F4" both give the bytes 01
        // F4.
        AppendBe16(out, static_cast<std::uint16_t>(ReadInt32(piece, 0)));
      } catch (const std::invalid_argument&) {
        // Words before the first piece that is not a number are still sent; a number too large for
        // 32 bits fails the whole reply.
        break;
      }
    }
    return out;
  }

  Bytes FanSpeed() {
    // The speed is derived from the percentage, not from the "fanSpeedRpm" entry in text_: "40"
    // gives 12000, sent as 00 00 2E E0.
    const std::int64_t percentage = ReadInt64(mock_.GetString({"state", "fanSpeedPercentage"}));
    // p * 30000 / 100, saturated instead of overflowing for absurd texts.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 30000;
    std::int64_t rpm = 0;
    if (percentage > kLimit) {
      rpm = std::numeric_limits<std::int64_t>::max() / 100;
    } else if (percentage < -kLimit) {
      rpm = std::numeric_limits<std::int64_t>::min() / 100;
    } else {
      rpm = percentage * 30000 / 100;
    }
    Bytes out;
    AppendBe32(out, static_cast<std::uint32_t>(rpm));
    // Keeps the stored speed in step with the reply, so this read also writes to the document. The
    // store takes the full 64-bit value, while the reply carries its low 32 bits.
    mock_.SetUInt64({"state", "fanSpeedRpm"}, static_cast<std::uint64_t>(rpm));
    return out;
  }

  Bytes List() {
    Bytes out;
    // Six zero bytes for an address; for the other properties zeroCount_ is 0 and the reply is
    // empty.
    if (text_ == "0") return Bytes(static_cast<std::size_t>(zeroCount_), 0);
    const std::vector<std::string> pieces = SplitList(text_);
    // Without separators the text is cut into pairs of characters, so with base 16 "0011AABB" and
    // "00:11:AA:BB" give the same four bytes. An odd length leaves one character for the last
    // byte. A leading separator yields an empty first piece, which ends the list before any byte
    // is added.
    if (pieces.size() == 1) {
      std::vector<std::string> chunks;
      for (std::size_t i = 0; i < pieces[0].size(); i += 2) chunks.push_back(pieces[0].substr(i, 2));
      AppendNumberBytes(out, chunks, base_);
    } else {
      AppendNumberBytes(out, pieces, base_);
    }
    return out;
  }

  Bytes Clock() {
    Bytes out;
    if (text_.empty()) return out;
    // An "M" anywhere in the text marks the twelve-hour form. The first byte sent tells the forms
    // apart: 1 for twelve hours, 2 for twenty-four.
    const bool twelveHour = Has(text_, "M");
    out.push_back(twelveHour ? 1 : 2);
    // Parsing stops at the blank or letter after a number, so the suffix needs no removal. "05:30
    // PM" gives 1, 5, 30 here and 1, 17, 30 after the next step; "14:05:09" gives 2, 14, 5, 9.
    for (const auto& part : SplitAt(text_, ':')) AppendU8(out, ReadInt32(part, 10));
    if (twelveHour && Has(text_, "P") && out.size() > 1) out[1] = static_cast<std::uint8_t>(out[1] + 12);
    return out;
  }

  Bytes ZoningOrDefault() {
    Bytes out;
    // The fallback for names without a rule of their own: the text as a decimal number in one
    // byte. An empty text gives no bytes, and a text that does not start with a number raises
    // std::invalid_argument.
    if (zoningKind_ == 0) {
      if (!text_.empty()) AppendU8(out, ReadInt32(text_, 10));
      return out;
    }
    if (zoningKind_ == static_cast<std::uint8_t>(mock::JsonValueKind::String)) {
      const std::string zoning = mock_.GetString({"state", "zoning", key_});
      if (zoning.empty()) return out;
      const auto& names = request_.valueNames_;
      // The search in Encode used text_, which is empty when the value lies under "zoning", so the
      // names are searched again with the zoning text.
      const auto found = FindKeyByValue(names.begin(), names.end(), zoning);
      if (found != names.end()) return {found->first};
      if (OneOf(name_,
                {"zone_definition_flags", "zone_enable_flags", "zone_type_flags", "zone_permanence_flags"})) {
        // Flags are a 64-bit mask sent little-endian, and base 0 allows hexadecimal: "0xFF" gives
        // FF and seven zero bytes.
        AppendLe64(out, ReadNumber(zoning, [&] { return std::stoull(zoning, nullptr, 0); }));
      } else if (OneOf(name_,
                       {"zone_inclusion_max_gain", "zone_exclusion_min_gain", "zone_undefined_min_gain"})) {
        // A gain may be negative and goes out as a two's complement byte: "-6" gives FA.
        AppendU8(out, ReadInt32(zoning, 0));
      }
      return out;
    }
    if (zoningKind_ == static_cast<std::uint8_t>(mock::JsonValueKind::Object) &&
        Has(name_, "zone_definition_index")) {
      // All eight points are sent whatever "numberOfVertices" says, which keeps the record at 8 *
      // 3 * 2 + 3 = 51 bytes. Coordinates are big-endian, unlike the zone flags above.
      for (int i = 0; i < 8; ++i) {
        const std::string point = "point" + std::to_string(i);
        for (const char* axis : {"x", "y", "z"}) {
          AppendBe16(out, static_cast<std::uint16_t>(mock_.GetInt32({"state", "zoning", key_, point, axis})));
        }
      }
      for (const char* field : {"bitShift", "zonePriority", "numberOfVertices"}) {
        AppendU8(out, mock_.GetInt32({"state", "zoning", key_, field}));
      }
    }
    return out;
  }

  Mock& mock_;
  const Packet& request_;
  std::string name_;
  std::string key_;
  std::string product_;
  // The state value as text, written by stage A and read by most rules of Encode. Empty means that
  // no usable value was found there.
  std::string text_;
  int zeroCount_ = 0;
  // Base for the pieces in List: 16 for addresses, otherwise 0, which lets each piece choose: "0x"
  // for hexadecimal, a leading 0 for octal, else decimal.
  int base_ = 0;
  // Kind of the value under "zoning"; 0 if there is none or if it was not looked up.
  std::uint8_t zoningKind_ = 0;
};

}  // namespace

std::uint64_t MakeRealTimeClockBytes(std::int64_t offsetSeconds) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Tests whether now - offsetSeconds would overflow, without overflowing itself: a positive
  // offset can only pass the lower limit, and a negative one only the upper.
  if (offsetSeconds > 0 ? now < std::numeric_limits<std::int64_t>::min() + offsetSeconds
                        : now > std::numeric_limits<std::int64_t>::max() + offsetSeconds) {
    return 0;
  }
  const std::int64_t moment = now - offsetSeconds;
  // Moments before the epoch give 0, as do the other failures, and Encode then sends seven zero
  // bytes.
  if (moment < 0) return 0;
  const auto t = static_cast<std::time_t>(moment);
  // The reading is in the local time zone of the process. localtime_r fills this local struct
  // instead of a shared one, so concurrent calls do not disturb each other.
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const auto year = static_cast<std::uint32_t>(local.tm_year + 1900);
  std::uint8_t bytes[8] = {0,
                           0,
                           static_cast<std::uint8_t>(local.tm_mon + 1),
                           static_cast<std::uint8_t>(local.tm_mday),
                           static_cast<std::uint8_t>(local.tm_hour),
                           static_cast<std::uint8_t>(local.tm_min),
                           static_cast<std::uint8_t>(local.tm_sec),
                           0};
  // Fills the first two bytes, left 0 above, with the year, low byte first: 2025 is E9 07.
  utilities::PutLe16(bytes, static_cast<std::uint16_t>(year));
  // Packs the bytes so that PutLe64 in Encode restores them in the same order, whatever the byte
  // order of the host.
  return utilities::GetLe64(bytes);
}

// A new Builder for each request, so nothing read for one reply carries over to the next except
// what was stored in the document.
Bytes Mock::BuildReplyPayload(const Packet& request) { return Builder(*this, request).Build(); }

}  // namespace bexlon::protocol::channel
