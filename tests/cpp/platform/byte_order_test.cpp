/*
 * Checks the byte order helpers against one fixed byte pattern: the readers against literal
 * numbers, then the writers and appenders against the bytes those numbers came from. The checked
 * readers are tried at the last offsets that fit and at ones that do not.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ByteOrder.h"

namespace bexlon::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// All bytes differ, so a misplaced one shows. The first and last have their top bit set, which
// exposes a reader that extends the sign.
const Bytes kBigEndian = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};

Bytes First(std::size_t n) { return Bytes(kBigEndian.begin(), kBigEndian.begin() + n); }
Bytes FirstReversed(std::size_t n) {
  // Kept in a variable because both reverse iterators must come from the same vector.
  const Bytes first = First(n);
  return Bytes(first.rbegin(), first.rend());
}

// What `write` puts into a buffer of `width` bytes; a write past them fails
// the test.
template <typename Write>
Bytes Written(std::size_t width, Write write) {
  // One byte more than asked for, as a guard; no value written in these tests contains 0xEE, so an
  // overrun changes it.
  Bytes out(width + 1, 0xEE);
  write(out.data());
  EXPECT_EQ(out.back(), 0xEE) << "wrote past " << width << " bytes";
  out.pop_back();
  return out;
}

TEST(ByteOrder, ReadersTakeEachWidthInBothOrders) {
  const std::uint8_t* in = kBigEndian.data();
  EXPECT_EQ(GetBe16(in), 0x8102u);
  EXPECT_EQ(GetLe16(in), 0x0281u);
  EXPECT_EQ(GetBe32(in), 0x81020304u);
  EXPECT_EQ(GetLe32(in), 0x04030281u);
  EXPECT_EQ(GetBe64(in), 0x81020304050607F8u);
  EXPECT_EQ(GetLe64(in), 0xF807060504030281u);
}

TEST(ByteOrder, WritersPutWhatTheReadersTake) {
  EXPECT_EQ(Written(2, [](std::uint8_t* p) { PutBe16(p, 0x8102); }), First(2));
  EXPECT_EQ(Written(2, [](std::uint8_t* p) { PutLe16(p, 0x8102); }), FirstReversed(2));
  EXPECT_EQ(Written(4, [](std::uint8_t* p) { PutBe32(p, 0x81020304); }), First(4));
  EXPECT_EQ(Written(4, [](std::uint8_t* p) { PutLe32(p, 0x81020304); }), FirstReversed(4));
  EXPECT_EQ(Written(8, [](std::uint8_t* p) { PutBe64(p, 0x81020304050607F8); }), First(8));
  EXPECT_EQ(Written(8, [](std::uint8_t* p) { PutLe64(p, 0x81020304050607F8); }), FirstReversed(8));

  // All six share one vector, so each must add at the end and keep what is there: 2 + 2 + 4 + 4 +
  // 8 + 8 = 28 bytes.
  Bytes appended;
  AppendBe16(appended, 0x8102);
  AppendLe16(appended, 0x8102);
  AppendBe32(appended, 0x81020304);
  AppendLe32(appended, 0x81020304);
  AppendBe64(appended, 0x81020304050607F8);
  AppendLe64(appended, 0x81020304050607F8);
  Bytes expected;
  for (std::size_t n : {2, 4, 8}) {
    for (const Bytes& part : {First(n), FirstReversed(n)})
      expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(appended, expected);
}

TEST(ByteOrder, CheckedReadsRefuseNumbersThatDoNotFit) {
  const Bytes b = {1, 2, 3, 4, 5};
  // Starts at a value that no read here gives, so a read that reports success without storing
  // anything fails.
  std::uint32_t wide = 7;
  EXPECT_TRUE(GetBe32(b, 1, wide));
  EXPECT_EQ(wide, 0x02030405u);
  EXPECT_TRUE(GetLe32(b, 0, wide));
  EXPECT_EQ(wide, 0x04030201u);
  std::uint16_t narrow = 7;
  EXPECT_TRUE(GetBe16(b, 3, narrow));
  EXPECT_EQ(narrow, 0x0405);
  EXPECT_TRUE(GetLe16(b, 3, narrow));
  EXPECT_EQ(narrow, 0x0504);

  const std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  // Four of five bytes fit up to offset 1. At kHuge - 1, offset + 4 wraps round to 2, which a
  // check by plain addition would accept.
  for (std::size_t offset : {std::size_t{2}, std::size_t{5}, std::size_t{6}, kHuge - 1, kHuge}) {
    EXPECT_FALSE(GetBe32(b, offset, wide)) << offset;
    EXPECT_FALSE(GetLe32(b, offset, wide)) << offset;
  }
  for (std::size_t offset : {std::size_t{4}, std::size_t{5}, kHuge}) {
    EXPECT_FALSE(GetBe16(b, offset, narrow)) << offset;
    EXPECT_FALSE(GetLe16(b, offset, narrow)) << offset;
  }
  // A refused read leaves the destination as it was.
  EXPECT_EQ(wide, 0x04030201u);
  EXPECT_EQ(narrow, 0x0504);
}

}  // namespace
}  // namespace bexlon::platform
