/*
 * Two kinds of worker settle the manager wrapper's promises: one waits for a pause and then
 * delivers an outcome fixed when it was made, the other opens a mock-server session on a pool
 * thread. The static functions create the worker, take its promise and queue it; Napi::AsyncWorker
 * deletes the worker after its completion callback. In a session start, cancelled_ carries a
 * cleanUp from the JavaScript thread to the pool thread, while settled_, used on the JavaScript
 * thread alone, makes sure the promise settles once.
 */
#include "ManagerWorkers.h"

#include <exception>
#include <sstream>
#include <utility>

#include "Binding.h"
#include "EnvironmentEnd.h"
#include "Utilities/logging/Diagnostics.h"
#include "WrappedDeviceManager.h"
#include "device/DeviceManager.h"

namespace bexlon::addon {
namespace {

// Rejects with a plain Error `message` whose "details" is `details`.
void RejectWithDetails(Napi::Promise::Deferred& deferred, Napi::Env env, const std::string& message,
                       const std::string& details) {
  Napi::Error error = Napi::Error::New(env, message);
  error.Set("details", Napi::String::New(env, details));
  deferred.Reject(error.Value());
}

constexpr const char* kStartFailed = "Failed to start mock client.";

}  // namespace

SettleWorker::SettleWorker(Napi::Env env, std::chrono::milliseconds pause, bool fail, std::string message,
                           std::string details)
    : Napi::AsyncWorker(env),
      deferred_(Napi::Promise::Deferred::New(env)),
      pause_(pause),
      endBegun_(Data(env).end->BegunToken()),
      fail_(fail),
      message_(std::move(message)),
      details_(std::move(details)) {}

Napi::Value SettleWorker::ResolveNull(Napi::Env env, std::chrono::milliseconds pause) {
  auto* worker = new SettleWorker(env, pause, false, {}, {});
  const Napi::Promise promise = worker->deferred_.Promise();
  worker->Queue();
  return promise;
}

Napi::Value SettleWorker::Reject(Napi::Env env, std::string message, std::string details,
                                 std::chrono::milliseconds pause) {
  auto* worker = new SettleWorker(env, pause, true, std::move(message), std::move(details));
  const Napi::Promise promise = worker->deferred_.Promise();
  worker->Queue();
  return promise;
}

void SettleWorker::Execute() {
  // Without a pause the worker still goes through the pool, so the promise settles after the call
  // has returned. A pause occupies one pool thread for its whole length.
  if (pause_.count() > 0) endBegun_.SleepFor(pause_);
}

void SettleWorker::OnOK() {
  SettleSafely([this] {
    const Napi::Env env = Env();
    if (!fail_) {
      deferred_.Resolve(env.Null());
      return;
    }
    RejectWithDetails(deferred_, env, message_, details_);
  });
}

void SettleWorker::OnError(const Napi::Error& error) {
  SettleSafely([&] { deferred_.Reject(error.Value()); });
}

void SessionStartWorker::Pending::CancelAll(Napi::Env env) {
  // Cancel only marks and rejects. A worker leaves the set in its destructor, so the set does not
  // change under this loop.
  for (SessionStartWorker* worker : workers_) worker->Cancel(env);
}

SessionStartWorker::SessionStartWorker(Napi::Env env, std::shared_ptr<DeviceManager> manager,
                                       std::shared_ptr<device::BackgroundThreads> teardowns,
                                       std::shared_ptr<Pending> pending, Session session)
    : Napi::AsyncWorker(env),
      deferred_(Napi::Promise::Deferred::New(env)),
      manager_(std::move(manager)),
      teardowns_(std::move(teardowns)),
      pending_(std::move(pending)),
      end_(Data(env).end),
      session_(std::move(session)) {
  // Registered from construction on, so that a cleanUp also finds a start that is still queued.
  // The worker's share of pending_ keeps the set alive until the destructor has erased the entry.
  pending_->workers_.insert(this);
}

SessionStartWorker::~SessionStartWorker() { pending_->workers_.erase(this); }

Napi::Value SessionStartWorker::Start(Napi::Env env, std::shared_ptr<DeviceManager> manager,
                                      std::shared_ptr<device::BackgroundThreads> teardowns,
                                      std::shared_ptr<Pending> pending, Session session) {
  auto* worker = new SessionStartWorker(env, std::move(manager), std::move(teardowns), std::move(pending),
                                        std::move(session));
  const Napi::Promise promise = worker->deferred_.Promise();
  worker->Queue();
  return promise;
}

Napi::Value SessionStartWorker::RejectCleanedUp(Napi::Env env) {
  Napi::Promise::Deferred deferred = Napi::Promise::Deferred::New(env);
  RejectWithDetails(deferred, env, kStartFailed, kCleanedUpDetails);
  return deferred.Promise();
}

void SessionStartWorker::Cancel(Napi::Env env) {
  // Set before the settled_ test, so that an Execute in progress sees it at its next check. The
  // promise rejects here at once; when Execute ends later, OnOK finds settled_ true and does
  // nothing.
  cancelled_ = true;
  if (settled_) return;
  settled_ = true;
  SettleSafely([&] { RejectWithDetails(deferred_, env, kStartFailed, kCleanedUpDetails); });
}

void SessionStartWorker::Execute() {
  std::ostringstream progress;
  // Why the session did not open, in one line: the rejection's details. The
  // progress printed may take several lines, those of the client's log
  // among them.
  std::string why;
  try {
    // A start that cleanUp ended, or whose environment or process began to
    // end (no one can learn of it any more), before its session was open
    // opens nothing.
    const utilities::StopToken ending = end_->BegunToken();
    started_ = manager_->AddMockServerSession(
        progress, session_.address, session_.port, session_.token,
        [this, ending] { return cancelled_.load() || ending.StopRequested(); }, &why);
  } catch (const std::exception& e) {
    // Catching here turns an exception into the rejection's details and lets Execute go on to the
    // hand-over of the manager at its end.
    failure_ = e.what();
  } catch (...) {
    failure_ = Failures::kUnexpected;
  }
  if (cancelled_) progress << kCleanedUpDetails << "\n";
  utilities::logging::WriteDiagnostic(progress.str());
  // A session that opened although its start was cancelled is reported as failed, in line with the
  // rejection its promise already got.
  utilities::logging::WriteDiagnostic(started_ && !cancelled_ ? "success.\n"
                                                              : std::string(kStartFailed) + "\n");
  // The text of a caught exception takes precedence; why fills in only when the manager reported
  // failure without throwing.
  if (!started_ && failure_.empty()) failure_ = why;
  // A cleanUp meanwhile may have left this the last share of the manager.
  HandOver(*teardowns_, std::move(manager_));
}

void SessionStartWorker::OnOK() {
  // Execute has finished by now, so started_ and failure_ can be read without a lock.
  if (settled_) return;
  settled_ = true;
  SettleSafely([this] {
    const Napi::Env env = Env();
    if (started_) {
      deferred_.Resolve(env.Null());
      return;
    }
    RejectWithDetails(deferred_, env, kStartFailed, failure_);
  });
}

void SessionStartWorker::OnError(const Napi::Error& error) {
  if (settled_) return;
  settled_ = true;
  SettleSafely([&] { deferred_.Reject(error.Value()); });
}

}  // namespace bexlon::addon
