/*
 * Holds the text and byte forms of a Guid to one fixed value, then to a hundred freshly created
 * ones. GuidToString writes lower case in braces, while ParseGuidString takes either case and
 * hands back a status beside its output argument. ToWireBytes and FromWireBytes are checked as
 * inverses of each other.
 */
#include "platform/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace bexlon::platform {
namespace {

const Guid kUsbClass{0xA5DCBF10u, 0x6530u, 0x11D2u, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

TEST(Guid, BracedLowerCaseTextAndParseOfEitherCase) {
  EXPECT_EQ(GuidToString(kUsbClass), "{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  EXPECT_EQ(GuidToWideString(kUsbClass), L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
  Guid parsed;
  ASSERT_EQ(ParseGuidString(std::string("{A5DCBF10-6530-11D2-901F-00C04FB951ED}"), parsed), hr::kOk);
  EXPECT_EQ(parsed, kUsbClass);
  Guid wide;
  ASSERT_EQ(ParseGuidString(std::wstring(L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}"), wide), hr::kOk);
  EXPECT_EQ(wide, kUsbClass);
}

TEST(Guid, MalformedTextIsRefusedAndLeavesTheOutputAlone) {
  const char* kBad[] = {
      "",
      "a5dcbf10-6530-11d2-901f-00c04fb951ed",     // no braces
      "{a5dcbf10-6530-11d2-901f-00c04fb951e}",    // short
      "{a5dcbf10-6530-11d2-901f-00c04fb951edd}",  // long
      "{a5dcbf10-6530-11d2-901f_00c04fb951ed}",   // wrong separator
      "{a5dcbf1g-6530-11d2-901f-00c04fb951ed}",   // not hex
      "(a5dcbf10-6530-11d2-901f-00c04fb951ed)",
  };
  for (const char* text : kBad) {
    // Preloaded with a known value, so a parser that writes before it has checked the whole text
    // shows up as a changed output.
    Guid out = kUsbClass;
    EXPECT_EQ(ParseGuidString(std::string(text), out), hr::kClassString) << text;
    EXPECT_EQ(out, kUsbClass);
  }
  // A wide character whose low byte looks like a digit is not a digit.
  std::wstring wide = L"{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  // Cut to eight bits, 0x161 becomes 0x61, the very digit it replaces, so a parser that narrows
  // first would accept this text.
  wide[1] = static_cast<wchar_t>(0x161);  // low byte 'a'
  Guid out;
  EXPECT_EQ(ParseGuidString(wide, out), hr::kClassString);
}

TEST(Guid, WireBytesUseTheWindowsMemoryLayout) {
  const auto bytes = ToWireBytes(kUsbClass);
  // The first three fields are stored low byte first, 0xA5DCBF10 as 10 BF DC A5; the last eight
  // bytes keep their order.
  const std::uint8_t expected[16] = {0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11,
                                     0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[static_cast<std::size_t>(i)], expected[i]) << i;
  EXPECT_EQ(FromWireBytes(expected), kUsbClass);
}

TEST(Guid, CreatedGuidsAreRandomVersion4AndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Guid g;
    ASSERT_TRUE(CreateGuid(g));
    // The version is the top four bits of data3, the variant the top two of data4[0]: binary 10,
    // so 0x80 to 0xBF pass.
    EXPECT_EQ(g.data3 >> 12, 4);
    EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
    const std::string text = GuidToString(g);
    Guid back;
    ASSERT_EQ(ParseGuidString(text, back), hr::kOk);
    EXPECT_EQ(back, g);
    EXPECT_EQ(FromWireBytes(ToWireBytes(g).data()), g);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace bexlon::platform
