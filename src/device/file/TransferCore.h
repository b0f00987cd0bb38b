// The state and the steps of one file-transfer agent, kept apart from the
// agent object so that a caller still inside an operation, or a job still
// running on the agent's worker, never touches freed memory when the agent
// is destroyed: both hold the core by std::shared_ptr.
//
// Internal to the file-transfer library; the device core and the firmware
// update use TransferAgent.
//
// Threading: every member of the core is guarded by `mutex_` (never held
// while a command runs, while waiting, or while a caller's callback runs),
// except the two atomic flags. The agent object (its registry, channel map
// and job queue) is reached only through the gate: briefly, under
// `gateMutex_`, and only while the agent is not closing.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Utilities/StopToken.h"
#include "Utilities/TaskQueue.h"
#include "device/command/Command.h"
#include "device/command/Invoker.h"
#include "device/file/commands/QlpFileTransferContext.h"

namespace bexlon::protocol::channel {
class Facade;
}

namespace bexlon::device::file::detail {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<Bytes>;
using command::Response;
using command::ResponseCallback;
using ProgressCallback = std::function<void(std::uint8_t)>;
using PayloadProgress = std::function<bool(std::uint8_t)>;

// The progress plan of a transfer: where progress starts, what each open
// and close adds, and the share of the payload phase; the fourth byte is
// carried but never read.
struct ProgressPlan {
  std::uint8_t progress = 0;
  std::uint8_t step = 0;
  std::uint8_t payloadShare = 0;
  std::uint8_t reserved = 0;
};

// One run of one command. It is finished exactly once: by the command's
// callback, by the job when the command ended without calling back, by the
// caller when its wait runs out, or by the agent's closing. `final` marks a
// finish that is not the command's own answer (time-out, closing).
class Attempt {
 public:
  bool Finish(std::shared_ptr<Response> response, bool final = false);
  bool Finished() const;
  // Finished without the command's own answer: nobody waits for the
  // command any more, and a command still running should stop.
  bool Abandoned() const;
  // The worker's side: TryStart is false (and the command must not run)
  // once the attempt is finished; End follows a start.
  bool TryStart();
  void End();
  // Started on the worker and not yet ended.
  bool HoldsWorker() const;
  // The response once finished; null when `bound` passed first.
  std::shared_ptr<Response> Wait(std::chrono::milliseconds bound, bool& final);

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::shared_ptr<Response> response_;
  bool final_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// The bound of one run of command `name` that moves `bytes`: `base`, plus
// 10 s for every 64 KiB, or 40 s for every 64 KiB that "read_payload" reads
// (it pauses 15 ms after each 56-byte frame: 17.6 s per 64 KiB).
std::chrono::milliseconds RunBound(const std::string& name, std::uint64_t bytes,
                                   std::chrono::milliseconds base);

// The outcome of one command run.
struct RunOutcome {
  enum class Kind {
    Answered,   // the command ran and this is its response
    Refused,    // the command could not be built; nothing ran
    Abandoned,  // no answer: the wait ran out or the agent closed
  };
  Kind kind = Kind::Refused;
  std::shared_ptr<Response> response;  // never null
  // A cancel (or the agent's stop) cut the run short while it ran: its
  // pauses were skipped, and it is not repeated.
  bool cut = false;
};

class TransferCore : public std::enable_shared_from_this<TransferCore> {
 public:
  using Push = std::function<bool(utilities::TaskQueue::Job)>;

  // `agent` must stay valid until Close() has returned; `push` queues a job
  // on the agent's worker, false when it could not (the job is dropped).
  TransferCore(protocol::Invoker& agent, Push push);

  // Ends every use of the agent object: waits for a gate use in progress,
  // then finishes every waiting attempt at once with a failure. Later steps
  // that need the agent fail at once.
  void Close();

  // An operation in progress: one at a time, never from the agent's own
  // worker. Owned() is false when another operation holds the agent.
  class Claim {
   public:
    explicit Claim(TransferCore& core);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool Owned() const { return owned_; }

   private:
    TransferCore& core_;
    bool owned_ = false;
  };
  // The answer to an operation refused by its claim.
  static std::shared_ptr<Response> BusyRefusal(const std::string& details);

  // Runs `name` on the worker with up to six runs; hands the final response
  // to `callback` on the calling thread. `data` is the command's argument 4.
  void Invoke(const std::string& name, std::any data, std::uint64_t count, const ResponseCallback& callback,
              const PayloadProgress& progress);

  void SetResult(const std::string& statusName, std::int16_t statusCode, std::string message,
                 std::string details);
  // A copy of the result record (a fresh "Success" when there is none) with
  // `number` as its number value when not 0, and the result callback; an
  // empty callback when none is installed.
  void Snapshot(int number, std::shared_ptr<Response>& copy, ResponseCallback& callback);
  void CompleteOperation(int number);
  ResponseCallback ResultCallback() const;
  void SetResultCallback(ResponseCallback callback);
  void SetProgressCallback(ProgressCallback callback);
  void BeginTransfer(std::uint16_t fileId, std::uint64_t size, ProgressPlan plan);
  void RequestCancel();
  void ResetResult();

  // File operations.
  bool Open(const std::string& name, const char* failure);
  bool ReadPayload(Bytes& out, std::uint64_t count);
  bool WritePayload(std::any data, std::uint64_t dataSize, std::uint64_t count, bool shared);
  bool CloseFile();
  bool CancelFileTransfer();
  bool RequestFileTransferStatus();
  void RequestDeleteFile();
  std::uint8_t ReadStickyErrors(const std::shared_ptr<protocol::channel::Facade>& channel,
                                std::uint8_t direction);
  void WriteFile(const SharedBytes& data);

  // Block transfer.
  bool HasQuorlinkChannel();
  void WriteLargeFile(std::uint16_t fileId, const SharedBytes& data);
  void BlockTransfer(std::uint16_t fileId, bool receive,
                     const std::shared_ptr<protocol::channel::Facade>& channel, const SharedBytes& data);
  void AdvanceSequence();

  // Observers.
  std::uint64_t Position() const;
  std::uint8_t Progress() const;
  std::uint8_t Sequence() const;
  std::uint16_t TransferCounter() const;
  bool CancelRequested() const { return cancelRequested_.load(); }
  std::shared_ptr<protocol::quor_link::QlpFileTransferContext> Context() const;
  void SetAttemptTimeout(std::chrono::milliseconds timeout);

 private:
  // Runs `f(agent)` under the gate; false (without calling) once closing.
  template <typename F>
  bool WithAgent(F&& f) {
    std::lock_guard<std::mutex> gate(gateMutex_);
    if (closing_) return false;
    f(agent_);
    return true;
  }

  // Builds `name` from `args` and runs `body` on it once on the worker.
  // While a command that did not end within its bound still holds the
  // worker, nothing more is queued behind it: the run is refused at once
  // (Abandoned) instead of waiting out a bound of its own.
  using Body = std::function<void(command::Command&, const Attempt&)>;
  RunOutcome Run(const std::string& name, std::vector<std::any> args, Body body,
                 std::chrono::milliseconds bound);
  std::chrono::milliseconds Bound(const std::string& name, std::uint64_t bytes) const;
  std::shared_ptr<device::firmware::Firmware> Firmware();

  // The common pattern of the command operations: reset the record, run
  // `name` and record a failure with `failure` as its message.
  bool CommandStep(const std::string& name, const char* failure);
  void RecordFailure(const Response& response, const char* failure);
  void AddStep();
  bool OnPayloadProgress(std::uint8_t percent, bool shared);
  bool QueryIdle(const std::string& name, bool printFailure);

  // One block-transfer command with the context and `values`.
  std::shared_ptr<Response> RunBlockCommand(
      const std::string& name, const std::shared_ptr<protocol::channel::Facade>& channel,
      const std::shared_ptr<protocol::quor_link::QlpFileTransferContext>& ctx,
      std::vector<std::int32_t> values, bool& answered);
  bool RecordBlockAnswer(const Response& response);
  void ReportProgress(std::uint8_t percent);

  std::mutex gateMutex_;
  bool closing_ = false;  // guarded by gateMutex_
  protocol::Invoker& agent_;
  const Push push_;

  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Attempt>> waiting_;
  // The run whose caller gave up on it while its command still ran on the
  // worker; cleared once that command has ended.
  std::shared_ptr<Attempt> stalled_;
  std::chrono::milliseconds attemptTimeout_;

  std::uint16_t fileId_ = 0;
  ResponseCallback resultCallback_;
  ProgressCallback progressCallback_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::uint8_t progress_ = 0;
  std::uint8_t progressStep_ = 0;
  std::uint8_t payloadShare_ = 0;
  std::shared_ptr<Response> result_;
  std::atomic<bool> cancelRequested_{false};
  std::uint8_t qlpVersion_ = 0;
  std::uint8_t sequenceMin_ = 2;
  std::uint8_t sequenceMax_ = 255;
  std::uint8_t sequenceStep_ = 1;
  std::uint8_t sequence_ = 2;
  std::shared_ptr<protocol::quor_link::QlpFileTransferContext> context_;
  std::uint16_t transferCounter_ = 0;
  // The stop of the command run in flight: RequestCancel requests it, so
  // that the run's pauses end; runs begun after the cancel (the cancel's own
  // exchange) get fresh ones.
  std::shared_ptr<utilities::StopSource> runStop_;

  std::atomic<bool> busy_{false};
};

}  // namespace bexlon::device::file::detail
