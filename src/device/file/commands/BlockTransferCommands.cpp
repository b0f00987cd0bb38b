/*
 * Builds and runs the block-transfer commands and the short file write, each as one frame written
 * to the channel and, where a reply is expected, answered by parsing what is read back. A
 * constructor checks its arguments and points the header fields at members of the command and of
 * the shared transfer record; SetValue then fills the payload, and Execute builds the frame from
 * both. The factories at the end keep that order by calling SetValue once, right after
 * construction. The record is shared state: bt_init advances its counters while being built, and
 * bt_xfer reads its send offset.
 */
#include "device/file/commands/BlockTransferCommands.h"

#include "Utilities/ByteOrder.h"
#include "device/command/CommandRegistry.h"
#include "device/file/commands/BlockTransferTargets.h"
#include "device/file/commands/CommandSupport.h"
#include "device/file/commands/FileTransferSupport.h"
#include "protocol/channel/Facade.h"

namespace bexlon::device::file {

using command::MakeResponse;
using protocol::ReplyParseResult;
using protocol::quor_link::BlockTransferOpcode;
using protocol::quor_link::QlpFileTransferContext;
using namespace detail;

namespace {

constexpr const char kBlockTransfer[] = "a block-transfer command";
// Values for the last header word, field7. bt_xfer is the exception: it computes its word with
// XferSizeCode and gets kPlainWord only when the room is under 8 bytes.
constexpr std::uint16_t kFullInitWord = 0x008E;
constexpr std::uint16_t kInitWord = 0x0084;
constexpr std::uint16_t kFullExecWord = 0x0094;
constexpr std::uint16_t kExecWord = 0x0084;
constexpr std::uint16_t kPlainWord = 0x0004;
constexpr std::uint16_t kShortFileWord = 0x0006;

std::shared_ptr<protocol::quor_link::Packet> BuildFrame(const command::Command& command, std::uint8_t version,
                                                        std::uint8_t sequence, std::uint8_t opcode,
                                                        std::uint8_t target, std::uint8_t direction,
                                                        bool replyExpected, const BlockTransferFields& f) {
  // The mask keeps the low two bits of the opcode, so a value of 5 would go out as 1. The header
  // fields are passed on as pointers, so whatever they point at must outlive the call.
  return std::make_shared<protocol::quor_link::Packet>(
      FrameSizeOf(command), version, sequence, std::uint8_t{0}, static_cast<BlockTransferOpcode>(opcode & 3),
      target, direction, replyExpected, f.field0, f.field1, f.field2, f.field3, f.field4, f.field5, f.field6,
      f.field7, command.payload_, command.name_, false, false);
}

}  // namespace

// Codes the room in whole units of 8 bytes, less one, in the high byte, with 0x05 in the low byte.
// Room 56 gives 7 units, so 0x0605; rooms 8 to 15 all give 0x0005. The high byte wraps: 2048 gives
// 0xFF05, but 2056 gives 0x0005 again. Below 8 the subtraction would go negative, hence the
// separate word.
std::uint16_t XferSizeCode(std::uint16_t room) {
  if (room < 8) return kPlainWord;
  return static_cast<std::uint16_t>(((room / 8 - 1) % 256) * 0x100 + 0x05);
}

// Arguments 2 to 4 are version, sequence and record; everything from 5 on must be an int32_t and
// lands in values_ in order, so argument 5 is values_[0]. A wrong count or a version of 255
// throws, and no command comes into being.
BTCommand::BTCommand(std::vector<std::any> args, ResponseCallback callback)
    : command::Command(std::move(args), std::move(callback)) {
  if (args_.size() < 5) {
    throw utilities::KitError("ErrorUnknownArgument",
                              "a block-transfer command needs its version, sequence and transfer record");
  }
  version_ = TakeArgument<std::uint8_t>(args_, 2, kBlockTransfer, "protocol version (uint8_t)");
  if (version_ == 255) throw enum_exception();
  sequence_ = TakeArgument<std::uint8_t>(args_, 3, kBlockTransfer, "sequence number (uint8_t)");
  context_ =
      TakeArgument<std::shared_ptr<QlpFileTransferContext>>(args_, 4, kBlockTransfer, "transfer record");
  for (std::size_t i = 5; i < args_.size(); ++i) {
    values_.push_back(TakeArgument<std::int32_t>(args_, i, kBlockTransfer, "value (int32_t)"));
  }
  // The guard is derived once, here, while Execute reads codeIndex again for the frame's target.
  // The record's codeIndex must therefore stay the same between building and running the command.
  // A null record passes this point and is refused by the first call to Record().
  if (context_) guardValue_ = BlockTransferGuardValue(context_->codeIndex);
}

BTCommand::~BTCommand() = default;

// Gives the record by reference; context_ shares its ownership, which keeps header-field pointers
// into the record valid as long as the command exists.
QlpFileTransferContext& BTCommand::Record() const {
  if (!context_) {
    throw utilities::KitError("ErrorUnknownArgument", name_ + " needs a block-transfer record");
  }
  return *context_;
}

// Must run before a constructor indexes values_, which has no bounds check of its own.
void BTCommand::RequireValues(std::size_t count) const {
  if (values_.size() < count) {
    throw utilities::KitError("ErrorUnknownArgument", name_ + " needs " + std::to_string(count) +
                                                          " value(s) after its transfer record");
  }
}

void BTCommand::SetValues(const std::vector<std::int32_t>&) {}

// Does nothing, so that the factory can call SetValue on a command that adds no payload.
void BTCommand::SetValue(std::int32_t) {}

void BTCommand::ProcessResponse(std::shared_ptr<Response>) {}

void BTCommand::Execute() {
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    TraceVerbose("   BT Command: %s", name_.c_str());
    // Has to come before BuildFrame, so that header words derived from the record are up to date
    // when the frame is made.
    Refresh();
    const QlpFileTransferContext& record = Record();
    const auto frame = BuildFrame(*this, version_, sequence_, opcode_, record.codeIndex,
                                  record.receive ? 1 : 0, replyExpected_, headerFields_);
    if (!channel_->Write(frame)) {
      response = MakeResponse("ErrorWrite");
      return;
    }
    // With no reply expected, a successful write ends the exchange, and the channel is not read.
    if (!replyExpected_) return;
    // A retryable failure waits for a later reply to the same frame; the
    // frame is not sent again.
    for (unsigned attempts = 0;;) {
      const ReplyParseResult result = frame->ParseReply(channel_->Read());
      response->statusCode =
          result.success ? command::kStatusSuccess : command::LookupStatusCode(result.statusName);
      response->statusName = result.statusName;
      response->message = result.statusName;
      if (result.status == command::kStatusSuccess) {
        if (result.payload) {
          response->payloadKind = command::PayloadKind::SharedData;
          response->sharedData = result.payload;
        }
        return;
      }
      response->details = result.message;
      response->retry = result.retry;
      response->retryDelayMs = result.retryDelayMs;
      // The response already holds this failure, with its retry flag and delay, when the loop
      // gives up. The count includes the first read: a limit of 3 would allow three reads with two
      // pauses between them.
      if (!result.retry || ++attempts >= static_cast<unsigned>(kBlockTransferReads)) return;
      Pause(result.retryDelayMs);
      // A stop seen after the pause ends the loop without another read and leaves the last failure
      // as the answer.
      if (PollStopped()) return;
      TraceVerbose("   Retry#%u.", attempts);
    }
  });
}

// Has three forms: a full init carries the total size as four payload bytes, a new-style init
// carries the next frame index as two, and the remaining form puts the next block index in header
// field2 with no extra payload. A full init takes precedence over newInit, though newInit still
// adds field6.
BTInit::BTInit(std::vector<std::any> args, ResponseCallback callback)
    : BTCommand(std::move(args), std::move(callback)) {
  name_ = "bt_init";
  RequireValues(1);
  QlpFileTransferContext& record = Record();
  fullInit_ = values_[0] != 0;
  opcode_ = static_cast<std::uint8_t>(BlockTransferOpcode::Init);
  replyExpected_ = true;
  headerFields_.field0 = &guardValue_;
  headerFields_.field1 = &record.transferId;
  headerFields_.field7 = &word7_;
  if (record.newInit) headerFields_.field6 = &record.fileParameter;
  extra_ = std::make_shared<std::vector<std::uint8_t>>();
  if (fullInit_) {
    word7_ = kFullInitWord;
    headerFields_.field3 = &record.windowSize;
    // Only the address is taken here; Refresh computes the word itself when the command runs.
    headerFields_.field4 = &fileWord_;
    headerFields_.field5 = &record.frameSize;
    utilities::AppendLe32(*extra_, record.totalSize);
  } else if (record.newInit) {
    word7_ = kInitWord;
    headerFields_.field3 = &record.windowSize;
    // The counter moves in the shared record at construction, not when the frame is sent, so each
    // bt_init built this way uses up one index. From 0, the first one carries the bytes 01 00.
    ++record.frameIndex;
    utilities::AppendLe16(*extra_, record.frameIndex);
  } else {
    word7_ = kInitWord;
    // Advanced before use and at construction, as with the frame index; the header field points at
    // the record's own counter, not at a copy.
    ++record.blockIndex;
    headerFields_.field2 = &record.blockIndex;
  }
}

BTInit::~BTInit() = default;

// Appends the bytes prepared by the constructor and ignores its argument. A second call would
// append them again.
void BTInit::SetValue(std::int32_t) {
  if (extra_) payload_->insert(payload_->end(), extra_->begin(), extra_->end());
}

// Packs file id, flags and reserved byte into fileWord_ at run time, so changes made to them since
// construction are included. File id 0x1234 with flags 0x01 and reserved 0 gives the bytes 34 12
// 01 00, hence 0x00011234.
void BTInit::Refresh() {
  const QlpFileTransferContext& record = Record();
  // The record's first four bytes as one little-endian word.
  std::uint8_t head[4] = {0, 0, record.flags, record.reserved};
  utilities::PutLe16(head, record.fileId);
  fileWord_ = utilities::GetLe32(head);
}

// Takes two values: the number of bytes to send and the room, which only feeds the size word.
BTXfer::BTXfer(std::vector<std::any> args, ResponseCallback callback)
    : BTCommand(std::move(args), std::move(callback)) {
  name_ = "bt_xfer";
  RequireValues(2);
  QlpFileTransferContext& record = Record();
  length_ = static_cast<std::uint32_t>(values_[0]);
  opcode_ = static_cast<std::uint8_t>(BlockTransferOpcode::Transfer);
  replyExpected_ = true;
  word7_ = XferSizeCode(static_cast<std::uint16_t>(values_[1]));
  headerFields_.field0 = &guardValue_;
  headerFields_.field1 = &record.transferId;
  headerFields_.field7 = &word7_;
}

// Copies the next piece of the outgoing data into the payload, starting at bytesSent. The offset
// is read while the command is built and not advanced here, so the record must be up to date
// before the next bt_xfer is built. A receiving transfer, or one without data, adds nothing.
void BTXfer::SetValue(std::int32_t) {
  const QlpFileTransferContext& record = Record();
  if (record.receive || !record.data) return;
  const std::vector<std::uint8_t>& source = *record.data;
  const std::uint64_t offset = record.bytesSent;
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 1000 bytes and an
  // offset of 900, a length of 100 passes and 101 throws. The sign is tested on values_[0] because
  // length_ is already unsigned.
  if (values_[0] < 0 || offset > source.size() || length_ > source.size() - offset) {
    throw utilities::KitError("ErrorUnknownArgument", "bt_xfer: " + std::to_string(values_[0]) +
                                                          " bytes from offset " + std::to_string(offset) +
                                                          " do not lie inside the " +
                                                          std::to_string(source.size()) + " bytes to send");
  }
  const auto begin = source.begin() + static_cast<std::ptrdiff_t>(offset);
  payload_->insert(payload_->end(), begin, begin + static_cast<std::ptrdiff_t>(length_));
}

BTExec::BTExec(std::vector<std::any> args, ResponseCallback callback)
    : BTCommand(std::move(args), std::move(callback)) {
  name_ = "bt_exec";
  RequireValues(1);
  QlpFileTransferContext& record = Record();
  opcode_ = static_cast<std::uint8_t>(BlockTransferOpcode::Execute);
  replyExpected_ = true;
  // Any nonzero first value selects the full word.
  word7_ = values_[0] != 0 ? kFullExecWord : kExecWord;
  headerFields_.field0 = &guardValue_;
  headerFields_.field1 = &record.transferId;
  headerFields_.field7 = &word7_;
}

BTAbort::BTAbort(std::vector<std::any> args, ResponseCallback callback)
    : BTCommand(std::move(args), std::move(callback)) {
  name_ = "bt_abort";
  QlpFileTransferContext& record = Record();
  opcode_ = static_cast<std::uint8_t>(BlockTransferOpcode::Abort);
  // Makes Execute return right after the write, so an abort never waits for the other side.
  replyExpected_ = false;
  word7_ = kPlainWord;
  headerFields_.field0 = &guardValue_;
  headerFields_.field6 = &record.fileParameter;
  headerFields_.field7 = &word7_;
}

// Stands apart from BTCommand: it takes no transfer record, and argument 4 is an opcode instead.
WriteFileShort::WriteFileShort(std::vector<std::any> args, ResponseCallback callback)
    : command::Command(std::move(args), std::move(callback)) {
  constexpr const char kName[] = "write_file_short";
  name_ = kName;
  if (args_.size() < 6) {
    throw utilities::KitError("ErrorUnknownArgument",
                              "write_file_short needs its version, sequence, opcode and data");
  }
  version_ = TakeArgument<std::uint8_t>(args_, 2, kName, "protocol version (uint8_t)");
  sequence_ = TakeArgument<std::uint8_t>(args_, 3, kName, "sequence number (uint8_t)");
  blockOpcode_ = TakeArgument<BlockTransferOpcode>(args_, 4, kName, "block-transfer opcode");
  data_ = TakeArgument<std::shared_ptr<std::vector<std::uint8_t>>>(args_, 5, kName, "data");
}

WriteFileShort::~WriteFileShort() = default;

// Null data is accepted and adds nothing to the payload.
void WriteFileShort::SetValue(std::int32_t) {
  if (data_) payload_->insert(payload_->end(), data_->begin(), data_->end());
}

void WriteFileShort::ProcessResponse(std::shared_ptr<Response>) {}

void WriteFileShort::Execute() {
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    TraceVerbose("WriteFileShort:");
    const std::uint16_t guard = BlockTransferGuardValue(kShortFileTarget);
    // Taken at run time, after SetValue has filled the payload, so it counts the bytes that were
    // added.
    const auto length = static_cast<std::uint32_t>(payload_->size());
    const auto opcode = static_cast<std::uint16_t>(blockOpcode_);
    const std::uint16_t word7 = kShortFileWord;
    BlockTransferFields fields;
    fields.field0 = &guard;
    fields.field5 = &length;
    fields.field6 = &opcode;
    fields.field7 = &word7;
    // The frame itself always goes out as Execute; the caller's opcode travels in field6. The
    // fields point at locals of this lambda, so the frame must not be used after it returns.
    const auto frame =
        BuildFrame(*this, version_, sequence_, static_cast<std::uint8_t>(BlockTransferOpcode::Execute),
                   kShortFileTarget, 0, true, fields);
    if (!channel_->Write(frame)) {
      response = MakeResponse("ErrorWrite");
      return;
    }
    // One read only: unlike BTCommand::Execute, a retryable failure is reported at once and its
    // retry hint is not passed on.
    const ReplyParseResult result = frame->ParseReply(channel_->Read());
    if (result.status == command::kStatusSuccess) {
      response->message = result.statusName;
      if (result.payload) {
        response->payloadKind = command::PayloadKind::SharedData;
        response->sharedData = result.payload;
      }
      return;
    }
    response->statusCode = command::LookupStatusCode(result.statusName);
    response->statusName = result.statusName;
    response->message = result.statusName;
    response->details = result.message;
  });
}

}  // namespace bexlon::device::file

namespace bexlon::device::command {

namespace {

// Builds the command and fills its payload, as every block-transfer
// factory does.
template <typename T>
CommandFactory BlockFactory() {
  // An exception from the constructor or from SetValue leaves the factory before anything is
  // returned, so a caller never receives a command with a half-filled payload.
  return [](std::vector<std::any> args, const ResponseCallback& callback) -> std::shared_ptr<Command> {
    auto command = std::make_unique<T>(std::move(args), callback);
    command->SetValue(0);
    return command;
  };
}

}  // namespace

// Each key equals the name_ its constructor sets, so the two must be changed together.
void RegisterBlockTransferCommands(CommandRegistry& registry) {
  CommandRegistry family;
  family.emplace("write_file_short", BlockFactory<file::WriteFileShort>());
  family.emplace("bt_init", BlockFactory<file::BTInit>());
  family.emplace("bt_xfer", BlockFactory<file::BTXfer>());
  family.emplace("bt_exec", BlockFactory<file::BTExec>());
  family.emplace("bt_abort", BlockFactory<file::BTAbort>());
  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
