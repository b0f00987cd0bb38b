/*
 * Gives callers the public operations of the file-transfer agent and passes them to a shared
 * TransferCore, which holds the state and does the work. Operations that run commands copy the
 * core pointer, take a Claim on it and forward only when they own that claim, so a second
 * operation is turned away instead of waiting. Setters, getters and RequestCancel take no claim
 * and therefore work while a transfer runs. Operations that complete themselves go through
 * CompletingOperation, which calls the result callback only after the claim has been given back.
 */
#include "device/file/TransferAgent.h"

#include "device/file/TransferSupport.h"
#include "platform/NoDestructor.h"

namespace bexlon::device::file {

using detail::TransferCore;

namespace {

// Answers an Invoke that did not get the claim. The refusal goes only to that call's own callback,
// on the calling thread, and leaves the shared result record alone; with an empty callback it is
// dropped.
void Refuse(const command::ResponseCallback& callback, const std::string& name) {
  if (!callback) return;
  try {
    callback(TransferCore::BusyRefusal("Command: " + name));
  } catch (...) {
    // A caller's callback that throws must not end the operation.
  }
}

// The order of the list is the search order, so a "-qlp" label has to stay ahead of its plain form
// to be tried first.
const std::vector<std::string>& TransportLabels() {
  static const platform::NoDestructor<std::vector<std::string>> labels(std::vector<std::string>{
      "uvc", "hid-qlp", "hid", "udp-qlp", "udp", "mock-qlp", "mock", "spi-qlp", "spi", "bulk-qlp", "bulk"});
  return *labels;
}

}  // namespace

TransferAgent::TransferAgent(std::int32_t product)
    : TransferAgent(product, command::BuildCommandRegistry()) {}

// The core is shared with queued jobs and waiting callers and may outlive the agent, while the
// push function holds a bare pointer to the agent. TransferCore::Run therefore calls it only
// inside WithAgent. The stop callback captures the core itself and not the agent.
TransferAgent::TransferAgent(std::int32_t product, command::CommandRegistry registry)
    : Invoker(product, std::move(registry)),
      core_(std::make_shared<TransferCore>(
          *this, [this](utilities::TaskQueue::Job job) { return queue_.Push(std::move(job)); })) {
  SetProtocols(TransportLabels());
  // Stopped (by its owner): every caller waiting in an operation is released
  // at once, as at destruction.
  closeOnStop_ = std::make_unique<utilities::StopCallback>(GetStopToken(), [core = core_] { core->Close(); });
}

// Close comes first because it wakes the callers blocked in a run; with the queue stopped first,
// they would have to sit out the command that the worker is still busy with.
TransferAgent::~TransferAgent() {
  core_->Close();
  queue_.Stop();
}

// Runs the steps under a claim and takes the copy of the record while the claim is still held, so
// an operation started right afterwards cannot alter what the callback receives. When the claim is
// refused, the steps are skipped and the result callback gets a separate busy answer.
template <typename Steps>
void TransferAgent::CompletingOperation(const char* name, Steps&& steps) {
  const auto core = core_;
  std::shared_ptr<command::Response> answer;
  ResultCallback callback;
  {
    // The inner block ends the claim before the callback is called. With the claim still held, a
    // callback that starts the next transfer would be refused as busy.
    TransferCore::Claim claim(*core);
    if (claim.Owned()) {
      steps(*core);
      core->Snapshot(0, answer, callback);
    } else {
      // The running transfer keeps its record; the refusal is its own answer.
      callback = core->ResultCallback();
      answer = TransferCore::BusyRefusal(name);
    }
  }
  if (!callback) return;
  try {
    callback(std::move(answer));
  } catch (...) {
    // A caller's callback that throws must not end the operation.
  }
}

void TransferAgent::Invoke(const std::string& name, command::ResponseCallback callback) {
  Invoke(name, std::vector<std::uint8_t>{}, 0, callback, PayloadProgress{});
}

// Unlike the result callback, `callback` runs while this claim is still held, so an operation
// started from inside it is refused as busy. The next one has to wait until Invoke has returned.
void TransferAgent::Invoke(const std::string& name, std::vector<std::uint8_t> data, std::uint64_t count,
                           const ResultCallback& callback, const PayloadProgress& progress) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  if (!claim.Owned()) return Refuse(callback, name);
  core->Invoke(name, std::move(data), count, callback, progress);
}

// The core tells the two forms apart by the type it finds in the std::any: here it holds the
// shared pointer, so a repeated run copies the pointer and not the bytes.
void TransferAgent::InvokeWithPayload(const std::string& name,
                                      std::shared_ptr<std::vector<std::uint8_t>> data, std::uint64_t count,
                                      const ResultCallback& callback, const PayloadProgress& progress) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  if (!claim.Owned()) return Refuse(callback, name);
  core->Invoke(name, std::move(data), count, callback, progress);
}

void TransferAgent::SetResult(const std::string& statusName, std::int16_t statusCode, std::string message,
                              std::string details) {
  core_->SetResult(statusName, statusCode, std::move(message), std::move(details));
}

// The local pointer keeps the core alive until the result callback has returned, even if the agent
// goes away in the meantime.
void TransferAgent::CompleteOperation(int number) {
  const auto core = core_;
  core->CompleteOperation(number);
}

void TransferAgent::SetResultCallback(ResultCallback callback) {
  core_->SetResultCallback(std::move(callback));
}

void TransferAgent::SetProgressCallback(ProgressCallback callback) {
  core_->SetProgressCallback(std::move(callback));
}

// Takes no claim, and a running Invoke reads the file identifier again before each run, so call
// this between operations and not during one.
void TransferAgent::BeginTransfer(std::uint16_t fileId, std::uint64_t size, ProgressPlan plan) {
  core_->BeginTransfer(fileId, size, plan);
}

void TransferAgent::RequestCancel() { core_->RequestCancel(); }

// False means either that another operation holds the claim or that the open failed. In the first
// case the result record is left as it was and says nothing about this call. The other bool
// operations behave the same way.
bool TransferAgent::OpenFileForRead() {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() && core->Open("open_file_for_read", "Failed to open file for read.");
}

bool TransferAgent::OpenFileForWrite() {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() && core->Open("open_file_for_write", "Failed to open file for write.");
}

bool TransferAgent::ReadPayload(std::vector<std::uint8_t>& out, std::uint64_t count) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() && core->ReadPayload(out, count);
}

bool TransferAgent::WritePayload(std::vector<std::uint8_t>& data, std::uint64_t count) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  const std::uint64_t size = data.size();
  return claim.Owned() && core->WritePayload(data, size, count, false);
}

bool TransferAgent::WritePayload(std::shared_ptr<std::vector<std::uint8_t>> data, std::uint64_t count) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  // The size is read before the pointer is moved into the call, and a null pointer counts as 0
  // bytes.
  const std::uint64_t size = data ? data->size() : 0;
  return claim.Owned() && core->WritePayload(std::move(data), size, count, true);
}

bool TransferAgent::CloseFile() {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() && core->CloseFile();
}

bool TransferAgent::CancelFileTransfer() {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() && core->CancelFileTransfer();
}

bool TransferAgent::RequestFileTransferStatus() {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() && core->RequestFileTransferStatus();
}

void TransferAgent::RequestDeleteFile() {
  CompletingOperation("RequestDeleteFile", [](TransferCore& core) { core.RequestDeleteFile(); });
}

// A refused claim also gives 255, so that value does not tell a busy agent from a failed read.
std::uint8_t TransferAgent::ReadStickyErrors(std::shared_ptr<protocol::channel::Facade>& channel,
                                             std::uint8_t direction) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  return claim.Owned() ? core->ReadStickyErrors(channel, direction) : std::uint8_t{255};
}

// Capturing `data` by reference is enough, because CompletingOperation runs the steps before it
// returns.
void TransferAgent::WriteFile(std::shared_ptr<std::vector<std::uint8_t>> data) {
  CompletingOperation("WriteFile", [&data](TransferCore& core) { core.WriteFile(data); });
}

bool TransferAgent::HasQuorlinkChannel() { return core_->HasQuorlinkChannel(); }

// The identifier is copied up front; the caller's variable is only read, although it is passed by
// non-const reference.
void TransferAgent::WriteLargeFile(std::uint16_t& fileId, std::shared_ptr<std::vector<std::uint8_t>> data) {
  const std::uint16_t id = fileId;
  CompletingOperation("WriteLargeFile", [id, &data](TransferCore& core) { core.WriteLargeFile(id, data); });
}

// Without the claim this returns with no callback and no change to the record, which then still
// belongs to the running operation.
void TransferAgent::BlockTransfer(std::uint16_t& fileId, bool receive,
                                  std::shared_ptr<protocol::channel::Facade>& channel,
                                  std::shared_ptr<std::vector<std::uint8_t>> data) {
  const auto core = core_;
  TransferCore::Claim claim(*core);
  if (!claim.Owned()) return;
  core->BlockTransfer(fileId, receive, channel, data);
}

void TransferAgent::AdvanceSequence() { core_->AdvanceSequence(); }

// Each of these getters takes the core's state at its own moment, so two calls in a row during a
// transfer may not belong together.
std::uint64_t TransferAgent::Position() const { return core_->Position(); }

std::uint8_t TransferAgent::Progress() const { return core_->Progress(); }

std::uint8_t TransferAgent::Sequence() const { return core_->Sequence(); }

std::uint16_t TransferAgent::TransferCounter() const { return core_->TransferCounter(); }

bool TransferAgent::CancelRequested() const { return core_->CancelRequested(); }

std::shared_ptr<protocol::quor_link::QlpFileTransferContext> TransferAgent::Context() const {
  return core_->Context();
}

void TransferAgent::SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout) {
  core_->SetAttemptTimeout(timeout);
}

}  // namespace bexlon::device::file
