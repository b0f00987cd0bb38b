#include "ManagerWorkers.h"

#include <thread>
#include <utility>

namespace bexlon::addon {

SettleWorker::SettleWorker(Napi::Env env, std::chrono::milliseconds pause, bool fail, std::string message,
                           std::string details)
    : Napi::AsyncWorker(env),
      deferred_(Napi::Promise::Deferred::New(env)),
      pause_(pause),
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
  if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
}

void SettleWorker::OnOK() {
  const Napi::Env env = Env();
  if (!fail_) {
    deferred_.Resolve(env.Null());
    return;
  }
  Napi::Error error = Napi::Error::New(env, message_);
  error.Set("details", Napi::String::New(env, details_));
  deferred_.Reject(error.Value());
}

void SettleWorker::OnError(const Napi::Error& error) { deferred_.Reject(error.Value()); }

}  // namespace bexlon::addon
