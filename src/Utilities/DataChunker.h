// Cuts a shared byte buffer into numbered chunks of a fixed size.
//
// The source is shared with the caller and never modified; each produced
// chunk owns a fresh vector, so it may be kept after Next moves on. An empty
// source yields exactly one empty chunk with index 0. Not thread-safe; one
// consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Utilities/Generator.h"

namespace bexlon::utilities {

struct DataChunk {
  std::uint64_t index_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> data_;
};

class DataChunker : public Generator<DataChunk> {
 public:
  // Cuts the whole data of `chunk`. Throws std::invalid_argument when
  // `chunkSize` is 0.
  DataChunker(const DataChunk& chunk, std::uint64_t chunkSize);
  // Cuts the first `total` bytes of `source`. Throws std::invalid_argument
  // when `chunkSize` is 0 or `total` exceeds the source's size (a missing
  // source counts as empty).
  DataChunker(std::shared_ptr<std::vector<std::uint8_t>> source, std::uint64_t total,
              std::uint64_t chunkSize);

  // Cuts the whole of `source`.
  DataChunker(std::shared_ptr<std::vector<std::uint8_t>> source, std::uint64_t chunkSize);

  bool Next() override;

  std::uint64_t ChunkCount() const { return chunkCount_; }
  std::uint64_t ChunkSize() const { return chunkSize_; }
  std::uint64_t LastChunkSize() const { return lastChunkSize_; }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> source_;
  std::uint64_t chunkSize_;
  std::uint64_t chunkCount_ = 0;
  std::uint64_t lastChunkSize_ = 0;
  std::uint64_t nextIndex_ = 0;
};

}  // namespace bexlon::utilities
