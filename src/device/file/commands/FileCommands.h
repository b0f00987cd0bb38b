// The file-transfer commands: open, read, write, close and delete device
// files, ask for the device's transfer status and cancel a transfer, over a
// facade that speaks the protocol "file-transfer".
//
// Arguments (all six required):
//   [0] std::shared_ptr<firmware::Firmware>
//   [1] std::shared_ptr<protocol::channel::Facade>
//   [2] uint16_t file identifier, [3] uint8_t (kept, not used)
//   [4] the bytes to write: std::vector<uint8_t> (copied) or
//       std::shared_ptr<std::vector<uint8_t>> (shared); empty otherwise
//   [5] uint64_t length: bytes to write or to read; 0 sets no limit
// A missing or mistyped argument throws utilities::KitError
// ("ErrorUnknownArgument"). The commands are neither readable nor writable:
// they never appear among a device's command descriptors.
//
// Outcome: a response whose status code is 200 on success and otherwise the
// device's status byte (11 when the device never answered); its message is
// the reply check's status text ("Idle", "In progress", or empty), its retry
// flag and delay those of the last check. A failed exchange carries a
// failure status name ("ErrorVoidReply" when nothing came back, else the
// check's own name or the command's failure name), never "Success".
//
// Threading: a command runs once, on the calling agent's job thread, and
// holds its facade's lock from before its first request to after its last
// reply, pauses included; it calls its callback exactly once, after the
// unlock. Pauses go through configuration::Sleep, so tests can record them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "device/command/Command.h"

namespace bexlon::protocol::file_transfer {
class Packet;
}

namespace bexlon::device::file {

using command::Response;
using command::ResponseCallback;

// Fixed sizes of the payload write and read.
inline constexpr std::uint64_t kPayloadBlockSize = 0x10000;  // bytes confirmed by one write-status poll
inline constexpr std::uint64_t kDataPieceSize = 56;          // the most one data frame carries
// The most `read_payload` collects: a device that keeps sending full frames
// is stopped there ("ErrorBufferFull").
inline constexpr std::uint64_t kMaxReadPayload = 16u * 1024u * 1024u;
// Status polls of one command request.
inline constexpr int kStatusPolls = 5;

// A new file-transfer request with an empty payload.
std::shared_ptr<protocol::file_transfer::Packet> MakeFileTransferPacket(std::uint8_t type,
                                                                        std::uint16_t command,
                                                                        std::uint16_t fileId,
                                                                        std::uint8_t argument);

class Command : public command::Command {
 public:
  Command(std::vector<std::any> args, ResponseCallback callback);
  ~Command() override;

  void Execute() override = 0;
  // File commands take no values: both ignore what they are given.
  void SetValues(const std::vector<std::int32_t>& values) override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::uint16_t fileId_ = 0;
  std::uint8_t argument_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> data_;
  std::uint64_t length_ = 0;
};

// Sends its command request (open, delete or close), then polls the
// device's status until the request is acknowledged, at most five times.
class OpenCommand : public Command {
 public:
  OpenCommand(std::vector<std::any> args, ResponseCallback callback);
  void Execute() override;

  std::uint16_t commandCode_ = 0;
};

class OpenForReadCommand : public OpenCommand {
 public:
  OpenForReadCommand(std::vector<std::any> args, ResponseCallback callback);
};

class OpenForWriteCommand : public OpenCommand {
 public:
  OpenForWriteCommand(std::vector<std::any> args, ResponseCallback callback);
};

class DeleteFileCommand : public Command {
 public:
  DeleteFileCommand(std::vector<std::any> args, ResponseCallback callback);
  void Execute() override;

  std::uint16_t commandCode_ = 0;
};

// A failed close comes back with its retry flag set and a delay of 200 ms.
class CloseCommand : public Command {
 public:
  CloseCommand(std::vector<std::any> args, ResponseCallback callback);
  void Execute() override;
};

// Asks for the device's transfer status: message "Idle" or "In progress".
class RequestFileTransferStatusCommand : public Command {
 public:
  RequestFileTransferStatusCommand(std::vector<std::any> args, ResponseCallback callback);
  void Execute() override;
};

// Cancels the device's transfer, then asks for its status as above.
class CancelCommand : public Command {
 public:
  CancelCommand(std::vector<std::any> args, ResponseCallback callback);
  void Execute() override;
};

// Reads the data frames that the device sends after an open for read, up to
// `length_` bytes or the first frame that is not full, then the final
// status. The bytes are the response's `payload`; its number value is 1
// when the last frame was short, else 0.
class ReadPayload : public Command {
 public:
  ReadPayload(std::vector<std::any> args, ResponseCallback callback);
  void Execute() override;
};

// Writes the first `length_` bytes of `data_` (all of them when `length_`
// is 0 or larger) in blocks of 64 KiB, each block as back-to-back data
// frames of 56 bytes followed by a write-status query and a status poll.
// The write stops at the first block that the device does not confirm and
// reports that block's status; any failure comes back with its retry flag
// set and a delay of 200 ms.
class WritePayload : public Command {
 public:
  WritePayload(std::vector<std::any> args, ResponseCallback callback);
  // Transfer without progress reports.
  void Execute() override;

  // Receives the percentage of blocks confirmed (0 to 100) after each
  // confirmed block; returning true cancels the write before the next block
  // ("ErrorTransferCanceled"). It runs on the writing thread, inside the
  // facade's lock, and must not use the same facade.
  using Progress = std::function<bool(std::uint8_t)>;
  static void Transfer(WritePayload& command, const Progress& progress);
};

}  // namespace bexlon::device::file
