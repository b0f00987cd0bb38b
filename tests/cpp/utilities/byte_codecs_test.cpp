/*
 * Pins the byte-level codecs to known answers: CRC-16, CRC-32, MD5, LEB128 integers, and
 * conversions between wide text, UTF-8, path bytes and UTF-16LE. Expected values come from
 * published check values, digests taken with md5sum, a bitwise reference computed in the test, or
 * a round trip through the opposite function. Null, empty, negative-length, truncated and overlong
 * inputs are covered next to the ordinary ones, because callers can rely on the exact result for
 * each. Several inputs sit in heap blocks of exactly their size, so that a sanitizer build reports
 * a read beyond the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Utilities/ByteCodecs.h"
#include "platform/Text.h"

namespace bexlon::utilities {
namespace {

// Each char becomes its unsigned byte, so "\xC3" gives 195. A literal passed in ends at its first
// NUL.
std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A non-owning shared pointer into a buffer that outlives the coder.
std::shared_ptr<std::uint8_t> Borrow(std::uint8_t* p) {
  // The aliasing constructor with an empty owner: get() returns `p`, but there is no control
  // block, so nothing is ever deleted and the array has to outlive the pointer.
  return std::shared_ptr<std::uint8_t>(std::shared_ptr<void>(), p);
}

// ---------------------------------------------------------------- CRC-16

TEST(Crc16, ModbusCheckValueAndEmptyInput) {
  EXPECT_EQ(Crc16(Bytes("123456789")), 0x4B37);
  // No input leaves the start value 0xFFFF as it is, and a null pointer counts as no input even
  // with a length of 5.
  EXPECT_EQ(Crc16(std::vector<std::uint8_t>{}), 0xFFFF);
  EXPECT_EQ(Crc16(nullptr, 5), 0xFFFF);
}

TEST(Crc16, VectorAndPointerFormsAgreeAndMatchBitwiseReference) {
  // 1031 is 128 * 8 + 7, so an implementation that takes several bytes at a time also has a
  // remainder to handle.
  std::vector<std::uint8_t> data(1031);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  // The plain form of the algorithm, one bit at a time with the low bit first; 0xA001 is the
  // polynomial 0x8005 with its bits reversed. The first byte is 11, so 0xFFFF becomes 0xFFF4. Two
  // zero bits shift out, giving 0x7FFA and 0x3FFD, then a one bit gives 0x1FFE ^ 0xA001 = 0xBFFF.
  std::uint16_t reference = 0xFFFF;
  for (std::uint8_t b : data) {
    reference ^= b;
    for (int bit = 0; bit < 8; ++bit) {
      reference = (reference & 1) ? static_cast<std::uint16_t>((reference >> 1) ^ 0xA001)
                                  : static_cast<std::uint16_t>(reference >> 1);
    }
  }
  EXPECT_EQ(Crc16(data), reference);
  EXPECT_EQ(Crc16(data.data(), data.size()), reference);
}

// ---------------------------------------------------------------- CRC-32

TEST(Crc32, StandardCheckValue) {
  const auto data = Bytes("123456789");
  EXPECT_EQ(Crc32(0, data.data(), static_cast<std::int32_t>(data.size())), 0xCBF43926u);
}

TEST(Crc32, ContinuingFromAPreviousResultEqualsOneCall) {
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 3));
  const std::uint32_t whole = Crc32(0, data.data(), 5000);
  // Splits 0 and 5000 leave one of the two calls without bytes, so it has to hand its seed
  // through. The odd splits start the second call at an odd offset, and 4999 leaves it a single
  // byte.
  for (std::int32_t split : {0, 1, 3, 4, 7, 2500, 4999, 5000}) {
    const std::uint32_t first = Crc32(0, data.data(), split);
    EXPECT_EQ(Crc32(first, data.data() + split, 5000 - split), whole) << "split " << split;
  }
}

// A zero length, a negative length and a null pointer all leave the running checksum unchanged, so
// an empty piece may stand anywhere in a chain of calls.
TEST(Crc32, NoBytesReturnsTheSeed) {
  const std::uint8_t byte = 1;
  EXPECT_EQ(Crc32(0x12345678u, &byte, 0), 0x12345678u);
  EXPECT_EQ(Crc32(0x12345678u, &byte, -4), 0x12345678u);
  EXPECT_EQ(Crc32(0x12345678u, nullptr, 4), 0x12345678u);
}

// ---------------------------------------------------------------- MD5

TEST(Md5, RfcSuite) {
  const struct {
    const char* input;
    const char* hex;
  } kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : kCases) {
    std::uint8_t digest[kMd5DigestSize];
    const auto data = Bytes(c.input);
    // data() of an empty vector may be null, and Md5 refuses a null input even at length 0 (see
    // NullPointersAndNegativeLengthWriteNothing), so the empty case passes a real address.
    const std::uint8_t empty = 0;
    const std::uint8_t* p = data.empty() ? &empty : data.data();
    ASSERT_EQ(Md5(p, static_cast<std::int32_t>(data.size()), digest), 0);
    EXPECT_EQ(Md5ToHex(digest), c.hex) << '"' << c.input << '"';
  }
}

TEST(Md5, PaddingBoundaries) {
  // Lengths around the 56-byte padding limit and the block size, each input
  // in an exact-size buffer; digests from md5sum of that many 'x' bytes.
  const struct {
    std::size_t length;
    const char* hex;
  } kCases[] = {
      {55, "04364420e25c512fd958a70738aa8f72"},  {56, "668a72d5ba17f08e62dabcafad6db14b"},
      {57, "693037871c4a9d3d8685018905cb530a"},  {63, "7dc2ca208106a2f703567bdff99d8981"},
      {64, "c1bb4f81d892b2d57947682aeb252456"},  {65, "1bc932052302d074bdec39795fe00cf6"},
      {119, "ab347a5f68c8a443cfcddc633f12c24f"}, {120, "fb98667f98096de92620b64f46e1c5b5"},
      {128, "d69cb61a6ee87200676eb0d4b90edbcb"},
  };
  for (const auto& c : kCases) {
    // Padding adds one marker byte and an eight-byte length. 55 + 9 = 64 fills one block exactly,
    // while 56 needs a second; 119 and 120 are the same step one block further on.
    std::vector<std::uint8_t> data(c.length, 'x');
    std::uint8_t digest[16];
    ASSERT_EQ(Md5(data.data(), static_cast<std::int32_t>(c.length), digest), 0);
    EXPECT_EQ(Md5ToHex(digest), c.hex) << c.length;
  }
}

TEST(Md5, OneMebibyteMatchesMd5sum) {
  std::vector<std::uint8_t> data(1u << 20);
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    // The product wraps modulo 2^32 and its top byte is kept: i = 1 gives 2654435761 = 0x9E3779B1,
    // so 0x9E. The digest below belongs to exactly these bytes; a change to the formula or the
    // size needs a new one from md5sum.
    data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  }
  std::uint8_t digest[16];
  ASSERT_EQ(Md5(data.data(), static_cast<std::int32_t>(data.size()), digest), 0);
  EXPECT_EQ(Md5ToHex(digest), "900fad0e36be8d5ba0cb1653208c9f07");
}

TEST(Md5, NullPointersAndNegativeLengthWriteNothing) {
  std::uint8_t digest[16];
  // A recognisable filling, so that the loop at the end can tell that no refused call wrote to the
  // digest, not even in part.
  std::memset(digest, 0xAB, sizeof digest);
  const std::uint8_t data[1] = {0};
  EXPECT_EQ(Md5(data, 1, nullptr), -1);
  EXPECT_EQ(Md5(nullptr, 0, digest), -1);
  EXPECT_EQ(Md5(data, -1, digest), -1);
  for (std::uint8_t b : digest) EXPECT_EQ(b, 0xAB);
}

TEST(Md5ToHex, AppendsOnlyWhenTheDigitsFit) {
  std::uint8_t digest[16];
  // Multiplying by 17 repeats the hex digit: 10 * 17 = 170 = 0xAA. The expected text thus also
  // shows that letters come out in lower case.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(i * 17);
  const std::string expected = "00112233445566778899aabbccddeeff";

  // The text is appended behind what the buffer already holds, so it has to start as a terminated
  // string. Empty, it has just enough room for the 32 digits and the terminator.
  char exact[kMd5HexSize] = "";
  ASSERT_TRUE(Md5ToHex(digest, exact));
  EXPECT_EQ(std::string(exact), expected);

  char prefixed[40] = "ab:";
  ASSERT_TRUE(Md5ToHex(digest, prefixed, sizeof prefixed));
  EXPECT_EQ(std::string(prefixed), "ab:" + expected);

  char full[kMd5HexSize] = "x";  // the digits no longer fit behind "x"
  EXPECT_FALSE(Md5ToHex(digest, full));
  EXPECT_EQ(std::string(full), "x");

  // Without a terminator there is no end to append at; the search for it has to stop at the
  // buffer's size and report failure.
  char unterminated[kMd5HexSize];
  std::memset(unterminated, 'z', sizeof unterminated);
  EXPECT_FALSE(Md5ToHex(digest, unterminated));
}

// ---------------------------------------------------------------- LEB128

TEST(VarIntDecoder, DecodesWithinItsLimit) {
  // Seven bits per byte, lowest group first, the top bit meaning that more follow: 0x65 + 0x0E *
  // 128 + 0x26 * 16384 = 101 + 1792 + 622592 = 624485, the number the encoder test writes.
  std::uint8_t bytes[] = {0xE5, 0x8E, 0x26};
  const VarIntDecoder three(Borrow(bytes), 3);
  EXPECT_TRUE(three.Ok());
  EXPECT_EQ(three.Value(), 0x65u + 0x0Eu * 128 + 0x26u * 16384);
  EXPECT_EQ(three.Length(), 3);

  // The second byte still announces another one, so a limit of 2 cuts the number short. Value and
  // length then read 0 instead of the part decoded so far.
  const VarIntDecoder two(Borrow(bytes), 2);
  EXPECT_FALSE(two.Ok());
  EXPECT_EQ(two.Value(), 0u);
  EXPECT_EQ(two.Length(), 0);

  std::uint8_t zero[] = {0x00};
  const VarIntDecoder z(Borrow(zero), 1);
  EXPECT_TRUE(z.Ok());
  EXPECT_EQ(z.Value(), 0u);
  EXPECT_EQ(z.Length(), 1);

  const VarIntDecoder none(Borrow(zero), 0);
  EXPECT_FALSE(none.Ok());
}

TEST(VarIntDecoder, RejectsOverlongInputAfterTenBytes) {
  std::uint8_t bytes[11];
  // Every byte announces another. Ten groups of seven bits already exceed 64, so decoding gives up
  // although an eleventh byte is available.
  std::memset(bytes, 0x80, sizeof bytes);
  const VarIntDecoder d(Borrow(bytes), 11);
  EXPECT_FALSE(d.Ok());
  EXPECT_EQ(d.Length(), 0);
  EXPECT_EQ(d.Value(), 0u);

  // Ten bytes: of the last only bit 0 lands (bit 63), the rest is dropped.
  std::uint8_t max[10];
  std::memset(max, 0xFF, 9);
  max[9] = 0x7F;
  const VarIntDecoder m(Borrow(max), 10);
  EXPECT_TRUE(m.Ok());
  EXPECT_EQ(m.Value(), ~0ull);
  EXPECT_EQ(m.Length(), 10);
}

TEST(VarIntDecoder, TruncatedInputNeverReadsPastItsBound) {
  // Each prefix of a valid encoding lives in its own exact-size heap block,
  // so a read past the bound shows under the address sanitizer.
  const std::uint8_t encoded[] = {0xE5, 0x8E, 0xA6, 0x81, 0x01};
  // The first four bytes all have the top bit set and only 0x01 ends the number, so each prefix of
  // 1 to 4 bytes is incomplete.
  for (std::size_t n = 1; n < sizeof encoded; ++n) {
    std::unique_ptr<std::uint8_t[]> prefix(new std::uint8_t[n]);
    std::memcpy(prefix.get(), encoded, n);
    const VarIntDecoder d(prefix.get(), n);
    EXPECT_FALSE(d.Ok()) << n;
    EXPECT_EQ(d.Length(), 0) << n;
  }
  const VarIntDecoder whole(encoded, sizeof encoded);
  EXPECT_TRUE(whole.Ok());
  EXPECT_EQ(whole.Length(), 5);
  const VarIntDecoder nothing(nullptr, 8);
  EXPECT_FALSE(nothing.Ok());
}

TEST(VarIntEncoder, EncodesAndFailsWhenOutOfRoom) {
  std::uint8_t out[10] = {};
  const VarIntEncoder e(624485, Borrow(out), 10);
  EXPECT_TRUE(e.Ok());
  ASSERT_EQ(e.Length(), 3);
  EXPECT_EQ(out[0], 0xE5);
  EXPECT_EQ(out[1], 0x8E);
  EXPECT_EQ(out[2], 0x26);

  // Filled with 0xFF so that the written zero shows: the value 0 still takes one byte.
  std::uint8_t zero[1] = {0xFF};
  const VarIntEncoder z(0, Borrow(zero), 1);
  EXPECT_TRUE(z.Ok());
  EXPECT_EQ(z.Length(), 1);
  EXPECT_EQ(zero[0], 0x00);

  std::uint8_t small[2] = {0, 0x55};
  // 300 is 2 * 128 + 44 and needs two bytes, 0xAC (44 with the top bit set) and 0x02, but there is
  // room for one. A failed encoder reports length 0 even though it has already changed the output.
  const VarIntEncoder f(300, Borrow(small), 1);
  EXPECT_FALSE(f.Ok());
  EXPECT_EQ(f.Length(), 0);
  EXPECT_EQ(small[0], 0xAC);  // written before the room ran out
  EXPECT_EQ(small[1], 0x55);  // never touched
}

TEST(VarInt, RoundTripsAcrossGroupBoundaries) {
  // The values sit where the length changes: 127 takes one byte and 128 two, 16383 two and 16384
  // three. 1 << 56 is the first to need nine, and all 64 bits set need ten.
  const std::uint64_t kValues[] = {0, 1, 127, 128, 16383, 16384, 0xFFFFFFFFu, 1ull << 56, ~0ull >> 1, ~0ull};
  for (std::uint64_t value : kValues) {
    std::uint8_t buffer[10];
    const VarIntEncoder e(value, buffer, sizeof buffer);
    ASSERT_TRUE(e.Ok()) << value;
    // The decoder gets only the encoder's length as its limit, so an encoding whose last byte
    // still announced another would fail here.
    const VarIntDecoder d(buffer, e.Length());
    ASSERT_TRUE(d.Ok()) << value;
    EXPECT_EQ(d.Value(), value);
    EXPECT_EQ(d.Length(), e.Length());
  }
}

// ---------------------------------------------------------------- UTF-8

TEST(StringConversion, EmptyInEmptyOut) {
  EXPECT_EQ(ToWide(""), L"");
  EXPECT_EQ(ToUtf8(L""), "");
}

TEST(StringConversion, TextBeyondLatin1RoundTrips) {
  // The `e` is written as \x65 because a hex escape takes every hex digit that follows: "\x9Fe"
  // would be read as one escape.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC "
      "\xF0\x9F\x8E\xA4";  // "Grüße € 日本 🎤"
  const std::wstring wide = ToWide(text);
  EXPECT_EQ(wide, L"Gr\u00FC\u00DFe \u20AC \u65E5\u672C \U0001F3A4");
  EXPECT_EQ(ToUtf8(wide), text);
}

// A path's bytes through PathToWide and back: every string of one and two
// bytes, and longer ones at the edges of UTF-8 (a truncated sequence, an
// encoded surrogate, an overlong form, a code point past U+10FFFF, a name
// mixing both kinds). Each comes back as it was, no two get the same text,
// valid UTF-8 gets what ToWide gives, and ToUtf8 of any of them is UTF-8.
TEST(PathToWide, EveryByteStringComesBackAndNoTwoShareAText) {
  // A set, because some strings arise twice ("\xC0\xAF" is also among the two-byte ones) and a
  // repeated path would fail the uniqueness check below. The last literal is split so that `b` is
  // not read as part of the escape before it.
  std::set<std::string> paths = {"\xE9\xFF.json",
                                 "caf\xC3\xA9",
                                 "\xF0\x9F\x8E\xA4",
                                 "\xF0\x9F\x8E",
                                 "\xED\xB2\x80",
                                 "\xC0\xAF",
                                 "\xF4\x90\x80\x80",
                                 "a\xE9"
                                 "b\xC3\xA9\xFF"};
  // 256 strings of one byte and 65536 of two, those containing a NUL included.
  for (int a = 0; a < 256; ++a) {
    paths.emplace(1, static_cast<char>(a));
    for (int b = 0; b < 256; ++b) paths.insert({static_cast<char>(a), static_cast<char>(b)});
  }
  std::set<std::wstring> texts;
  for (const std::string& path : paths) {
    const std::wstring wide = PathToWide(path);
    // Assertions that end the test at once, since a broken mapping could otherwise report a
    // failure for each of some 65,000 paths.
    ASSERT_EQ(PathFromWide(wide), path);
    ASSERT_TRUE(texts.insert(wide).second) << "a second path gives the text of another";
    // A path that survives ToWide and ToUtf8 unchanged is taken as valid UTF-8; only for those
    // must both conversions agree.
    if (ToUtf8(ToWide(path)) == path) {
      ASSERT_EQ(wide, ToWide(path));
    }
    // `narrow` may differ from `path`. It only has to pass the same round-trip test, which is how
    // the test recognises UTF-8.
    const std::string narrow = ToUtf8(wide);
    ASSERT_EQ(ToUtf8(ToWide(narrow)), narrow);
  }
}

// ---------------------------------------------------------------- UTF-16LE

TEST(Utf16LeToWide, PairsSurrogatesAndStopsAtTheTerminator) {
  const wchar_t kFffd = static_cast<wchar_t>(0xFFFD);
  // Units are stored low byte first: 0x3D, 0xD8 is 0xD83D and 0x00, 0xDE is 0xDE00. Together they
  // give 0x10000 + 0x3D * 1024 + 0x200 = U+1F600. A surrogate without its partner becomes U+FFFD
  // and the unit after it is still read, while half a unit at the end is dropped.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::wstring expected;
  } kCases[] = {
      {"plain", {'S', 0, 'N', 0}, L"SN"},
      {"pair beyond U+FFFF", {'S', 0, 'N', 0, 0x3D, 0xD8, 0x00, 0xDE}, L"SN\U0001F600"},
      {"terminator ends the text", {'A', 0, 0, 0, 'B', 0}, L"A"},
      {"odd trailing byte", {'A', 0, 'B'}, L"A"},
      {"lone high surrogate", {0x3D, 0xD8, 'A', 0}, {kFffd, L'A'}},
      {"lone low surrogate", {0x00, 0xDE, 'A', 0}, {kFffd, L'A'}},
      {"high surrogate at the end", {'A', 0, 0x3D, 0xD8}, {L'A', kFffd}},
      {"empty", {}, L""},
  };
  for (const auto& c : kCases) EXPECT_EQ(Utf16LeToWide(c.bytes), c.expected) << c.name;
  EXPECT_EQ(Utf16LeToWide(nullptr, 8), L"");
}

TEST(Utf16LeToWide, ReadsBackWhatThePlatformEncodes) {
  // The last text puts the highest code point, the pair DBFF DFFF, in front of U+FFFF, a single
  // unit above the surrogate range that must not be taken for half of a pair.
  for (const std::wstring text :
       {L"USB\\VID_5C93&PID_0011\\SN0001", L"SN\U0001F600", L"\u00e9\U0010FFFF\uFFFF"}) {
    const std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(text);
    EXPECT_EQ(Utf16LeToWide(bytes), text);
    // An exact-size block: a read past the end shows under the sanitizer.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), block.get());
    EXPECT_EQ(Utf16LeToWide(block.get(), bytes.size()), text);
  }
}

}  // namespace
}  // namespace bexlon::utilities
