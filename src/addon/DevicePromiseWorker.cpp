#include "DevicePromiseWorker.h"

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "device/Device.h"

namespace bexlon::addon {

void ResponseSlot::Fulfil(ResponsePtr response) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    response_ = std::move(response);
  }
  changed_.notify_all();
}

ResponsePtr ResponseSlot::Wait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, bound, [this] { return done_; });
  return response_;
}

bool PendingRequests::Add(const std::shared_ptr<ResponseSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  slots_.insert(slot);
  return true;
}

void PendingRequests::Remove(const std::shared_ptr<ResponseSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.erase(slot);
}

void PendingRequests::EndAll(const ResponsePtr& response) {
  std::set<std::shared_ptr<ResponseSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    slots.swap(slots_);
  }
  for (const auto& slot : slots) slot->Fulfil(response);
}

namespace {

std::atomic<std::int64_t> gAnswerBoundMs{DevicePromiseWorker::kAnswerBound.count()};

}  // namespace

std::chrono::milliseconds DevicePromiseWorker::AnswerBound() {
  return std::chrono::milliseconds(gAnswerBoundMs.load());
}

void DevicePromiseWorker::SetAnswerBound(std::chrono::milliseconds bound) {
  gAnswerBoundMs.store(bound.count() > 0 ? bound.count() : kAnswerBound.count());
}

DevicePromiseWorker::DevicePromiseWorker(Napi::Env env, std::shared_ptr<Device> device,
                                         std::shared_ptr<PendingRequests> pending)
    : Napi::AsyncWorker(env),
      device_(std::move(device)),
      pending_(std::move(pending)),
      deferred_(Napi::Promise::Deferred::New(env)) {}

ResponsePtr DevicePromiseWorker::Request(DeviceCall call) {
  auto slot = std::make_shared<ResponseSlot>();
  if (!pending_->Add(slot)) return device::command::MakeFailure("ErrorTransport", kReleasedMessage, "");
  struct Unregister {
    PendingRequests& pending;
    const std::shared_ptr<ResponseSlot>& slot;
    ~Unregister() { pending.Remove(slot); }
  } unregister{*pending_, slot};
  // The completion holds the slot only: a late answer finds it, not us.
  device::command::ResponseCallback done = [slot](ResponsePtr response) {
    slot->Fulfil(response ? std::move(response)
                          : device::command::MakeFailure("ErrorUnknown", "The device gave no answer.", ""));
  };
  const auto run = [slot](const std::shared_ptr<Device>& device, const DeviceCall& call,
                          device::command::ResponseCallback done) {
    try {
      call(*device, std::move(done));
    } catch (const std::exception& e) {
      slot->Fulfil(device::command::MakeFailure("ErrorTransport", e.what(), ""));
    } catch (...) {
      slot->Fulfil(device::command::MakeFailure("ErrorTransport", "The device call failed.", ""));
    }
  };
  try {
    std::thread([run, device = device_, call, done]() mutable {
      run(device, call, std::move(done));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the call runs here, and the wait has no bound
    // but the device's own.
    run(device_, call, std::move(done));
  }
  ResponsePtr answer = slot->Wait(AnswerBound());
  if (!answer) answer = device::command::MakeFailure("ErrorTransport", kTimeoutMessage, "");
  return answer;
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
  // AsyncWorker records what escapes as the error text; OnError rejects.
  DoExecute();
}

void DevicePromiseWorker::OnOK() {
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
}

void DevicePromiseWorker::OnError(const Napi::Error& error) { Reject(error.Value()); }

}  // namespace bexlon::addon
