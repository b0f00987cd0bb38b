// The state of one QLP block transfer, shared between the file-transfer
// agent that runs the transfer and the block-transfer commands it creates
// for each frame ("bt_init", "bt_xfer", "bt_exec", "bt_abort").
//
// Lifetime: the agent creates a fresh, zeroed record for every transfer and
// hands the same std::shared_ptr to each command as its argument 4; a
// command keeps it for its own life.
//
// Threading: the agent and its commands use the record one after the other
// on the agent's job thread, so no lock guards it. `abortRequested` alone is
// set from another thread (a cancel) and is therefore atomic.
//
// What the commands read: `fileId`, `flags`, `fileParameter`, `codeIndex`
// (the block-transfer target, 0 to 3), `receive`, `transferId`,
// `windowSize`, `frameSize`, `totalSize`, `frameIndex`, `blockIndex`,
// `data`, `bytesSent` and `newInit`. What they write: "bt_init" advances
// `frameIndex` (a later frame, `newInit` set) or `blockIndex` (a later
// block, `newInit` clear) when it is built. Everything else is the agent's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace bexlon::protocol::quor_link {

struct QlpFileTransferContext {
  std::uint16_t fileId = 0;         // device file being transferred
  std::uint8_t flags = 0;           // send: bits 1 and 2 (6); receive: bit 0 (1)
  std::uint8_t reserved = 0;        // with fileId and flags: the file word of a full init
  std::uint16_t fileParameter = 0;  // carried by the frame-opening inits; 0xFFFF: not transferable
  std::uint8_t codeIndex = 0;       // target number 0-3 (selects the guard value); 0xFF: none
  bool receive = false;             // true when the device sends the file
  std::uint16_t transferId = 0;     // identifies the transfer in every frame
  std::uint16_t windowSize = 0;
  std::uint32_t blockSize = 0;
  std::uint32_t frameSize = 0;
  std::uint32_t totalSize = 0;
  std::uint16_t frameCount = 0;
  std::uint16_t frameIndex = 0;                     // advanced by "bt_init" at each later frame
  std::uint16_t blockIndex = 0;                     // advanced by "bt_init" at each later block of a frame
  std::shared_ptr<std::vector<std::uint8_t>> data;  // bytes to send, or received bytes
  std::uint32_t bytesSent = 0;                      // offset in `data` of the next bytes to send
  std::uint32_t remainingTotal = 0;
  std::uint32_t remainingFrame = 0;
  std::uint32_t remainingBlock = 0;
  int state = 0;
  bool newInit = false;  // the next init opens a new frame rather than the next block
  bool complete = false;
  bool proceed = false;
  std::atomic<bool> abortRequested{false};
  bool aborted = false;
  std::uint8_t progress = 0;
};

}  // namespace bexlon::protocol::quor_link
