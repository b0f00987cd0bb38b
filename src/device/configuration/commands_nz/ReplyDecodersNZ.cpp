/*
 * Turns the raw bytes of a device reply into the typed value of the same Response object. A
 * decoder tests the length of the payload before it reads from it, then finishes through
 * SetNumberPayload or SetTextPayload, or sets payloadKind and fills the matching record itself.
 * Byte order differs from reply to reply, so the choice between the GetLe and GetBe helpers is
 * part of each format. The decoders keep no state between calls and none depends on another having
 * run.
 */
#include "device/configuration/commands_nz/ReplyDecodersNZ.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "device/configuration/ReplyDecoders.h"
#include "protocol/Packet.h"

namespace bexlon::device::configuration::nz {

namespace {

using command::PayloadKind;
using command::Response;
using Bytes = std::vector<std::uint8_t>;
using utilities::GetBe16;
using utilities::GetBe32;
using utilities::GetLe16;
using utilities::GetLe32;
using utilities::GetLe64;

// At least two decimal digits.
std::string TwoDigits(unsigned value) {
  // The width is a minimum: 7 gives "07", while 255 stays "255". Sixteen bytes leave room for the
  // ten digits of the largest 32-bit value and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%02u", value);
  return text;
}

// No prefix and no padding: 10 gives "a", so the callers write the "0x" themselves.
std::string LowerHex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

const char* YesNo(std::uint8_t flag) { return flag != 0 ? "Y" : "N"; }

}  // namespace

void DecodeZupkgStat(Response& r) {
  const Bytes& b = r.payload;
  // This test keeps the five fixed indexes below in range. Bytes after the fifth are ignored.
  if (b.size() < 5) return SetNumberPayload(r, -1);
  r.payloadKind = PayloadKind::PackageInstallStatus;
  r.zupkgStatus = {b[0], b[1], b[2], b[3], b[4]};
}

void DecodeOutputAudioStreamSubscribe(Response& r) {
  const Bytes& b = r.payload;
  // The length alone tells the two reply forms apart, so both tests are for an exact size; 5 to 8
  // bytes match neither and end as -1.
  if (b.size() == 9) return SetAudioSubscriptionPayload(r);
  if (b.size() == 4) return SetNumberPayload(r, static_cast<std::int32_t>(GetLe32(b.data())));
  SetNumberPayload(r, -1);
}

void DecodePoEChannelStatus(Response& r) {
  const Bytes& b = r.payload;
  const std::size_t n = b.size();
  if (n == 0) return SetTextPayload(r, kFailedToGetString);
  std::string text;
  // The test against n lets a reply of one or two bytes through: its bytes are listed and the loop
  // over the readings does not run.
  for (std::size_t i = 0; i < 3 && i < n; ++i) text += std::to_string(b[i]) + ", ";
  // The readings after the three leading bytes: 16-bit pairs in a long
  // reply (a last odd byte forms none), single bytes in a short one.
  const std::size_t width = n >= 10 ? 2 : 1;
  int ordinal = 0;
  // Traced for the seven bytes 1, 2, 3, 48, 5, 10, 2: the width is 1, the readings start at index
  // 3, and the text becomes "1, 2, 3, 48.5mA, 10.2W". The end of the reply is tested before the
  // unit is chosen, so a 4th value that closes the reply gets "W" and not "V".
  for (std::size_t at = 3; at + width <= n; at += width) {
    ++ordinal;
    const unsigned value = width == 2 ? GetBe16(b.data() + at) : b[at];
    text += std::to_string(value);
    if (ordinal % 2 == 1) {
      text += ".";
    } else if (at + width == n) {
      text += "W";
    } else {
      // Only even values with more data behind them get here; from the 6th on there is no unit,
      // just the separator.
      text += ordinal == 2 ? "mA, " : ordinal == 4 ? "V, " : ", ";
    }
  }
  SetTextPayload(r, std::move(text));
}

void DecodePoEGlobalStatus(Response& r) {
  const Bytes& b = r.payload;
  // One mask byte and three 16-bit values at offsets 1, 3 and 5 make seven bytes. The bytes 10 27
  // at an offset read as 10000.
  if (b.size() < 7) return SetNumberPayload(r, -1);
  SetTextPayload(r, "Fault mask: 0x" + LowerHex(b[0]) +
                        ", PoE Temperature: " + std::to_string(GetLe16(b.data() + 1)) +
                        ", PoE Main Voltage(mV): " + std::to_string(GetLe16(b.data() + 3)) +
                        ", PoE Total Power(mW): " + std::to_string(GetLe16(b.data() + 5)));
}

void DecodePoERunCtrl(Response& r) { DecodeStatusByte(r, "PoE Run Control: "); }

void DecodePublishOpcode(Response& r) {
  const Bytes& b = r.payload;
  // The state is at index 2, hence three bytes. The reply 34 12 01 gives "Token: 0x1234 State: 1"
  // and a line feed.
  if (b.size() < 3) return SetTextPayload(r, "failed to get publish opcode");
  SetTextPayload(r, "Token: 0x" + LowerHex(GetLe16(b.data())) + " State: " + std::to_string(b[2]) + "\n");
}

void DecodeRt60(Response& r) {
  const Bytes& b = r.payload;
  // The value is unsigned, 0 to 65535 (01 2C is 300), so -1 cannot be mistaken for a reading.
  if (b.size() >= 2) return SetNumberPayload(r, GetBe16(b.data()));
  SetNumberPayload(r, -1);
  r.message = protocol::kInvalidVectorSubscript;
}

void DecodeRealTimeClock(Response& r) {
  const Bytes& b = r.payload;
  if (b.size() != 7) return SetNumberPayload(r, -1);
  // E8 07 02 05 09 03 00 becomes "2024-02-05 09:03:00". The fields are printed as received,
  // without a calendar check.
  SetTextPayload(r, std::to_string(GetLe16(b.data())) + "-" + TwoDigits(b[2]) + "-" + TwoDigits(b[3]) + " " +
                        TwoDigits(b[4]) + ":" + TwoDigits(b[5]) + ":" + TwoDigits(b[6]));
}

void DecodeRoomDimensionsZep(Response& r) {
  // Set before the length test, so that a reply of another length still carries this kind.
  r.payloadKind = PayloadKind::ZepRoomDimensions;
  const Bytes& b = r.payload;
  if (b.size() != 24) return;
  auto& d = r.zepRoomDimensions;
  // The table is in wire order: entry i is read from offset 4 * i, so y_limit_near comes from
  // bytes 8 to 11. Moving an entry changes which limit a value lands in.
  std::int32_t* fields[] = {&d.x_limit_left, &d.x_limit_right, &d.y_limit_near,
                            &d.y_limit_far,  &d.z_limit_down,  &d.z_limit_up};
  for (std::size_t i = 0; i < 6; ++i) *fields[i] = static_cast<std::int32_t>(GetBe32(b.data() + 4 * i));
}

void DecodeRoomDimensionsInternal(Response& r) {
  r.payloadKind = PayloadKind::RoomDimensions;
  const Bytes& b = r.payload;
  if (b.size() != 37) return;
  auto& d = r.roomDimensions;
  // Nine fields of four bytes take bytes 0 to 35, which puts the orientation at index 36.
  std::int32_t* fields[] = {&d.x_limit_left, &d.x_limit_right, &d.y_limit_near,
                            &d.y_limit_far,  &d.z_limit_down,  &d.z_limit_up,
                            &d.bar1_x,       &d.bar1_y,        &d.bar1_z};
  for (std::size_t i = 0; i < 9; ++i) *fields[i] = static_cast<std::int32_t>(GetBe32(b.data() + 4 * i));
  d.bar1_to_bar0_orientation = b[36];
}

void DecodeRpiDataStorage(Response& r) {
  const Bytes& b = r.payload;
  constexpr std::size_t kBytes = 50;
  if (b.size() != kBytes) {
    return SetTextPayload(r, "Invalid answer: only " + std::to_string(b.size()) + "bytes received out of " +
                                 std::to_string(kBytes) + ".");
  }
  std::string text;
  for (std::uint8_t byte : b) {
    // Two digits, a space and the terminator need four bytes. The space after the last byte stays,
    // so the full text has 150 characters.
    char item[8];
    std::snprintf(item, sizeof item, "%02X ", static_cast<unsigned>(byte));
    text += item;
  }
  SetTextPayload(r, std::move(text));
}

void DecodeRpiLedState(Response& r) {
  const Bytes& b = r.payload;
  if (b.size() != 3) return SetTextPayload(r, "failed to get Rpi LED state data");
  static const char* const colours[] = {"yellow", "green", "red"};
  static const char* const states[] = {"off", "on", "flashing", "blinking", "pulsing"};
  // The comparison guards the table lookup and must change together with the table's length. An
  // unlisted code is shown as its number, so colour 7 gives "Color: 7".
  const std::string colour = b[1] < 3 ? colours[b[1]] : std::to_string(b[1]);
  const std::string state = b[2] < 5 ? states[b[2]] : std::to_string(b[2]);
  char id[8];
  // Padded to two digits, unlike LowerHex: ID 5 gives "0x05".
  std::snprintf(id, sizeof id, "%02x", static_cast<unsigned>(b[0]));
  SetTextPayload(r, std::string("LED ID: 0x") + id + ", Color: " + colour + ", State: " + state);
}

void DecodeSpiStatus(Response& r) {
  if (r.payload.empty()) return SetNumberPayload(r, -1);
  const std::uint8_t b0 = r.payload[0];
  SetTextPayload(r, b0 == 1 ? "success" : b0 == 0 ? "failure" : "undefined");
}

void DecodeStickyErrors(Response& r) {
  r.payloadKind = PayloadKind::Number64;
  const Bytes& b = r.payload;
  if (b.size() < 2) {
    r.number64Value = -1;
    return;
  }
  const std::uint8_t mask = b[1];
  std::uint64_t value = 0;
  std::size_t next = 2;
  // Bytes are taken only for set mask bits. With mask 05 followed by AA BB, AA goes to value byte
  // 0 and BB to value byte 2, giving 0xBB00AA. The loop also stops when the reply runs out, which
  // leaves the remaining value bytes zero.
  for (unsigned bit = 0; bit < 8 && next < b.size(); ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    // The byte is widened to 64 bits before the shift, because shifts go up to 56.
    value |= std::uint64_t{b[next++]} << (8 * bit);
  }
  r.number64Value = static_cast<std::int64_t>(value);
}

void DecodeTime(Response& r) {
  const Bytes& b = r.payload;
  if (b.size() != 4) return SetTextPayload(r, "failed to get time data");
  unsigned hour = b[1];
  std::string suffix;
  if (b[0] == 1) {
    suffix = hour / 12 == 0 ? " AM" : " PM";
    // Hours 0 and 12 both show as 12, and 15 becomes 3 with " PM". Any format other than 1 skips
    // this and prints the hour as received.
    hour = hour == 0 ? 12 : hour == 12 ? 12 : hour - 12 * (hour / 12);
  }
  SetTextPayload(r, TwoDigits(hour) + ":" + TwoDigits(b[2]) + ":" + TwoDigits(b[3]) + suffix);
}

void DecodeQlpDiscover(Response& r) {
  const Bytes& b = r.payload;
  static const char* const types[] = {"ZEP_SystemHub", "ZEP_AudioBar", "ZEP_MicPod"};
  static const char* const builds[] = {"Release", "Manufacturing"};
  // The size is tested first, so b[0] and b[1] exist when they are compared. Both codes count from
  // 1, hence the "- 1" in the lookups: 2 and 1 give "ZEP_AudioBar-Release: ".
  if (b.size() < 18 || b[0] < 1 || b[0] > 3 || b[1] < 1 || b[1] > 2)
    return SetTextPayload(r, kFailedToGetString);
  std::string text = std::string(types[b[0] - 1]) + "-" + builds[b[1] - 1] + ": ";
  text.append(b.begin() + 2, b.end());
  SetTextPayload(r, std::move(text));
}

void DecodeMicrophoneThreshold(Response& r) {
  const Bytes& b = r.payload;
  // The cast restores the sign: FF FF FF F6 reads as -10.
  SetNumberPayload(r, b.size() == 4 ? static_cast<std::int32_t>(GetBe32(b.data())) : -1);
}

void DecodeZoneFlags(Response& r) {
  const Bytes& b = r.payload;
  // Failure is reported as a plain number and success as Number64, so a reader must look at
  // payloadKind before picking the field.
  if (b.size() != 8) return SetNumberPayload(r, -1);
  r.payloadKind = PayloadKind::Number64;
  r.number64Value = static_cast<std::int64_t>(GetLe64(b.data()));
}

void DecodeSignedByte(Response& r) {
  // The cast through int8_t brings back the sign: FA gives -6, where the plain byte would give
  // 250.
  SetNumberPayload(r, r.payload.empty() ? -1 : std::int32_t{static_cast<std::int8_t>(r.payload[0])});
}

void DecodeComponentSerial(Response& r) {
  // Settled before the shared decoder runs, so that an empty slot gives the fixed text.
  if (r.payload.empty()) return SetTextPayload(r, kNoComponentSerial);
  DecodeSerialNumberText(r);
}

void DecodePoEPortStatus(Response& r, PoEStatusKind kind) {
  const Bytes& b = r.payload;
  if (b.empty()) return SetNumberPayload(r, -1);
  // The status text reads up to index 9, the other two kinds read indexes 1 and 2. Byte 0 appears
  // in none of the texts.
  const std::size_t needed = kind == PoEStatusKind::Status ? 10 : 3;
  if (b.size() < needed) throw std::out_of_range(protocol::kInvalidVectorSubscript);
  std::ostringstream text;
  switch (kind) {
    case PoEStatusKind::Status:
      // The unsigned{} conversions make the stream print numbers; a uint8_t would come out as a
      // character. The classification is the upper half of byte 5, so 53 hex gives 5.
      text << "Is Fault: " << YesNo(b[1]) << ", Detect Discovery: " << unsigned{b[2]}
           << ", Detect Good Status: " << YesNo(b[3]) << ", Classify Discovery: " << unsigned{b[4]}
           << ", A/P Classification: " << unsigned{static_cast<std::uint8_t>(b[5] >> 4)}
           << ", Class Good Status: " << YesNo(b[6]) << ", Power Enabled Status: " << YesNo(b[7])
           << ", Power Good Status: " << YesNo(b[8]) << ", Power Valid Flag: " << YesNo(b[9]);
      break;
    case PoEStatusKind::Voltage:
      text << "PoE Port Voltage(mV): " << GetLe16(b.data() + 1);
      break;
    case PoEStatusKind::Current:
      text << "PoE Port Current(mA): " << GetLe16(b.data() + 1);
      break;
  }
  SetTextPayload(r, text.str());
}

void DecodeZoneDefinition(Response& r, std::uint8_t zoneIndex) {
  const Bytes& b = r.payload;
  if (b.size() != 51) return SetNumberPayload(r, -1);
  r.payloadKind = PayloadKind::ZoneDefinition;
  auto& z = r.zoneDefinition;
  command::ZonePoint* points[] = {&z.point0, &z.point1, &z.point2, &z.point3,
                                  &z.point4, &z.point5, &z.point6, &z.point7};
  // Eight points of three 16-bit coordinates fill bytes 0 to 47; point 2 starts at offset 12. The
  // int16_t cast keeps negative coordinates: FF 9C is -100.
  for (std::size_t p = 0; p < 8; ++p) {
    const std::uint8_t* at = b.data() + 6 * p;
    points[p]->x = static_cast<std::int16_t>(GetBe16(at));
    points[p]->y = static_cast<std::int16_t>(GetBe16(at + 2));
    points[p]->z = static_cast<std::int16_t>(GetBe16(at + 4));
  }
  z.bitShift = b[48];
  z.zonePriority = b[49];
  z.numberOfVertices = b[50];
  // Not part of the reply, so the caller has to supply it.
  z.zoneIndex = zoneIndex;
}

}  // namespace bexlon::device::configuration::nz
