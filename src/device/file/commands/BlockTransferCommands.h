// The block-transfer commands: "bt_init", "bt_xfer", "bt_exec" and
// "bt_abort" each send one QLP block-transfer frame over the quorlink facade
// and read the device's reply; "write_file_short" sends a small file as the
// data of one exec frame.
//
// Arguments of the four transfer commands:
//   [0] std::shared_ptr<firmware::Firmware>
//   [1] std::shared_ptr<protocol::channel::Facade> (the quorlink facade)
//   [2] uint8_t protocol version (255 is refused with enum_exception)
//   [3] uint8_t sequence number
//   [4] std::shared_ptr<protocol::quor_link::QlpFileTransferContext>
//   [5...] int32_t values: "bt_init" one (not 0: the transfer's first, full
//          init), "bt_xfer" two (source bytes of this frame, room for data in
//          one frame), "bt_exec" one (not 0: the transfer's last exec),
//          "bt_abort" none.
// Arguments of "write_file_short": [0], [1] as above, [2] uint8_t version,
// [3] uint8_t sequence, [4] protocol::quor_link::BlockTransferOpcode,
// [5] std::shared_ptr<std::vector<uint8_t>> the file's bytes.
// A missing or mistyped argument, a missing transfer record, or a "bt_xfer"
// whose bytes do not lie inside the record's data throws utilities::KitError
// ("ErrorUnknownArgument"): no command is made.
//
// The record: a command reads its header fields from the record when it
// sends its frame; "bt_init" advances the record's frame or block index when
// it is built, so the agent creates each command after bringing the record
// up to date for that frame. "bt_xfer" does not advance `bytesSent`.
//
// Outcome: status code 200 on an accepted reply (with any bytes the reply
// carried as payload kind 13 in `sharedData`); "ErrorWrite" (407) when the
// frame was not sent; otherwise the status of the reply check, whose
// retryable failures are read again (not resent) up to five reads in all.
// "bt_abort" reads no reply.
//
// Threading: one exchange on the agent's job thread, holding the facade's
// lock for the write and its reads, pauses included; one callback after the
// unlock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Utilities/KitError.h"
#include "device/command/Command.h"
#include "device/file/commands/QlpFileTransferContext.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::device::file {

using command::Response;
using command::ResponseCallback;

// Reads of one block-transfer exchange.
inline constexpr int kBlockTransferReads = 5;

// Which optional header fields a frame carries, and where their values are
// read from when the frame is built (a member of the command or a field of
// the transfer record); null leaves the field out.
struct BlockTransferFields {
  const std::uint16_t* field0 = nullptr;
  const std::uint16_t* field1 = nullptr;
  const std::uint16_t* field2 = nullptr;
  const std::uint16_t* field3 = nullptr;
  const std::uint32_t* field4 = nullptr;
  const std::uint32_t* field5 = nullptr;
  const std::uint16_t* field6 = nullptr;
  const std::uint16_t* field7 = nullptr;
};

class BTCommand : public command::Command {
 public:
  // A protocol version the block transfer does not know. It is a KitError
  // ("ErrorUnknownArgument") whose what() is "command not enumerated".
  class enum_exception : public utilities::KitError {
   public:
    enum_exception() : utilities::KitError("ErrorUnknownArgument", "command not enumerated") {}
  };

  BTCommand(std::vector<std::any> args, ResponseCallback callback);
  ~BTCommand() override;

  void Execute() override;
  // The transfer commands take their values from the argument vector only.
  void SetValues(const std::vector<std::int32_t>& values) override;
  void SetValue(std::int32_t value) override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::uint8_t version_ = 0;
  std::uint8_t sequence_ = 0;
  std::uint8_t opcode_ = 255;  // set by each leaf
  std::shared_ptr<protocol::quor_link::QlpFileTransferContext> context_;
  BlockTransferFields headerFields_;
  bool replyExpected_ = true;
  std::uint16_t guardValue_ = 0;
  std::vector<std::int32_t> values_;

 protected:
  // The transfer record; throws KitError("ErrorUnknownArgument") without one.
  protocol::quor_link::QlpFileTransferContext& Record() const;
  // The first value; throws KitError("ErrorUnknownArgument") with fewer than
  // `count` values.
  void RequireValues(std::size_t count) const;
  // Called before the frame is built: refreshes members that mirror the record.
  virtual void Refresh() {}
};

class BTInit : public BTCommand {
 public:
  BTInit(std::vector<std::any> args, ResponseCallback callback);
  ~BTInit() override;
  // Appends `extra_` (the total size or the new frame index) to the payload.
  void SetValue(std::int32_t value) override;

  bool fullInit_ = false;
  std::uint16_t word7_ = 0;
  std::shared_ptr<std::vector<std::uint8_t>> extra_;

 protected:
  void Refresh() override;

 private:
  std::uint32_t fileWord_ = 0;  // fileId + flags x 0x10000, header field 4
};

class BTXfer : public BTCommand {
 public:
  BTXfer(std::vector<std::any> args, ResponseCallback callback);
  // Appends `length_` bytes of the record's data from `bytesSent` when the
  // host sends; throws KitError("ErrorUnknownArgument") when they are not
  // all inside the data.
  void SetValue(std::int32_t value) override;

  std::uint32_t length_ = 0;
  std::uint16_t word7_ = 0;
};

class BTExec : public BTCommand {
 public:
  BTExec(std::vector<std::any> args, ResponseCallback callback);

  std::uint16_t word7_ = 0;
};

class BTAbort : public BTCommand {
 public:
  BTAbort(std::vector<std::any> args, ResponseCallback callback);

  std::uint16_t word7_ = 0;
};

class WriteFileShort : public command::Command {
 public:
  WriteFileShort(std::vector<std::any> args, ResponseCallback callback);
  ~WriteFileShort() override;

  // Sends the frame and reads exactly one reply.
  void Execute() override;
  // Appends the file's bytes to the payload.
  void SetValue(std::int32_t value) override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::uint8_t version_ = 0;
  std::uint8_t sequence_ = 0;
  protocol::quor_link::BlockTransferOpcode blockOpcode_{};
  std::shared_ptr<std::vector<std::uint8_t>> data_;
};

// Field 7 of an xfer frame for `room` bytes of data per frame.
std::uint16_t XferSizeCode(std::uint16_t room);

}  // namespace bexlon::device::file
