#include "WrappedFirmwareLoad.h"

#include <exception>
#include <utility>

#include "Binding.h"
#include "DeviceHandle.h"
#include "DeviceOperations.h"

namespace bexlon::addon {

namespace event = utilities::event;
using device::firmware::LoadEvent;

const napi_type_tag WrappedFirmwareLoad::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 1};

namespace {

// The device's refusal of a load while another runs.
constexpr const char* kAnotherLoad =
    "Another firmware update is in progress. Cannot proceed before the previous one completes.";

bool IsFinalPhase(const std::string& phase) { return phase == "complete" || phase == "failure"; }

}  // namespace

struct WrappedFirmwareLoad::LoadState : event::Subscriber<LoadEvent> {
  // Queues the event for the object, unless it is another load's refusal:
  // the device publishes that on the refused load's own thread.
  void OnEvent(void*, const event::EventArgs<LoadEvent>& args) override {
    const LoadEvent& loadEvent = args.Payload();
    const bool ownThread = std::this_thread::get_id() == loadThread.load();
    const bool refusal = loadEvent.phase == "failure" && loadEvent.message == kAnotherLoad;
    if (refusal && !ownThread) return;
    // Begun while another load ran: until this load shows on its own thread
    // (its refusal, or its first event), what other threads publish is the
    // other load's.
    if (ownThread) {
      otherLoadRunning.store(false);
    } else if (otherLoadRunning.load()) {
      return;
    }
    const auto target = owner;
    channel->PostLambda([target, copy = loadEvent](Napi::Env env, Napi::Function applyEmit) {
      target->EmitProgress(env, applyEmit, copy);
    });
  }
  void Unsubscribe() {
    std::unique_ptr<event::Subscription> ending;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ending = std::move(subscription);
    }
  }
  // Waits up to `duration` unless a stop is asked; any thread.
  void Pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, duration, [this] { return stopRequested; });
  }
  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopRequested = true;
    }
    wake.notify_all();
  }
  void MarkFinished() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    wake.notify_all();
  }
  // Whether the thread finished within `bound`.
  bool WaitFinished(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_for(lock, bound, [this] { return finished; });
  }

  // Set before the subscription; jobs that reach it run only while the
  // channel is open, and the object closes the channel before it goes.
  WrappedFirmwareLoad* owner = nullptr;
  std::shared_ptr<EventChannel> channel;
  std::atomic<std::thread::id> loadThread{};
  // This object's cancel(): holds for its own load even when it comes before
  // the load thread has begun it.
  utilities::StopSource cancel;
  std::atomic<bool> otherLoadRunning{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::unique_ptr<event::Subscription> subscription;  // guarded by mutex
  bool stopRequested = false;                         // guarded by mutex
  bool finished = false;                              // guarded by mutex
};

Napi::Function WrappedFirmwareLoad::Init(Napi::Env env) {
  return DefineClass(env, kClassName, {Method<WrappedFirmwareLoad, &WrappedFirmwareLoad::Cancel>("cancel")});
}

Napi::Value WrappedFirmwareLoad::LoadFirmware(const Napi::CallbackInfo& info, Device* device) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsBuffer())
    throw Napi::Error::New(env, "Expected a Buffer as the first argument.");
  if (info.Length() >= 2 && !info[1].IsBoolean()) {
    throw Napi::Error::New(env, "Expected a Boolean as the optional second argument.");
  }
  if (info.Length() >= 3 && !info[2].IsBoolean()) {
    throw Napi::Error::New(env, "Expected a Boolean as the optional third argument.");
  }
  const bool restartAfterLoad = info.Length() < 2 || info[1].As<Napi::Boolean>().Value();
  const bool fullErase = info.Length() < 3 || info[2].As<Napi::Boolean>().Value();
  return NewInstance(env, device, info[0].As<Napi::Buffer<std::uint8_t>>(), restartAfterLoad, fullErase);
}

Napi::Object WrappedFirmwareLoad::NewInstance(Napi::Env env, Device* device,
                                              const Napi::Buffer<std::uint8_t>& image, bool restartAfterLoad,
                                              bool fullErase) {
  return Data(env).firmwareLoad.New({MakeDeviceAddress(env, device), image,
                                     Napi::Boolean::New(env, restartAfterLoad),
                                     Napi::Boolean::New(env, fullErase)});
}

WrappedFirmwareLoad::WrappedFirmwareLoad(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFirmwareLoad>(info) {
  const Napi::Env env = info.Env();
  if (info.Length() != 4 || !IsDeviceAddress(info[0]) || ReadDeviceAddress(info[0]) == nullptr ||
      !info[1].IsBuffer()) {
    throw Napi::Error::New(
        env,
        "Objects of type BexlonFirmwareLoad can only be constructed by native code using a device "
        "handle, a Buffer, and two booleans.");
  }
  Device& device = *ReadDeviceAddress(info[0]);
  std::shared_ptr<Device> owner = device.shared_from_this();
  device_ = owner;
  const Napi::Object self = info.This().As<Napi::Object>();
  self.TypeTag(&kTypeTag);
  // Both read as Booleans: anything else is a binding error.
  const bool restartAfterLoad = info[2].As<Napi::Boolean>().Value();
  const bool fullErase = info[3].As<Napi::Boolean>().Value();
  // The load works on its own copy: the Buffer may change or go.
  const auto buffer = info[1].As<Napi::Buffer<std::uint8_t>>();
  auto image = std::make_shared<std::vector<std::uint8_t>>(buffer.Data(), buffer.Data() + buffer.Length());

  core_.Open(self, kResourcePrefix, device);
  state_ = std::make_shared<LoadState>();
  state_->owner = this;
  state_->otherLoadRunning.store(device.IsUpdatingFirmware());
  state_->channel = core_.Channel();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->subscription =
        event::Subscription::Create(static_cast<event::Publisher<LoadEvent>&>(device), state_.get());
  }
  loadThread_ = std::thread([state = state_, device = std::move(owner), image = std::move(image),
                             restartAfterLoad, fullErase]() mutable {
    state->loadThread.store(std::this_thread::get_id());
    std::string failure;
    try {
      addon::LoadFirmware(*device, image, restartAfterLoad, fullErase, state->cancel.Token());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "The firmware load failed unexpectedly.";
    }
    image.reset();
    device.reset();
    state->Pause(kEndPause);
    state->Unsubscribe();
    const auto target = state->owner;
    state->channel->PostLambda([target, failure](Napi::Env env, Napi::Function applyEmit) {
      target->OnLoadEnded(env, applyEmit, failure);
    });
    state->MarkFinished();
    // Jobs already queued still run; then the channel no longer holds Node.js.
    state->channel->Release();
  });
  self_ = Napi::Persistent(self);
}

WrappedFirmwareLoad::~WrappedFirmwareLoad() {
  // The environment is going: no job may reach this object any more.
  core_.Shutdown();
  if (state_ != nullptr) {
    state_->RequestStop();
    state_->Unsubscribe();
  }
  JoinOrLeave(std::chrono::milliseconds(0));
  if (!self_.IsEmpty()) self_.Reset();
}

void WrappedFirmwareLoad::JoinOrLeave(std::chrono::milliseconds bound) {
  if (!loadThread_.joinable()) return;
  if (state_->WaitFinished(bound)) {
    loadThread_.join();
  } else {
    // Still inside the device's load: it holds only shared state and ends
    // alone.
    loadThread_.detach();
  }
}

Napi::Value WrappedFirmwareLoad::Cancel(const Napi::CallbackInfo& info) {
  if (state_ != nullptr) state_->cancel.RequestStop();
  if (const auto device = device_.lock()) {
    try {
      CancelFirmwareLoad(*device);
    } catch (const std::exception&) {
      // Nothing runs that could be cancelled.
    }
  }
  return info.Env().Null();
}

void WrappedFirmwareLoad::EmitProgress(Napi::Env env, const Napi::Function& applyEmit,
                                       const LoadEvent& loadEvent) {
  if (finalDelivered_) return;
  const bool final = IsFinalPhase(loadEvent.phase);
  if (final) finalDelivered_ = true;
  try {
    Napi::Object payload = Napi::Object::New(env);
    payload.Set("message", loadEvent.message);
    payload.Set("phase", loadEvent.phase);
    payload.Set("progress", Napi::Number::New(env, loadEvent.progress));
    CallApplyEmit(env, applyEmit, self_.Value(), "data", payload);
  } catch (const std::exception&) {
    // A listener that throws costs only this event.
  }
  if (final) Finish();
}

void WrappedFirmwareLoad::Finish() {
  // Jobs already queued (the thread's end among them) still run; nothing
  // keeps Node.js alive for this object any more.
  if (core_.Channel() != nullptr) core_.Channel()->Release();
  // The thread's closing pause serves no purpose any more.
  state_->RequestStop();
  JoinOrLeave(kFinishJoinBound);
  if (!self_.IsEmpty()) self_.Reset();
}

void WrappedFirmwareLoad::OnLoadEnded(Napi::Env env, const Napi::Function& applyEmit,
                                      const std::string& failure) {
  if (!finalDelivered_) {
    LoadEvent last;
    last.progress = 100;
    last.phase = "failure";
    last.message = failure.empty() ? kNoFinalEvent : failure;
    EmitProgress(env, applyEmit, last);
  }
  // The thread posted this as its last act before releasing the channel.
  JoinOrLeave(kFinishJoinBound);
}

}  // namespace bexlon::addon
