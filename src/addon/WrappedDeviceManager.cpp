#include "WrappedDeviceManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Binding.h"
#include "DevicePromiseWorker.h"
#include "EnvironmentEnd.h"
#include "EventChannel.h"
#include "Simulation.h"
#include "UpperLayers.h"
#include "Utilities/StringConversion.h"
#include "Utilities/event/EventArgs.h"
#include "Utilities/logging/Diagnostics.h"
#include "WrappedDevice.h"
#include "device/BackgroundThreads.h"
#include "device/DeviceManager.h"
#include "mock/channel/File.h"
#include "mock/connection/MockFileGeneration.h"

// libuv's default loop, which Node.js exports: the main thread's.
extern "C" struct uv_loop_s* uv_default_loop(void);

namespace bexlon::addon {
namespace {

constexpr std::chrono::milliseconds kSettlePause{250};

// The pause after initialize, scaled by BEXLON_HOSTLINK_PAUSE_SCALE (tests
// that cycle the manager many times shorten it).
std::chrono::milliseconds ScaledSettlePause() {
  const char* scale = std::getenv("BEXLON_HOSTLINK_PAUSE_SCALE");
  if (!scale) return kSettlePause;
  char* end = nullptr;
  const double factor = std::strtod(scale, &end);
  if (end == scale || !(factor >= 0) || factor > 1) return kSettlePause;
  return std::chrono::milliseconds(static_cast<std::int64_t>(kSettlePause.count() * factor));
}

// The bound of the end's waits: kExitWait, or in a process on the simulated
// bus (tests) the milliseconds BEXLON_HOSTLINK_EXIT_WAIT_MS gives, so that a
// test whose saves a busy machine stretches past kExitWait still sees them
// end. Any other process always has kExitWait.
std::chrono::milliseconds ExitWait() {
  constexpr std::int64_t kLongest = 600000;
  if (!Simulating()) return WrappedDeviceManager::kExitWait;
  const char* text = std::getenv("BEXLON_HOSTLINK_EXIT_WAIT_MS");
  if (!text) return WrappedDeviceManager::kExitWait;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || ms <= 0 || ms > kLongest) return WrappedDeviceManager::kExitWait;
  return std::chrono::milliseconds(ms);
}

// Whether `env` is the main thread's (a worker's has a loop of its own).
bool IsMainThread(Napi::Env env) {
  struct uv_loop_s* loop = nullptr;
  return napi_get_uv_event_loop(env, &loop) == napi_ok && loop == uv_default_loop();
}

// An array of `values`. Built from a list of its own: storing an element may
// run the caller's code (a setter on Array.prototype), which may clean up or
// list devices and so change the wrapper list.
Napi::Array ArrayOf(Napi::Env env, const std::vector<Napi::Value>& values) {
  Napi::Array array = Napi::Array::New(env, values.size());
  for (std::size_t i = 0; i < values.size(); ++i) array.Set(static_cast<std::uint32_t>(i), values[i]);
  return array;
}

bool ReadOption(const Napi::Object& options, const char* key, bool& value) {
  if (!options.Has(key)) return false;
  const Napi::Value v = options.Get(key);
  if (!v.IsBoolean()) return false;
  value = v.As<Napi::Boolean>().Value();
  return true;
}

}  // namespace

const napi_type_tag WrappedDeviceManager::kTypeTag = {0x6865786c696e6b00ull, 0x6d616e6167657201ull};

Napi::Function WrappedDeviceManager::Init(Napi::Env env) {
  using W = WrappedDeviceManager;
  return DefineClass(env, kClassName,
                     {
                         Method<W, &W::GetDevices>("getDevices"),
                         Method<W, &W::Initialize>("initialize"),
                         Method<W, &W::CleanUp>("cleanUp"),
                         Method<W, &W::GetDevice>("getDevice"),
                         Method<W, &W::GetDefaultDevice>("getDefaultDevice"),
                         Method<W, &W::GetGenericUvcProducts>("getGenericUvcProducts"),
                         Method<W, &W::AddManagedUvcProducts>("addManagedUvcProducts"),
                         Method<W, &W::RemoveManagedUvcProducts>("removeManagedUvcProducts"),
                         Method<W, &W::AddMockDirectory>("addMockDirectory"),
                         Method<W, &W::RemoveMockDirectory>("removeMockDirectory"),
                         Method<W, &W::AddMockServerSession>("addMockServerSession"),
                         Method<W, &W::GenerateMockDeviceFile>("generateMockDeviceFile"),
                     });
}

void WrappedDeviceManager::MakeTeardowns(Napi::Env env, AddonData& data) {
  data.managerTeardowns = std::make_shared<device::BackgroundThreads>();
  const auto end = std::make_shared<EnvironmentEnd>(data.managerTeardowns, data.deviceCalls);
  data.end = end;
  // A worker's end (and the main thread's, when Node.js ends by itself)
  // runs the environment's clean-up hooks, once the device calls in flight
  // or queued in libuv's pool have run; process.exit() runs none, but emits
  // "exit" first. The second wait ends with the first one's deadline.
  env.AddCleanupHook([end] { end->FinishTeardowns(ExitWait()); });
  // The main thread's "exit" is the process's end (docs/core.md, "The end
  // of a process"), begun here and not at exit(): Node.js runs the device
  // calls in flight or queued in libuv's pool before exit() runs anything,
  // and waits for them, so a call waiting for another process's lock would
  // hold the process as long as that lock is held. The end begins with its
  // one deadline (no restart begins from then on; the exchanges of those
  // calls, as every other, may still begin and wait for a lock until the
  // deadline, so that what was asked for before the end is saved where it
  // can be, and the pool's work of every environment ends by it), then the
  // teardowns and released calls end by that deadline; exit() then waits
  // for the exchanges still under way, by it too. A worker's "exit" (its
  // process.exit()) begins its environment's end alike: its managers'
  // exchanges and its pool work end by its deadline at the latest.
  const bool main = IsMainThread(env);
  const Napi::Value process = env.Global().Get("process");
  if (process.IsObject()) {
    const Napi::Value on = process.As<Napi::Object>().Get("on");
    if (on.IsFunction()) {
      on.As<Napi::Function>().Call(
          process, {Napi::String::New(env, "exit"),
                    Napi::Function::New(env, [end, main](const Napi::CallbackInfo& info) {
                      using protocol::channel::File;
                      if (main) {
                        const auto deadline =
                            File::BeginEndOfProcess(ExitWait(), File::ExchangesAtTheEnd::kUntilDeadline);
                        EnvironmentEnd::BeganEndOfProcess();
                        end->Begin(ExitWait(), deadline);
                      }
                      end->FinishTeardowns(ExitWait());
                      return info.Env().Undefined();
                    })});
    }
  }
}

WrappedDeviceManager::WrappedDeviceManager(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceManager>(info),
      teardowns_(Data(info.Env()).managerTeardowns),
      mockPidCounter_(mock::kFirstMockPidCounter) {
  const Napi::Env env = info.Env();
  const Napi::Object self = info.This().As<Napi::Object>();
  const Napi::Value applyEmit = self.Get("applyEmit");
  if (!applyEmit.IsFunction())
    throw Napi::TypeError::New(env,
                               "WrappedBexlonDeviceManager needs an applyEmit function on its prototype.");
  applyEmit_ = Napi::Persistent(applyEmit.As<Napi::Function>());
  self.TypeTag(&kTypeTag);
}

WrappedDeviceManager::~WrappedDeviceManager() {
  // Collected without cleanUp (or torn down with its environment): the
  // native side ends without touching any JavaScript value; the device
  // wrappers are collected on their own and the references die with their
  // members.
  subscription_.reset();
  CloseEvents();
  HandOver(*teardowns_, std::move(manager_));
}

void WrappedDeviceManager::CloseEvents() {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  if (!deliveries_) return;
  deliveries_->Close();
  deliveries_.reset();
}

void WrappedDeviceManager::OnEvent(void*, const utilities::event::EventArgs<std::string>&) {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  if (!deliveries_) return;
  // Every event gives one delivery; a refused post (closed) drops it. The
  // channel runs a delivery only while open, and cleanUp and the destructor
  // close it before this object goes.
  deliveries_->PostLambda([this](Napi::Env env, Napi::Function applyEmit) {
    try {
      EmitDeviceListChange(env, applyEmit);
    } catch (...) {
      // A delivery that fails is dropped; nothing reaches the host's loop.
    }
  });
}

std::vector<bool> WrappedDeviceManager::FindOrWrapDevices(Napi::Env env) {
  // Making a wrapper looks up its emitters' applyEmit, which may run the
  // caller's code (a getter). That code may clean up: the listing then
  // ends, the new wrapper is detached as cleanUp detached the others, and
  // the shares listed here, which may now be the devices' last, go to the
  // teardown threads. It may also list the devices itself, and so wrap this
  // device (and others) first: the wrapper made here is then detached, and
  // the device keeps the one made first.
  struct Listing {
    WrappedDeviceManager& self;
    const std::uint64_t ended;
    std::shared_ptr<std::vector<std::shared_ptr<Device>>> devices;
    ~Listing() {
      if (!self.StillLive(ended)) HandOver(*self.teardowns_, std::move(devices));
    }
  } listing{*this, managersEnded_,
            std::make_shared<std::vector<std::shared_ptr<Device>>>(manager_->GetDevices())};
  for (const auto& device : *listing.devices) {
    if (wrapperIndex_.count(device.get()) != 0) continue;
    const Napi::Object wrapper = WrappedDevice::NewInstance(env, device);
    if (!StillLive(listing.ended)) {
      WrappedDevice::FromObject(wrapper)->Detach();
      break;
    }
    if (wrapperIndex_.count(device.get()) != 0) {
      WrappedDevice::FromObject(wrapper)->Detach();
      continue;
    }
    wrappers_.push_back({Napi::Persistent(wrapper), device});
    wrapperIndex_.emplace(device.get(), wrappers_.size() - 1);
  }
  // Marked once no more of the caller's code can run, against the wrapper
  // list as it is now.
  std::vector<bool> listed(wrappers_.size(), false);
  if (!StillLive(listing.ended)) return listed;
  for (const auto& device : *listing.devices) {
    const auto known = wrapperIndex_.find(device.get());
    if (known != wrapperIndex_.end()) listed[known->second] = true;
  }
  return listed;
}

void WrappedDeviceManager::EmitDeviceListChange(Napi::Env env, Napi::Function applyEmit) {
  if (!manager_) return;
  // A delivery of a manager that the wrapping cleaned up is dropped, as
  // cleanUp drops those still queued.
  const std::uint64_t ended = managersEnded_;
  const std::vector<bool> listed = FindOrWrapDevices(env);
  if (!StillLive(ended)) return;
  std::vector<Napi::Value> devices;
  for (std::size_t i = 0; i < wrappers_.size(); ++i) {
    if (listed[i] || wrappers_[i].device->GetConnectionCount() != 0)
      devices.push_back(wrappers_[i].object.Value());
  }
  try {
    applyEmit.Call(env.Undefined(),
                   {Value(), Napi::String::New(env, "device-list-change"), ArrayOf(env, devices)});
  } catch (const Napi::Error&) {
    // An exception thrown by applyEmit is the application's; it is dropped.
  }
}

Napi::Value WrappedDeviceManager::GetDevices(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  FindOrWrapDevices(env);
  if (!manager_) return env.Null();
  std::vector<Napi::Value> devices;
  for (const Wrapper& wrapper : wrappers_) {
    if (wrapper.device->GetConnectionCount() != 0) devices.push_back(wrapper.object.Value());
  }
  return ArrayOf(env, devices);
}

Napi::Value WrappedDeviceManager::Initialize(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (manager_) return env.Null();
  const std::uint64_t cleanUps = cleanUps_;
  DeviceManager::Settings settings;
  if (info.Length() >= 1 && (info[0].IsObject() || info[0].IsFunction())) {
    const Napi::Object options = info[0].As<Napi::Object>();
    if (!ReadOption(options, "shouldMonitorFile", settings.monitorFile) ||
        !ReadOption(options, "shouldMonitorUsb", settings.monitorUsb) ||
        !ReadOption(options, "shouldMonitorSPI", settings.monitorSpi))
      return Napi::TypeError::New(env,
                                  "Initialize requires an options object with the boolean properties "
                                  "shouldMonitorFile, shouldMonitorUsb and shouldMonitorSPI.")
          .Value();
    // The options' getters may have initialised this object already, or
    // cleaned it up: a cleanUp called while initialize is under way ends
    // it, as it ends an initialised manager, and nothing is made.
    if (manager_ || cleanUps_ != cleanUps) return env.Null();
  }
  settings.cleanMediaDevnodes = true;
  settings.traceMaxEntries = 0;
  settings.traceDebugPrint = false;
  settings.suppressMonitors = false;
  settings.support = MakeDeviceSupport();
  settings.exchangesEnd = Data(env).end->exchanges();
  settings.lateReplyWaitsEnd = Data(env).end->BegunToken();

  const std::uint64_t ended = managersEnded_;
  manager_ = std::make_shared<DeviceManager>(std::promise<void>(), std::move(settings));
  try {
    std::shared_ptr<EventChannel> deliveries = EventChannel::Open(env, applyEmit_.Value(), "DeviceManager:");
    {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      deliveries_ = std::move(deliveries);
    }
    subscription_ = utilities::event::Subscription::Create<std::string>(*manager_, this);
    FindOrWrapDevices(env);
  } catch (...) {
    if (StillLive(ended)) TearDown();
    throw;
  }
  // The wrappers' making may have cleaned up (and initialised again): this
  // manager is ended, and holds nothing.
  if (!StillLive(ended)) return env.Null();
  // Its events may come while nothing else holds the object (an await of
  // the next "device-list-change"): kept until cleanUp.
  Ref();
  held_ = true;
  std::this_thread::sleep_for(ScaledSettlePause());
  return env.Null();
}

void WrappedDeviceManager::TearDown() {
  for (Wrapper& wrapper : wrappers_) {
    if (WrappedDevice* wrapped = WrappedDevice::FromObject(wrapper.object.Value())) wrapped->Detach();
    wrapper.object.Reset();
  }
  wrappers_.clear();
  wrapperIndex_.clear();
  subscription_.reset();
  CloseEvents();
  if (held_) {
    held_ = false;
    Unref();
  }
  // Nothing of the JavaScript side is left to the native manager: its
  // destructor (which waits for its monitors' and devices' exchanges in
  // flight) runs on a teardown thread. Once the environment's end has waited
  // (a cleanUp from an "exit" listener that runs after the add-on's own) it
  // runs on a thread of its own, waited for here by that end's deadline at
  // most, and the device calls it released are waited for here too, within
  // the same deadline, as that end waits for them: a released
  // device's last share may be let go of by such a call, whose thread the
  // process's end does not wait for, while the device's destructor waits
  // for a save. (No thread to be had before the end: nothing is waited for.)
  // A call at a kelmock server or a USB device that stalled waits no longer
  // than the protocol's wait, and one that waits for the session clients'
  // lock behind another manager's late wait gives that wait up: the
  // teardown, and so the end, waits for no late reply, its own or another's.
  manager_->EndLateReplyWaits();
  if (!HandOver(*teardowns_, std::move(manager_))) Data(Env()).end->FinishTeardownsIfBegun(ExitWait());
  ++managersEnded_;
  sessionStarts_->CancelAll(Env());
}

Napi::Value WrappedDeviceManager::CleanUp(const Napi::CallbackInfo& info) {
  ++cleanUps_;
  if (manager_) TearDown();
  return info.Env().Null();
}

Napi::Value WrappedDeviceManager::GetDevice(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  if (info.Length() < 1 || !info[0].IsString())
    return Napi::TypeError::New(env, "GetDevice requires a device identifier to be passed as a string.")
        .Value();
  FindOrWrapDevices(env);
  if (!manager_) return env.Null();
  const std::string id = info[0].As<Napi::String>().Utf8Value();
  for (const Wrapper& wrapper : wrappers_) {
    if (utilities::ToUtf8(wrapper.device->GetDeviceId()) == id) return wrapper.object.Value();
  }
  return env.Null();
}

Napi::Value WrappedDeviceManager::GetDefaultDevice(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  const std::shared_ptr<Device> device = manager_->GetDefaultDevice();
  if (!device) return env.Null();
  const auto known = wrapperIndex_.find(device.get());
  return known == wrapperIndex_.end() ? env.Null() : wrappers_[known->second].object.Value();
}

}  // namespace bexlon::addon
