/*
 * Turns the raw bytes of a device reply into a typed result, with one Response as both input and
 * output: the functions read payload, then write payloadKind and the value field that goes with
 * it. Plain numbers and texts mostly pass through SetNumberPayload and SetTextPayload, while
 * structured replies set their kind, check the length and fill a record inside the Response. Byte
 * order changes from one reply to the next, so the choice between the Le and Be readers is part of
 * a reply's format. Nothing is remembered between calls; firmware details that alter a result come
 * in as arguments.
 */
#include "device/configuration/ReplyDecoders.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>

#include "Utilities/ByteOrder.h"
#include "device/configuration/Sleeper.h"

namespace bexlon::device::configuration {

namespace {

using command::PayloadKind;
using command::Response;
using Bytes = std::vector<std::uint8_t>;
using utilities::GetBe16;
using utilities::GetBe32;
using utilities::GetLe16;
using utilities::GetLe32;

std::int32_t S32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// Writes two digits per byte, high half first and with no separator, so the bytes 0A F3 become
// "0af3", or "0AF3" when upper is set.
std::string Hex(const Bytes& bytes, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* upperDigits = "0123456789ABCDEF";
  const char* digits = upper ? upperDigits : lower;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

std::string Dec(std::uint32_t v) { return std::to_string(v); }

// The flag is only ever added by OR, so the other bits the device sent survive. With null firmware
// the flags pass through unchanged.
std::uint16_t LocationFlags(std::uint16_t flags, const firmware::Firmware* firmware) {
  return ForcesVoiceActivityFlag(firmware) ? static_cast<std::uint16_t>(flags | command::kFlagVoiceActivity)
                                           : flags;
}

// Reads one placement starting at byte o: 28 bytes with the gross wall-mount byte, 27 without it.
// Nothing is checked here, so the caller must have verified that the payload reaches that far.
void ReadPlacement(const Bytes& b, std::size_t o, bool hasWallMountGross, command::ZepDevicePlacement& p) {
  p.x = S32(GetBe32(b.data() + o));
  p.y = S32(GetBe32(b.data() + o + 4));
  p.z = S32(GetBe32(b.data() + o + 8));
  p.orientation_to_bar0 = b[o + 12];
  p.mount_type = b[o + 13];
  // The optional byte sits in the middle of the layout, so the later offsets are counted from
  // next, not from o.
  std::size_t next = o + 14;
  if (hasWallMountGross) {
    p.wall_mount_gross = b[next];
    ++next;
  } else {
    // Writing 0 keeps a value from an earlier use of the record from looking like part of this
    // reply.
    p.wall_mount_gross = 0;
  }
  p.wall_mount_fine = S32(GetBe32(b.data() + next));
  p.ceiling_mount_gross = b[next + 4];
  p.accelerometer = S32(GetBe32(b.data() + next + 5));
  p.magnetometer = S32(GetBe32(b.data() + next + 9));
}

}  // namespace

// Leaves stringValue alone, so payloadKind is what tells a reader which of the two fields holds
// the result.
void SetNumberPayload(Response& r, std::int32_t value) {
  r.payloadKind = PayloadKind::Number;
  r.numberValue = value;
}

void SetTextPayload(Response& r, std::string text) {
  r.payloadKind = PayloadKind::String;
  r.stringValue = std::move(text);
}

void SetAudioSubscriptionPayload(Response& r) {
  const Bytes& b = r.payload;
  r.payloadKind = PayloadKind::AudioStreamSubscription;
  auto& s = r.audioSubscription;
  s.value32 = GetLe32(b.data());
  s.value8 = b[4];
  const std::uint16_t code = GetLe16(b.data() + 5);
  // A code outside 1 to 4 is stored as 0, so 5 becomes 0 while the bytes 03 00 give 3.
  s.code = (code >= 1 && code <= 4) ? code : 0;
  s.value16 = GetLe16(b.data() + 7);
}

std::uint32_t ReadPayloadUInt32BE(const Response& response, std::size_t offset) {
  // Starting from 0 gives a defined result when the read stores nothing; the caller cannot tell
  // that from a real zero, so check the length first where it matters.
  std::uint32_t value = 0;
  GetBe32(response.payload, offset, value);
  return value;
}

// Null firmware gives false. Only major version 1 qualifies: 1.7 is true, while 1.8 and 2.0 are
// false.
bool ForcesVoiceActivityFlag(const firmware::Firmware* firmware) {
  return firmware != nullptr && firmware->productType == ProductType::KRN160 && firmware->major == 1 &&
         firmware->minor < 8;
}

void DecodeByte(Response& r, const ValueNames& valueNames) {
  r.payloadKind = PayloadKind::Number;
  if (r.payload.empty()) {
    r.numberValue = -1;
    return;
  }
  const std::uint8_t value = r.payload[0];
  r.numberValue = value;
  const auto name = valueNames.find(value);
  // The kind stays Number even when a name is found. A value missing from the map leaves
  // stringValue as it was.
  if (name != valueNames.end()) r.stringValue = name->second;
}

void DecodeByteAndSettle(Response& r, const ValueNames& valueNames, bool wasWrite) {
  DecodeByte(r, valueNames);
  // Only wasWrite decides on the pause, so it also follows an empty reply.
  if (wasWrite) Sleep(std::chrono::milliseconds(100));
}

void DecodeUInt32BE(Response& r) {
  // The bytes FF FF FF FF also decode to -1, so the number alone does not prove that the reply was
  // short.
  SetNumberPayload(r, r.payload.size() < 4 ? -1 : S32(GetBe32(r.payload.data())));
}

void DecodeUInt16BE(Response& r) {
  // A real value lies between 0 and 65535, so here -1 can only mean a short reply.
  SetNumberPayload(r, r.payload.size() < 2 ? -1 : std::int32_t{GetBe16(r.payload.data())});
}

void DecodeInt16BE(Response& r) {
  // The cast to int16 has to come before the widening to carry the sign: FF FE gives -2, where
  // widening directly would give 65534.
  SetNumberPayload(
      r, r.payload.size() < 2 ? -1 : std::int32_t{static_cast<std::int16_t>(GetBe16(r.payload.data()))});
}

void DecodeCoreTemperature(Response& r, int slot) {
  const Bytes& b = r.payload;
  const std::size_t n = b.size();
  if (n == 0) return SetNumberPayload(r, -1);
  // The long form packs four little-endian values, so slot 2 reads bytes 8 to 11. A slot outside 0
  // to 3 would miss the table and falls through to the form below.
  if (n >= 16 && slot >= 0 && slot <= 3) {
    return SetNumberPayload(r, S32(GetLe32(b.data() + 4 * static_cast<std::size_t>(slot))));
  }
  // The shorter form holds a single big-endian value, so the slot makes no difference here.
  if (n >= 4) return SetNumberPayload(r, S32(GetBe32(b.data())));
  SetNumberPayload(r, slot == 3 ? std::int32_t{b[0]} : -1);
}

// Each bank has its own layout and minimum length. Banks 0 and 1 report a short reply as text,
// banks 3 and 4 as -1, so callers must look at payloadKind before using the number.
void DecodeHwRegisters(Response& r, int bank) {
  const Bytes& b = r.payload;
  const std::size_t n = b.size();
  if (n == 0) return SetNumberPayload(r, -1);
  const std::string shortText = "Invalid response data size (" + std::to_string(n) + ").";
  switch (bank) {
    case 0:
      if (n < 3) return SetTextPayload(r, shortText);
      return SetNumberPayload(r, b[2]);
    case 1:
      if (n < 3) return SetTextPayload(r, shortText);
      // With three bytes only byte 2 is left to read; the 16-bit read below needs byte 3 as well.
      if (n == 3) return SetNumberPayload(r, b[2]);
      return SetNumberPayload(r, GetLe16(b.data() + 2));
    case 2: {
      std::uint32_t value = 0;
      const std::size_t count = n % 256;
      // Bytes fill the 32-bit value from the low end, and from the fifth on they are ORed over the
      // earlier ones: 01 02 00 00 04 gives 0x201 | 0x04 = 0x205.
      for (std::size_t i = 0; i < count; ++i) value |= std::uint32_t{b[i]} << (8 * (i % 4));
      return SetNumberPayload(r, S32(value));
    }
    case 3:
      return SetNumberPayload(r, n < 5 ? -1 : std::int32_t{GetLe16(b.data() + 3)});
    case 4:
      return SetNumberPayload(r, n < 2 ? -1 : std::int32_t{GetLe16(b.data())});
    default:
      return SetNumberPayload(r, -1);
  }
}

void DecodeText(Response& r) {
  if (r.payload.empty()) return SetTextPayload(r, kFailedToGetString);
  // Copies by range, not as a C string, so zero bytes inside the reply or at its end stay in the
  // text.
  SetTextPayload(r, std::string(r.payload.begin(), r.payload.end()));
}

void DecodeSerialNumberText(Response& r) {
  if (r.payload.empty()) return SetTextPayload(r, kFailedToGetString);
  std::string text;
  // Spaces are dropped wherever they stand, but other whitespace and zero bytes only at the end:
  // "A B1", a zero byte and a newline become "AB1". A reply of nothing but padding gives an empty
  // text, not the failure message.
  for (std::uint8_t c : r.payload) {
    if (c != ' ') text.push_back(static_cast<char>(c));
  }
  while (!text.empty() &&
         (text.back() == '\0' || std::isspace(static_cast<unsigned char>(text.back())) != 0)) {
    text.pop_back();
  }
  SetTextPayload(r, std::move(text));
}

void DecodeHexText(Response& r) {
  if (r.payload.empty()) return SetTextPayload(r, kFailedToGetString);
  SetTextPayload(r, Hex(r.payload, false));
}

void DecodeBoxMacAddress(Response& r) {
  if (r.payload.empty()) return SetTextPayload(r, kFailedToGetString);
  SetTextPayload(r, Hex(r.payload, true));
}

void DecodeApiCompatVer(Response& r) {
  if (r.payload.size() < 4) return SetTextPayload(r, kFailedToGetString);
  // Both numbers are little-endian: 02 00 05 00 gives "Ver: 2 CompatVer: 5".
  SetTextPayload(
      r, "Ver: " + Dec(GetLe16(r.payload.data())) + " CompatVer: " + Dec(GetLe16(r.payload.data() + 2)));
}

// The length picks the kind of result: one byte is a plain number, two or more become text. In the
// text form a non-zero byte 0 means disabled, and byte 1 is shown in hex, so 00 1F gives "VCO
// enabled.Value: 1f".
void DecodeAudioClockVco(Response& r) {
  const Bytes& b = r.payload;
  if (b.empty()) return SetNumberPayload(r, -1);
  if (b.size() == 1) return SetNumberPayload(r, b[0]);
  char value[8];
  std::snprintf(value, sizeof value, "%x", static_cast<unsigned>(b[1]));
  SetTextPayload(r, std::string(b[0] != 0 ? "VCO disabled." : "VCO enabled.") + "Value: " + value);
}

void DecodeFirmwareVersion(Response& r, const firmware::Firmware& firmware) {
  const Bytes& b = r.payload;
  const std::size_t n = b.size();
  const std::int32_t product = firmware.productType;
  // Comes before the length check, so these products get an empty text even when the reply is
  // empty. The upper bound follows the enumerator's value: a product numbered above ZEPMicPod
  // lands here too.
  if (product == ProductType::GenericUvc || product > ProductType::ZEPMicPod || product < 0) {
    return SetTextPayload(r, "");
  }
  if (n == 0) return SetTextPayload(r, kFailedToGetString);
  if (product == ProductType::KRN150) {
    if (n < 4) return SetTextPayload(r, kFailedToGetString);
    // Byte 2 is skipped for this product: 1, 4, 9, 7 reads as "1.4.7".
    return SetTextPayload(r, Dec(b[0]) + "." + Dec(b[1]) + "." + Dec(b[3]));
  }
  if (product == ProductType::VYC70) {
    if (n < 3) return SetTextPayload(r, kFailedToGetString);
    return SetTextPayload(r, Dec(b[0]) + "." + Dec(b[1]) + "." + Dec(b[2]));
  }
  // A long reply carries the version from byte 4 on; one of 6 to 15 bytes carries it from byte 0.
  // The last part is a big-endian 32-bit number, so 02 01 00 00 01 2C gives "2.1.300".
  if (n >= 16) return SetTextPayload(r, Dec(b[4]) + "." + Dec(b[5]) + "." + Dec(GetBe32(b.data() + 6)));
  if (n < 6) return SetTextPayload(r, kFailedToGetString);
  SetTextPayload(r, Dec(b[0]) + "." + Dec(b[1]) + "." + Dec(GetBe32(b.data() + 2)));
}

void DecodeFwBuildType(Response& r, const firmware::Firmware& firmware) {
  switch (firmware.buildType) {
    case firmware::BuildType::Release:
      return SetTextPayload(r, "release");
    case firmware::BuildType::Development:
      return SetTextPayload(r, "development");
    case firmware::BuildType::Manufacturing:
      return SetTextPayload(r, "manufacturing");
    default:
      return SetTextPayload(r, "");
  }
}

void DecodeStatusByte(Response& r, const char* prefix) {
  if (r.payload.empty()) return SetNumberPayload(r, -1);
  const std::uint8_t b0 = r.payload[0];
  SetTextPayload(r, std::string(prefix) + (b0 == 1 ? "active" : b0 == 0 ? "not active" : "undefined"));
}

void DecodeGpioCalibButton(Response& r) { DecodeStatusByte(r, "status: "); }

void DecodeGpioStatus(Response& r) { DecodeStatusByte(r, "GPIO status: "); }

void DecodeJtagLock(Response& r) {
  const Bytes& b = r.payload;
  if (b.empty()) return SetTextPayload(r, kFailedToGetString);
  // A one-byte reply shows error code 0, the same text as a reported code of 0.
  SetTextPayload(r, std::string("Lock status: ") + (b[0] != 0 ? "Locked" : "Unlocked") +
                        ", OCOTP Error code: " + Dec(b.size() > 1 ? b[1] : 0));
}

void DecodeLedLevel(Response& r) {
  const Bytes& b = r.payload;
  if (b.size() != 5) return SetTextPayload(r, "failed to get LED level data");
  char id[4];
  std::snprintf(id, sizeof id, "%02x", static_cast<unsigned>(b[0]));
  SetTextPayload(r, std::string("LED ID: 0x") + id + ", RED Level: " + Dec(b[1]) + ", GREEN Level: " +
                        Dec(b[2]) + ", BLUE Level: " + Dec(b[3]) + ", Brightness: " + Dec(b[4]));
}

void DecodeMicrophoneEqSegment(Response& r) {
  const Bytes& b = r.payload;
  if (b.size() != 32) {
    return SetTextPayload(r, "Invalid answer: " + std::to_string(b.size()) + "bytes received instead of 32.");
  }
  std::string text;
  // Sixteen big-endian words, each written as four digits and a space: 12 34 becomes "1234 ". The
  // text is therefore 80 characters long and ends in a space.
  for (std::size_t i = 0; i < 32; i += 2) {
    char value[8];
    std::snprintf(value, sizeof value, "%04X ", static_cast<unsigned>(GetBe16(b.data() + i)));
    text += value;
  }
  SetTextPayload(r, std::move(text));
}

void DecodeBubbleLocation(Response& r) {
  r.payloadKind = PayloadKind::Location;
  const Bytes& b = r.payload;
  // The kind is already set at this point, so after a short reply it says Location while the
  // record keeps its old content.
  if (b.size() < 16) return;
  r.location.x = S32(GetLe32(b.data()));
  r.location.y = S32(GetLe32(b.data() + 4));
  r.location.z = S32(GetLe32(b.data() + 8));
  r.location.power = S32(GetLe32(b.data() + 12));
}

namespace {

// The 22 bytes that an extended or TDoA bubble-location reply starts with:
// position, smoothed and raw level, flags.
template <typename Location>
void ReadLocationStart(const Bytes& b, const firmware::Firmware* firmware, Location& v) {
  // Big-endian, unlike the plain bubble location above. The callers check the exact length before
  // coming here.
  v.x = S32(GetBe32(b.data()));
  v.y = S32(GetBe32(b.data() + 4));
  v.z = S32(GetBe32(b.data() + 8));
  v.bp_level_smooth = GetBe32(b.data() + 12);
  v.bp_level_raw = GetBe32(b.data() + 16);
  v.flags = LocationFlags(GetBe16(b.data() + 20), firmware);
}

}  // namespace

void DecodeLocationInfoEx(Response& r, const firmware::Firmware* firmware) {
  r.payloadKind = PayloadKind::LocationEx;
  const Bytes& b = r.payload;
  if (b.size() != 22) return;
  auto& v = r.locationEx;
  ReadLocationStart(b, firmware, v);
}

void DecodeLocationInfoTDoA(Response& r, const firmware::Firmware* firmware) {
  r.payloadKind = PayloadKind::LocationTdoa;
  const Bytes& b = r.payload;
  // 22 shared bytes, two 4-byte coordinates, a 2-byte value, four 4-byte values and a last 2-byte
  // value add up to 50.
  if (b.size() != 50) return;
  auto& v = r.locationTdoa;
  ReadLocationStart(b, firmware, v);
  v.tdoa_x = S32(GetBe32(b.data() + 22));
  v.tdoa_y = S32(GetBe32(b.data() + 26));
  v.value16a = GetBe16(b.data() + 30);
  v.value32a = GetBe32(b.data() + 32);
  v.value32b = GetBe32(b.data() + 36);
  v.value32c = GetBe32(b.data() + 40);
  v.value32d = GetBe32(b.data() + 44);
  v.value16b = GetBe16(b.data() + 48);
}

void DecodeGeometryInfo(Response& r) {
  r.payloadKind = PayloadKind::Geometry;
  const Bytes& b = r.payload;
  if (b.size() != 49) return;
  auto& g = r.geometry;
  // The array order is the order in the reply: entry i is read from byte 4 * i, so bar0_x, entry
  // 6, comes from byte 24. Reordering the entries would silently swap fields.
  std::int32_t* fields[] = {&g.x_limit_left, &g.x_limit_right, &g.y_limit_near, &g.y_limit_far,
                            &g.z_limit_down, &g.z_limit_up,    &g.bar0_x,       &g.bar0_y,
                            &g.bar0_z,       &g.bar1_x,        &g.bar1_y,       &g.bar1_z};
  for (std::size_t i = 0; i < 12; ++i) *fields[i] = S32(ReadPayloadUInt32BE(r, 4 * i));
  g.bar1_to_bar0_orientation = b[48];
}

void DecodeGeometryZepInfo(Response& r) {
  r.payloadKind = PayloadKind::ZepGeometry;
  const Bytes& b = r.payload;
  if (b.size() != 191) return;
  auto& g = r.zepGeometry;
  std::int32_t* limits[] = {&g.x_limit_left, &g.x_limit_right, &g.y_limit_near,
                            &g.y_limit_far,  &g.z_limit_down,  &g.z_limit_up};
  for (std::size_t i = 0; i < 6; ++i) *limits[i] = S32(ReadPayloadUInt32BE(r, 4 * i));
  // Six limits take 24 bytes. bar0 has no gross wall-mount byte and takes 27, the other five
  // placements 28 each, which gives these start offsets and 24 + 27 + 5 * 28 = 191.
  ReadPlacement(b, 24, false, g.bar0);
  ReadPlacement(b, 51, true, g.bar1);
  ReadPlacement(b, 79, true, g.bar2);
  ReadPlacement(b, 107, true, g.bar3);
  ReadPlacement(b, 135, true, g.pod0);
  ReadPlacement(b, 163, true, g.pod1);
}

void DecodeCalibratedSecondBarInfo(Response& r) {
  r.payloadKind = PayloadKind::RoomDimensions;
  const Bytes& b = r.payload;
  if (b.size() != 13) return;
  auto& d = r.roomDimensions;
  // This reply describes only the second bar, so the limits in the shared record are cleared
  // rather than left with older values.
  d.x_limit_left = d.x_limit_right = d.y_limit_near = d.y_limit_far = 0;
  d.z_limit_down = d.z_limit_up = 0;
  d.bar1_x = S32(GetBe32(b.data()));
  d.bar1_y = S32(GetBe32(b.data() + 4));
  d.bar1_z = S32(GetBe32(b.data() + 8));
  d.bar1_to_bar0_orientation = b[12];
}

void DecodeComponentInfo(Response& r) {
  r.payloadKind = PayloadKind::ComponentGeometry;
  const Bytes& b = r.payload;
  if (b.size() != 28) return;
  auto& c = r.componentGeometry;
  c.x = S32(GetBe32(b.data()));
  c.y = S32(GetBe32(b.data() + 4));
  c.z = S32(GetBe32(b.data() + 8));
  c.orientation_to_bar0 = b[12];
  c.mount_type = b[13];
  // As long as a 28-byte ReadPlacement block, but here the fine wall-mount value comes before the
  // gross byte, not after it, so that helper would misread these fields.
  c.wall_mount_fine = S32(GetBe32(b.data() + 14));
  c.wall_mount_gross = b[18];
  c.ceiling_mount_gross = b[19];
  c.accelerometer = S32(GetBe32(b.data() + 20));
  c.magnetometer = S32(GetBe32(b.data() + 24));
}

void DecodeDeviceStatus(Response& r) {
  r.payloadKind = PayloadKind::DeviceStatus;
  if (r.payload.size() != 16) {
    r.stringValue = kFailedToGetString;
    return;
  }
  // The exact length check above bounds this copy, since std::copy does not check the room in
  // deviceStatus.
  std::copy(r.payload.begin(), r.payload.end(), r.deviceStatus.begin());
}

void DecodeBlockTransferInfo(Response& r) {
  const Bytes& b = r.payload;
  // Checked before the record kind is set, so a short reply ends up as a text and never as an
  // unfilled record.
  if (b.size() < 8) return SetTextPayload(r, "failed to get block transfer info");
  r.payloadKind = PayloadKind::BlockTransferInfo;
  r.blockTransferInfo.value0 = b[0];
  r.blockTransferInfo.value1 = b[1];
  // The reply counts in units of 8 bytes: 40 00 is 64, giving 512. The product is kept in 16 bits,
  // so 8191 is the largest count that fits.
  r.blockTransferInfo.blockSize = static_cast<std::uint16_t>(GetLe16(b.data() + 2) * 8u);
  r.blockTransferInfo.value4 = GetLe32(b.data() + 4);
}

void DecodeInputAudioStreamSubscribe(Response& r) {
  const Bytes& b = r.payload;
  // SetAudioSubscriptionPayload reads up to byte 8 without checking, so this test has to stay
  // ahead of it.
  if (b.size() != 9) {
    return SetTextPayload(r, "Invalid answer: " + std::to_string(b.size()) + " bytes received instead of 9.");
  }
  SetAudioSubscriptionPayload(r);
}

void DecodeAudioStreamFrames(Response& r) { r.payloadKind = PayloadKind::AudioStreamFrames; }

void DecodeMicrophoneEq(Response& r, std::int32_t low, std::int32_t mid, std::int32_t high,
                        std::uint8_t lowerLimit, std::uint8_t upperLimit) {
  r.payloadKind = PayloadKind::MicrophoneEq;
  // Values are stored just as passed; the order of the two limits is up to the caller.
  r.microphoneEq.low = low;
  r.microphoneEq.mid = mid;
  r.microphoneEq.high = high;
  r.microphoneEq.lowerMidBinLimit = lowerLimit;
  r.microphoneEq.upperMidBinLimit = upperLimit;
}

}  // namespace bexlon::device::configuration
