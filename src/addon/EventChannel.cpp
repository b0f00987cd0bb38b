#include "EventChannel.h"

#include <exception>

namespace bexlon::addon {

std::shared_ptr<EventChannel> EventChannel::Open(Napi::Env env, Napi::Function applyEmit,
                                                 const std::string& resourceName) {
  std::shared_ptr<EventChannel> channel(new EventChannel());
  napi_value name = Napi::String::New(env, resourceName);
  // The function's finaliser releases this share.
  auto* share = new std::shared_ptr<EventChannel>(channel);
  napi_threadsafe_function function = nullptr;
  const napi_status status =
      napi_create_threadsafe_function(env, applyEmit, nullptr, name, 0, 1, share, &EventChannel::Finalize,
                                      channel.get(), &EventChannel::CallJs, &function);
  if (status != napi_ok) {
    delete share;
    throw Napi::Error::New(env);
  }
  std::lock_guard<std::mutex> lock(channel->mutex_);
  channel->function_ = function;
  return channel;
}

EventChannel::~EventChannel() = default;

bool EventChannel::Post(std::unique_ptr<EmitJob> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || function_ == nullptr) return false;
  if (napi_call_threadsafe_function(function_, job.get(), napi_tsfn_blocking) != napi_ok) return false;
  job.release();  // the function owns it now
  return true;
}

void EventChannel::End(napi_threadsafe_function_release_mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (function_ != nullptr) napi_release_threadsafe_function(function_, mode);
}

void EventChannel::Close() { End(napi_tsfn_abort); }

void EventChannel::Release() { End(napi_tsfn_release); }

bool EventChannel::IsClosed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

void EventChannel::CallJs(napi_env env, napi_value applyEmit, void*, void* data) {
  std::unique_ptr<EmitJob> job(static_cast<EmitJob*>(data));
  // Without an environment the function is being finalised: free the job.
  if (env == nullptr || applyEmit == nullptr || job == nullptr) return;
  try {
    Napi::HandleScope scope(env);
    job->Run(Napi::Env(env), Napi::Function(env, applyEmit));
  } catch (const Napi::Error&) {
    // The job's own policy decided what to report; nothing escapes to the
    // event loop.
  } catch (const std::exception&) {
  } catch (...) {
  }
  // A JavaScript exception left pending by a job must not become an uncaught
  // exception of the process.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

void EventChannel::Finalize(napi_env, void* data, void*) {
  auto* share = static_cast<std::shared_ptr<EventChannel>*>(data);
  {
    // A Post running on another thread ends before the function is freed.
    std::lock_guard<std::mutex> lock((*share)->mutex_);
    (*share)->closed_ = true;
    (*share)->function_ = nullptr;
  }
  delete share;
}

void CallApplyEmit(Napi::Env env, const Napi::Function& applyEmit, const Napi::Object& object,
                   const std::string& eventName, const Napi::Value& payload) {
  applyEmit.Call(env.Undefined(), {object, Napi::String::New(env, eventName), payload});
}

Napi::Function ReadApplyEmit(const Napi::Object& object) {
  const Napi::Env env = object.Env();
  const Napi::Value value = object.Get("applyEmit");
  if (!value.IsFunction())
    throw Napi::Error::New(env, "applyEmit must be a function on the emitter's prototype.");
  return value.As<Napi::Function>();
}

std::string AsciiUpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace bexlon::addon
