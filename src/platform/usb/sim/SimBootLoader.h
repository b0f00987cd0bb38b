// The firmware-load side of a simulated audio bar for the simulated bus.
//
// It answers the frames a host writes to the bar's firmware-load function
// (HID feature reports or bulk OUT transfers, each behind the report byte
// 0x66, padded to 64 bytes): data packets fill the block being written, a
// write-block command keeps that block at its address (secondary memory), an
// erase discards blocks, a copy moves the first blocks to primary memory, a
// cancel abandons the block in progress and a reset is counted, each erase
// from the first block beginning the record of another load. Replies carry
// the code the host's check accepts: 1 after an erase, 2 after a write-block,
// 4 after a copy (preceded by `copyBusyReplies` replies of the busy code 2),
// 1 after a cancel-status request; data packets, cancel and reset get none.
// A reply is a 64-byte frame that starts with the code, or with `replyPrefix`
// and then the code when one is set (the HID report id of the replies).
//
// Threading: Answer may run on any thread; every member is guarded by one
// mutex. Block addresses count from 132 (the first block). Lifetime: shared by the bus's responder and the
// test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::usb::sim {

class BootLoader : public std::enable_shared_from_this<BootLoader> {
 public:
  struct Options {
    std::size_t copyBusyReplies = 0;
    std::optional<std::uint8_t> replyPrefix;
  };

  struct Erase {
    std::uint16_t address = 0;
    std::uint16_t count = 0;
  };
  // What one load asked: a block load begins with an erase from the first
  // block, `eraseCount` the blocks that erase named, `resets` the resets
  // sent after it.
  struct Load {
    std::uint16_t eraseCount = 0;
    std::size_t resets = 0;
  };

  explicit BootLoader(Options options);
  BootLoader() : BootLoader(Options{}) {}

  // The responder to plug the bar with.
  Responder AsResponder();
  std::vector<std::vector<std::uint8_t>> Answer(const Transfer& transfer);

  // The committed blocks in address order, concatenated (secondary memory).
  std::vector<std::uint8_t> Secondary() const;
  // What the last copy moved (primary memory).
  std::vector<std::uint8_t> Primary() const;
  std::vector<Erase> Erases() const;
  std::vector<Load> Loads() const;
  std::vector<std::uint16_t> WrittenBlocks() const;
  std::size_t DataPackets() const;
  std::size_t Copies() const;
  std::size_t Resets() const;
  std::size_t Cancels() const;
  // Data packets whose index did not follow the previous one in its block.
  std::size_t OutOfOrderPackets() const;

 private:
  std::vector<std::uint8_t> Reply(std::uint8_t code) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> blocks_;
  std::vector<std::uint8_t> pending_;
  std::uint32_t nextIndex_ = 0;
  std::vector<std::uint8_t> primary_;
  std::vector<Erase> erases_;
  std::vector<Load> loads_;
  std::vector<std::uint16_t> writtenBlocks_;
  std::size_t dataPackets_ = 0;
  std::size_t copies_ = 0;
  std::size_t resets_ = 0;
  std::size_t cancels_ = 0;
  std::size_t outOfOrder_ = 0;
};

}  // namespace bexlon::platform::usb::sim
