// The agent's command runs, its result record and its bookkeeping.
#include "device/file/TransferCore.h"

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/KitError.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Sleeper.h"
#include "device/file/TransferSupport.h"
#include "device/file/commands/FileCommands.h"

namespace bexlon::device::file::detail {

using command::MakeResponse;

namespace {

// The core whose job the current thread is running, if any.
thread_local const TransferCore* t_jobCore = nullptr;

// Marks the current thread as running a job of `core` for as long as the marker lives, which lets
// Claim recognise calls made from inside a job. The destructor restores the previous value instead
// of null, so markers can be nested.
class JobMarker {
 public:
  explicit JobMarker(const TransferCore* core) : previous_(t_jobCore) { t_jobCore = core; }
  ~JobMarker() { t_jobCore = previous_; }
  JobMarker(const JobMarker&) = delete;
  JobMarker& operator=(const JobMarker&) = delete;

 private:
  const TransferCore* previous_;
};

constexpr std::uint64_t kBytesPerBoundStep = 0x10000;
constexpr std::chrono::seconds kBoundStep{10};
constexpr std::chrono::seconds kReadBoundStep{40};
constexpr int kMaxRuns = 6;

}  // namespace

std::shared_ptr<Response> Failure(const std::string& statusName, const std::string& message,
                                  const std::string& details) {
  return command::MakeFailure(statusName, message, details);
}

// The first answer wins: a later one returns false and changes nothing, which settles the race
// between the command's reply, a time-out and Close. A null response is replaced by a failure,
// because a non-null response_ is what marks the attempt as finished. `final` records that the
// caller gave up, as opposed to the command having answered.
bool Attempt::Finish(std::shared_ptr<Response> response, bool final) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (response_) return false;
  response_ = response ? std::move(response) : Failure("ErrorTransport", kNoResponseText, "");
  final_ = final;
  finished_.notify_all();
  return true;
}

bool Attempt::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_ != nullptr;
}

// True only when giving up was the first answer; a command that replied in time never counts as
// abandoned, even if a time-out is reported later.
bool Attempt::Abandoned() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_ != nullptr && final_;
}

// Checks for an answer and sets started_ under one lock. Either the caller gave up first and the
// command is never run, or the start comes first and HoldsWorker reports it; there is no state in
// between.
bool Attempt::TryStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (response_) return false;
  started_ = true;
  return true;
}

void Attempt::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
}

// Covers the time from TryStart to End and does not depend on whether an answer exists. A command
// may have been given up on and still occupy the worker, which is the case Run looks for.
bool Attempt::HoldsWorker() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ && !ended_;
}

// Returns null when the bound passes without an answer and then leaves `final` untouched. The
// condition is tested before waiting, so a bound of 0 fetches an answer that is already there.
std::shared_ptr<Response> Attempt::Wait(std::chrono::milliseconds bound, bool& final) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!finished_.wait_for(lock, bound, [this] { return response_ != nullptr; })) return nullptr;
  final = final_;
  return response_;
}

TransferCore::TransferCore(protocol::Invoker& agent, Push push)
    : agent_(agent), push_(std::move(push)), attemptTimeout_(std::chrono::seconds(120)) {}

// Called both on a stop and from the destructor. The waiting attempts are moved out under mutex_
// and finished after it is released, so the woken callers do not run into a held lock when they
// clean up in Run. Attempts that already have an answer keep it.
void TransferCore::Close() {
  {
    std::lock_guard<std::mutex> gate(gateMutex_);
    closing_ = true;
  }
  std::set<std::shared_ptr<Attempt>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(waiting_);
  }
  for (const auto& attempt : waiting) attempt->Finish(Failure("ErrorTransport", kClosedText, ""), true);
}

TransferCore::Claim::Claim(TransferCore& core) : core_(core) {
  // The thread test must come first: exchange sets busy_ as a side effect, and a claim that is not
  // owned never clears it. The test is needed besides busy_ because a run that timed out frees the
  // claim while its job goes on; an operation started from that job would wait for a worker that
  // is occupied by the job itself.
  owned_ = t_jobCore != &core && !core.busy_.exchange(true);
}

TransferCore::Claim::~Claim() {
  // Only the owner clears the flag; a refused claim that did so would open the core while the
  // other operation is still running.
  if (owned_) core_.busy_.store(false);
}

std::shared_ptr<Response> TransferCore::BusyRefusal(const std::string& details) {
  return Failure("ErrorFileTransferInProgress", kBusyText, details);
}

// Only full blocks of 64 KiB count. With a base of 120 s, 200000 bytes are 3 full blocks, so the
// bound is 150 s, or 240 s for "read_payload"; 65535 bytes add nothing.
std::chrono::milliseconds RunBound(const std::string& name, std::uint64_t bytes,
                                   std::chrono::milliseconds base) {
  const std::chrono::milliseconds step = name == "read_payload" ? kReadBoundStep : kBoundStep;
  return base + step * static_cast<std::int64_t>(bytes / kBytesPerBoundStep);
}

std::chrono::milliseconds TransferCore::Bound(const std::string& name, std::uint64_t bytes) const {
  std::chrono::milliseconds base;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    base = attemptTimeout_;
  }
  return RunBound(name, bytes, base);
}

std::shared_ptr<device::firmware::Firmware> TransferCore::Firmware() {
  std::shared_ptr<device::firmware::Firmware> firmware;
  WithAgent([&firmware](protocol::Invoker& agent) { firmware = agent.GetFirmware(); });
  return firmware;
}

// Runs one command once: builds it, queues it for the worker and waits for at most `bound`.
// Answered means that the command's own outcome came back, good or bad. Refused means that it was
// never queued, and Abandoned that the caller gave up, the agent was closed or the worker is still
// held. Invoke repeats only Answered runs.
RunOutcome TransferCore::Run(const std::string& name, std::vector<std::any> args, Body body,
                             std::chrono::milliseconds bound) {
  const std::string details = "Command: " + name;
  {
    // A run queued behind a command that no longer answers would only wait
    // out its own bound (a cancel or a close after a time-out).
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing reports when a stuck command finally ends, so the next run checks here and lifts the
    // block itself.
    if (stalled_ && !stalled_->HoldsWorker()) stalled_.reset();
    if (stalled_) return {RunOutcome::Kind::Abandoned, Failure("ErrorTransport", kWorkerHeldText, details)};
  }
  auto attempt = std::make_shared<Attempt>();
  // Ends the run's pauses when the transfer is cancelled while it runs, or
  // when the agent stops.
  const auto runStop = std::make_shared<utilities::StopSource>();
  std::shared_ptr<Response> refusal;
  bool queued = false;
  try {
    queued = WithAgent([&](protocol::Invoker& agent) {
      runStop->Follow(agent.GetStopToken());
      std::shared_ptr<command::Command> command;
      // The response callback shares ownership of the attempt, so a reply that arrives after the
      // caller has given up still finds a valid object and is simply ignored.
      command = command::CreateCommandOrRefusal(
          agent.GetRegistry(), name, std::move(args),
          [attempt](std::shared_ptr<Response> r) { attempt->Finish(std::move(r)); }, details, refusal);
      if (!refusal && !command) refusal = Failure("ErrorUnsupportedCommand", kNotBuiltText, details);
      if (refusal) return;
      {
        // Registered before the job is pushed, so that Close and RequestCancel can reach the run
        // from the moment it may start.
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.insert(attempt);
        runStop_ = runStop;
      }
      // The job holds the run's stop source, not only its token: the source
      // follows the agent's stop, and a caller that gave up on the run (its
      // bound ran out, or the core closed) lets go of its share while the
      // command may still run.
      const bool pushed = push_([core = shared_from_this(), attempt, command = std::move(command),
                                 body = std::move(body), runStop]() mutable {
        JobMarker marker(core.get());
        // The command's pauses end at a cancel or when the agent stops.
        configuration::StopScope scope(runStop->Token());
        // False when the caller gave up while the job was still queued; the command is then
        // skipped and does not reach the device after its failure was reported.
        if (attempt->TryStart()) {
          try {
            body(*command, *attempt);
          } catch (...) {
            // Has no effect when the command had already called back before it threw; the earlier
            // answer stands.
            attempt->Finish(command::ExecutionFailure(std::current_exception(), kUnknownFailureText));
          }
          attempt->End();
        }
        // A command that ended without calling back still completes.
        attempt->Finish(Failure("ErrorTransport", "ErrorTransport", kNoResponseText));
        // Releases the command here on the worker, while the job marker and the stop scope are
        // still in force.
        command.reset();
      });
      // No job thread could be started for the agent.
      if (!pushed) refusal = Failure("ErrorTransport", kNotQueuedText, details);
    });
  } catch (...) {
    queued = false;
    refusal = Failure("ErrorTransport", kNotQueuedText, details);
  }
  // Undoes the registration of a run that will not be waited for. If the run never got as far as
  // registering, the erase finds nothing, and runStop_ is cleared only if it is this run's own
  // source.
  if (refusal || !queued) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.erase(attempt);
      if (runStop_ == runStop) runStop_.reset();
    }
    if (refusal) return {RunOutcome::Kind::Refused, refusal};
    return {RunOutcome::Kind::Abandoned, Failure("ErrorTransport", kClosedText, details)};
  }

  bool final = false;
  std::shared_ptr<Response> response = attempt->Wait(bound, final);
  if (!response) {
    // The reply may arrive between the expired wait and this line. Finish then does nothing, and
    // the second Wait returns the real answer with `final` false, so a reply that just made it is
    // not reported as a time-out.
    attempt->Finish(Failure("ErrorTransport", kTimedOutText, details), true);
    response = attempt->Wait(std::chrono::milliseconds(0), final);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(attempt);
    // Given up on while its command still runs: later runs are not queued
    // behind it (a command that had not started yet is skipped instead).
    if (final && attempt->HoldsWorker()) stalled_ = attempt;
    if (runStop_ == runStop) runStop_.reset();
  }
  // Close knows no command names and leaves the details empty, so the name is filled in here. It
  // goes into a copy because the attempt still shares the original response.
  if (final && response->details.empty()) {
    response = std::make_shared<Response>(*response);
    response->details = details;
  }
  return {final ? RunOutcome::Kind::Abandoned : RunOutcome::Kind::Answered, response,
          runStop->StopRequested()};
}

// Looks up the channel, works out one bound for all runs and then repeats Run until it has an
// answer to deliver. It all happens on the calling thread, including the pauses between runs,
// while only the command itself runs on the worker. An exception from the channel lookup is
// delivered as a failure.
void TransferCore::Invoke(const std::string& name, std::any data, std::uint64_t count,
                          const ResponseCallback& callback, const PayloadProgress& progress) {
  const auto deliver = [&callback](std::shared_ptr<Response> response) {
    if (!callback) return;
    try {
      callback(std::move(response));
    } catch (...) {
      // A caller's callback that throws must not end the operation.
    }
  };
  const std::string details = "Command: " + name;
  std::shared_ptr<protocol::channel::Facade> channel;
  try {
    if (!WithAgent(
            [&channel](protocol::Invoker& agent) { channel = agent.GetChannel("file-transfer", ""); })) {
      return deliver(Failure("ErrorTransport", kClosedText, details));
    }
  } catch (const utilities::KitError& e) {
    return deliver(Failure(e.statusName(), e.what(), details));
  } catch (const std::exception& e) {
    return deliver(Failure("ErrorTransport", e.what(), details));
  }
  const auto firmware = Firmware();
  // Serves only to size the time bound. The larger of `count` and the data size is used, since
  // `count` may be 0: 200000 bytes with a count of 0 still get the time for 200000 bytes.
  std::uint64_t bytes = count;
  if (const auto* copied = std::any_cast<Bytes>(&data))
    bytes = std::max<std::uint64_t>(bytes, copied->size());
  if (const auto* shared = std::any_cast<SharedBytes>(&data); shared && *shared) {
    bytes = std::max<std::uint64_t>(bytes, (*shared)->size());
  }
  // With a count of 0 the length of the file is not known beforehand, so the bound allows for the
  // largest read.
  if (name == "read_payload" && count == 0) bytes = kMaxReadPayload;
  const auto bound = Bound(name, bytes);

  Body body;
  if (name == "write_payload") {
    // `progress` is captured by copy because the job may still be running after the caller has
    // given up and returned.
    body = [progress](command::Command& command, const Attempt& attempt) {
      if (auto* write = dynamic_cast<file::WritePayload*>(&command)) {
        // A write given up on stops at its next block, which frees the
        // worker for what follows.
        file::WritePayload::Transfer(*write, [&progress, &attempt](std::uint8_t percent) {
          // The callback is asked before the abandoned test, so it is also called for the block at
          // which an abandoned write stops, possibly after Invoke has returned.
          const bool canceled = progress && progress(percent);
          return canceled || attempt.Abandoned();
        });
      } else {
        command.Execute();
      }
    };
  } else {
    body = [](command::Command& command, const Attempt&) { command.Execute(); };
  }

  // Each pass builds fresh arguments, because Run consumes them, and reads the file identifier
  // again. After six failures `runs` is 6 and the last one is delivered, so there are at most five
  // pauses.
  for (int runs = 0;;) {
    std::uint16_t fileId = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fileId = fileId_;
    }
    std::vector<std::any> args{firmware, channel, fileId, std::uint8_t{0}, data, count};
    RunOutcome outcome = Run(name, std::move(args), body, bound);
    // Refused and abandoned runs end the loop at once; only an answer from the command itself is
    // worth another try.
    if (outcome.kind != RunOutcome::Kind::Answered) return deliver(outcome.response);
    const std::shared_ptr<Response>& r = outcome.response;
    ++runs;
    // A run that the caller cancelled is not repeated: that would send again
    // what the cancel stopped.
    if (r->statusCode == command::kStatusSuccess || runs >= kMaxRuns || r->statusName == kCanceledName ||
        outcome.cut) {
      return deliver(r);
    }
    // The retry flag decides only about the pause: a failure without it is repeated immediately
    // and still counts towards the limit.
    if (r->retry) configuration::Sleep(std::chrono::milliseconds(static_cast<std::int64_t>(r->retryDelayMs)));
  }
}

// The message is always replaced, while empty `details` keep the old ones. Setting
// "ErrorTransport" with code 0 and two empty texts on a record with the details "Command: x"
// changes name, code and message but leaves "Command: x" in place.
void TransferCore::SetResult(const std::string& statusName, std::int16_t statusCode, std::string message,
                             std::string details) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (result_) {
    result_->statusName = statusName;
    result_->statusCode = statusCode != 0 ? statusCode : command::LookupStatusCode(statusName);
  } else {
    result_ = MakeResponse(statusName);
    if (statusCode != 0) result_->statusCode = statusCode;
  }
  result_->message = message.empty() ? statusName : std::move(message);
  if (!details.empty()) result_->details = std::move(details);
}

// Without a result callback it stops early: no record is created, the number is not stored and
// `copy` stays unset. A number other than 0 is written into the record itself, so later snapshots
// show it too until the record is reset.
void TransferCore::Snapshot(int number, std::shared_ptr<Response>& copy, ResponseCallback& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  callback = resultCallback_;
  if (!callback) return;
  if (!result_) result_ = MakeResponse("Success");
  if (number != 0) result_->numberValue = number;
  copy = std::make_shared<Response>(*result_);
}

ResponseCallback TransferCore::ResultCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resultCallback_;
}

// The callback runs after Snapshot has released mutex_, so it may call SetResult or BeginTransfer,
// which lock the same non-recursive mutex.
void TransferCore::CompleteOperation(int number) {
  std::shared_ptr<Response> copy;
  ResponseCallback callback;
  Snapshot(number, copy, callback);
  if (!callback) return;
  try {
    callback(std::move(copy));
  } catch (...) {
    // A caller's callback that throws must not end the operation.
  }
}

void TransferCore::SetResultCallback(ResponseCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  resultCallback_ = std::move(callback);
}

void TransferCore::SetProgressCallback(ProgressCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  progressCallback_ = std::move(callback);
}

// Clears an earlier cancel request; otherwise it would carry over into the new transfer. The
// position, the sequence number and the last block-transfer context are not touched here.
void TransferCore::BeginTransfer(std::uint16_t fileId, std::uint64_t size, ProgressPlan plan) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileId_ = fileId;
  size_ = size;
  progress_ = plan.progress;
  progressStep_ = plan.step;
  payloadShare_ = plan.payloadShare;
  cancelRequested_.store(false);
  result_.reset();
}

void TransferCore::ResetResult() {
  std::lock_guard<std::mutex> lock(mutex_);
  result_.reset();
}

// A cancel takes three ways: the flag, the abort mark of the block-transfer context if there is
// one, and the stop source of the run in flight. The source is copied under the lock but triggered
// after it, so whatever reacts to the stop can take mutex_. With no run in flight only the marks
// remain.
void TransferCore::RequestCancel() {
  std::shared_ptr<utilities::StopSource> running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelRequested_.store(true);
    if (context_) context_->abortRequested.store(true);
    running = runStop_;
  }
  // The run in flight (say an open that polls a device that does not
  // answer) ends at its next pause instead of polling on.
  if (running) running->RequestStop();
}

// The sum is cut to one byte before the range test. With a range of 2 to 255 and a step of 1, 255
// becomes 0, which is below the minimum and so turns into 2.
void TransferCore::AdvanceSequence() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = static_cast<std::uint8_t>(sequence_ + sequenceStep_);
  if (next > sequenceMax_ || next < sequenceMin_) next = sequenceMin_;
  sequence_ = next;
}

std::uint64_t TransferCore::Position() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

std::uint8_t TransferCore::Progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

std::uint8_t TransferCore::Sequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

std::uint16_t TransferCore::TransferCounter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transferCounter_;
}

// Hands out the live context and not a copy, so its contents can still change while a block
// transfer runs.
std::shared_ptr<protocol::quor_link::QlpFileTransferContext> TransferCore::Context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_;
}

// Invoke works out its bound once before its first run, so a new value applies from the next
// Invoke on.
void TransferCore::SetAttemptTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  attemptTimeout_ = timeout;
}

}  // namespace bexlon::device::file::detail
