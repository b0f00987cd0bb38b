// The file-transfer agent of one device: runs the file-transfer and
// block-transfer commands by name on its own worker thread, keeps one result
// record that its operations fill in, and hands that record to the installed
// result callback when an operation completes.
//
// Transport labels, in search order: "uvc", "hid-qlp", "hid", "udp-qlp",
// "udp", "mock-qlp", "mock", "spi-qlp", "spi", "bulk-qlp", "bulk". File
// commands use the facade of protocol "file-transfer", the block transfer the
// one of protocol "quorlink".
//
// A transfer, as its callers use it: SetResultCallback and
// SetProgressCallback, BeginTransfer (file identifier, size, progress plan;
// the block transfer does without it), the operations, then
// CompleteOperation (WriteFile, WriteLargeFile and RequestDeleteFile call it
// themselves).
//
// Results: every failure becomes a Response, never an exception: a missing
// facade ("ErrorTransport"), an unknown name ("ErrorUnsupportedCommand", with
// the details "Command: " and the name), a value or argument the command
// refuses ("ErrorUnknownArgument"), a command that does not finish within
// its bound ("ErrorTransport"). While a command given up on that way still
// holds the agent's worker, every later command is refused at once
// ("ErrorTransport", "The file-transfer agent is still held by a command
// that did not complete in time.") rather than queued behind it, and a
// payload write given up on stops at its next block. The record handed to
// the result callback is a copy taken when the operation completes: later
// operations never change what a caller holds. BeginTransfer and
// WriteLargeFile start a fresh record.
//
// Threading: the operations block their calling thread until the device has
// answered and must not be called from the agent's worker. One operation runs
// at a time: an operation started while another runs (from another thread,
// or from a progress callback of the running one) is refused at once with
// "ErrorFileTransferInProgress": a bool operation returns false, one that
// completes itself hands the refusal to the result callback, Invoke to its
// callback. Invoke's callback, the result callback and the block transfer's
// progress callback run on the calling thread; the payload write's progress
// callback runs on the worker. No lock of the agent is held while a callback
// runs, so a result callback may start the next transfer. RequestCancel may
// be called from any thread at any time.
//
// Lifetime: the device owns the agent. Destroying or stopping it (Invoker's
// Stop, or the owner it follows with StopWith) completes every caller
// waiting in an operation at once with a failure ("ErrorTransport", "The
// file-transfer agent was closed."), and later operations are refused the
// same way; such a caller then touches only state it shares with the
// agent, never the destroyed object. The command the worker is running then
// skips its remaining pauses. The destructor waits for that command to end
// (each is bounded by its transport's time-outs), and must not run on the
// worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/StopToken.h"
#include "device/command/Invoker.h"
#include "device/file/TransferCore.h"

namespace bexlon::device::file {

class TransferAgent : public protocol::Invoker {
 public:
  using ResultCallback = command::ResponseCallback;
  using ProgressCallback = detail::ProgressCallback;
  // Percent of one payload command written; returning true cancels it.
  using PayloadProgress = detail::PayloadProgress;
  using ProgressPlan = detail::ProgressPlan;

  // Bound of one command run: this much, plus 10 s for every 64 KiB the
  // command moves (40 s for every 64 KiB a payload read reads).
  static constexpr std::chrono::seconds kAttemptTimeout{120};
  // The longest a command legitimately takes, its re-runs included: six
  // runs of at most 20 s (a request and five status polls, each after its
  // pauses and a transport read of at most 1 s); a payload command also its
  // time per 64 KiB, as in the bound of a run.
  static constexpr std::chrono::seconds kLongestCommand{120};

  explicit TransferAgent(std::int32_t product);
  // With a registry of the caller's choosing (tests, reduced command sets).
  TransferAgent(std::int32_t product, command::CommandRegistry registry);
  ~TransferAgent() override;

  using protocol::Invoker::Invoke;
  // Runs `name` with no data; the same as the full form.
  void Invoke(const std::string& name, command::ResponseCallback callback) override;
  // Runs `name` on the "file-transfer" facade with `data` (copied into each
  // command) and `count`: up to six runs, the next run after the retry delay
  // that a failed one asks for; `callback` receives the first success or the
  // sixth failure. Returns after the callback has returned.
  void Invoke(const std::string& name, std::vector<std::uint8_t> data, std::uint64_t count,
              const ResultCallback& callback, const PayloadProgress& progress);
  // The same with `data` shared with the commands, not copied.
  void InvokeWithPayload(const std::string& name, std::shared_ptr<std::vector<std::uint8_t>> data,
                         std::uint64_t count, const ResultCallback& callback,
                         const PayloadProgress& progress);

  // Updates the result record: name; code (`statusCode`, or the table's code
  // for the name when it is 0); message (`message`, or the name when empty);
  // details only when `details` is not empty.
  void SetResult(const std::string& statusName, std::int16_t statusCode, std::string message,
                 std::string details);
  // Hands a copy of the result record ("Success" when there is none yet) to
  // the result callback; a `number` other than 0 becomes its number value.
  // Nothing happens without a result callback.
  void CompleteOperation(int number);
  void SetResultCallback(ResultCallback callback);
  void SetProgressCallback(ProgressCallback callback);
  // Prepares a transfer: file identifier, expected size (0: none), progress
  // plan; clears the cancel request and starts a fresh result record.
  void BeginTransfer(std::uint16_t fileId, std::uint64_t size, ProgressPlan plan);
  // Cancels the running transfer: the next payload progress check returns
  // true and the block transfer aborts at its next step.
  void RequestCancel();

  // File operations over the "file-transfer" facade. The bool ones return
  // true on success and keep their outcome in the result record.
  bool OpenFileForRead();
  bool OpenFileForWrite();
  // Appends the file's bytes (up to `count`, 0: all) to `out`.
  bool ReadPayload(std::vector<std::uint8_t>& out, std::uint64_t count);
  // Writes the first `count` bytes of `data`, cut to the expected size.
  bool WritePayload(std::vector<std::uint8_t>& data, std::uint64_t count);
  bool WritePayload(std::shared_ptr<std::vector<std::uint8_t>> data, std::uint64_t count);
  // True when the close succeeded and every expected byte was written.
  bool CloseFile();
  // True when the device reports "Idle" afterwards.
  bool CancelFileTransfer();
  bool RequestFileTransferStatus();
  // Deletes the file and completes the operation.
  void RequestDeleteFile();
  // One byte of the device's sticky-error flags (direction 0 receive, 1
  // transmit) over `channel`; 255 when the read fails.
  std::uint8_t ReadStickyErrors(std::shared_ptr<protocol::channel::Facade>& channel, std::uint8_t direction);
  // Open for write, write all of `data`, close; completes the operation.
  void WriteFile(std::shared_ptr<std::vector<std::uint8_t>> data);

  // Block transfer over the "quorlink" facade.
  bool HasQuorlinkChannel();
  // Sends `data` as file `fileId` by block transfer; completes the operation.
  void WriteLargeFile(std::uint16_t& fileId, std::shared_ptr<std::vector<std::uint8_t>> data);
  // Runs the block-transfer machine to its end; the outcome is in the result
  // record.
  void BlockTransfer(std::uint16_t& fileId, bool receive, std::shared_ptr<protocol::channel::Facade>& channel,
                     std::shared_ptr<std::vector<std::uint8_t>> data);
  // The next QLP sequence number: 2 to 255, then 2 again.
  void AdvanceSequence();

  // Snapshots of the transfer bookkeeping.
  std::uint64_t Position() const;
  std::uint8_t Progress() const;
  std::uint8_t Sequence() const;
  std::uint16_t TransferCounter() const;
  bool CancelRequested() const;
  // The context of the last block transfer (null before the first).
  std::shared_ptr<protocol::quor_link::QlpFileTransferContext> Context() const;

  // For tests: shortens the bound of one command run.
  void SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  // Runs `steps` as one operation and then completes it, outside the claim.
  template <typename Steps>
  void CompletingOperation(const char* name, Steps&& steps);

  std::shared_ptr<detail::TransferCore> core_;
  std::unique_ptr<utilities::StopCallback> closeOnStop_;
};

}  // namespace bexlon::device::file
