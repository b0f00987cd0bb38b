#include "EventTestHooks.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Binding.h"
#include "Utilities/StringConversion.h"
#include "WrappedDevice.h"
#include "device/Device.h"

namespace bexlon::addon {
namespace {

std::shared_ptr<Device> DeviceArgument(const Napi::CallbackInfo& info) {
  WrappedDevice* wrapper = info.Length() > 0 ? WrappedDevice::FromObject(info[0]) : nullptr;
  if (wrapper == nullptr || wrapper->GetDevice() == nullptr) {
    throw Napi::TypeError::New(info.Env(), "The first argument must be a live WrappedBexlonDevice.");
  }
  return wrapper->GetDevice();
}

Napi::Value PublishStatus(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  device->PublishStatusEvent(info[1].As<Napi::String>().Utf8Value(), info[2].As<Napi::Number>().Int32Value());
  return info.Env().Null();
}

Napi::Value PublishConnection(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  device::connection::Event event;
  event.status = info[1].As<Napi::Number>().Int32Value();
  event.deviceId = info.Length() > 2 && info[2].IsString()
                       ? utilities::ToWide(info[2].As<Napi::String>().Utf8Value())
                       : device->GetDeviceId();
  static_cast<utilities::event::Publisher<device::connection::Event>&>(*device).Publish(event);
  return info.Env().Null();
}

Napi::Value PublishPlayback(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  const Napi::Object fields = info[1].As<Napi::Object>();
  device::audio::PlaybackEvent event;
  event.status = static_cast<std::uint8_t>(fields.Get("status").ToNumber().Int32Value());
  event.progress = fields.Get("progress").ToNumber().Int32Value();
  event.phase = fields.Get("phase").ToString().Utf8Value();
  event.message = fields.Get("message").ToString().Utf8Value();
  device->PublishPlaybackEvent(event);
  return info.Env().Null();
}

Napi::Value PublishLoad(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  const Napi::Object fields = info[1].As<Napi::Object>();
  device::firmware::LoadEvent event;
  event.progress = fields.Get("progress").ToNumber().Int32Value();
  event.phase = fields.Get("phase").ToString().Utf8Value();
  event.message = fields.Get("message").ToString().Utf8Value();
  event.deviceId = device->GetDeviceId();
  device->PublishLoadEvent(event);
  return info.Env().Null();
}

class BurstWorker : public Napi::AsyncWorker {
 public:
  BurstWorker(Napi::Env env, std::shared_ptr<Device> device, std::string name, int count, int gapMicros)
      : Napi::AsyncWorker(env),
        device_(std::move(device)),
        name_(std::move(name)),
        count_(count),
        gap_(gapMicros),
        deferred_(Napi::Promise::Deferred::New(env)) {}
  Napi::Promise Promise() const { return deferred_.Promise(); }

 private:
  void Execute() override {
    times_.reserve(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      times_.push_back(
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      device_->PublishStatusEvent(name_, i);
      if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
    }
  }
  void OnOK() override {
    auto array = Napi::Float64Array::New(Env(), times_.size());
    for (std::size_t i = 0; i < times_.size(); ++i) array[i] = times_[i];
    deferred_.Resolve(array);
  }
  void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

  std::shared_ptr<Device> device_;
  std::string name_;
  int count_;
  std::chrono::microseconds gap_;
  std::vector<double> times_;
  Napi::Promise::Deferred deferred_;
};

Napi::Value StatusBurst(const Napi::CallbackInfo& info) {
  auto* worker =
      new BurstWorker(info.Env(), DeviceArgument(info), info[1].As<Napi::String>().Utf8Value(),
                      info[2].As<Napi::Number>().Int32Value(), info[3].As<Napi::Number>().Int32Value());
  const Napi::Promise promise = worker->Promise();
  worker->Queue();
  return promise;
}

}  // namespace

void InstallEventTestHooks(Napi::Object exports) {
  const Napi::Env env = exports.Env();
  const Napi::Value simulation = exports.Get("simulation");
  if (!simulation.IsObject()) return;
  Napi::Object hooks = Napi::Object::New(env);
  hooks.Set("publishStatus", Napi::Function::New(env, PublishStatus));
  hooks.Set("publishConnection", Napi::Function::New(env, PublishConnection));
  hooks.Set("publishPlayback", Napi::Function::New(env, PublishPlayback));
  hooks.Set("publishLoad", Napi::Function::New(env, PublishLoad));
  hooks.Set("statusBurst", Napi::Function::New(env, StatusBurst));
  simulation.As<Napi::Object>().Set("events", hooks);
}

}  // namespace bexlon::addon
