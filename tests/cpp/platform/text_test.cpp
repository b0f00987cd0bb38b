/*
 * Converts text between UTF-8, UTF-16 and wide strings and checks what becomes of input that is
 * not valid. A wide element holds a whole code point here, so a character beyond U+FFFF is one
 * element and not a pair. Bad input never fails a conversion: it turns into U+FFFD. A seeded
 * random test then checks that decoded text survives encoding and decoding again.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace bexlon::platform {
namespace {

constexpr wchar_t kFffd = static_cast<wchar_t>(0xFFFD);

TEST(Text, ValidUtf8RoundTripsThroughWide) {
  // One character of each UTF-8 length from one to four bytes, then U+10FFFF, the highest code
  // point.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4\xF4\x8F\xBF\xBFz";
  const std::wstring wide = Utf8ToWide(text);
  EXPECT_EQ(wide, (std::wstring{L'a', 0xE9, 0x20AC, 0x1F3A4, 0x10FFFF, L'z'}));
  EXPECT_EQ(WideToUtf8(wide), text);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  // A cut-off but so far valid sequence gives one replacement, and the byte that broke it is read
  // afresh: E2 82 z gives U+FFFD and z. Bytes that cannot belong together give one each: 80 may
  // not follow E0, so E0 80 AF gives three.
  const struct {
    const char* name;
    std::string input;
    std::wstring expected;
  } kCases[] = {
      {"lone continuation", "a\x80z", {L'a', kFffd, L'z'}},
      {"bad lead bytes", "\xC0\xC1\xF5\xFF", {kFffd, kFffd, kFffd, kFffd}},
      {"over-long slash", "\xE0\x80\xAF", {kFffd, kFffd, kFffd}},
      {"surrogate", "\xED\xA0\x80", {kFffd, kFffd, kFffd}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {kFffd, kFffd, kFffd, kFffd}},
      {"missing continuation", "\xE2\x82z", {kFffd, L'z'}},
      {"truncated at end", "ok\xF0\x9F\x8E", {L'o', L'k', kFffd}},
  };
  for (const auto& c : kCases) EXPECT_EQ(Utf8ToWide(c.input), c.expected) << c.name;
}

TEST(Text, TruncatedSequenceNeverReadsPastTheInput) {
  // Exact-size heap blocks: a read past the end shows under the sanitizer.
  const char full[] = "\xF0\x9F\x8E\xA4";
  // One to three bytes are a cut-off sequence and give one replacement; all four give the
  // character itself, so the size is 1 each time.
  for (std::size_t n = 1; n <= 4; ++n) {
    std::unique_ptr<char[]> block(new char[n]);
    std::memcpy(block.get(), full, n);
    const std::wstring wide = Utf8ToWide(std::string_view(block.get(), n));
    EXPECT_EQ(wide.size(), 1u) << n;
  }
}

TEST(Text, ArbitraryBytesDecodeToScalarValuesThatReencodeStably) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> length(0, 12);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 5000; ++round) {
    const std::size_t n = static_cast<std::size_t>(length(random));
    std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(byte(random));
    const std::wstring wide = Utf8ToWide(std::string_view(block.get(), n));
    ASSERT_LE(wide.size(), n);
    for (wchar_t c : wide) {
      const auto cp = static_cast<std::uint32_t>(c);
      ASSERT_TRUE(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) << cp;
    }
    // Compares wide text and not bytes, because a bad byte such as 80 comes back as EF BF BD.
    // After the first decoding nothing may change any more.
    ASSERT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
  }
}

TEST(Text, WideElementsThatAreNotScalarValuesAreReplaced) {
  const std::wstring wide{L'a', static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0x110000), L'b'};
  // The literal is split because a b straight after \xBD would be read as a further hex digit.
  EXPECT_EQ(WideToUtf8(wide),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // A surrogate pair carried over from UTF-16 is joined.
  const std::wstring pair{static_cast<wchar_t>(0xD83C), static_cast<wchar_t>(0xDFA4)};
  // 0xD83C gives 0x3C << 10 = 0xF000 and 0xDFA4 gives 0x3A4; with 0x10000 added they make U+1F3A4.
  EXPECT_EQ(WideToUtf8(pair), "\xF0\x9F\x8E\xA4");
}

TEST(Text, Utf16Conversions) {
  const std::u16string utf16 = u"K\u00e9\U0001F3A4";
  EXPECT_EQ(Utf16ToWide(utf16), (std::wstring{L'K', 0xE9, 0x1F3A4}));
  EXPECT_EQ(WideToUtf16(Utf16ToWide(utf16)), utf16);
  // The high surrogate has no partner, and the b after it must not be swallowed as one.
  const std::u16string unpaired{u'a', static_cast<char16_t>(0xD800), u'b'};
  EXPECT_EQ(Utf16ToWide(unpaired), (std::wstring{L'a', kFffd, L'b'}));
  // As bytes: little-endian units, a pair for text beyond U+FFFF, no
  // terminator.
  EXPECT_EQ(WideToUtf16LeBytes(L"K\U0001F600"), (std::vector<std::uint8_t>{'K', 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_TRUE(WideToUtf16LeBytes(L"").empty());
}

TEST(Text, ToLowerFoldsLettersAndKeepsTheRest) {
  EXPECT_EQ(ToLower(LR"(\\?\USB#VID_5C93&PID_0002#SN-Ab9\x)"), LR"(\\?\usb#vid_5c93&pid_0002#sn-ab9\x)");
  EXPECT_EQ(ToLower(L""), L"");
}

}  // namespace
}  // namespace bexlon::platform
