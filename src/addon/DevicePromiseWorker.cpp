#include "DevicePromiseWorker.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Binding.h"
#include "EnvironmentEnd.h"
#include "Utilities/StopToken.h"
#include "device/Device.h"
#include "platform/NoDestructor.h"

namespace bexlon::addon {

namespace {

// Lets go of a share of a device: once its wrapper's requests have ended
// (cleanUp released it, or the wrapper was collected) the share may be the
// last, and goes to the teardown threads.
void LetGo(std::shared_ptr<Device>& device, PendingRequests& requests, device::BackgroundThreads& teardowns) {
  if (!requests.ResetUnlessEnded(device)) HandOver(teardowns, std::move(device));
}

// The simulation's tests' own bound of every wait; zero: none.
std::atomic<std::int64_t> gAnswerBoundMs{0};

// The threads that make the promise workers' device calls: an idle one takes
// the next call, and a new one starts when every thread is busy; one that has
// been idle for kIdleEnd ends. Reusing them keeps a read's cost close to the
// device's own. The state is never freed, so a thread still waiting when the
// process ends touches nothing freed. Thread-safe.
class DeviceCallThreads {
 public:
  static constexpr std::chrono::seconds kIdleEnd{10};

  // Runs `job` on one of the threads; false when no thread could be started
  // for it (the job is then not run).
  static bool Run(std::function<void()> job) {
    State* const state = Shared();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->jobs.push_back(std::move(job));
    if (state->jobs.size() <= state->idle) {
      state->wake.notify_one();
      return true;
    }
    try {
      std::thread([state] { Serve(*state); }).detach();
    } catch (const std::system_error&) {
      if (state->idle > 0) return true;  // a thread that is ending may still take it
      state->jobs.pop_back();
      return false;
    }
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    std::size_t idle = 0;                    // guarded by mutex
  };

  static State* Shared() {
    static platform::NoDestructor<State> state;
    return state.get();
  }

  static void Serve(State& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
      ++state.idle;
      const bool work = state.wake.wait_for(lock, kIdleEnd, [&state] { return !state.jobs.empty(); });
      --state.idle;
      if (!work) return;
      std::function<void()> job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds is released before the thread waits again
      lock.lock();
    }
  }
};

}  // namespace

std::chrono::milliseconds DevicePromiseWorker::AnswerBound(std::chrono::milliseconds run) {
  const std::int64_t set = gAnswerBoundMs.load();
  return set > 0 ? std::chrono::milliseconds(set) : run + kAnswerMargin;
}

void DevicePromiseWorker::SetAnswerBound(std::chrono::milliseconds bound) {
  gAnswerBoundMs.store(bound.count() > 0 ? bound.count() : 0);
}

DevicePromiseWorker::DevicePromiseWorker(Napi::Env env, std::shared_ptr<Device> device,
                                         std::shared_ptr<PendingRequests> pending)
    : Napi::AsyncWorker(env),
      device_(std::move(device)),
      pending_(std::move(pending)),
      calls_(Data(env).deviceCalls),
      teardowns_(Data(env).managerTeardowns),
      end_(Data(env).end),
      deferred_(Napi::Promise::Deferred::New(env)) {}

ResponsePtr DevicePromiseWorker::Request(DeviceCall call, const RunBound& run) {
  // Once the end's deadline has passed no call begins: Node.js would wait
  // for it before the environment or the process ends.
  if (end_->Over()) return device::command::MakeFailure("ErrorTransport", kEndedMessage, "");
  auto slot = std::make_shared<AnswerSlot>();
  if (!pending_->Add(slot)) return device::command::MakeFailure("ErrorTransport", kReleasedMessage, "");
  struct Unregister {
    PendingRequests& pending;
    const std::shared_ptr<AnswerSlot>& slot;
    ~Unregister() { pending.Remove(slot); }
  } unregister{*pending_, slot};
  // The completion holds the slot only: a late answer finds it, not us.
  device::command::ResponseCallback done = [slot](ResponsePtr response) {
    slot->Fulfil(response ? std::move(response)
                          : device::command::MakeFailure("ErrorUnknown", "The device gave no answer.", ""));
  };
  // Requested once the call has returned (also when it threw).
  const auto returned = std::make_shared<utilities::StopSource>();
  const auto invoke = [slot, returned](const std::shared_ptr<Device>& device, const DeviceCall& call,
                                       device::command::ResponseCallback done) {
    try {
      call(*device, std::move(done));
    } catch (const std::exception& e) {
      slot->Fulfil(device::command::MakeFailure("ErrorTransport", e.what(), ""));
    } catch (...) {
      slot->Fulfil(device::command::MakeFailure("ErrorTransport", "The device call failed.", ""));
    }
    returned->RequestStop();
  };
  // Before the call: a property read or write returns only once the device
  // has answered, so the operation's whole run may pass inside it.
  const std::chrono::milliseconds whileCalled = AnswerBound(run());
  // In flight until the call has returned and let go of its share of the
  // device.
  calls_->Begin(pending_);
  std::function<void()> job = [invoke, device = device_, call, done, calls = calls_, pending = pending_,
                               teardowns = teardowns_]() mutable {
    invoke(device, call, std::move(done));
    LetGo(device, *pending, *teardowns);
    calls->End(pending);
  };
  // No thread to be had: the call runs here, and its own part of the wait
  // has no bound but the device's.
  if (!DeviceCallThreads::Run(job)) job();
  job = nullptr;
  device::Clock& clock = *device_->GetClock();
  ResponsePtr answer = WaitWithinEnd(*slot, clock, whileCalled, returned->Token());
  // Once the call has returned: what the device core queued.
  if (!answer && returned->StopRequested()) answer = WaitWithinEnd(*slot, clock, AnswerBound(run()), {});
  if (!answer)
    answer =
        device::command::MakeFailure("ErrorTransport", end_->Over() ? kEndedMessage : kTimeoutMessage, "");
  return answer;
}

ResponsePtr DevicePromiseWorker::WaitWithinEnd(AnswerSlot& slot, device::Clock& clock,
                                               std::chrono::milliseconds bound,
                                               const utilities::StopToken& stop) {
  using std::chrono::steady_clock;
  const auto left = [](steady_clock::time_point until) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  const steady_clock::time_point until = utilities::detail::DeadlineAfter(bound);
  ResponsePtr answer;
  {
    // Woken by `stop`, or as an end begins (at once when one has).
    utilities::StopSource woken(stop);
    const utilities::StopCallback onEnd(end_->BegunToken(), [&woken] { woken.RequestStop(); });
    answer = slot.Wait(clock, bound, woken.Token());
  }
  if (answer || stop.StopRequested() || !end_->BegunToken().StopRequested()) return answer;
  // An end has begun: on until its deadline at most, never past the wait's
  // own bound.
  const auto deadline = end_->Deadline();
  return slot.Wait(clock, left(deadline ? std::min(until, *deadline) : until), stop);
}

void DevicePromiseWorker::PauseUnlessEnding(std::chrono::milliseconds pause) const {
  end_->BegunToken().SleepFor(pause);
}

void DevicePromiseWorker::Resolve(const Napi::Value& value) {
  if (settled_) return;
  settled_ = true;
  deferred_.Resolve(value);
}

void DevicePromiseWorker::Reject(const Napi::Value& value) {
  if (settled_) return;
  settled_ = true;
  deferred_.Reject(value);
}

void DevicePromiseWorker::RejectWithCode(Napi::Env env, const std::string& message, int code,
                                         const std::string& details) {
  Napi::Error error = Napi::Error::New(env, message);
  error.Set("code", Napi::Number::New(env, code));
  error.Set("details", Napi::String::New(env, details));
  Reject(error.Value());
}

void DevicePromiseWorker::Execute() {
  struct Ending {
    DevicePromiseWorker& worker;
    ~Ending() { LetGo(worker.device_, *worker.pending_, *worker.teardowns_); }
  } ending{*this};
  // Made for a wrapper that cleanUp detached while the call read its
  // arguments (the caller's code ran it): the work ends as work pending at
  // cleanUp does, without a device to touch.
  if (!device_) {
    response_ = device::command::MakeFailure("ErrorTransport", kReleasedMessage, "");
    return;
  }
  // AsyncWorker records what escapes as the error text; OnError rejects.
  DoExecute();
}

void DevicePromiseWorker::OnOK() {
  SettleSafely([this] {
    const Napi::Env env = Env();
    try {
      OnResult(env);
      if (!settled_) Reject(Napi::Error::New(env, "The device's answer could not be read.").Value());
    } catch (const Napi::Error& e) {
      Reject(e.Value());
    } catch (const std::exception& e) {
      Reject(Napi::Error::New(env, e.what()).Value());
    } catch (...) {
      Reject(Napi::Error::New(env, "The device's answer could not be read.").Value());
    }
  });
}

void DevicePromiseWorker::OnError(const Napi::Error& error) {
  SettleSafely([&] { Reject(error.Value()); });
}

}  // namespace bexlon::addon
