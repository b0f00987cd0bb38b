// How native events reach JavaScript: every emitter of the add-on owns one
// EventChannel, a Node-API thread-safe function around the emitter's
// `applyEmit` function. A publishing thread queues a job (one allocation that
// owns a copy of the event); on the JavaScript thread the job builds the
// payload and calls applyEmit(emitterObject, eventName, payload) with an
// undefined receiver (CallApplyEmit).
//
// Threading: Post, Close and Release may be called from any thread. The
// channel's own lock makes a Post that races with Close either queue its job
// before the function is closed or drop it; no thread ever touches the
// thread-safe function after it was closed, released or finalised (the
// environment's teardown finalises it and marks the channel closed). Jobs run
// only on the JavaScript thread, one at a time, in the order they were
// queued.
//
// Lifetime: Open makes the channel (shared: the emitter and any thread of
// its own may hold it); the thread-safe function keeps a share until it is
// finalised. A job not run when the function closes is freed unrun. While
// the channel is open (not closed or released), it keeps the Node.js event
// loop alive.
#pragma once

#include <napi.h>
#include <node_api.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace bexlon::addon {

// One queued delivery.
class EmitJob {
 public:
  virtual ~EmitJob() = default;
  // On the JavaScript thread. `applyEmit` is the channel's function.
  virtual void Run(Napi::Env env, Napi::Function applyEmit) = 0;
};

template <typename Body>
class LambdaJob final : public EmitJob {
 public:
  explicit LambdaJob(Body body) : body_(std::move(body)) {}
  void Run(Napi::Env env, Napi::Function applyEmit) override { body_(env, applyEmit); }

 private:
  Body body_;
};

class EventChannel {
 public:
  // Creates the thread-safe function around `applyEmit` (unbounded queue, one
  // initial thread, no resource object). Throws a Napi::Error built from the
  // last Node-API error when it cannot be made. JavaScript thread.
  static std::shared_ptr<EventChannel> Open(Napi::Env env, Napi::Function applyEmit,
                                            const std::string& resourceName);

  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Queues `job` (a blocking call; the queue has no bound, so it never
  // waits). False, with the job freed, when the channel is closed or the
  // queuing failed.
  bool Post(std::unique_ptr<EmitJob> job);
  template <typename Body>
  bool PostLambda(Body&& body) {
    return Post(std::make_unique<LambdaJob<std::decay_t<Body>>>(std::forward<Body>(body)));
  }

  // Aborts the function: jobs not yet run are freed unrun. Once.
  void Close();
  // Releases the function normally: jobs already queued still run, later
  // posts are refused. Once (a Close after it does nothing).
  void Release();
  bool IsClosed() const;

 private:
  EventChannel() = default;
  static void CallJs(napi_env env, napi_value applyEmit, void* context, void* data);
  static void Finalize(napi_env env, void* data, void* hint);
  void End(napi_threadsafe_function_release_mode mode);

  mutable std::mutex mutex_;
  napi_threadsafe_function function_ = nullptr;  // guarded by mutex_
  bool closed_ = false;                          // guarded by mutex_
};

// Calls applyEmit(object, eventName, payload) with an undefined receiver.
// Throws a Napi::Error when the call fails or applyEmit throws.
void CallApplyEmit(Napi::Env env, const Napi::Function& applyEmit, const Napi::Object& object,
                   const std::string& eventName, const Napi::Value& payload);

// Reads the function "applyEmit" from `object` (it is normally on the class
// prototype). Throws a Napi::Error when it is missing or not a function.
Napi::Function ReadApplyEmit(const Napi::Object& object);

// The text with every ASCII letter a to z upper-cased, every other byte kept.
std::string AsciiUpperCase(std::string text);

}  // namespace bexlon::addon
