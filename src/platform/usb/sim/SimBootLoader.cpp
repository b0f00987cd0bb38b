/*
 * Plays the boot loader's side of a firmware load in memory, answering each transfer with zero or
 * more reply frames. Data packets gather in pending_, a write command stores them as the block at
 * its address, and a copy command joins stored blocks into primary_. Erase, write and cancel each
 * empty pending_ and restart the packet index, so the packets of a block must arrive with none of
 * these between them. The accessors return copies taken under the mutex that Answer holds.
 */
#include "platform/usb/sim/SimBootLoader.h"

#include <algorithm>

#include "platform/ByteOrder.h"

namespace bexlon::platform::usb::sim {

namespace {

constexpr std::uint8_t kFirmwareLoadReport = 0x66;
constexpr std::size_t kFrameSize = 64;
constexpr std::size_t kHeader = 8;  // report byte and the seven command bytes

constexpr std::uint32_t kFirstBlockAddress = 132;
constexpr std::size_t kBlockBytes = 65536;  // a bar's block
// A code has meaning only together with the command it answers: 2 is both a finished write and a
// copy still busy.
constexpr std::uint8_t kCodeErased = 1;
constexpr std::uint8_t kCodeWritten = 2;
constexpr std::uint8_t kCodeBusy = 2;
constexpr std::uint8_t kCodeCopied = 4;
constexpr std::uint8_t kCodeCancelled = 1;

}  // namespace

BootLoader::BootLoader(Options options) : options_(std::move(options)) {}

// The loader must already be owned by a shared_ptr; the captured pointer keeps it alive as long as
// the responder exists.
Responder BootLoader::AsResponder() {
  auto self = shared_from_this();
  return [self](const Transfer& transfer) { return self->Answer(transfer); };
}

// Answer calls this with mutex_ held, so it must not take the lock. The code is byte 0, or byte 1
// behind a prefix.
std::vector<std::uint8_t> BootLoader::Reply(std::uint8_t code) const {
  std::vector<std::uint8_t> frame(kFrameSize, 0);
  std::size_t at = 0;
  if (options_.replyPrefix) frame[at++] = *options_.replyPrefix;
  frame[at] = code;
  return frame;
}

std::vector<std::vector<std::uint8_t>> BootLoader::Answer(const Transfer& transfer) {
  const auto& d = transfer.data;
  if (d.size() < kHeader || d[0] != kFirmwareLoadReport) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  if (d[1] == 0x00) {
    // Data packet: 00 00 00 i0 i1 n 00, then n payload bytes.
    const std::uint16_t index = platform::GetLe16(&d[4]);
    const std::size_t n = d[6];
    // A packet announcing more payload than it carries is dropped uncounted; a 64-byte frame has
    // room for 56.
    if (n > d.size() - kHeader) return {};
    ++dataPackets_;
    // The expected index follows the packet received, so one gap counts once: 0, 1, 3, 4 adds one.
    // The payload is appended in order of arrival either way.
    if (index != nextIndex_) ++outOfOrder_;
    nextIndex_ = index + 1u;
    // A write command moves the buffer away, so room for a whole block is reserved again; this is
    // no upper limit.
    if (pending_.capacity() == 0) pending_.reserve(kBlockBytes);
    pending_.insert(pending_.end(), d.begin() + kHeader,
                    d.begin() + static_cast<std::ptrdiff_t>(kHeader + n));
    return {};
  }
  if (d[1] != 0x01) return {};
  const std::uint16_t address = platform::GetLe16(&d[4]);
  const std::uint16_t count = platform::GetLe16(&d[6]);
  switch (d[2]) {
    case 0x00: {  // erase `count` blocks from `address`
      erases_.push_back({address, count});
      // An erase at 132 opens a new load, and later resets count towards it; a reset before any
      // load shows only in resets_.
      if (address == kFirstBlockAddress) loads_.push_back({count, 0});
      // The counter is 32 bits wide because address + count may pass 65535, an end that a 16-bit
      // counter would never reach.
      for (std::uint32_t a = address; a < std::uint32_t{address} + count; ++a) {
        blocks_.erase(static_cast<std::uint16_t>(a));
      }
      pending_.clear();
      nextIndex_ = 0;
      return {Reply(kCodeErased)};
    }
    case 0x01:  // write block
      writtenBlocks_.push_back(address);
      blocks_[address] = std::move(pending_);
      // A moved-from vector has unspecified content, so it is cleared before the next block's
      // packets.
      pending_.clear();
      nextIndex_ = 0;
      return {Reply(kCodeWritten)};
    case 0x02: {  // copy `count` blocks to primary memory
      ++copies_;
      primary_.clear();
      // Copying starts at 132 whatever address the command carries. Absent blocks leave no gap:
      // with 133 missing, a count of 3 joins 132 directly to 134.
      for (std::uint32_t a = kFirstBlockAddress; a < kFirstBlockAddress + count; ++a) {
        const auto found = blocks_.find(static_cast<std::uint16_t>(a));
        if (found != blocks_.end())
          primary_.insert(primary_.end(), found->second.begin(), found->second.end());
      }
      std::vector<std::vector<std::uint8_t>> replies(options_.copyBusyReplies, Reply(kCodeBusy));
      replies.push_back(Reply(kCodeCopied));
      return replies;
    }
    case 0x03:
      ++resets_;
      if (!loads_.empty()) ++loads_.back().resets;
      return {};
    case 0x04:
      // Only bytes not yet written are dropped; stored blocks stay, and no reply is sent.
      ++cancels_;
      pending_.clear();
      nextIndex_ = 0;
      return {};
    case 0x05:
      return {Reply(kCodeCancelled)};
    default:
      return {};
  }
}

std::vector<std::uint8_t> BootLoader::Secondary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint8_t> bytes;
  for (const auto& entry : blocks_) bytes.insert(bytes.end(), entry.second.begin(), entry.second.end());
  return bytes;
}

std::vector<std::uint8_t> BootLoader::Primary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return primary_;
}

std::vector<BootLoader::Erase> BootLoader::Erases() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return erases_;
}

std::vector<BootLoader::Load> BootLoader::Loads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loads_;
}

std::vector<std::uint16_t> BootLoader::WrittenBlocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writtenBlocks_;
}

std::size_t BootLoader::DataPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dataPackets_;
}

std::size_t BootLoader::Copies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copies_;
}

std::size_t BootLoader::Resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

std::size_t BootLoader::Cancels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancels_;
}

std::size_t BootLoader::OutOfOrderPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outOfOrder_;
}

}  // namespace bexlon::platform::usb::sim
