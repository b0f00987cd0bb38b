// The reply decoders of the configuration commands N-Z on the documented
// byte examples, and on replies that are empty, short, long or of an odd
// length.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "ConfigTestSupport.h"
#include "device/configuration/commands_nz/ReplyDecodersNZ.h"

namespace bexlon::testing {
namespace {

namespace nz = device::configuration::nz;
using config_support::Bytes;
using config_support::FromHex;
using device::command::PayloadKind;
using device::command::Response;

// Runs one decoder the way a device reply would reach it: the response starts as a plain success,
// receives the raw payload, and is then changed in place. The returned object shows the fields the
// decoder wrote as well as those it left alone, which is why status and message can be checked
// too.
std::shared_ptr<Response> Decoded(const std::function<void(Response&)>& decode, const Bytes& payload) {
  auto r = device::command::MakeResponse("Success");
  r->payload = payload;
  decode(*r);
  return r;
}

// Hex overload for the tables. Blanks only group the digits, so "01 2C" and "012C" stand for the
// same two bytes, and "" gives an empty payload, which is how the empty-reply rows are made.
std::shared_ptr<Response> Decoded(const std::function<void(Response&)>& decode, const std::string& hex) {
  return Decoded(decode, FromHex(hex));
}

// The characters of `text` as hex.
std::string HexOf(const std::string& text) { return config_support::ToHex(Bytes(text.begin(), text.end())); }

// Marks a row with no expected number. It lies far from the small results and from the -1 used for
// failed decoding, so it cannot be mistaken for either.
constexpr long long kUnchecked = -999999;

// One reply and everything expected of it. The last two members have defaults, so a numeric row
// can stop after its number, while a text row has to put kUnchecked in the number's place to reach
// the text.
struct ScalarCase {
  const char* what;
  std::function<void(Response&)> decode;
  std::string reply;  // hex
  // The kind is part of the expectation because a failed decode may change it. A complete PoE
  // global reply yields a String, but the same reply cut to six bytes yields Number with -1; zone
  // flags likewise fall from Number64 to Number when a byte is missing.
  PayloadKind kind;
  // Flags with bit 63 set, such as 0x8000000000000000, are written as unsigned in the table and
  // cast, since the expected value is kept in a signed type.
  long long number = kUnchecked;  // numberValue (kind 1) or number64Value (kind 2)
  // A std::string rather than a C string, because the discovery row expects NUL characters inside
  // the text. That row passes the length 40 explicitly: 23 characters of prefix, a NUL, 15 letters
  // and a final NUL.
  std::string text = "";          // stringValue (kind 0)
};

// Byte order differs between commands, so a new row must follow its own decoder. The PoE voltage
// bytes B8 0B are read low byte first, 0x0BB8 = 3000, whereas the rt60 bytes 01 2C are read high
// byte first, 0x012C = 300.
TEST(ReplyDecodersNZ, NumbersAndTexts) {
  using nz::PoEStatusKind;
  // Binds the reading's kind, so that the two-argument PoE decoder fits the one-argument `decode`
  // member of the table.
  auto poe = [](PoEStatusKind kind) { return [kind](Response& r) { nz::DecodePoEPortStatus(r, kind); }; };
  // Sixteen characters, the length the discovery decoder needs after its two leading bytes. As a
  // character takes two hex digits, body.substr(2) drops just the "A" and leaves a reply of 17
  // bytes, one too short.
  const std::string body = HexOf("ABCDEFGHIJKLMNOP");
  // Sticky errors carry a mask in the second byte, and the bytes after it fill the places of the
  // set bits. Mask 05 has bits 0 and 2 set, so AA goes to byte 0 and BB to byte 2, giving
  // 0xBB00AA; mask 80 puts FF in the top byte. Bytes beyond the set bits are ignored, and bits
  // without a byte stay zero. In the PoE channel rows the length picks the layout: nine bytes are
  // single values, while fifteen hold three single bytes and six 16-bit numbers.
  const ScalarCase cases[] = {
      // PoE port readings.
      {"poe status", poe(PoEStatusKind::Status), "00 01 02 00 03 45 01 01 00 01", PayloadKind::String,
       kUnchecked,
       "Is Fault: Y, Detect Discovery: 2, Detect Good Status: N, Classify Discovery: 3, A/P Classification: "
       "4, "
       "Class Good Status: Y, Power Enabled Status: Y, Power Good Status: N, Power Valid Flag: Y"},
      {"poe voltage", poe(PoEStatusKind::Voltage), "00 B8 0B", PayloadKind::String, kUnchecked,
       "PoE Port Voltage(mV): 3000"},
      {"poe current", poe(PoEStatusKind::Current), "00 FF FF 07", PayloadKind::String, kUnchecked,
       "PoE Port Current(mA): 65535"},
      {"poe empty", poe(PoEStatusKind::Status), "", PayloadKind::Number, -1},
      {"poe0 nine bytes", nz::DecodePoEChannelStatus, "01 02 03 04 05 06 07 08 09", PayloadKind::String,
       kUnchecked, "1, 2, 3, 4.5mA, 6.7V, 8.9W"},
      {"poe0 fifteen bytes", nz::DecodePoEChannelStatus, "01 02 03 0001 0002 0003 0004 0005 0006",
       PayloadKind::String, kUnchecked, "1, 2, 3, 1.2mA, 3.4V, 5.6W"},
      {"poe0 ten bytes, odd tail", nz::DecodePoEChannelStatus, "01 02 03 0001 0002 0003 09",
       PayloadKind::String, kUnchecked, "1, 2, 3, 1.2mA, 3."},
      {"poe0 two bytes", nz::DecodePoEChannelStatus, "07 08", PayloadKind::String, kUnchecked, "7, 8, "},
      {"poe0 empty", nz::DecodePoEChannelStatus, "", PayloadKind::String, kUnchecked, "failed to get string"},
      {"poe global", nz::DecodePoEGlobalStatus, "0A 20 00 10 27 E8 03", PayloadKind::String, kUnchecked,
       "Fault mask: 0xa, PoE Temperature: 32, PoE Main Voltage(mV): 10000, PoE Total Power(mW): 1000"},
      {"poe global six bytes", nz::DecodePoEGlobalStatus, "0A 20 00 10 27 E8", PayloadKind::Number, -1},
      {"poe run active", nz::DecodePoERunCtrl, "01 05", PayloadKind::String, kUnchecked,
       "PoE Run Control: active"},
      {"poe run idle", nz::DecodePoERunCtrl, "00", PayloadKind::String, kUnchecked,
       "PoE Run Control: not active"},
      {"poe run other", nz::DecodePoERunCtrl, "02", PayloadKind::String, kUnchecked,
       "PoE Run Control: undefined"},
      {"poe run empty", nz::DecodePoERunCtrl, "", PayloadKind::Number, -1},
      // Time, clock, discovery.
      {"time midnight", nz::DecodeTime, "01 00 05 09", PayloadKind::String, kUnchecked, "12:05:09 AM"},
      {"time one pm", nz::DecodeTime, "01 0D 00 00", PayloadKind::String, kUnchecked, "01:00:00 PM"},
      {"time noon", nz::DecodeTime, "01 0C 1E 00", PayloadKind::String, kUnchecked, "12:30:00 PM"},
      {"time 24-hour", nz::DecodeTime, "02 0D 00 00", PayloadKind::String, kUnchecked, "13:00:00"},
      {"time three bytes", nz::DecodeTime, "01 0D 00", PayloadKind::String, kUnchecked,
       "failed to get time data"},
      {"clock", nz::DecodeRealTimeClock, "E8 07 03 05 0D 2D 3B", PayloadKind::String, kUnchecked,
       "2024-03-05 13:45:59"},
      {"clock six bytes", nz::DecodeRealTimeClock, "E8 07 03 05 0D 2D", PayloadKind::Number, -1},
      {"discover", nz::DecodeQlpDiscover, "02 02" + body, PayloadKind::String, kUnchecked,
       "ZEP_AudioBar-Manufacturing: ABCDEFGHIJKLMNOP"},
      {"discover keeps NULs", nz::DecodeQlpDiscover, "01 01 00" + body.substr(2) + "00", PayloadKind::String,
       kUnchecked, std::string("ZEP_SystemHub-Release: \0BCDEFGHIJKLMNOP\0", 40)},
      {"discover 17 bytes", nz::DecodeQlpDiscover, "02 02" + body.substr(2), PayloadKind::String, kUnchecked,
       "failed to get string"},
      {"discover type 4", nz::DecodeQlpDiscover, "04 02" + body, PayloadKind::String, kUnchecked,
       "failed to get string"},
      {"discover build 3", nz::DecodeQlpDiscover, "03 03" + body, PayloadKind::String, kUnchecked,
       "failed to get string"},
      // Sticky errors and zone flags (64-bit).
      {"sticky mask 05", nz::DecodeStickyErrors, "00 05 AA BB", PayloadKind::Number64, 0xBB00AA},
      {"sticky mask FF", nz::DecodeStickyErrors, "00 FF 11 22 33", PayloadKind::Number64, 0x332211},
      {"sticky surplus", nz::DecodeStickyErrors, "00 01 11 22 33", PayloadKind::Number64, 0x11},
      {"sticky high byte", nz::DecodeStickyErrors, "00 80 FF", PayloadKind::Number64,
       static_cast<long long>(0xFF00000000000000ull)},
      {"sticky two bytes", nz::DecodeStickyErrors, "00 FF", PayloadKind::Number64, 0},
      {"sticky one byte", nz::DecodeStickyErrors, "00", PayloadKind::Number64, -1},
      {"zone flags", nz::DecodeZoneFlags, "01 00 00 00 00 00 00 00", PayloadKind::Number64, 1},
      {"zone flags high", nz::DecodeZoneFlags, "00 00 00 00 00 00 00 80", PayloadKind::Number64,
       static_cast<long long>(0x8000000000000000ull)},
      {"zone flags seven bytes", nz::DecodeZoneFlags, "01 00 00 00 00 00 00", PayloadKind::Number, -1},
      // Numbers.
      {"threshold", nz::DecodeMicrophoneThreshold, "00 00 01 00", PayloadKind::Number, 256},
      {"threshold two bytes", nz::DecodeMicrophoneThreshold, "01 00", PayloadKind::Number, -1},
      {"threshold five bytes", nz::DecodeMicrophoneThreshold, "00 00 01 00 00", PayloadKind::Number, -1},
      {"rt60", nz::DecodeRt60, "01 2C", PayloadKind::Number, 300},
      {"gain -12", nz::DecodeSignedByte, "F4", PayloadKind::Number, -12},
      {"gain 12", nz::DecodeSignedByte, "0C FF", PayloadKind::Number, 12},
      {"gain empty", nz::DecodeSignedByte, "", PayloadKind::Number, -1},
      {"spi success", nz::DecodeSpiStatus, "01", PayloadKind::String, kUnchecked, "success"},
      {"spi failure", nz::DecodeSpiStatus, "00 01", PayloadKind::String, kUnchecked, "failure"},
      {"spi undefined", nz::DecodeSpiStatus, "02", PayloadKind::String, kUnchecked, "undefined"},
      {"spi empty", nz::DecodeSpiStatus, "", PayloadKind::Number, -1},
      {"subscribe four bytes", nz::DecodeOutputAudioStreamSubscribe, "FE FF FF FF", PayloadKind::Number, -2},
      {"subscribe five bytes", nz::DecodeOutputAudioStreamSubscribe, "01 02 03 04 05", PayloadKind::Number,
       -1},
      {"zupkg short", nz::DecodeZupkgStat, "00 80 01 03", PayloadKind::Number, -1},
      // Texts.
      {"opcode", nz::DecodePublishOpcode, "34 12 05 09", PayloadKind::String, kUnchecked,
       "Token: 0x1234 State: 5\n"},
      {"opcode small token", nz::DecodePublishOpcode, "0A 00 00", PayloadKind::String, kUnchecked,
       "Token: 0xa State: 0\n"},
      {"opcode short", nz::DecodePublishOpcode, "34 12", PayloadKind::String, kUnchecked,
       "failed to get publish opcode"},
      {"led state", nz::DecodeRpiLedState, "0A 01 03", PayloadKind::String, kUnchecked,
       "LED ID: 0x0a, Color: green, State: blinking"},
      {"led state unnamed", nz::DecodeRpiLedState, "0A 07 09", PayloadKind::String, kUnchecked,
       "LED ID: 0x0a, Color: 7, State: 9"},
      {"led state short", nz::DecodeRpiLedState, "0A 01", PayloadKind::String, kUnchecked,
       "failed to get Rpi LED state data"},
      {"storage short", nz::DecodeRpiDataStorage, "000102030405060708090A0B", PayloadKind::String, kUnchecked,
       "Invalid answer: only 12bytes received out of 50."},
      {"component serial", nz::DecodeComponentSerial, "41 42 43 20 31 32 33 20 34 35 36 00 00",
       PayloadKind::String, kUnchecked, "ABC123456"},
      {"component serial blanks", nz::DecodeComponentSerial, HexOf(std::string(15, ' ')), PayloadKind::String,
       kUnchecked, ""},
      {"component serial empty", nz::DecodeComponentSerial, "", PayloadKind::String, kUnchecked,
       "000000000000000"},
      {"zone definition 50 bytes", [](Response& r) { nz::DecodeZoneDefinition(r, 2); }, std::string(100, '0'),
       PayloadKind::Number, -1},
      {"zone definition 52 bytes", [](Response& r) { nz::DecodeZoneDefinition(r, 2); }, std::string(104, '0'),
       PayloadKind::Number, -1},
  };
  for (const ScalarCase& c : cases) {
    // All rows share the same assertions, so without this label a failure would not tell which
    // reply caused it.
    SCOPED_TRACE(c.what);
    const auto r = Decoded(c.decode, c.reply);
    EXPECT_EQ(r->payloadKind, c.kind);
    // Only this kind honours kUnchecked. The 64-bit and text checks below are unconditional, so
    // rows of those kinds must state their expected value; a text left out means that an empty
    // string is expected.
    if (c.kind == PayloadKind::Number && c.number != kUnchecked) {
      EXPECT_EQ(r->numberValue, c.number);
    }
    if (c.kind == PayloadKind::Number64) {
      EXPECT_EQ(r->number64Value, c.number);
    }
    if (c.kind == PayloadKind::String) {
      EXPECT_EQ(r->stringValue, c.text);
    }
    EXPECT_EQ(r->statusCode, 200) << "decoders never change the status";
  }
}

TEST(ReplyDecodersNZ, ShortPoEReplyFailsTheExchangeInsteadOfReadingPastIt) {
  // Replies just too short for their reading: nine bytes where the status needs ten, the low
  // voltage byte without its high byte, and a current reply with no value at all. An entirely
  // empty reply is a different case, which the table above expects to give -1 without an
  // exception.
  for (const auto& [kind, reply] : std::vector<std::pair<nz::PoEStatusKind, std::string>>{
           {nz::PoEStatusKind::Status, "00 01 02 00 03 45 01 01 00"},
           {nz::PoEStatusKind::Voltage, "00 B8"},
           {nz::PoEStatusKind::Current, "00"}}) {
    auto r = device::command::MakeResponse("Success");
    r->payload = FromHex(reply);
    EXPECT_THROW(nz::DecodePoEPortStatus(*r, kind), std::out_of_range) << reply;
  }
}

// Unlike the PoE port decoder, this one does not let the failure escape: a single byte gives -1
// and a message, and the caller still sees a success status. The exact message text is part of the
// expectation.
TEST(ReplyDecodersNZ, Rt60ShortReplyKeepsTheStatusAndExplains) {
  const auto r = Decoded(nz::DecodeRt60, "01");
  EXPECT_EQ(std::make_tuple(r->numberValue, r->message, r->statusName),
            std::make_tuple(-1, std::string("invalid vector subscript"), std::string("Success")));
}

TEST(ReplyDecodersNZ, Records) {
  // Zone definition: 24 big-endian signed coordinates and three bytes.
  Bytes zone{0xFF, 0xFE};
  // Coordinate number i gets the value i, so a swapped or shifted field shows up as a wrong
  // number. Only coordinate 0 differs: FF FE is -2, which proves the sign is kept. Together they
  // take 48 bytes, and the next line brings the reply to 51.
  for (std::uint8_t i = 1; i < 24; ++i) zone.insert(zone.end(), {0x00, i});
  zone.insert(zone.end(), {3, 4, 5});
  // The zone index is not in the payload. The caller passes it, here 6, and it must come back in
  // zoneIndex.
  auto r = Decoded([](Response& x) { nz::DecodeZoneDefinition(x, 6); }, zone);
  ASSERT_EQ(r->payloadKind, PayloadKind::ZoneDefinition);
  // Refers into the response that `r` holds, so it must not be used once `r` is given the next
  // result. The same goes for the other record references in this test.
  const auto& z = r->zoneDefinition;
  // point7.z is the last coordinate, at position 7 * 3 + 2 = 23, and therefore holds 23.
  EXPECT_EQ(std::make_tuple(z.point0.x, z.point0.y, z.point0.z, z.point7.z),
            std::make_tuple(std::int16_t{-2}, std::int16_t{1}, std::int16_t{2}, std::int16_t{23}));
  EXPECT_EQ(std::make_tuple(z.bitShift, z.zonePriority, z.numberOfVertices, z.zoneIndex),
            std::make_tuple(std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{5}, std::uint8_t{6}));

  // Room dimensions and the second bar: nine big-endian int32 and a byte.
  r = Decoded(nz::DecodeRoomDimensionsInternal,
              "FFFFFFFF 00000002 00000003 00000004 00000005 00000006 FFFFFF9C 00000008 00000009 02");
  ASSERT_EQ(r->payloadKind, PayloadKind::RoomDimensions);
  const auto& d = r->roomDimensions;
  // The fields are picked from both ends and the middle of the record. The seventh integer,
  // FFFFFF9C, is -100 and lands in bar1_x; the 37th byte is the orientation.
  EXPECT_EQ(std::make_tuple(d.x_limit_left, d.x_limit_right, d.z_limit_up, d.bar1_x, d.bar1_z,
                            d.bar1_to_bar0_orientation),
            std::make_tuple(-1, 2, 6, -100, 9, std::uint8_t{2}));
  // A 36-byte reply keeps its kind and leaves the record all zero.
  r = Decoded(nz::DecodeRoomDimensionsInternal, std::string(72, 'F'));
  EXPECT_EQ(r->payloadKind, PayloadKind::RoomDimensions);
  // Had any of the FF bytes been decoded, the integers would be -1 and the orientation 255, so
  // zeros prove that nothing was taken from the reply.
  EXPECT_EQ(std::make_tuple(r->roomDimensions.x_limit_left, r->roomDimensions.bar1_z,
                            r->roomDimensions.bar1_to_bar0_orientation),
            std::make_tuple(0, 0, std::uint8_t{0}));

  r = Decoded(nz::DecodeRoomDimensionsZep, "00000001 00000002 00000003 00000004 00000005 FFFFFFFA");
  ASSERT_EQ(r->payloadKind, PayloadKind::ZepRoomDimensions);
  EXPECT_EQ(std::make_tuple(r->zepRoomDimensions.x_limit_left, r->zepRoomDimensions.z_limit_up),
            std::make_tuple(1, -6));
  // Fifty digits are 25 bytes, one more than the six integers need. A surplus byte is not ignored
  // here: the record stays zero.
  r = Decoded(nz::DecodeRoomDimensionsZep, std::string(50, 'F'));
  EXPECT_EQ(r->payloadKind, PayloadKind::ZepRoomDimensions);
  EXPECT_EQ(std::make_tuple(r->zepRoomDimensions.x_limit_left, r->zepRoomDimensions.z_limit_up),
            std::make_tuple(0, 0));

  // Package install status: five bytes, more ignored.
  r = Decoded(nz::DecodeZupkgStat, "00 80 01 03 40 FF");
  ASSERT_EQ(r->payloadKind, PayloadKind::PackageInstallStatus);
  const auto& s = r->zupkgStatus;
  // 0x80 must read as 128 and not as a negative number, so the progress bytes are unsigned.
  EXPECT_EQ(std::make_tuple(s.gstat, s.fwProg, s.comp, s.state, s.stProg),
            std::make_tuple(std::uint8_t{0}, std::uint8_t{128}, std::uint8_t{1}, std::uint8_t{3},
                            std::uint8_t{64}));

  // Stream subscription: an unknown format code becomes 0.
  r = Decoded(nz::DecodeOutputAudioStreamSubscribe, "01 00 00 00 02 05 00 10 00");
  ASSERT_EQ(r->payloadKind, PayloadKind::AudioStreamSubscription);
  const auto& a = r->audioSubscription;
  // value32 is sent low byte first, so 01 00 00 00 is 1. Only the code is replaced when it is
  // unknown; the fields around it keep the values received.
  EXPECT_EQ(std::make_tuple(a.value32, a.value8, a.code, a.value16),
            std::make_tuple(1u, 2, 0, std::uint16_t{16}));
  // The same reply with code 4, which is known and passes through unchanged. Together the two
  // replies mark the border between 4 and 5.
  r = Decoded(nz::DecodeOutputAudioStreamSubscribe, "01 00 00 00 02 04 00 10 00");
  EXPECT_EQ(r->audioSubscription.code, 4);

  // Data storage: 50 bytes as upper-case hex, each followed by a blank.
  std::string storage, expected;
  // Byte i has the value i, from 00 to 31 in hex, so the order of the bytes is tested along with
  // their format. The low digits run through A to F, which makes the upper case matter.
  for (int i = 0; i < 50; ++i) {
    static const char* digits = "0123456789ABCDEF";
    const std::string hex{digits[i >> 4], digits[i & 15]};
    storage += hex;
    expected += hex + " ";
  }
  r = Decoded(nz::DecodeRpiDataStorage, storage);
  EXPECT_EQ(r->stringValue, expected);
  // Fifty times two digits and a blank, counting the blank after the last byte.
  EXPECT_EQ(r->stringValue.size(), 150u);
}

}  // namespace
}  // namespace bexlon::testing
