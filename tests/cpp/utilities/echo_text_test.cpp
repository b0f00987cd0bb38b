// Texts from outside as messages repeat them: plain ones unchanged, control
// characters escaped, long ones cut with a marker between UTF-8 sequences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilities/EchoText.h"

namespace bexlon::utilities {
namespace {

using namespace std::string_literals;

TEST(EchoText, KeepsPlainTextsAndEscapesControlCharacters) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"speaker_volume", "speaker_volume"},
      {"/tmp/m\u00f6ck dir/bar.json", "/tmp/m\u00f6ck dir/bar.json"},
      {"USB\\VID_5C93", "USB\\VID_5C93"},
      {"speaker\0volume"s, "speaker\\x00volume"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      // A lead byte takes only continuation bytes with it: what follows a
      // stray one is escaped all the same.
      {"\xC3\n", "\xC3\\n"},
      {"\xE2\x82\0x"s, "\xE2\x82\\x00x"},
      {"\xF0\x9F\x98\t", "\xF0\x9F\x98\\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(EchoText(c.in), c.out) << c.out;
}

TEST(EchoText, CutsWhatDoesNotFitWithAMarker) {
  // A text of exactly the limit is whole; one byte more is cut.
  EXPECT_EQ(EchoText(std::string(kEchoLimit, 'a')), std::string(kEchoLimit, 'a'));
  EXPECT_EQ(EchoText(std::string(kEchoLimit + 1, 'a')), std::string(kEchoLimit, 'a') + "... (1 more bytes)");
  const std::string huge(10 * 1024 * 1024, 'n');
  EXPECT_EQ(EchoText(huge), std::string(kEchoLimit, 'n') + "... (10485248 more bytes)");

  struct Case {
    const char* label;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::vector<Case> cases = {
      // An escape counts with its own length and is never split.
      {"escape at the edge", "ab\0cd"s, 4, "ab... (3 more bytes)"},
      {"escape within", "ab\0cd"s, 6, "ab\\x00... (2 more bytes)"},
      // A UTF-8 sequence is kept whole or left out whole.
      {"two-byte sequence at the edge", "abc\xC3\xB6", 4, "abc... (2 more bytes)"},
      {"four-byte sequence", "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80... (1 more bytes)"},
      // A stray lead byte stands alone; the sequence after it stays whole.
      {"stray lead byte before a sequence", "\xC3\xC3\xB6", 2, "\xC3... (2 more bytes)"},
      // A malformed text is walked byte by byte, never past its end.
      {"truncated sequence", "ab\xE2\x82", 10, "ab\xE2\x82"},
  };
  for (const Case& c : cases) EXPECT_EQ(EchoText(c.in, c.limit), c.out) << c.label;
}

}  // namespace
}  // namespace bexlon::utilities
