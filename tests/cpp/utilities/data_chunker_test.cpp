/*
 * Checks how a byte source is cut into indexed chunks, and how values outside a range are
 * reported. The chunker follows a small protocol: Next() puts a chunk into `current_` and returns
 * true with the last one, after which another call throws. The tests walk that protocol through
 * Drain, compare every byte with the source, and cover a source of no bytes, which still yields
 * one empty chunk. The bounded-value tests fix the wording of the exception as well as its fields.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/DataChunker.h"

namespace bexlon::utilities {
namespace {

// Byte i is i * 7 modulo 256, so a chunk taken from the wrong offset usually shows: the second
// chunk of four starts with 28, not 0.
std::shared_ptr<std::vector<std::uint8_t>> Source(std::size_t size) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(size);
  for (std::size_t i = 0; i < size; ++i) (*v)[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

// Runs the consumer loop and returns the chunks produced.
std::vector<DataChunk> Drain(DataChunker& chunker) {
  std::vector<DataChunk> chunks;
  // The caller keeps `done_` itself. The chunk is stored after Next() has returned true as well,
  // because that result comes with the last chunk and not after it.
  while (!chunker.done_) {
    chunker.done_ = chunker.Next();
    chunks.push_back(chunker.current_);
  }
  return chunks;
}

TEST(DataChunker, ChunkSizesAndCounts) {
  const struct {
    std::size_t total;
    std::uint64_t chunkSize;
    std::vector<std::size_t> sizes;
  } kCases[] = {
      {10, 4, {4, 4, 2}}, {65536, 65536, {65536}}, {65537, 65536, {65536, 1}}, {8, 4, {4, 4}}, {3, 64, {3}},
      {0, 64, {0}},  // one empty chunk
  };
  for (const auto& c : kCases) {
    const auto source = Source(c.total);
    DataChunker chunker(source, c.total, c.chunkSize);
    // A total of 0 counts no chunks, yet Drain gets one empty chunk, so ChunkCount() is not always
    // the number of Next() calls.
    EXPECT_EQ(chunker.ChunkCount(), c.total == 0 ? 0u : c.sizes.size()) << c.total;
    const auto chunks = Drain(chunker);
    ASSERT_EQ(chunks.size(), c.sizes.size()) << c.total;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].index_, i);
      ASSERT_EQ(chunks[i].data_->size(), c.sizes[i]) << c.total << " chunk " << i;
      for (std::size_t b = 0; b < c.sizes[i]; ++b) {
        ASSERT_EQ((*chunks[i].data_)[b], (*source)[i * c.chunkSize + b]);
      }
    }
  }
}

TEST(DataChunker, ProducedChunksKeepTheirBytes) {
  DataChunker chunker(Source(10), 10, 4);
  chunker.Next();
  // Copied before the chunker moves on: if later calls refilled the same buffer, this copy would
  // show bytes from 28 upwards.
  const DataChunk first = chunker.current_;
  chunker.Next();
  chunker.Next();
  EXPECT_EQ(*first.data_, (std::vector<std::uint8_t>{0, 7, 14, 21}));
}

TEST(DataChunker, CutsAChunkAgainAndOnlyTheFirstTotalBytes) {
  // The source is itself a chunk. Its index 3 plays no part in the new count: 10 bytes in threes
  // are 3 + 3 + 3 + 1.
  DataChunk block{3, Source(10)};
  DataChunker again(block, 3);
  EXPECT_EQ(again.ChunkCount(), 4u);
  EXPECT_EQ(Drain(again).back().data_->size(), 1u);

  DataChunker whole(Source(10), 4);
  EXPECT_EQ(whole.ChunkCount(), 3u);
  EXPECT_EQ(whole.LastChunkSize(), 2u);

  // Only 5 of the 10 bytes are asked for, so the last chunk has one byte although the source goes
  // on.
  DataChunker prefix(Source(10), 5, 4);
  const auto chunks = Drain(prefix);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].data_->size(), 1u);
}

TEST(DataChunker, RejectsLimitsInsteadOfReadingPastTheSource) {
  EXPECT_THROW(DataChunker(Source(10), 10, 0), std::invalid_argument);
  EXPECT_THROW(DataChunker(Source(10), 11, 4), std::invalid_argument);
  EXPECT_THROW(DataChunker(nullptr, 1, 4), std::invalid_argument);
  // A null source is accepted only with a total of 0.
  DataChunker empty(nullptr, 0, 4);
  EXPECT_TRUE(empty.Next());
  EXPECT_THROW(empty.Next(), std::out_of_range);  // called after the last
  DataChunker one(Source(4), 4, 4);
  EXPECT_TRUE(one.Next());
  EXPECT_THROW(one.Next(), std::out_of_range);
}

TEST(BoundedValueException, TextAndFields) {
  try {
    // The arguments are minimum, maximum, value, while the text puts the value in the middle.
    ThrowBoundedValueException(1, 10, 0, nullptr);
    FAIL() << "no exception";
  } catch (const BoundedValueException<int>& e) {
    EXPECT_STREQ(e.what(), "BoundedValueException: !(1<=0<=10)");
    EXPECT_EQ(e.min_, 1);
    EXPECT_EQ(e.max_, 10);
    EXPECT_EQ(e.value_, 0);
  }
  EXPECT_EQ(BoundedValueText(0, 255, 300, nullptr), "BoundedValueException: !(0<=300<=255)");
  EXPECT_EQ(BoundedValueText(-12, 12, -13, "why"), "BoundedValueException: !(-12<=-13<=12) - why");
  // A text given to the constructor is used as it stands; no range is put in front.
  const BoundedValueException<int> own(0, 7, 9, "BoundedValueException: Segment not in range (0 <=9<= 7)");
  EXPECT_STREQ(own.what(), "BoundedValueException: Segment not in range (0 <=9<= 7)");
}

TEST(BoundedValue, CheckPassesInsideAndThrowsWithTheAssertionText) {
  // Both ends belong to the range, and Check hands the value back.
  const BoundedValue range(0, 4000);
  EXPECT_EQ(range.Check(0), 0);
  EXPECT_EQ(range.Check(4000), 4000);
  try {
    range.Check(4001);
    FAIL() << "no exception";
  } catch (const BoundedValueException<int>& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("BoundedValueException: !(0<=4001<=4000) - ") + kBoundedValueAssertion);
    EXPECT_EQ(e.value_, 4001);
  }
  EXPECT_THROW(range.Check(-1), std::exception);
}

}  // namespace
}  // namespace bexlon::utilities
