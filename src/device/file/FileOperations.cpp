// The file operations over the "file-transfer" facade: open, read, write,
// close, cancel, status, delete, the sticky-error read and the whole-file
// write, with the position and progress bookkeeping of a transfer.
#include <algorithm>

#include "Utilities/logging/Diagnostics.h"
#include "device/file/TransferCore.h"
#include "device/file/TransferSupport.h"
#include "protocol/channel/Facade.h"

namespace bexlon::device::file::detail {

namespace {

// Compared with the statusCode of a finished command. Open sends no cancel after this status or
// the busy one, and RequestDeleteFile takes kAlreadyDeletedStatus as success.
constexpr std::int16_t kNoReplyStatus = 11;
constexpr std::int16_t kDeviceBusyStatus = 10;
constexpr std::int16_t kAlreadyDeletedStatus = 15;

}  // namespace

void TransferCore::RecordFailure(const Response& response, const char* failure) {
  // The command's status name is its reply's status text when the reply
  // check named one; otherwise it names the failure itself ("ErrorVoidReply",
  // "ErrorTransport", ...), where the message is empty or a sentence.
  SetResult(response.statusName, response.statusCode, failure, "");
}

// Runs one command without payload and reduces its reply to true or false. The result is reset to
// Success first, so a failure left by an earlier step cannot pass for this one's. ok starts false,
// so a command that ends without a reply also counts as failed.
bool TransferCore::CommandStep(const std::string& name, const char* failure) {
  SetResult("Success", 0, "", "");
  bool ok = false;
  Invoke(name, Bytes{}, 0,
         [&](std::shared_ptr<Response> r) {
           ok = r->statusCode == command::kStatusSuccess;
           if (!ok) RecordFailure(*r, failure);
         },
         {});
  return ok;
}

// Adds the fixed step to the stored percent, for example 96 to 98 with a step of 2. A step of 0
// changes nothing and reports nothing. The callback copied here only tells whether to report;
// ReportProgress fetches its own copy.
void TransferCore::AddStep() {
  ProgressCallback callback;
  std::uint8_t now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint8_t before = progress_;
    progress_ = static_cast<std::uint8_t>(progress_ + progressStep_);
    now = progress_;
    if (now > before) callback = progressCallback_;
  }
  if (callback) ReportProgress(now);
}

// The callback is copied under mutex_ but called without it, so it may call members that take the
// same non-recursive mutex without deadlocking.
void TransferCore::ReportProgress(std::uint8_t percent) {
  ProgressCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = progressCallback_;
  }
  if (!callback) return;
  try {
    callback(percent);
  } catch (...) {
    // A progress callback that throws must not end the transfer.
  }
}

bool TransferCore::Open(const std::string& name, const char* failure) {
  const bool ok = CommandStep(name, failure);
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      position_ = 0;
    }
    AddStep();
    return true;
  }
  // With no result stored the code stays 0, which matches neither exempt status, so the cancel is
  // sent.
  std::int16_t code = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    code = result_ ? result_->statusCode : 0;
  }
  // A busy or silent device has no transfer of ours to cancel.
  if (code != kDeviceBusyStatus && code != kNoReplyStatus) CancelFileTransfer();
  return false;
}

// Appends what was read to out, which is not cleared first, and also puts it into the result as
// bytes and as text. A failed read leaves out as it was and cancels the transfer.
bool TransferCore::ReadPayload(Bytes& out, std::uint64_t count) {
  SetResult("Success", 0, "", "");
  bool ok = false;
  Invoke("read_payload", Bytes{}, count,
         [&](std::shared_ptr<Response> r) {
           ok = r->statusCode == command::kStatusSuccess;
           if (!ok) {
             RecordFailure(*r, "Failed to read file contents.");
             return;
           }
           {
             std::lock_guard<std::mutex> lock(mutex_);
             if (!result_) result_ = command::MakeResponse("Success");
             result_->payload = r->payload;
             result_->stringValue.assign(r->payload.begin(), r->payload.end());
             result_->payloadKind = command::PayloadKind::String;
             result_->numberValue = r->numberValue;
           }
           out.insert(out.end(), r->payload.begin(), r->payload.end());
         },
         {});
  if (!ok) {
    CancelFileTransfer();
    return false;
  }
  bool report = false;
  std::uint8_t now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A size of 0 means the length is not known: no percent can be computed, and the division is
    // skipped.
    if (size_ != 0) {
      progress_ = static_cast<std::uint8_t>((position_ * 100 / size_) * payloadShare_ / 100);
      now = progress_;
      report = true;
    }
  }
  if (report) ReportProgress(now);
  return true;
}

// Called during a payload; the return value tells whether a cancel was requested. position_
// already includes the bytes being sent, because WritePayload adds them beforehand. With size
// 1000, position 500, a share of 96 and 50 percent, 50 * 500 / 1000 gives 25, and 25 * 96 / 100
// stores 24. A shared payload skips the share and reports its own percent instead of the stored
// one.
bool TransferCore::OnPayloadProgress(std::uint8_t percent, bool shared) {
  std::uint8_t report = 0;
  bool call = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size_ == 0) return cancelRequested_.load();
    const std::uint8_t before = progress_;
    const std::uint64_t p = percent;
    if (shared) {
      progress_ = static_cast<std::uint8_t>(p * position_ / size_);
    } else {
      progress_ = static_cast<std::uint8_t>((p * position_ / size_) * payloadShare_ / 100);
    }
    call = progressCallback_ && progress_ > before;
    report = shared ? percent : progress_;
  }
  if (call) ReportProgress(report);
  return cancelRequested_.load();
}

bool TransferCore::WritePayload(std::any data, std::uint64_t dataSize, std::uint64_t count, bool shared) {
  SetResult("Success", 0, "", "");
  // Bytes that are not there cannot be accounted as written.
  count = std::min(count, dataSize);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cuts the write to what the announced size leaves: with size 100 and position 90, a count of
    // 20 becomes 10. At position 100 it becomes 0, and the write fails below without sending
    // anything.
    if (size_ != 0 && position_ + count > size_) count = size_ > position_ ? size_ - position_ : 0;
    position_ += count;
  }
  if (count == 0) {
    SetResult("ErrorWritePastEndOfFile", 0, "The current operation writes past the end of file.", "");
    return false;
  }
  bool ok = false;
  // The progress check runs on the worker while the caller waits here.
  const auto core = shared_from_this();
  // The progress check holds the core by shared pointer, so the core lives as long as the check
  // does. The reply handler refers to locals of this call.
  Invoke(
      "write_payload", std::move(data), count,
      [&](std::shared_ptr<Response> r) {
        ok = r->statusCode == command::kStatusSuccess;
        if (!ok) RecordFailure(*r, "Failed to write file contents.");
      },
      [core, shared](std::uint8_t percent) { return core->OnPayloadProgress(percent, shared); });
  if (!ok) {
    CancelFileTransfer();
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes back the bytes claimed before sending, so CloseFile does not count a failed payload as
    // written.
    position_ -= count;
  }
  return ok;
}

bool TransferCore::CloseFile() {
  bool ok = CommandStep("close_file", "Failed to close file.");
  if (!ok) {
    CancelFileTransfer();
    return false;
  }
  AddStep();
  bool incomplete = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The device has accepted the close by now, yet the transfer still fails if fewer bytes were
    // accounted than announced, such as 900 of 1000. A size of 0 skips the comparison.
    incomplete = size_ != 0 && position_ < size_;
  }
  if (incomplete) {
    SetResult("ErrorStreamWriteIncomplete", 0, "Insufficient number of bytes sent.", "");
    ok = false;
  }
  return ok;
}

// True only when the reply's message is "Idle"; the status code is not looked at. A missing facade
// or no reply gives false. It records no result itself, so a cancel sent after a failure does not
// replace that failure here.
bool TransferCore::QueryIdle(const std::string& name, bool printFailure) {
  // The facade itself is not used: the look-up proves that there is one.
  try {
    if (!WithAgent([](protocol::Invoker& agent) { agent.GetChannel("file-transfer", ""); })) return false;
  } catch (const std::exception& e) {
    if (printFailure) utilities::logging::WriteDiagnostic(std::string(e.what()) + "\n");
    return false;
  }
  bool idle = false;
  Invoke(name, Bytes{}, 0, [&idle](std::shared_ptr<Response> r) { idle = r->message == "Idle"; }, {});
  return idle;
}

bool TransferCore::CancelFileTransfer() { return QueryIdle("cancel_file_transfer", true); }

bool TransferCore::RequestFileTransferStatus() { return QueryIdle("request_file_transfer_status", false); }

void TransferCore::RequestDeleteFile() {
  SetResult("Success", 0, "", "");
  // Anything but an idle answer stops the delete before its command is sent.
  if (!RequestFileTransferStatus()) {
    SetResult("ErrorDeleteFile", 0, "Another file transfer is in progress. Retry later.", "");
    return;
  }
  try {
    if (!WithAgent([](protocol::Invoker& agent) { agent.GetChannel("file-transfer", ""); })) {
      SetResult("ErrorTransport", 0, kClosedText, "");
      return;
    }
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string(e.what()) + "\n");
    SetResult("ErrorTransport", 0, e.what(), "");
    return;
  }
  // The Success set at the start stands unless this handler records a failure.
  Invoke("request_delete_file", Bytes{}, 0,
         [this](std::shared_ptr<Response> r) {
           // A file that is not there counts as deleted.
           if (r->statusCode != command::kStatusSuccess && r->statusCode != kAlreadyDeletedStatus) {
             RecordFailure(*r, "Failed to delete file.");
           }
         },
         {});
}

std::uint8_t TransferCore::ReadStickyErrors(const std::shared_ptr<protocol::channel::Facade>& channel,
                                            std::uint8_t direction) {
  std::uint8_t version = 0;
  std::uint8_t sequence = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    version = qlpVersion_;
    sequence = sequence_;
  }
  std::vector<std::any> args{Firmware(), channel,         version,
                             sequence,   std::uint8_t{0}, std::vector<int>{0, direction, 2}};
  // Uses Run directly and leaves the stored result alone, so the read does not disturb a
  // transfer's answer.
  const RunOutcome outcome = Run(
      "sticky_errors", std::move(args), [](command::Command& command, const Attempt&) { command.Execute(); },
      Bound("sticky_errors", 0));
  if (outcome.kind == RunOutcome::Kind::Answered && outcome.response->statusCode == command::kStatusSuccess) {
    // Takes the second lowest byte of the reply: 0x1234 gives 0x12. A byte of 0xFF equals the 255
    // returned on failure, so callers cannot tell the two apart.
    return static_cast<std::uint8_t>((outcome.response->number64Value >> 8) & 0xFF);
  }
  return 255;
}

// Sends the whole buffer as one shared payload, without copying the bytes here. The size announced
// for the transfer still limits it. The step that fails has set the result, so nothing is added
// here.
void TransferCore::WriteFile(const SharedBytes& data) {
  if (!data) {
    SetResult("ErrorUnknownArgument", 0, "Invalid input file or file content(buffer).", "");
    return;
  }
  if (Open("open_file_for_write", "Failed to open file for write.") &&
      WritePayload(data, data->size(), data->size(), true)) {
    CloseFile();
  }
}

}  // namespace bexlon::device::file::detail
