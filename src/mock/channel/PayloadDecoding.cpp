/*
 * Turns the raw bytes a set request carries into values of the mock's state document. Three entry
 * points do this, for ordinary state values, zoning values and microphone equaliser segments. Each
 * wraps the facade in a checked store, so a refused write leaves as an exception. An ordinary
 * value is decoded mainly by payload length, and lengths without a rule of their own fall through
 * to a table of keys. The functions at the end classify property names and build the keys of bar
 * and pod records. Nothing is remembered here between calls: what lasts is in the facade, and a
 * decode that throws midway leaves its earlier stores in place.
 */
#include "mock/channel/PayloadDecoding.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "Utilities/ByteOrder.h"
#include "device/camera/CameraCommands.h"
#include "mock/MockDocument.h"

namespace bexlon::protocol::channel {

namespace {

// Raises std::out_of_range unless the payload holds `needed` bytes.
void Need(const Bytes& payload, std::size_t needed, const std::string& what) {
  if (payload.size() < needed) {
    throw std::out_of_range(what + ": the payload holds " + std::to_string(payload.size()) +
                            " bytes, the value needs " + std::to_string(needed));
  }
}

// Reads four bytes, highest first, as a signed number: ff ff ff fe gives -2. It checks no length,
// so callers run Need over the whole record first.
std::int32_t Be32(const Bytes& p, std::size_t at) {
  return static_cast<std::int32_t>(utilities::GetBe32(p.data() + at));
}

std::string Hex2(std::uint8_t b) {
  char text[4];
  std::snprintf(text, sizeof text, "%02x", b);
  return text;
}

// Pads to two digits but never cuts: 5 gives "05" and 200 gives "200".
std::string Two(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02u", value);
  return text;
}

// The fixed width and the "0x" prefix matter to ApplyZoningValue, which reads such a text back
// with a base taken from its prefix.
std::string Hex16Digits(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The facade's stores, each checked: a store the document refuses (a member
// on the way that is not an object, an array element that is not one, a
// back end that cannot keep the value) raises std::runtime_error, so the
// request fails instead of passing for a value that was not kept.
class Stores {
 public:
  // Keeps only a reference, so the facade must outlive this object; the entry points make one on
  // the stack for each call.
  explicit Stores(Mock& facade) : facade_(facade) {}
  void SetString(const KeyPath& path, const std::string& value) {
    Require(facade_.SetString(path, value), path);
  }
  void SetInt32(const KeyPath& path, std::int32_t value) { Require(facade_.SetInt32(path, value), path); }
  void SetUInt64(const KeyPath& path, std::uint64_t value) { Require(facade_.SetUInt64(path, value), path); }
  void SetArrayItemString(const KeyPath& path, const std::string& arrayKey, std::int32_t index,
                          const KeyPath& subPath, const std::string& value) {
    Require(facade_.SetArrayItemString(path, arrayKey, index, subPath, value), path);
  }
  std::uint8_t Contains(const KeyPath& path) { return facade_.Contains(path); }
  std::string GetString(const KeyPath& path) { return facade_.GetString(path); }

 private:
  static void Require(bool stored, const KeyPath& path) {
    if (stored) return;
    // The path is joined only on failure, for example as "state/zoning/zoneEnableFlags".
    std::string where;
    for (const auto& key : path) where += (where.empty() ? "" : "/") + key;
    throw std::runtime_error("no value could be stored at " + where);
  }

  Mock& facade_;
};

// For these keys a single byte without a value name is stored as the number 0, whatever the byte
// was.
bool IsTestKey(const std::string& key) {
  for (const char* k :
       {"testEeprom", "testEthernetLoopback", "testAccel", "testMag", "captureSweep", "playSweep"}) {
    if (key == k) return true;
  }
  return false;
}

// Seconds between now and the calendar time of a "real_time_clock" payload
// (local time), as the two's complement of a negative difference for a
// moment in the future.
std::uint64_t ClockOffset(const Bytes& p) {
  // Reads bytes 0 to 6 unchecked; the caller comes here only with a payload of exactly 7. The year
  // is little-endian and std::tm counts years from 1900 and months from 0, so e8 07 01 becomes
  // tm_year 124 and tm_mon 0, January 2024.
  std::tm calendar{};
  calendar.tm_year = static_cast<int>(utilities::GetLe16(p.data())) - 1900;
  calendar.tm_mon = p[2] - 1;
  calendar.tm_mday = p[3];
  calendar.tm_hour = p[4];
  calendar.tm_min = p[5];
  calendar.tm_sec = p[6];
  calendar.tm_isdst = 0;
  const std::time_t then = std::mktime(&calendar);
  // Subtracting as signed and then converting is what gives the wrapped form: a moment 10 seconds
  // ahead is -10, stored as 18446744073709551606.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::time(nullptr)) -
                                    static_cast<std::int64_t>(then));
}

void StoreComponent(Stores& mock, const std::string& key, const Bytes& p) {
  // One check covers every fixed offset below, the last value taking bytes 24 to 27. Bytes past 28
  // are ignored.
  Need(p, 28, key);
  const auto store = [&](const char* field, std::int32_t value) {
    mock.SetInt32({"state", key, field}, value);
  };
  store("x", Be32(p, 0));
  store("y", Be32(p, 4));
  store("z", Be32(p, 8));
  store("orientation_to_bar0", p[12]);
  store("mount_type", p[13]);
  store("wall_mount_fine", Be32(p, 14));
  store("wall_mount_gross", p[18]);
  store("ceiling_mount_gross", p[19]);
  store("accelerometer", Be32(p, 20));
  store("magnetometer", Be32(p, 24));
}

void StoreRoom(Stores& mock, const Bytes& p) {
  // 37 bytes are six limits and three coordinates of 4 bytes each, then one orientation byte.
  Need(p, 37, "roomDimensionsInternal");
  static const char* const kLimits[] = {"x_limit_left", "x_limit_right", "y_limit_near",
                                        "y_limit_far",  "z_limit_down",  "z_limit_up"};
  std::int32_t limits[6];
  bool limitsZero = true;
  for (std::size_t i = 0; i < 6; ++i) {
    limits[i] = Be32(p, 4 * i);
    limitsZero = limitsZero && limits[i] == 0;
  }
  const std::int32_t position[3] = {Be32(p, 24), Be32(p, 28), Be32(p, 32)};
  const bool positionZero = position[0] == 0 && position[1] == 0 && position[2] == 0;
  // The orientation plays no part in choosing the destination, and is not stored when only the
  // position is zero.
  const std::uint8_t orientation = p[36];

  auto storeSecondBar = [&] {
    mock.SetInt32({"state", "secondBarInfo", "x"}, position[0]);
    mock.SetInt32({"state", "secondBarInfo", "y"}, position[1]);
    mock.SetInt32({"state", "secondBarInfo", "z"}, position[2]);
    mock.SetInt32({"state", "secondBarInfo", "orientation_to_bar0"}, orientation);
  };
  // Which parts are zero decides where the record goes. A zero position means the limits are the
  // user's room dimensions; if the limits are zero too, the second bar's entry is written as well,
  // so an all-zero payload zeroes both.
  if (positionZero) {
    for (std::size_t i = 0; i < 6; ++i) mock.SetInt32({"state", "userRoomDimensions", kLimits[i]}, limits[i]);
    if (limitsZero) storeSecondBar();
    return;
  }
  // Zero limits with a position set describe the second bar alone, and the stored room limits stay
  // untouched.
  if (limitsZero) {
    storeSecondBar();
    return;
  }
  // With both parts set, the whole record goes under its own key, the position as bar1_x, bar1_y
  // and bar1_z.
  for (std::size_t i = 0; i < 6; ++i)
    mock.SetInt32({"state", "roomDimensionsInternal", kLimits[i]}, limits[i]);
  mock.SetInt32({"state", "roomDimensionsInternal", "bar1_x"}, position[0]);
  mock.SetInt32({"state", "roomDimensionsInternal", "bar1_y"}, position[1]);
  mock.SetInt32({"state", "roomDimensionsInternal", "bar1_z"}, position[2]);
  mock.SetInt32({"state", "roomDimensionsInternal", "orientation_to_bar0"}, orientation);
}

void StoreTime(Stores& mock, const std::string& key, const Bytes& p) {
  Need(p, 4, key);
  unsigned hour = p[1];
  std::string suffix;
  // A first byte of 1 selects the 12-hour form, where hours 0 and 12 both show as 12. Bytes 01 0d
  // 05 3d give "01:05:01 PM": 13 % 12 is 1, and the seconds, 61, wrap to 1. Other first bytes keep
  // the hour as sent, with no suffix.
  if (p[0] == 1) {
    suffix = p[1] >= 12 ? " PM" : " AM";
    hour = (p[1] == 0 || p[1] == 12) ? 12 : p[1] % 12;
  }
  mock.SetString({"state", key}, Two(hour) + ":" + Two(p[2]) + ":" + Two(p[3] % 60) + suffix);
}

bool IsSerialNumberKey(const std::string& key) { return key == "serialNumber" || key == "boardSerialNumber"; }

// A serial number's bytes become a text of the document, whatever their
// number: the document holds UTF-8 alone, so bytes it cannot hold as written
// are stored on neither back end, and the reply, the serial number the
// device still has, refuses the write.
void StoreSerialNumber(Stores& mock, const std::string& key, const Bytes& p) {
  const std::string text(p.begin(), p.end());
  if (!mock::IsDocumentText(text)) return;
  if (key == "boardSerialNumber") {
    mock.SetString({"state", key}, text);
    return;
  }
  // The device's serial number stands in three places that must agree. The array element is
  // written first, so if the document refuses it, the exception leaves the other two as they were.
  mock.SetArrayItemString({"state"}, "hardwareComponents", 0, {"serialNumber"}, text);
  mock.SetString({"state", "serialNumber"}, text);
  mock.SetString({"serialNumber"}, text);
}

// The key table: payload lengths other than those with a rule of their own.
void ApplyByKey(Stores& mock, const std::string& key, const std::string& name, const Bytes& p) {
  // The payload is not looked at: these tests store 0.
  if (key == "testEmmc" || key == "testEmmcChip1") {
    mock.SetInt32({"state", key}, 0);
  } else if (key == "ledLevel") {
    Need(p, 5, key);
    static const char* const kSubs[] = {"D30", "D31", "D32", "D33", "D26", "D23", "D24", "D25"};
    // The first byte indexes the eight names above, so a larger one is dropped without an error.
    // Bytes 02 01 02 03 04 store "0x02, 1, 2, 3, 4" under D32.
    if (p[0] > 7) return;
    mock.SetString({"state", key, kSubs[p[0]]}, "0x" + Hex2(p[0]) + ", " + std::to_string(p[1]) + ", " +
                                                    std::to_string(p[2]) + ", " + std::to_string(p[3]) +
                                                    ", " + std::to_string(p[4]));
  } else if (key == "rpiLedState") {
    Need(p, 3, key);
    const std::string text = "0x" + Hex2(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]);
    if (p[0] == 0) {
      mock.SetString({"state", key, "linkStatus"}, text);
    } else if (p[0] == 1) {
      mock.SetString({"state", key, "cloudStatus"}, text);
    }
  } else if (key == "boxAddress" || key == "macAddress") {
    std::string text;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i != 0) text += ":";
      text += Hex2(p[i]);
    }
    mock.SetString({"state", key}, text);
  } else if (key == "time") {
    StoreTime(mock, key, p);
  } else if (IsBarPodInfoName(name)) {
    // The property name selects this rule, while the key says where the record is stored.
    StoreComponent(mock, key, p);
  } else if (key == "roomDimensionsInternal") {
    StoreRoom(mock, p);
  }
}

}  // namespace

// Decodes by length first and by key only for lengths that break out of the switch: 3, 5, 6, 9 or
// more, and 4 unless the name is microphone_threshold. A key-specific rule for another length
// needs its own case here. Payloads too short for their record raise std::out_of_range.
void ApplyStateValue(Mock& facade, const std::string& key, const std::string& name, const Bytes& p,
                     const ValueNames& valueNames) {
  Stores mock(facade);
  // A serial number is text of any length the kit sends: the rules by
  // length below would keep one of 1 or 2 bytes as a number, of 8 as a
  // number or a value name, and one of 7 not at all.
  if (!p.empty() && IsSerialNumberKey(key)) {
    StoreSerialNumber(mock, key, p);
    return;
  }
  const KeyPath path{"state", key};
  switch (p.size()) {
    case 0:
      // An empty payload stores 0 for any key, serial numbers included, since the check above lets
      // empty ones through.
      mock.SetInt32(path, 0);
      return;
    case 1: {
      const auto named = valueNames.find(p[0]);
      if (named != valueNames.end()) {
        if (key == "usbSpeedMode") {
          // A named mode byte also sets the speed to one more than itself: mode 1 stores usbSpeed
          // 2.
          mock.SetInt32({"state", "usbSpeed"}, p[0] + 1);
        } else if (key == "usbSpeed" && mock.Contains({"state", "usbSpeedMode"}) == 0) {
          mock.SetInt32({"state", "usbSpeed"}, p[0] - 1);
        }
        mock.SetString(path, named->second);
      } else if (IsTestKey(key)) {
        mock.SetInt32(path, 0);
      } else {
        // A byte without a name is kept as decimal text, not as a number: 07 becomes "7".
        mock.SetString(path, std::to_string(p[0]));
      }
      return;
    }
    case 2:
      // Big-endian, so 01 2c is stored as 300; the 8-byte number below is little-endian.
      mock.SetUInt64(path, utilities::GetBe16(p.data()));
      return;
    case 4:
      if (name == "microphone_threshold") {
        mock.SetString(path, std::to_string(utilities::GetBe32(p.data())));
        return;
      }
      break;
    case 7:
      // Other names with 7 bytes store nothing, and never reach the key table.
      if (name == "real_time_clock") mock.SetUInt64(path, ClockOffset(p));
      return;
    case 8: {
      // A tracking property writes the whole 8-byte tracking record with
      // only its own byte set (retain seconds 0, area 1, mode 2): that byte
      // is the value, stored as a single written byte would be.
      const device::camera::CommandRow* row = device::camera::FindCameraCommandRow(name);
      if (row != nullptr && row->setter == device::camera::Setter::Tracking) {
        // at() raises std::out_of_range if the row's element lies outside the payload.
        const std::uint8_t value = p.at(static_cast<std::size_t>(row->trackingElement));
        const auto named = valueNames.find(value);
        mock.SetString(path, named != valueNames.end() ? named->second : std::to_string(value));
        return;
      }
      // Only the first byte is looked up; when it has a name, the other seven are not used.
      const auto named = valueNames.find(p[0]);
      if (named != valueNames.end()) {
        mock.SetString(path, named->second);
      } else {
        mock.SetUInt64(path, utilities::GetLe64(p.data()));
      }
      return;
    }
    default:
      break;
  }
  ApplyByKey(mock, key, name, p);
}

// One-byte values apply whether or not `configurable` is set; the longer forms need it, and each
// of those also sets zoningControlMode to "Disable". Other lengths store nothing.
void ApplyZoningValue(Mock& facade, const std::string& key, const Bytes& p, const ValueNames& valueNames,
                      bool configurable) {
  Stores mock(facade);
  const KeyPath path{"state", "zoning", key};
  const KeyPath mode{"state", "zoning", "zoningControlMode"};
  if (p.size() == 1) {
    const auto named = valueNames.find(p[0]);
    // Unlike in ApplyStateValue, a byte without a name is dropped.
    if (named != valueNames.end()) mock.SetString(path, named->second);
    return;
  }
  if (!configurable) return;
  if (p.size() == 2 && key == "zoneEnable") {
    // The remainder keeps the shift below the mask's 64 bits, beyond which it would be undefined;
    // zone 65 lands on bit 1.
    const unsigned bit = p[0] % 64;
    const bool on = p[1] != 0;
    const std::string current = mock.GetString({"state", "zoning", "zoneEnableFlags"});
    // Base 0 accepts the "0x" text written below, and no text yet means no zone enabled. A text
    // that is not a number makes std::stoull throw. From 0x5, switching bit 1 on gives 0x7.
    std::uint64_t mask = current.empty() ? 0 : std::stoull(current, nullptr, 0);
    if (on) {
      mask |= std::uint64_t{1} << bit;
    } else {
      mask &= ~(std::uint64_t{1} << bit);
    }
    mock.SetString({"state", "zoning", "zoneEnableFlags"}, Hex16Digits(mask));
    mock.SetString(mode, "Disable");
  } else if (p.size() == 8) {
    mock.SetString(path, Hex16Digits(utilities::GetLe64(p.data())));
    mock.SetString(mode, "Disable");
  } else if (p.size() == 51) {
    // 51 bytes are eight points of three 2-byte axes, then three single bytes. Axis a of point k
    // starts at 6k + 2a, so y of point 2 is at byte 14. The cast restores the sign: ff fe is -2.
    for (int k = 0; k < 8; ++k) {
      const std::string point = "point" + std::to_string(k);
      const char* const axes[] = {"x", "y", "z"};
      for (int a = 0; a < 3; ++a) {
        const auto value = static_cast<std::int16_t>(utilities::GetBe16(p.data() + 6 * k + 2 * a));
        mock.SetInt32({"state", "zoning", key, point, axes[a]}, value);
      }
    }
    mock.SetInt32({"state", "zoning", key, "bitShift"}, p[48]);
    mock.SetInt32({"state", "zoning", key, "zonePriority"}, p[49]);
    mock.SetInt32({"state", "zoning", key, "numberOfVertices"}, p[50]);
    mock.SetString(mode, "Disable");
  }
}

void ApplyMicrophoneEqValue(Mock& facade, const std::string& name, const Bytes& p) {
  Stores mock(facade);
  // The segment starts at the 15th character, and a name of exactly 14 gives an empty segment.
  if (name.size() < 14) throw std::out_of_range("microphone equaliser name too short: " + name);
  const std::string segment = name.substr(14, 23);
  std::string text;
  // Takes whole big-endian words only, so a last odd byte is left out: 00 10 ff gives "0x0010".
  for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
    char word[8];
    std::snprintf(word, sizeof word, "0x%04x", static_cast<unsigned>(utilities::GetBe16(p.data() + i)));
    if (!text.empty()) text += ",";
    text += word;
  }
  mock.SetString({"state", "microphoneEq", segment}, text);
}

// Accepts names starting like "bar_0_info" or "pod_3_info"; further characters may follow. The
// length check comes first because the comparisons read up to the tenth character.
bool IsBarPodInfoName(std::string name) {
  if (name.size() < 10) return false;
  if (name.compare(0, 4, "bar_") != 0 && name.compare(0, 4, "pod_") != 0) return false;
  if (name[4] < '0' || name[4] > '9') return false;
  return name.compare(5, 5, "_info") == 0;
}

// Turns "pod_2_info" into "thirdPodInfo". Characters other than 1, 2 and 3 give "first", and a
// name shorter than five characters makes at() throw.
std::string MakeBarPodInfoKey(std::string name) {
  const char digit = name.at(4);
  std::string ordinal = "first";
  if (digit == '1') {
    ordinal = "second";
  } else if (digit == '2') {
    ordinal = "third";
  } else if (digit == '3') {
    ordinal = "fourth";
  }
  return ordinal + (name.find("bar_") != std::string::npos ? "BarInfo" : "PodInfo");
}

// Matches either word anywhere in the name, in lower case only.
bool IsZoneName(std::string name) {
  return name.find("zone") != std::string::npos || name.find("zoning") != std::string::npos;
}

}  // namespace bexlon::protocol::channel
