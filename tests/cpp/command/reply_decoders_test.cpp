// The configuration reply decoders: numbers, texts and structured records,
// including replies too short for their property.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "TestCommands.h"
#include "device/configuration/ReplyDecoders.h"
#include "device/configuration/Sleeper.h"

namespace bexlon::testing {
namespace {

namespace cfg = device::configuration;
using command::PayloadKind;
using command::Response;

// Feeds hand-built byte payloads to the configuration reply decoders and checks what each leaves
// in the Response. A test wraps bytes in a Success response, hands it to one decoder, which fills
// it in place, and then reads the payload kind and the value field that goes with it. A reply that
// is too short shows up in the value, as -1, a failure text or a zeroed record, while the status
// code stays 200. Two tests install their own sleeper, which is shared state, and have to put it
// back before they end.
std::shared_ptr<Response> WithPayload(std::vector<std::uint8_t> payload) {
  auto r = command::MakeResponse("Success");
  r->payload = std::move(payload);
  return r;
}

// The last two fields stay 0, so a case is told apart by product, major and minor alone, which is
// what the version and flag decoders are tested on.
device::firmware::Firmware Fw(int product, int major = 1, int minor = 0) {
  return device::firmware::Firmware{product, major, minor, 0, 0};
}

// One row of the scalar table. A decoder that takes only a Response goes in directly; one that
// also needs names, a selector or a firmware is wrapped in a lambda.
struct ScalarCase {
  const char* what;
  std::function<void(Response&)> decode;
  std::vector<std::uint8_t> payload;
  PayloadKind kind;
  // Wide enough for an unsigned 16-bit reading such as 65436, and signed because -1 stands for a
  // reply that is too short. In String rows the 0 is a filler and is not compared.
  std::int32_t number;  // checked for kind Number
  // Compared in Number rows too: an empty text there demands that the decoder left stringValue
  // empty.
  std::string text;     // checked for kind String (and value names)
};

// Byte order differs between decoders. FF 9C is read high byte first: 65436 unsigned, or 65436 -
// 65536 = -100 signed. The 16-byte temperature block is low byte first, and selector 1 takes the
// word at byte 4 (42), selector 3 the one at byte 12 (44). A single byte 37 gives -1 for selector
// 0 but 37 for selector 3.
TEST(ReplyDecoders, NumbersAndTexts) {
  // Value 200 has no entry here, so its row expects the number with an empty text, not a failure.
  const cfg::ValueNames names{{0, "false"}, {1, "true"}};
  // The product picks the version layout. Product 1 skips the third byte, so 1 2 3 4 reads
  // "1.2.4"; product 2 reads a four-byte patch, so 1 4 0 0 1 0 reads "1.4.256"; product 4 yields
  // an empty text.
  const auto krn150 = Fw(1), vyc70 = Fw(3), uvc = Fw(4), krn160 = Fw(2);
  // The lambdas hold names and the firmwares by reference, so those have to be declared before
  // this table and outlive it. In the register rows, bank 1 takes bytes 2 and 3 low byte first (34
  // 12 is 0x1234), and bank 2 combines a low-byte-first word with the fifth byte: 0x04030201 and
  // 0x10 give 0x04030211.
  const ScalarCase cases[] = {
      {"default empty", [&](Response& r) { cfg::DecodeByte(r, names); }, {}, PayloadKind::Number, -1, ""},
      {"default named",
       [&](Response& r) { cfg::DecodeByte(r, names); },
       {1, 9},
       PayloadKind::Number,
       1,
       "true"},
      {"default unnamed",
       [&](Response& r) { cfg::DecodeByte(r, names); },
       {200},
       PayloadKind::Number,
       200,
       ""},
      {"int16 FF9C", cfg::DecodeInt16BE, {0xFF, 0x9C}, PayloadKind::Number, -100, ""},
      {"uint16 FF9C", cfg::DecodeUInt16BE, {0xFF, 0x9C}, PayloadKind::Number, 65436, ""},
      {"int16 one byte", cfg::DecodeInt16BE, {0xFF}, PayloadKind::Number, -1, ""},
      {"uint16 empty", cfg::DecodeUInt16BE, {}, PayloadKind::Number, -1, ""},
      {"uint32", cfg::DecodeUInt32BE, {0, 1, 0, 2}, PayloadKind::Number, 0x10002, ""},
      {"uint32 three bytes", cfg::DecodeUInt32BE, {1, 2, 3}, PayloadKind::Number, -1, ""},
      {"core temp block",
       [](Response& r) { cfg::DecodeCoreTemperature(r, 1); },
       {1, 0, 0, 0, 42, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0},
       PayloadKind::Number,
       42,
       ""},
      {"core1 max block",
       [](Response& r) { cfg::DecodeCoreTemperature(r, 3); },
       {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 44, 0, 0, 0},
       PayloadKind::Number,
       44,
       ""},
      {"core temp single",
       [](Response& r) { cfg::DecodeCoreTemperature(r, 0); },
       {0, 0, 0, 37},
       PayloadKind::Number,
       37,
       ""},
      {"core temp short",
       [](Response& r) { cfg::DecodeCoreTemperature(r, 0); },
       {37},
       PayloadKind::Number,
       -1,
       ""},
      {"core1 max short",
       [](Response& r) { cfg::DecodeCoreTemperature(r, 3); },
       {37},
       PayloadKind::Number,
       37,
       ""},
      {"serial",
       cfg::DecodeSerialNumberText,
       {'A', 'B', ' ', '1', '2', ' ', '3', '4', 0, 0},
       PayloadKind::String,
       0,
       "AB1234"},
      {"hex", cfg::DecodeHexText, {0x00, 0x1A, 0x2B}, PayloadKind::String, 0, "001a2b"},
      {"box mac", cfg::DecodeBoxMacAddress, {0x00, 0x1A, 0x2B}, PayloadKind::String, 0, "001A2B"},
      {"text empty", cfg::DecodeText, {}, PayloadKind::String, 0, "failed to get string"},
      {"api compat", cfg::DecodeApiCompatVer, {3, 0, 1, 1}, PayloadKind::String, 0, "Ver: 3 CompatVer: 257"},
      {"api compat short",
       cfg::DecodeApiCompatVer,
       {3, 0, 1},
       PayloadKind::String,
       0,
       "failed to get string"},
      {"vco", cfg::DecodeAudioClockVco, {0x00, 0x1F}, PayloadKind::String, 0, "VCO enabled.Value: 1f"},
      {"vco one byte", cfg::DecodeAudioClockVco, {1}, PayloadKind::Number, 1, ""},
      {"led",
       cfg::DecodeLedLevel,
       {0x05, 0xFF, 0x80, 0x00, 0x64},
       PayloadKind::String,
       0,
       "LED ID: 0x05, RED Level: 255, GREEN Level: 128, BLUE Level: 0, Brightness: 100"},
      {"led short", cfg::DecodeLedLevel, {0x05}, PayloadKind::String, 0, "failed to get LED level data"},
      {"jtag", cfg::DecodeJtagLock, {1}, PayloadKind::String, 0, "Lock status: Locked, OCOTP Error code: 0"},
      {"gpio", cfg::DecodeGpioStatus, {7}, PayloadKind::String, 0, "GPIO status: undefined"},
      {"calib button", cfg::DecodeGpioCalibButton, {0}, PayloadKind::String, 0, "status: not active"},
      {"eq segment short",
       cfg::DecodeMicrophoneEqSegment,
       {1, 2},
       PayloadKind::String,
       0,
       "Invalid answer: 2bytes received instead of 32."},
      {"version krn150",
       [&](Response& r) { cfg::DecodeFirmwareVersion(r, krn150); },
       {1, 2, 3, 4},
       PayloadKind::String,
       0,
       "1.2.4"},
      {"version vyc70",
       [&](Response& r) { cfg::DecodeFirmwareVersion(r, vyc70); },
       {1, 2, 3},
       PayloadKind::String,
       0,
       "1.2.3"},
      {"version uvc",
       [&](Response& r) { cfg::DecodeFirmwareVersion(r, uvc); },
       {1, 2, 3},
       PayloadKind::String,
       0,
       ""},
      {"version krn160",
       [&](Response& r) { cfg::DecodeFirmwareVersion(r, krn160); },
       {1, 4, 0, 0, 1, 0},
       PayloadKind::String,
       0,
       "1.4.256"},
      {"version krn160 long",
       [&](Response& r) { cfg::DecodeFirmwareVersion(r, krn160); },
       {9, 9, 9, 9, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0},
       PayloadKind::String,
       0,
       "2.1.4294967295"},
      {"version krn160 short",
       [&](Response& r) { cfg::DecodeFirmwareVersion(r, krn160); },
       {1, 4, 0},
       PayloadKind::String,
       0,
       "failed to get string"},
      {"register bank 0 short",
       [](Response& r) { cfg::DecodeHwRegisters(r, 0); },
       {1, 2},
       PayloadKind::String,
       0,
       "Invalid response data size (2)."},
      {"register bank 1",
       [](Response& r) { cfg::DecodeHwRegisters(r, 1); },
       {0, 0, 0x34, 0x12},
       PayloadKind::Number,
       0x1234,
       ""},
      {"register bank 2",
       [](Response& r) { cfg::DecodeHwRegisters(r, 2); },
       {1, 2, 3, 4, 0x10},
       PayloadKind::Number,
       0x04030211,
       ""},
      {"register bank 3 short",
       [](Response& r) { cfg::DecodeHwRegisters(r, 3); },
       {1, 2, 3, 4},
       PayloadKind::Number,
       -1,
       ""},
      {"block transfer short",
       cfg::DecodeBlockTransferInfo,
       {1, 2, 3},
       PayloadKind::String,
       0,
       "failed to get block transfer info"},
  };
  for (const ScalarCase& c : cases) {
    // A fresh response per row keeps a value left by one decoder from satisfying the next row.
    auto r = WithPayload(c.payload);
    c.decode(*r);
    EXPECT_EQ(r->payloadKind, c.kind) << c.what;
    if (c.kind == PayloadKind::Number) {
      EXPECT_EQ(r->numberValue, c.number) << c.what;
    }
    EXPECT_EQ(r->stringValue, c.text) << c.what;
    // Holds for the short replies as well: a decoder reports them through the value and leaves the
    // status alone.
    EXPECT_EQ(r->statusCode, 200) << c.what;
  }
}

// The 32 bytes form 16 words, each printed as four upper-case hex digits and a space. That makes
// 16 x 5 = 80 characters, so the last word keeps its trailing space.
TEST(ReplyDecoders, EqualizerSegmentText) {
  std::vector<std::uint8_t> payload;
  for (int i = 0; i < 16; ++i) {
    payload.push_back(0x0A);
    payload.push_back(static_cast<std::uint8_t>(0xB0 + i));
  }
  auto r = WithPayload(payload);
  cfg::DecodeMicrophoneEqSegment(*r);
  EXPECT_EQ(r->stringValue.substr(0, 15), "0AB0 0AB1 0AB2 ");
  EXPECT_EQ(r->stringValue.size(), 80u);
}

// Byte i holds i, so a decoded value names the offset it was read from: 0x2C2D2E2F can only be
// bytes 44 to 47, high byte first. From 256 bytes on the values wrap to 0 again.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Checks field offsets on records of the right length, then what a wrong length leaves behind. The
// outcome depends on the decoder: some keep their record kind with zeroed fields, others fall back
// to a text.
TEST(ReplyDecoders, StructuredRecordsNeedTheirExactLength) {
  auto geometry = WithPayload(Counting(49));
  cfg::DecodeGeometryInfo(*geometry);
  EXPECT_EQ(geometry->payloadKind, PayloadKind::Geometry);
  EXPECT_EQ(geometry->geometry.x_limit_left, 0x00010203);
  EXPECT_EQ(geometry->geometry.bar1_z, 0x2C2D2E2F);
  // The one-byte field at offset 48 follows the word at 44 to 47 and ends the 49-byte record.
  EXPECT_EQ(geometry->geometry.bar1_to_bar0_orientation, 48);

  // With one byte missing the kind is still Geometry, so a caller can't tell a short reply from a
  // real record of zeros by the kind or the status.
  auto shortGeometry = WithPayload(Counting(48));
  cfg::DecodeGeometryInfo(*shortGeometry);
  EXPECT_EQ(shortGeometry->payloadKind, PayloadKind::Geometry);
  EXPECT_EQ(shortGeometry->geometry.x_limit_left, 0);
  EXPECT_EQ(shortGeometry->statusCode, 200);

  auto zep = WithPayload(Counting(191));
  cfg::DecodeGeometryZepInfo(*zep);
  EXPECT_EQ(zep->zepGeometry.z_limit_up, 0x14151617);
  EXPECT_EQ(zep->zepGeometry.bar0.x, 0x18191A1B);
  // The bar0 record spans bytes 24 to 50 and none of them is 0, so this 0 was not read from it.
  // bar1 does carry the field, at byte 65, 14 bytes after its start at 51.
  EXPECT_EQ(zep->zepGeometry.bar0.wall_mount_gross, 0);
  EXPECT_EQ(zep->zepGeometry.bar0.wall_mount_fine, 0x26272829);
  EXPECT_EQ(zep->zepGeometry.bar0.ceiling_mount_gross, 42);
  EXPECT_EQ(zep->zepGeometry.bar0.magnetometer, 0x2F303132);
  EXPECT_EQ(zep->zepGeometry.bar1.x, 0x33343536);
  EXPECT_EQ(zep->zepGeometry.bar1.wall_mount_gross, 65);
  // Bytes 187 to 190, the last of the 191. The top bit is set, so the literal is unsigned and
  // needs the cast to match the signed field.
  EXPECT_EQ(zep->zepGeometry.pod1.magnetometer, static_cast<std::int32_t>(0xBBBCBDBE));

  auto component = WithPayload(Counting(28));
  cfg::DecodeComponentInfo(*component);
  EXPECT_EQ(component->componentGeometry.orientation_to_bar0, 12);
  EXPECT_EQ(component->componentGeometry.wall_mount_fine, 0x0E0F1011);
  // The gross value comes after the fine one here: fine fills bytes 14 to 17, gross is byte 18.
  EXPECT_EQ(component->componentGeometry.wall_mount_gross, 18);
  EXPECT_EQ(component->componentGeometry.magnetometer, 0x18191A1B);

  auto bubble = WithPayload(Counting(15));  // one byte short
  cfg::DecodeBubbleLocation(*bubble);
  EXPECT_EQ(bubble->payloadKind, PayloadKind::Location);
  EXPECT_EQ(bubble->location.power, 0);

  // Unlike the bubble location of the same length, a short device status ends as a failure text.
  auto status = WithPayload(Counting(15));
  cfg::DecodeDeviceStatus(*status);
  EXPECT_EQ(status->stringValue, "failed to get string");

  auto block = WithPayload({1, 2, 0x10, 0x00, 4, 0, 0, 0});
  cfg::DecodeBlockTransferInfo(*block);
  EXPECT_EQ(block->payloadKind, PayloadKind::BlockTransferInfo);
  EXPECT_EQ(block->blockTransferInfo.blockSize, 128);
  // Read low byte first: 4 0 0 0 is 4.
  EXPECT_EQ(block->blockTransferInfo.value4, 4u);

  auto second = WithPayload(Counting(13));
  // A stale value set beforehand, to show that the decoder clears the fields this reply doesn't
  // carry instead of keeping them.
  second->roomDimensions.x_limit_left = 99;
  cfg::DecodeCalibratedSecondBarInfo(*second);
  EXPECT_EQ(second->roomDimensions.x_limit_left, 0);
  EXPECT_EQ(second->roomDimensions.bar1_y, 0x04050607);

  auto subscribe = WithPayload({1, 0, 0, 0, 7, 9, 0, 0x22, 0x11});
  cfg::DecodeInputAudioStreamSubscribe(*subscribe);
  EXPECT_EQ(subscribe->payloadKind, PayloadKind::AudioStreamSubscription);
  EXPECT_EQ(subscribe->audioSubscription.code, 0) << "format 9 is not one of 1 to 4";
  // The last two bytes, 22 11, are read low byte first. The unknown format zeroes the code but
  // doesn't stop the rest of the record from being decoded.
  EXPECT_EQ(subscribe->audioSubscription.value16, 0x1122);
  auto badSubscribe = WithPayload({1, 2});
  cfg::DecodeInputAudioStreamSubscribe(*badSubscribe);
  EXPECT_EQ(badSubscribe->payloadKind, PayloadKind::String);
}

// For product 2 before version 1.8 the decoder adds bit 0x10 to the flags, so a received 0x01
// becomes 0x11.
TEST(ReplyDecoders, VoiceActivityFlagIsForcedOnEarlyKrn160) {
  std::vector<std::uint8_t> payload(22, 0);
  payload[21] = 0x01;
  struct Case {
    device::firmware::Firmware firmware;
    std::uint16_t flags;
  };
  // 1.7 and 1.8 mark the two sides of the limit. Version 2.0 shows that a low minor number alone
  // doesn't set the bit, and product 6 that the rule is tied to the product.
  const Case cases[] = {{Fw(2, 1, 7), 0x11}, {Fw(2, 1, 8), 0x01}, {Fw(2, 2, 0), 0x01}, {Fw(6, 1, 0), 0x01}};
  for (const Case& c : cases) {
    auto ex = WithPayload(payload);
    cfg::DecodeLocationInfoEx(*ex, &c.firmware);
    EXPECT_EQ(ex->locationEx.flags, c.flags) << c.firmware.minor;
    // The firmware must not disturb the other fields: tdoa_y stays at bytes 26 to 29 and value16b
    // at the last two bytes, 48 and 49.
    auto tdoa = WithPayload(Counting(50));
    cfg::DecodeLocationInfoTDoA(*tdoa, &c.firmware);
    EXPECT_EQ(tdoa->locationTdoa.tdoa_y, 0x1A1B1C1D);
    EXPECT_EQ(tdoa->locationTdoa.value16b, 0x3031);
  }
}

TEST(ReplyDecoders, ByteAndSettlePausesOnlyAfterWrites) {
  std::mutex mutex;
  std::vector<std::int64_t> pauses;
  // The sleeper refers to the two locals above, so it has to be removed before this test returns.
  // The checks use EXPECT, which goes on after a failure; an ASSERT would leave early and keep the
  // dangling sleeper installed.
  cfg::SetSleeper([&](std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex);
    pauses.push_back(d.count());
  });
  auto read = WithPayload({1});
  cfg::DecodeByteAndSettle(*read, {}, false);
  EXPECT_TRUE(pauses.empty());
  // The last argument marks a write. The same response is decoded again, and this time exactly one
  // pause of 100 ms is requested.
  cfg::DecodeByteAndSettle(*read, {}, true);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{100}));
  cfg::SetSleeper(nullptr);
}

}  // namespace
}  // namespace bexlon::testing

namespace bexlon::testing {
namespace {

// Every decoder on every length from 0 to 260 bytes: under the address
// sanitizer any read past the payload fails the run.
TEST(ReplyDecoders, NoDecoderReadsPastItsPayload) {
  // DecodeByteAndSettle is called as after a write below, so without this each of the 261 lengths
  // would ask for a pause of 100 ms, about 26 seconds in all.
  cfg::SetSleeper([](std::chrono::milliseconds) {});
  // Version 1.3 of product 2 lies below the 1.8 limit, so the branch that forces the voice
  // activity flag runs too.
  const auto krn160 = Fw(2, 1, 3), krn150 = Fw(1), vyc70 = Fw(3), zep = Fw(5);
  // The last entry reads four bytes starting at the final one. On an empty payload its offset
  // wraps to the largest size_t, so a bounds check that adds 4 to the offset would overflow.
  const std::vector<std::function<void(Response&)>> decoders = {
      [](Response& r) {
        cfg::DecodeByteAndSettle(r, {{1, "x"}}, true);
      },
      cfg::DecodeUInt32BE,
      cfg::DecodeUInt16BE,
      cfg::DecodeInt16BE,
      [](Response& r) {
        for (int s = 0; s < 4; ++s) cfg::DecodeCoreTemperature(r, s);
      },
      [](Response& r) {
        // Runs from -1 to 5, past both ends of the banks 0 to 3 that the table test uses.
        for (int b = -1; b < 6; ++b) cfg::DecodeHwRegisters(r, b);
      },
      cfg::DecodeText,
      cfg::DecodeSerialNumberText,
      cfg::DecodeHexText,
      cfg::DecodeBoxMacAddress,
      cfg::DecodeApiCompatVer,
      cfg::DecodeAudioClockVco,
      [&](Response& r) {
        for (const auto* fw : {&krn160, &krn150, &vyc70, &zep}) cfg::DecodeFirmwareVersion(r, *fw);
      },
      cfg::DecodeGpioCalibButton,
      cfg::DecodeGpioStatus,
      cfg::DecodeJtagLock,
      cfg::DecodeLedLevel,
      cfg::DecodeMicrophoneEqSegment,
      cfg::DecodeBubbleLocation,
      [&](Response& r) { cfg::DecodeLocationInfoEx(r, &krn160); },
      [&](Response& r) { cfg::DecodeLocationInfoTDoA(r, nullptr); },
      cfg::DecodeGeometryInfo,
      cfg::DecodeGeometryZepInfo,
      cfg::DecodeCalibratedSecondBarInfo,
      cfg::DecodeComponentInfo,
      cfg::DecodeDeviceStatus,
      cfg::DecodeBlockTransferInfo,
      cfg::DecodeInputAudioStreamSubscribe,
      [](Response& r) { (void)cfg::ReadPayloadUInt32BE(r, r.payload.size() - 1); },
  };
  // Covers both sides of the exact record lengths used above, the longest being 191.
  for (std::size_t n = 0; n <= 260; ++n) {
    for (const auto& decode : decoders) {
      // An exactly sized heap block, so that one byte too far is caught.
      auto r = WithPayload(Counting(n));
      r->payload.shrink_to_fit();
      decode(*r);
      EXPECT_EQ(r->statusCode, 200);
    }
  }
  cfg::SetSleeper(nullptr);
}

}  // namespace
}  // namespace bexlon::testing
