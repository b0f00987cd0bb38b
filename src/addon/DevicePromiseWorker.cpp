#include "DevicePromiseWorker.h"

#include <utility>

#include "device/Device.h"

namespace bexlon::addon {

bool PendingRequests::Add(const std::shared_ptr<AnswerSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  slots_.insert(slot);
  return true;
}

void PendingRequests::Remove(const std::shared_ptr<AnswerSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.erase(slot);
}

void PendingRequests::EndAll(const ResponsePtr& response) {
  std::set<std::shared_ptr<AnswerSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    slots.swap(slots_);
  }
  for (const auto& slot : slots) slot->Fulfil(response);
}

DevicePromiseWorker::DevicePromiseWorker(Napi::Env env, std::shared_ptr<Device> device,
                                         std::shared_ptr<PendingRequests> pending)
    : Napi::AsyncWorker(env),
      device_(std::move(device)),
      pending_(std::move(pending)),
      deferred_(Napi::Promise::Deferred::New(env)) {}

ResponsePtr DevicePromiseWorker::Request(const std::function<void(device::command::ResponseCallback)>& send,
                                         const std::function<std::chrono::milliseconds()>& run) {
  auto slot = std::make_shared<AnswerSlot>();
  if (!pending_->Add(slot)) return device::command::MakeFailure("ErrorTransport", kReleasedMessage, "");
  struct Unregister {
    PendingRequests& pending;
    const std::shared_ptr<AnswerSlot>& slot;
    ~Unregister() { pending.Remove(slot); }
  } unregister{*pending_, slot};
  // The completion holds the slot only: a late answer finds it, not us.
  send([slot](ResponsePtr response) {
    slot->Fulfil(response ? std::move(response)
                          : device::command::MakeFailure("ErrorUnknown", "The device gave no answer.", ""));
  });
  // What is left once the call has returned: what the device core queued.
  ResponsePtr answer = slot->Wait(*device_->GetClock(), run() + kAnswerMargin);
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
