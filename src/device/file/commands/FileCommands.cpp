/*
 * Opens, reads, writes, deletes and closes device files, and queries or cancels a transfer.
 * RegisterFileCommands maps command names to factories; a factory builds a command whose
 * constructor checks its arguments, and Execute then does the exchange. Except for WritePayload,
 * which hands over to Transfer, the commands run inside RunExchange, which holds the facade lock
 * and makes the callback. Open, delete and close share PollCommand and differ in their PollPlan;
 * status and cancel both end in QueryTransferStatus. ReadPayload collects data frames first and
 * asks for the file's status only after the last one.
 */
#include "device/file/commands/FileCommands.h"

#include <algorithm>
#include <chrono>

#include "device/command/CommandRegistry.h"
#include "device/configuration/Sleeper.h"
#include "device/file/commands/CommandSupport.h"
#include "device/file/commands/FileTransferSupport.h"
#include "platform/NoDestructor.h"
#include "protocol/channel/Facade.h"
#include "protocol/file_transfer/Packet.h"

namespace bexlon::device::file {

using command::MakeResponse;
using protocol::ReplyParseResult;
using namespace detail;

namespace {

constexpr const char kCommandName[] = "a file command";
constexpr const char kStatusNotSent[] = "The transport rejected the request status write command.";
constexpr const char kWriteNotSent[] = "The transport rejected the write command.";

// What distinguishes the status polls of open, delete and close.
struct PollPlan {
  // The plans are filled by position, so a new or moved field must be matched in the plans of
  // open, delete and close. `pollLine` and `answerLine` are formatted with the attempt number and
  // need their %u; `firstLine` gets no argument.
  std::int32_t level;
  const char* firstLine;
  const char* notSent;
  const char* pollLine;
  const char* pollNotSent;
  // Wait between sending a status request and reading its reply. The wait between two polls is a
  // different one and comes from the reply check.
  std::uint64_t pollDelayMs;
  const char* answerLine;
  bool retryWhenBusy;       // a busy device (255) is polled again, like a silent one
  const char* failureName;  // the status name of a refused request
};

// Sends the command request, then status requests until the device
// acknowledges the command request, it refuses it, or five polls are spent.
void PollCommand(Command& command, std::uint16_t code, std::uint8_t argument, const PollPlan& plan,
                 std::shared_ptr<Response>& response) {
  // The caller must already hold the facade's lock and have checked `channel_`, as RunExchange
  // does. The response comes in as "Success", and its status name is left alone until the outcome
  // is final, so a poll that succeeds after failed ones still reports "Success".
  protocol::channel::Facade& facade = *command.channel_;
  Trace(plan.level, plan.firstLine);
  const auto request = MakeFileTransferPacket(kControlRequest, code, command.fileId_, argument);
  if (!facade.Write(request)) {
    response = TransportFailure(plan.notSent);
    return;
  }
  Pause(kShortPauseMs);
  for (unsigned attempt = 1;; ++attempt) {
    Trace(plan.level, plan.pollLine, attempt);
    if (!facade.Write(MakeFileTransferPacket(kStatusRequest, 0, command.fileId_, 0))) {
      response = TransportFailure(plan.pollNotSent);
      return;
    }
    Pause(plan.pollDelayMs);
    Trace(plan.level, plan.answerLine, attempt);
    // Replies are checked against the original control request, not the status request just sent,
    // because the question is whether the device accepted that command. `request` therefore has to
    // outlive the loop.
    const ReplyParseResult result = request->ParseReply(facade.Read());
    bool again = false;
    if (result.success) {
      response->statusCode = command::kStatusSuccess;
    } else {
      response->statusCode = result.status;
      // Three things must hold for another poll: the check allows a retry, the status is one this
      // plan polls on, and polls are left. With five polls, attempts 1 to 4 can be repeated and
      // the fifth reply is final. A busy reply repeats a delete but ends an open or close at once.
      const bool pollable =
          result.status == kNoReplyStatus || (plan.retryWhenBusy && result.status == kBusyStatus);
      again = result.retry && pollable && attempt < static_cast<unsigned>(kStatusPolls);
    }
    response->message = result.statusName;
    response->retry = result.retry;
    response->retryDelayMs = result.retryDelayMs;
    if (again) {
      Pause(result.retryDelayMs);
      // Asked after the pause, so a stop that arises during the wait still prevents the next
      // write. The response then keeps the failure of the last reply.
      again = !PollStopped();
    }
    if (!again) {
      if (!result.success) response->statusName = FailureName(result, plan.failureName);
      return;
    }
  }
}

// Ends a transfer-status exchange (status and cancel) with the check of
// `query` on the facade's next reply.
void FinishTransferStatus(protocol::channel::Facade& facade, const protocol::file_transfer::Packet& query,
                          std::shared_ptr<Response>& response) {
  // On success only the message changes and the incoming response is kept. On failure a fresh
  // response is made, whose status name and code then come from the check.
  const ReplyParseResult result = query.ParseReply(facade.Read());
  if (result.status == command::kStatusSuccess) {
    response->message = result.statusName;
    return;
  }
  response = MakeResponse("ErrorUnknown");
  response->statusName = FailureName(result, "ErrorUnknown");
  response->statusCode = result.status;
}

// The transfer-status query and read of the status and cancel commands.
void QueryTransferStatus(protocol::channel::Facade& facade, const char* queryNotSent, const char* readLine,
                         const char* answerLine, std::shared_ptr<Response>& response) {
  // Two state requests, 0x0000 and then 0x0100, go out before the single read, and the reply is
  // checked against the first one. If either write fails, nothing is read.
  const auto query = MakeFileTransferPacket(kStateRequest, 0x0000, 0, 0);
  if (!facade.Write(query)) {
    response = TransportFailure(queryNotSent);
    return;
  }
  Pause(kShortPauseMs);
  TraceVerbose(readLine);
  if (!facade.Write(MakeFileTransferPacket(kStateRequest, 0x0100, 0, 0))) {
    response = TransportFailure(kStatusNotSent);
    return;
  }
  Pause(kShortPauseMs);
  TraceVerbose(answerLine);
  FinishTransferStatus(facade, *query, response);
}

}  // namespace

std::shared_ptr<protocol::file_transfer::Packet> MakeFileTransferPacket(std::uint8_t type,
                                                                        std::uint16_t command,
                                                                        std::uint16_t fileId,
                                                                        std::uint8_t argument) {
  // Each packet gets its own empty payload vector rather than a null pointer, so packets never
  // share payload bytes.
  return std::make_shared<protocol::file_transfer::Packet>(type, command, fileId, argument,
                                                           std::make_shared<protocol::Bytes>());
}

// Reads `args_`, not `args`, which has been moved into the base class by then. The types must
// match exactly, since std::any does not convert: a length stored as an int throws instead of
// being widened to uint64_t.
Command::Command(std::vector<std::any> args, ResponseCallback callback)
    : command::Command(std::move(args), std::move(callback)) {
  fileId_ = TakeArgument<std::uint16_t>(args_, 2, kCommandName, "file identifier (uint16_t)");
  argument_ = TakeArgument<std::uint8_t>(args_, 3, kCommandName, "argument byte (uint8_t)");
  // The bytes come as a vector to copy or as a shared vector to share.
  using SharedData = std::shared_ptr<std::vector<std::uint8_t>>;
  // The pointer form of any_cast gives null on another type instead of throwing, which lets the
  // plain vector be tried next.
  const auto* shared = args_.size() > 4 ? std::any_cast<SharedData>(&args_[4]) : nullptr;
  if (shared != nullptr) {
    // A shared vector is not copied, so later changes by its owner show up here. A null one
    // becomes an empty vector, which keeps `data_` non-null in both branches.
    data_ = *shared ? *shared : std::make_shared<std::vector<std::uint8_t>>();
  } else {
    data_ = std::make_shared<std::vector<std::uint8_t>>(
        TakeArgument<std::vector<std::uint8_t>>(args_, 4, kCommandName, "data (a byte vector)"));
  }
  length_ = TakeArgument<std::uint64_t>(args_, 5, kCommandName, "length (uint64_t)");
}

Command::~Command() = default;

// Does nothing: these commands take their input from the argument vector in the constructor.
void Command::SetValues(const std::vector<std::int32_t>&) {}

void Command::ProcessResponse(std::shared_ptr<Response>) {}

OpenCommand::OpenCommand(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "request_open_file";
}

// Serves both open commands; they differ in the `commandCode_` their constructors set after this
// class's constructor has run, when they also replace `name_`.
void OpenCommand::Execute() {
  static const PollPlan plan{utilities::logging::kTraceVerbose,
                             "OpenFile: open request.",
                             "The transport rejected the open command.",
                             "   OpenFile: open request status try#%u ==>",
                             "The transport rejected the request status open command.",
                             100,
                             "   OpenFile: <== open request status try#%u.",
                             false,
                             "ErrorOpenFile"};
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    PollCommand(*this, commandCode_, 1, plan, response);
  });
}

OpenForReadCommand::OpenForReadCommand(std::vector<std::any> args, ResponseCallback callback)
    : OpenCommand(std::move(args), std::move(callback)) {
  name_ = "open_file_for_read";
  commandCode_ = kOpenForRead;
}

OpenForWriteCommand::OpenForWriteCommand(std::vector<std::any> args, ResponseCallback callback)
    : OpenCommand(std::move(args), std::move(callback)) {
  name_ = "open_file_for_write";
  commandCode_ = kOpenForWrite;
}

DeleteFileCommand::DeleteFileCommand(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "request_delete_file";
  commandCode_ = kDeleteFile;
}

void DeleteFileCommand::Execute() {
  // Unlike open and close, delete waits only 15 ms before each read and polls again while the
  // device is busy.
  static const PollPlan plan{utilities::logging::kTraceVerbose,
                             "DeleteFile: delete request.",
                             "The transport rejected the delete command.",
                             "   DeleteFile: delete request status try#%u ==>",
                             "The transport rejected the request status delete command.",
                             15,
                             "   DeleteFile: <== delete request status try#%u.",
                             true,
                             "ErrorDeleteFile"};
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    PollCommand(*this, commandCode_, 1, plan, response);
  });
}

CloseCommand::CloseCommand(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "close_file";
}

void CloseCommand::Execute() {
  static const PollPlan plan{utilities::logging::kTraceInfo,
                             "CloseFile: closefile request.",
                             "The transport rejected the write command.",
                             "   CloseFile: closefile status try#%u ==>",
                             "The transport rejected the request status write command.",
                             100,
                             "   CloseFile: <== closefile status try#%u",
                             false,
                             "ErrorTransfer"};
  // The second function runs after the unlock on every outcome, including a missing facade or an
  // exception. It therefore overrides the retry values that PollCommand took from the last reply.
  RunExchange(
      *this,
      [this](std::shared_ptr<Response>& response) { PollCommand(*this, kCloseFile, 0, plan, response); },
      [](Response& response) {
        // A close that did not go through is worth repeating shortly.
        if (response.statusCode != command::kStatusSuccess) {
          response.retry = true;
          response.retryDelayMs = kFailedRetryDelayMs;
        }
      });
}

RequestFileTransferStatusCommand::RequestFileTransferStatusCommand(std::vector<std::any> args,
                                                                   ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "request_file_transfer_status";
}

void RequestFileTransferStatusCommand::Execute() {
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    TraceVerbose("RequestFileTransferStatus: query transfer status.");
    QueryTransferStatus(*channel_, kWriteNotSent, "   RequestFileTransferStatus: read transfer status ==>",
                        "   RequestFileTransferStatus: <== read transfer status", response);
  });
}

CancelCommand::CancelCommand(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "cancel_file_transfer";
}

void CancelCommand::Execute() {
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    TraceVerbose("CancelCommand: cancel request.");
    // No reply is read for the cancel request itself. The command's outcome is that of the
    // transfer-status query that follows, and a failed write here skips the query.
    if (!channel_->Write(MakeFileTransferPacket(kControlRequest, kCancel, 0, 0))) {
      response = TransportFailure(kStatusNotSent);
      return;
    }
    Pause(kShortPauseMs);
    TraceVerbose("   CancelCommand: query transfer status.");
    QueryTransferStatus(*channel_, kWriteNotSent, "      CancelCommand: read transfer status ==>",
                        "      CancelCommand: <== read transfer status", response);
  });
}

ReadPayload::ReadPayload(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "read_payload";
}

void ReadPayload::Execute() {
  RunExchange(*this, [this](std::shared_ptr<Response>& response) {
    protocol::channel::Facade& facade = *channel_;
    // Refers into the current response, so it must not be used once `response` has been replaced;
    // the paths below that replace it return at once.
    std::vector<std::uint8_t>& file = response->payload;
    bool lastShort = false;
    bool recovered = false;  // a frame came after a read that got nothing
    for (bool complete = false; !complete;) {
      std::shared_ptr<protocol::Packet> reply;
      // The attempt count starts again for each data frame, so one silent spell does not use up
      // the reads of later frames.
      for (unsigned attempt = 1;; ++attempt) {
        TraceVerbose("   ReadPayload: <== read data request try#%u.", attempt);
        reply = facade.Read();
        // A data frame is checked on its own: it answers no request.
        const ReplyParseResult result =
            reply ? reply->ParseReply(reply) : MakeFileTransferPacket(0, 0, 0, 0)->ParseReply(nullptr);
        if (result.success) break;
        response->statusName = FailureName(result, "ErrorRead");
        response->statusCode = result.status;
        response->message = "Transport error.";
        response->details = "Read error failure.";
        // Only silence is read again. Any other failure ends the command, and the bytes gathered
        // so far stay in the payload beside the failed status.
        if (!(result.retry && result.status == kNoReplyStatus &&
              attempt < static_cast<unsigned>(kStatusPolls))) {
          return;  // no status request after a failed data read
        }
        recovered = true;
        Pause(result.retryDelayMs);
        if (PollStopped()) return;
      }
      const auto frame = std::dynamic_pointer_cast<protocol::file_transfer::Packet>(reply);
      static const platform::NoDestructor<std::vector<std::uint8_t>> kNone;
      // Both choices are lvalues, so the frame's bytes are not copied here. A reply of another
      // packet type, or one without a payload, counts as an empty piece.
      const std::vector<std::uint8_t>& piece = frame && frame->payload ? *frame->payload : *kNone;
      const std::size_t n = piece.size();
      // Judged on the whole frame, before any trimming to `length_`. A frame of any size other
      // than kDataPieceSize ends the file.
      lastShort = n != kDataPieceSize;
      const std::size_t have = file.size();
      // A `length_` of 0 means unknown, and the read then runs until a short frame. Otherwise
      // surplus bytes are dropped: with `length_` 1000, 960 bytes held and a 64-byte frame, only
      // 40 are copied.
      if (length_ != 0 && have + n > length_) {
        file.insert(file.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length_ - have));
        complete = true;
      } else {
        file.insert(file.end(), piece.begin(), piece.end());
        complete = (length_ != 0 && file.size() == length_) || lastShort;
      }
      // Tested only while more frames are due, so a file that ends exactly at the limit is
      // accepted. Without this bound, a device that keeps sending full frames would grow the
      // payload endlessly when no length is known.
      if (!complete && file.size() >= kMaxReadPayload) {
        response = MakeResponse("ErrorBufferFull");
        response->message = "File too large.";
        response->details = "The device sent more than " + std::to_string(kMaxReadPayload) +
                            " bytes without ending the file.";
        return;
      }
      Pause(kShortPauseMs);
    }
    TraceVerbose("   ReadPayload: read status request ==>");
    if (!facade.Write(MakeFileTransferPacket(kStatusRequest, 0, fileId_, 0))) {
      response = TransportFailure(kStatusNotSent);
      return;
    }
    Pause(kShortPauseMs);
    // Never sent: it equals the status request written above and serves only to check the reply to
    // it.
    const auto second = MakeFileTransferPacket(kStatusRequest, 0, fileId_, 0);
    TraceVerbose("   ReadPayload: <== read status request.");
    const ReplyParseResult result = second->ParseReply(facade.Read());
    if (result.status != command::kStatusSuccess) {
      // The new response has no payload, so the bytes already read are discarded when the closing
      // status is not a success.
      response = MakeResponse("ErrorUnknown");
      response->statusName = FailureName(result, "ErrorUnknown");
      response->statusCode = result.status;
      return;
    }
    // Tells the caller how the data ended: 1 when the last frame was short, 0 when `length_` was
    // reached with a full-sized frame.
    response->numberValue = lastShort ? 1 : 0;
    if (recovered) {
      // A read that first got nothing and then the file is a success.
      response->statusName = "Success";
      response->statusCode = command::kStatusSuccess;
      response->message.clear();
      response->details.clear();
    }
  });
}

WritePayload::WritePayload(std::vector<std::any> args, ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "write_payload";
}

void WritePayload::Execute() { Transfer(*this, Progress{}); }

}  // namespace bexlon::device::file

namespace bexlon::device::command {

namespace {

template <typename T>
CommandFactory FileFactory() {
  // A constructor that rejects its arguments throws through the factory, so the caller gets an
  // exception and no command.
  return [](std::vector<std::any> args, const ResponseCallback& callback) -> std::shared_ptr<Command> {
    return std::make_unique<T>(std::move(args), callback);
  };
}

}  // namespace

void RegisterFileCommands(CommandRegistry& registry) {
  namespace f = file;
  CommandRegistry family;
  // The keys repeat the `name_` each constructor sets, so change both together. The shared open
  // base, "request_open_file", is not registered.
  family.emplace("request_file_transfer_status", FileFactory<f::RequestFileTransferStatusCommand>());
  family.emplace("cancel_file_transfer", FileFactory<f::CancelCommand>());
  family.emplace("open_file_for_read", FileFactory<f::OpenForReadCommand>());
  family.emplace("open_file_for_write", FileFactory<f::OpenForWriteCommand>());
  family.emplace("request_delete_file", FileFactory<f::DeleteFileCommand>());
  family.emplace("close_file", FileFactory<f::CloseCommand>());
  family.emplace("read_payload", FileFactory<f::ReadPayload>());
  family.emplace("write_payload", FileFactory<f::WritePayload>());
  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
