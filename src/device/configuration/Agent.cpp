#include "device/configuration/Agent.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <optional>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/EchoText.h"
#include "Utilities/KitError.h"
#include "device/configuration/Command.h"
#include "device/configuration/Sleeper.h"
#include "protocol/channel/Facade.h"

namespace bexlon::device::configuration {

namespace {

using command::MakeFailure;
using command::MakeResponse;
using command::PayloadKind;
using command::Response;
using command::ResponseCallback;

constexpr char kNoJobThreadText[] = "The configuration agent could not start a thread for the command.";

// The next number of the configuration or the QLP numbering over the
// facade's transport (each starts where an agent's first request does).
// Called with the count's mutex held.
std::optional<std::uint8_t>& NextSequenceOf(protocol::channel::Facade& facade, bool isQuorlink) {
  network::transport::SequenceCount& count = facade.Sequences();
  return isQuorlink ? count.quorlink : count.configuration;
}
std::uint8_t PeekSequence(protocol::channel::Facade& facade, bool isQuorlink) {
  return NextSequenceOf(facade, isQuorlink)
      .value_or(isQuorlink ? Agent::kQlpSequenceMin : Agent::kConfigSequenceMax);
}
// Moves the number past the `count` numbers that a command takes from it on
// (one per exchange: microphone_eq's eight segments), so that no later
// request over the transport, whichever agent sends it, carries one whose
// reply may still come. Called with the count's mutex held.
void TakeSequences(protocol::channel::Facade& facade, bool isQuorlink, int count) {
  std::uint8_t sequence = PeekSequence(facade, isQuorlink);
  for (int i = 0; i < count; ++i) sequence = Agent::NextSequence(sequence, isQuorlink);
  NextSequenceOf(facade, isQuorlink) = sequence;
}

// One caller's Invoke: its attempts share it with their completions.
struct Call {
  std::string name;
  std::vector<int> values;
  bool isWrite = false;
  ResponseCallback callback;
  int failures = 0;         // written by completions, read by the caller after
  bool done = false;        // each attempt has finished
  bool shutDown = false;    // the agent's teardown ended the call
  std::mutex deliverMutex;  // held while the callback runs
  bool delivered = false;

  // Hands `response` to the caller's callback once; later calls do nothing
  // but wait until that one call has returned, so that a caller who stopped
  // waiting for its attempt does not return while the job thread is still
  // inside the caller's callback.
  void Deliver(const std::shared_ptr<Response>& response) {
    std::lock_guard<std::mutex> lock(deliverMutex);
    if (delivered) return;
    delivered = true;
    if (callback) callback(response);
  }
};

// One attempt: completed exactly once, by the command's callback or by the
// job when the command fails to call it.
struct Attempt {
  std::atomic<bool> completed{false};
  std::atomic<bool> abandoned{false};  // the caller stopped waiting
  std::atomic<bool> running{false};    // its job has begun on the job thread

  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }
  // True when the attempt finished within `bound`; false at once when
  // `stop` is requested first.
  bool WaitFor(const utilities::StopToken& stop, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return stop.WaitFor(lock, changed, bound, [this] { return finished; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;  // guarded by mutex
};

}  // namespace

bool ContextRule::Refuses(bool isWrite) const {
  const bool restricted = isWrite ? freeAccess == 0 : freeAccess == 1;
  if (!restricted || disabled != 0) return false;
  const bool hasRequired = requiredValue != kNoContextValue;
  const bool hasForbidden = forbiddenValue != kNoContextValue;
  if (hasRequired && hasForbidden) return cachedValue != requiredValue && cachedValue == forbiddenValue;
  if (hasRequired) return cachedValue != requiredValue;
  if (hasForbidden) return cachedValue == forbiddenValue;
  return false;
}

struct Agent::State {
  struct Waiting {
    std::shared_ptr<Call> call;
    std::shared_ptr<Attempt> attempt;
  };

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, ContextRule> contextRules;
  std::chrono::milliseconds attemptTimeout = kAttemptTimeout;
  // Follows the token given to EndLateRepliesWith; its own, never stopped,
  // until then.
  utilities::StopSource lateRepliesEnd;
  // Teardown has begun: no caller starts an attempt any more.
  bool closing = false;
  // Callers inside Invoke that may still use the agent object itself.
  int inside = 0;
  std::condition_variable left;  // signalled when `inside` drops
  // The attempts whose callers wait for them.
  std::list<Waiting> waiting;

  // The first rule, in name order, whose context property is `name`.
  ContextRule* RuleForProperty(const std::string& name) {
    for (auto& entry : contextRules) {
      if (entry.second.contextProperty == name) return &entry.second;
    }
    return nullptr;
  }

  // Runs on the job thread when an attempt's exchange has ended.
  void Complete(Call& call, Attempt& attempt, const std::shared_ptr<Response>& response) {
    if (attempt.completed.exchange(true)) return;
    if (response->statusCode == command::kStatusSuccess) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (ContextRule* rule = RuleForProperty(call.name)) {
          if (call.isWrite) {
            rule->cachedValue = call.values.front();
          } else if (response->payloadKind == PayloadKind::Number) {
            rule->cachedValue = response->numberValue;
          }
        }
      }
      response->message = "success";
      call.done = true;
    } else if (response->statusName == "ErrorVoidReply" && call.name == "room_dimensions") {
      // The device answers this write only after it has applied it; give it
      // the time and report the exchange as it ended, without re-issuing it.
      Sleep(std::chrono::milliseconds(4500));
      call.done = true;
    } else {
      call.done = call.failures > kMaxAttempts - 2;
      call.failures += 1;
    }
    if (call.done && !attempt.abandoned.load()) {
      try {
        call.Deliver(response);
      } catch (...) {
        // A caller's callback that throws must not keep its caller waiting.
      }
    }
    attempt.Finish();
  }

  // Registers a caller that is about to use the agent; false once teardown
  // has begun.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mutex);
    if (closing) return false;
    ++inside;
    return true;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --inside;
    }
    left.notify_all();
  }

  // Teardown: ends a waiting attempt at once. Its caller delivers the
  // failure on its own thread; the job, should it still run or complete,
  // finds the attempt completed and does nothing.
  static void ShutDown(Call& call, Attempt& attempt) {
    if (attempt.completed.exchange(true)) return;
    attempt.abandoned.store(true);
    call.shutDown = true;
    call.done = true;
    attempt.Finish();
  }
};

std::uint8_t Agent::NextSequence(std::uint8_t sequence, bool isQuorlink) {
  auto next = static_cast<std::uint8_t>(sequence + kSequenceStep);
  if (isQuorlink) {
    if (next > kQlpSequenceMax || next < kQlpSequenceMin) next = kQlpSequenceMin;
  } else if (next > kConfigSequenceMax) {
    next = kConfigSequenceMin;
  }
  return next;
}

Agent::Agent(std::int32_t product) : Agent(product, command::BuildCommandRegistry()) {}

Agent::Agent(std::int32_t product, command::CommandRegistry registry)
    : Invoker(product, std::move(registry)), state_(std::make_shared<State>()) {
  state_->contextRules["presentation_mode"] =
      ContextRule{"presentation_mode_enabled_state", 0, 0, 1, kNoContextValue, kNoContextValue};
  SetProtocols({"hid-qlp", "hid", "uvc", "udp-qlp", "udp", "mock-qlp", "mock", "spi-qlp", "spi"});
}

Agent::~Agent() {
  // Ends the pauses of the command at the device (it gives up after its
  // current read) and every caller's wait for its attempt.
  Stop();
  std::list<State::Waiting> waiting;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    waiting.swap(state_->waiting);
  }
  for (auto& entry : waiting) State::ShutDown(*entry.call, *entry.attempt);
  {
    // Callers still inside only finish a short step (taking the channel,
    // building or queueing an attempt) before they see `closing`.
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->left.wait_for(lock, kTeardownWait, [this] { return state_->inside == 0; });
  }
  queue_.Stop();
}

void Agent::Invoke(const std::string& name, ResponseCallback callback) {
  Invoke(name, std::vector<int>{}, std::move(callback));
}

void Agent::Invoke(const std::string& name, const std::vector<int>& values, ResponseCallback callback) {
  auto call = std::make_shared<Call>();
  call->name = name;
  call->values = values;
  call->isWrite = !values.empty();
  call->callback = std::move(callback);
  const std::string details = "Command: " + utilities::EchoText(name);
  const std::shared_ptr<State> state = state_;
  const auto shutDownFailure = [&details] {
    return MakeFailure("ErrorTransport",
                       "The configuration agent was shut down before the command completed.", details);
  };

  // Runs the attempts; returns the failure that the caller's thread must
  // deliver, or null when a completion has delivered the response.
  const auto attempts = [&]() -> std::shared_ptr<Response> {
    std::shared_ptr<protocol::channel::Facade> facade;
    if (auto failure = ConfigChannel(details, facade)) return failure;
    const bool isQuorlink = facade->protocol_.find("quorlink") != std::string::npos;
    const auto firmware = GetFirmware();

    const utilities::StopToken stop = GetStopToken();
    // What the call's tries share of their waits for a late reply.
    const auto lateWaits = std::make_shared<LateWait::Call>();
    while (!call->done) {
      auto attempt = std::make_shared<Attempt>();
      std::list<State::Waiting>::iterator registered;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->closing || stop.StopRequested()) return shutDownFailure();
        // The transport's one count, held until the attempt's numbers are
        // taken. Peek: the number moves only when the attempt is really
        // queued.
        std::lock_guard<std::mutex> numbers(facade->Sequences().mutex);
        const std::uint8_t sequence = PeekSequence(*facade, isQuorlink);
        std::vector<std::any> args{
            firmware, facade,  isQuorlink ? kQlpVersion : kConfigVersion,
            sequence, kSource, std::vector<int>(values),
        };
        const ResponseCallback completion = [state, call, attempt](std::shared_ptr<Response> r) {
          state->Complete(*call, *attempt, r);
        };
        std::shared_ptr<Response> refusal;
        std::shared_ptr<command::Command> command =
            Build(name, std::move(args), call->isWrite, completion, details, refusal);
        if (!command) {
          lock.unlock();
          return refusal;
        }
        const int failures = call->failures;
        command->UpdateTraceContext([failures, sequence](command::TraceContextCmd& c) {
          c.flags_ += 10000;
          c.attempts = failures;
          c.sequence = sequence;
        });
        // The try's one wait for a late reply, which ends with the agent's
        // stop, and as its owner's end begins; and the numbers it takes.
        int sequences = 1;
        if (auto* exchange = dynamic_cast<Command*>(command.get())) {
          exchange->lateWait_ = std::make_shared<LateWait>(state->lateRepliesEnd.Token(), lateWaits);
          sequences = exchange->SequencesTaken();
        }
        registered = state->waiting.insert(state->waiting.end(), State::Waiting{call, attempt});
        // Queued while the counters are locked, so attempts run in the order
        // of their sequence numbers.
        const bool queued = queue_.Push([state, call, attempt, stop, command = std::move(command)]() mutable {
          attempt->running.store(true);
          if (!attempt->abandoned.load() && !stop.StopRequested()) {
            // The command's pauses and read loop end when the agent stops.
            StopScope scope(stop);
            try {
              command->Execute();
            } catch (...) {
              state->Complete(*call, *attempt,
                              command::ExecutionFailure(std::current_exception(),
                                                        "the command failed with an unknown exception"));
            }
          }
          // A command that ended without calling back still completes.
          state->Complete(
              *call, *attempt,
              MakeFailure("ErrorTransport", "ErrorTransport", "the command ended without a response"));
          command.reset();
        });
        if (!queued) {
          // No job thread could be started; the attempt was dropped unrun
          // and its sequence number stays free.
          state->waiting.erase(registered);
          return MakeFailure("ErrorTransport", kNoJobThreadText, details);
        }
        TakeSequences(*facade, isQuorlink, sequences);
      }
      std::chrono::milliseconds timeout;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        timeout = state->attemptTimeout;
      }
      const bool completed = attempt->WaitFor(stop, timeout);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        // Teardown may have taken the list over already.
        if (!state->closing) state->waiting.erase(registered);
      }
      if (!completed) {
        attempt->abandoned.store(true);
        if (stop.StopRequested()) return shutDownFailure();
        return MakeFailure("ErrorTransport", "ErrorTransport",
                           "The command did not complete in time. " + details);
      }
      if (call->shutDown) return shutDownFailure();
    }
    return nullptr;
  };

  std::shared_ptr<Response> failure;
  if (!state->Enter()) {
    failure = shutDownFailure();
  } else {
    struct LeaveOnExit {
      State& state;
      ~LeaveOnExit() { state.Leave(); }
    } leave{*state};
    failure = attempts();
  }
  // Outside: the agent may be gone once this caller has left it.
  if (failure) call->Deliver(failure);
}

std::shared_ptr<command::Command> Agent::Build(const std::string& name, std::vector<std::any> args,
                                               bool isWrite, const ResponseCallback& completion,
                                               const std::string& details,
                                               std::shared_ptr<Response>& refusal) const {
  std::shared_ptr<command::Command> command;
  try {
    command = command::CreateCommandOrRefusal(registry_, name, std::move(args), completion, details, refusal);
  } catch (...) {
    refusal = MakeFailure("ErrorUnknown", "the command could not be built", details);
  }
  if (!refusal && !command) {
    refusal = MakeFailure("ErrorUnsupportedCommand", "the command could not be built", details);
  }
  if (!refusal) {
    const auto rule = state_->contextRules.find(name);
    if (rule != state_->contextRules.end() && rule->second.Refuses(isWrite)) {
      refusal = MakeFailure("ErrorInvalidCmdContext",
                            "Invalid command context: " + rule->second.contextProperty + " = " +
                                std::to_string(rule->second.cachedValue),
                            details);
    }
  }
  if (refusal) command.reset();
  return command;
}

std::shared_ptr<Response> Agent::ConfigChannel(const std::string& details,
                                               std::shared_ptr<protocol::channel::Facade>& facade) {
  try {
    facade = GetChannel("quorlink", "config");
  } catch (const utilities::KitError& e) {
    return MakeFailure(e.statusName(), e.what(), details);
  } catch (const std::exception& e) {
    return MakeFailure("ErrorTransport", e.what(), details);
  }
  return nullptr;
}

std::shared_ptr<Response> Agent::Refusal(const std::string& name, const std::vector<int>& values) {
  const std::string details = "Command: " + utilities::EchoText(name);
  std::shared_ptr<protocol::channel::Facade> facade;
  if (auto failure = ConfigChannel(details, facade)) return failure;
  const bool isQuorlink = facade->protocol_.find("quorlink") != std::string::npos;
  std::shared_ptr<Response> refusal;
  std::shared_ptr<command::Command> command;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::lock_guard<std::mutex> numbers(facade->Sequences().mutex);
    const std::uint8_t sequence = PeekSequence(*facade, isQuorlink);
    std::vector<std::any> args{
        GetFirmware(), facade, isQuorlink ? kQlpVersion : kConfigVersion, sequence, kSource, values,
    };
    command = Build(name, std::move(args), !values.empty(), command::DiscardResponse, details, refusal);
  }
  return refusal;
}

bool Agent::IsContextRestricted(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->contextRules.count(name) != 0;
}

bool Agent::IsContextProperty(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& entry : state_->contextRules) {
    if (entry.second.contextProperty == name) return true;
  }
  return false;
}

bool Agent::IsContextProperty(const command::CommandDescriptor& descriptor) const {
  return IsContextProperty(descriptor.name);
}

bool Agent::SetContextValue(const std::string& name, int value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ContextRule* rule = state_->RuleForProperty(name);
  if (rule == nullptr) return false;
  rule->cachedValue = value;
  return true;
}

void Agent::EndLateRepliesWith(const utilities::StopToken& end) { state_->lateRepliesEnd.Follow(end); }

void Agent::SetAttemptTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->attemptTimeout = timeout;
}

std::size_t Agent::WaitingAttemptsForTesting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting.size();
}

std::vector<Agent::CallInFlight> Agent::CallsInFlightForTesting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<CallInFlight> calls;
  for (const State::Waiting& entry : state_->waiting) {
    calls.push_back({entry.call->name, entry.call->values, entry.attempt->running.load()});
  }
  return calls;
}

}  // namespace bexlon::device::configuration
