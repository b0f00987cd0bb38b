/*
 * Works out the chunk count at construction, then copies one slice of the shared source per step
 * into a fresh vector. The constructors all end in the three-argument one, which holds the checks
 * that the later slicing relies on.
 */
#include "Utilities/DataChunker.h"

#include <stdexcept>
#include <utility>

namespace bexlon::utilities {
namespace {

std::uint64_t SizeOf(const std::shared_ptr<std::vector<std::uint8_t>>& v) {
  return v ? static_cast<std::uint64_t>(v->size()) : 0;
}

}  // namespace

DataChunker::DataChunker(const DataChunk& chunk, std::uint64_t chunkSize)
    : DataChunker(chunk.data_, SizeOf(chunk.data_), chunkSize) {}

DataChunker::DataChunker(std::shared_ptr<std::vector<std::uint8_t>> source, std::uint64_t total,
                         std::uint64_t chunkSize)
    : source_(std::move(source)), chunkSize_(chunkSize) {
  if (chunkSize_ == 0) {
    throw std::invalid_argument("DataChunker: chunk size must be greater than 0");
  }
  if (total > SizeOf(source_)) {
    throw std::invalid_argument("DataChunker: total exceeds the source size");
  }
  // Rounds up without a sum that could overflow: 10 bytes in chunks of 4 give 3 chunks with
  // remainder 2, while 8 bytes give 2 with remainder 0, which stands for a full last chunk.
  chunkCount_ = total / chunkSize_ + (total % chunkSize_ != 0 ? 1 : 0);
  lastChunkSize_ = total % chunkSize_;
}

DataChunker::DataChunker(std::shared_ptr<std::vector<std::uint8_t>> source, std::uint64_t chunkSize)
    : DataChunker(source, SizeOf(source), chunkSize) {}

bool DataChunker::Next() {
  const std::uint64_t i = nextIndex_;
  // With no chunks, index 0 still passes and yields the empty chunk; the second call throws.
  if (chunkCount_ == 0 ? i > 0 : i >= chunkCount_) {
    throw std::out_of_range("DataChunker: no chunk left after the last one");
  }
  const bool last = chunkCount_ == 0 || chunkCount_ == i + 1;
  std::uint64_t length = chunkSize_;
  if (chunkCount_ == 0) {
    length = 0;
  } else if (last && lastChunkSize_ != 0) {
    length = lastChunkSize_;
  }
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  if (length != 0) {
    // The size was checked only at construction, so the source must not shrink between steps.
    const auto begin = source_->begin() + static_cast<std::ptrdiff_t>(i * chunkSize_);
    data->assign(begin, begin + static_cast<std::ptrdiff_t>(length));
  }
  current_.index_ = i;
  current_.data_ = std::move(data);
  nextIndex_ = i + 1;
  return last;
}

}  // namespace bexlon::utilities
