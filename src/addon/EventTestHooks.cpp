/*
 * Adds an `events` object to the add-on's `simulation` export, whose functions let JavaScript
 * tests drive devices and watch them from inside the process. The hooks that take a wrapped device
 * resolve it through one helper, then publish a made-up event on it, ask about its running work,
 * or start a recorder or a burst from a pool thread. The other hooks build simulated cameras and
 * bars, put them on the simulated bus and hand back a number as their handle. Those handles index
 * two process-wide maps that share one mutex, so a handle from a plug hook is needed before its
 * unplug, replug or file hooks can do anything.
 */
#include "EventTestHooks.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Binding.h"
#include "DeviceOperations.h"
#include "Utilities/StringConversion.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "WrappedDevice.h"
#include "device/Device.h"
#include "device/audio/DeviceAudioSupport.h"
#include "device/configuration/Agent.h"
#include "mock/channel/InMemoryMock.h"
#include "mock/sim/MockUsbDevice.h"
#include "platform/Guid.h"
#include "platform/NoDestructor.h"
#include "platform/camera/sim/SimCamera.h"
#include "platform/usb/sim/SimBootLoader.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "protocol/channel/Uvc.h"
#include "records/device/ProductType.h"

namespace bexlon::addon {
namespace {

// Resolves the first argument for the hooks that act on a device. It throws instead of returning
// null, so callers dereference the result unchecked, and the share they get keeps the device alive
// until the hook is done, even if the wrapper lets go of it meanwhile.
std::shared_ptr<Device> DeviceArgument(const Napi::CallbackInfo& info) {
  WrappedDevice* wrapper = info.Length() > 0 ? WrappedDevice::FromObject(info[0]) : nullptr;
  if (wrapper == nullptr || wrapper->GetDevice() == nullptr) {
    throw Napi::TypeError::New(info.Env(), "The first argument must be a live WrappedBexlonDevice.");
  }
  return wrapper->GetDevice();
}

// configurationCalls(device): the device's property calls that wait for its
// configuration agent, in the order queued: [{name, values, running}], where
// `running` says that the call's exchange has begun on the device's job
// thread, and otherwise it waits behind another exchange of the device.
Napi::Value ConfigurationCalls(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const auto agent = DeviceArgument(info)->GetConfigurationAgent();
  const std::vector<device::configuration::Agent::CallInFlight> calls =
      agent ? agent->CallsInFlightForTesting() : std::vector<device::configuration::Agent::CallInFlight>{};
  Napi::Array array = Napi::Array::New(env, calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Napi::Object call = Napi::Object::New(env);
    call.Set("name", Napi::String::New(env, calls[i].name));
    Napi::Array values = Napi::Array::New(env, calls[i].values.size());
    for (std::size_t v = 0; v < calls[i].values.size(); ++v) {
      values.Set(static_cast<std::uint32_t>(v), Napi::Number::New(env, calls[i].values[v]));
    }
    call.Set("values", values);
    call.Set("running", Napi::Boolean::New(env, calls[i].running));
    array.Set(static_cast<std::uint32_t>(i), call);
  }
  return array;
}

// Takes (device, name, value) and publishes on the calling JavaScript thread. A name that is no
// string or a value that is no number makes the conversion throw, so nothing is published.
Napi::Value PublishStatus(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  device->PublishStatusEvent(info[1].As<Napi::String>().Utf8Value(), info[2].As<Napi::Number>().Int32Value());
  return info.Env().Null();
}

// Takes (device, status, deviceId). The id is optional: without a string there, the event carries
// the device's own id, and with one a test can publish an event that names a different device.
Napi::Value PublishConnection(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  device::connection::Event event;
  event.status = info[1].As<Napi::Number>().Int32Value();
  event.deviceId = info.Length() > 2 && info[2].IsString()
                       ? utilities::ToWide(info[2].As<Napi::String>().Utf8Value())
                       : device->GetDeviceId();
  // The cast picks the publisher for connection events: Device is also a publisher of load events,
  // so the base has to be named for the right one to be used.
  static_cast<utilities::event::Publisher<device::connection::Event>&>(*device).Publish(event);
  return info.Env().Null();
}

// Takes (device, fields). The fields are coerced, not checked: a missing number becomes NaN and
// then 0, and a missing phase or message becomes the text "undefined".
Napi::Value PublishPlayback(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  const Napi::Object fields = info[1].As<Napi::Object>();
  device::audio::PlaybackEvent event;
  // The narrowing keeps the low eight bits: 256 arrives as 0 and -1 as 255.
  event.status = static_cast<std::uint8_t>(fields.Get("status").ToNumber().Int32Value());
  event.progress = fields.Get("progress").ToNumber().Int32Value();
  event.phase = fields.Get("phase").ToString().Utf8Value();
  event.message = fields.Get("message").ToString().Utf8Value();
  device->PublishPlaybackEvent(event);
  return info.Env().Null();
}

// Whether a tone or calibration holds the device's audio queue (from its
// request until its job has ended): a test waits for a cancelled one to end.
Napi::Value AudioJobRunning(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  return Napi::Boolean::New(info.Env(), IsAudioJobRunning(*device));
}

// Whether the device's audio agent plays now: a tone's stream has started
// and not yet stopped (a test cancels a tone that plays, not one queued).
Napi::Value AudioPlaying(const Napi::CallbackInfo& info) {
  const auto device = DeviceArgument(info);
  // The cast gives null both for a device without audio support and for support of another type;
  // either way the hook answers false and does not throw.
  const auto* audio = dynamic_cast<device::audio::DeviceAudioSupport*>(device->GetAudioSupport());
  const auto agent = audio != nullptr ? audio->GetAgent() : nullptr;
  return Napi::Boolean::New(info.Env(), agent != nullptr && agent->IsPlaying());
}

// Whether the device's microphone-level poller runs: from its start until a
// stop takes it away, before that stop waits for its read in progress (a
// stop that has returned has waited for it).
Napi::Value LevelMonitorRunning(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), DeviceArgument(info)->IsVoiceAmpMicRmsMonitorRunning());
}

// Takes (device, fields), coerced as in PublishPlayback. The event's device id comes from the
// device itself, so a deviceId among the fields has no effect.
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

// The load events a device publishes from its making on, kept until a test
// takes them.
class LoadRecorder : public utilities::event::Subscriber<device::firmware::LoadEvent> {
 public:
  // Subscribing hands out `this` before the constructor has finished. That works because
  // subscription_ is declared last: the mutex and the vector already exist if an event arrives at
  // once.
  explicit LoadRecorder(Device& device)
      : subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::firmware::LoadEvent>&>(device), this)) {}
  // Runs on whichever thread publishes, while Take is called from JavaScript, hence the lock. The
  // payload is copied, since the event belongs to the publisher.
  void OnEvent(void*, const utilities::event::EventArgs<device::firmware::LoadEvent>& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(args.Payload());
  }
  std::vector<device::firmware::LoadEvent> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The result is moved out before the lock is released, which leaves the member empty. An event
    // arriving during a Take therefore lands in this batch or in the next, never in both.
    return std::move(events_);
  }

 private:
  std::mutex mutex_;
  std::vector<device::firmware::LoadEvent> events_;  // guarded by mutex_
  // Last: the subscription ends before what its handler touches goes.
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

// Starts recording and returns a function that drains the recorder. After three events its first
// call gives three entries and a second call gives none. The closure holds the recorder's share,
// so recording goes on until JavaScript collects that function.
Napi::Value RecordLoads(const Napi::CallbackInfo& info) {
  const auto recorder = std::make_shared<LoadRecorder>(*DeviceArgument(info));
  return Napi::Function::New(info.Env(), [recorder](const Napi::CallbackInfo& call) -> Napi::Value {
    const Napi::Env env = call.Env();
    const std::vector<device::firmware::LoadEvent> events = recorder->Take();
    Napi::Array array = Napi::Array::New(env, events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      Napi::Object event = Napi::Object::New(env);
      event.Set("progress", Napi::Number::New(env, events[i].progress));
      event.Set("phase", Napi::String::New(env, events[i].phase));
      event.Set("message", Napi::String::New(env, events[i].message));
      array.Set(static_cast<std::uint32_t>(i), event);
    }
    return array;
  });
}

// Publishes `count` status events from a libuv pool thread and resolves its promise with the time
// of each one. The share of the device keeps it alive until the worker is gone, even if JavaScript
// drops its wrapper during the burst.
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
    // Reserving first keeps reallocations out of the timed loop.
    times_.reserve(static_cast<std::size_t>(count_));
    for (int i = 0; i < count_; ++i) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      // Taken before the publish, so the time marks the start of event i, and times_[i] belongs to
      // the event whose value is i. A double holds whole nanoseconds exactly up to 2^53, about 104
      // days on this clock; later times are rounded.
      times_.push_back(
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      device_->PublishStatusEvent(name_, i);
      // The gap is a minimum, and it also follows the last event: 3 events with a gap of 1000 take
      // at least 3 ms before the promise can settle. With a gap of 0 or less the events follow
      // each other directly.
      if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
    }
  }
  // Runs on the JavaScript thread once Execute has returned, so times_ is read without a lock and
  // Node-API values may be made here, which Execute must not do.
  void OnOK() override {
    SettleSafely([this] {
      auto array = Napi::Float64Array::New(Env(), times_.size());
      for (std::size_t i = 0; i < times_.size(); ++i) array[i] = times_[i];
      deferred_.Resolve(array);
    });
  }
  void OnError(const Napi::Error& error) override {
    SettleSafely([&] { deferred_.Reject(error.Value()); });
  }

  std::shared_ptr<Device> device_;
  std::string name_;
  int count_;
  std::chrono::microseconds gap_;
  std::vector<double> times_;
  Napi::Promise::Deferred deferred_;
};

// Takes (device, name, count, gapMicros). An AsyncWorker deletes itself after it has settled, so
// nobody frees it here; the promise is taken before Queue, and the worker is not touched
// afterwards.
Napi::Value StatusBurst(const Napi::CallbackInfo& info) {
  auto* worker =
      new BurstWorker(info.Env(), DeviceArgument(info), info[1].As<Napi::String>().Utf8Value(),
                      info[2].As<Napi::Number>().Int32Value(), info[3].As<Napi::Number>().Int32Value());
  const Napi::Promise promise = worker->Promise();
  worker->Queue();
  return promise;
}

// The maker's cameras plugged by the hooks, by handle: a camera keeps its
// state (received files, upgrade states) across an unplug and a replug.
struct MakerCamera {
  std::shared_ptr<platform::camera::sim::Camera> camera;
  // Kept so that a replug presents the same serial number and container id as the first plug.
  platform::usb::sim::DeviceSpec spec;
  // Replaced at each plug, since the bus hands out an id per Plug; it names a device on the bus
  // only while `plugged` is true.
  platform::usb::sim::Bus::DeviceId id = 0;
  bool plugged = false;
};
// Guards the cameras, and also the loader bars and their counter. Hold it for every access to
// those three.
std::mutex& CamerasMutex() {
  static std::mutex mutex;
  return mutex;
}
// Entries are never erased, not even by an unplug, so a camera's handle stays valid for the life
// of the process and can be used to plug it again.
std::map<std::int32_t, MakerCamera>& Cameras() {
  static platform::NoDestructor<std::map<std::int32_t, MakerCamera>> cameras;
  return *cameras;
}

Napi::Value PlugMakerCamera(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Object options =
      info.Length() > 0 && info[0].IsObject() ? info[0].As<Napi::Object>() : Napi::Object::New(env);
  const std::string serial = options.Has("serialNumber") ? options.Get("serialNumber").ToString().Utf8Value()
                                                         : std::string("VYC-SIM");
  const std::string version = options.Has("firmwareVersion")
                                  ? options.Get("firmwareVersion").ToString().Utf8Value()
                                  : std::string("9.1.10");
  // The zeros stand for parts that the text lacks: "9.1" gives 9, 1, 0, and a text without a
  // leading number gives 0, 0, 0.
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch);

  auto camera = std::make_shared<platform::camera::sim::Camera>(platform::camera::sim::CameraSpec::Maker());
  std::vector<std::uint8_t> serialBuffer(serial.begin(), serial.end());
  // Brings the serial number to exactly 40 bytes: the default's 7 characters are followed by 33
  // zeros, and a longer one is cut off. Only this buffer is cut; the bus entry below gets the full
  // text.
  serialBuffer.resize(40, 0);
  camera->SetBuffer(39, serialBuffer);
  for (std::uint8_t block = 42; block <= 47; ++block) {
    std::size_t offset = 0, capacity = 0;
    // Fills in where the block starts within the whole information area and how many bytes it
    // holds.
    protocol::channel::Uvc::InformationArea(block, offset, capacity);
    std::vector<std::uint8_t> content(capacity, 0);
    if (block == 43) {
      // Positions 144 to 146 count from the start of the whole area, so the block's own offset is
      // subtracted to index its content. Block 43 must start at or before 144 and reach past 146.
      // The default "9.1.10" stores the bytes 9, 1 and 10; a part above 255 keeps only its low
      // eight bits.
      content[144 - offset] = static_cast<std::uint8_t>(major);
      content[145 - offset] = static_cast<std::uint8_t>(minor);
      content[146 - offset] = static_cast<std::uint8_t>(patch);
    }
    camera->SetBuffer(block, content);
  }
  // [state, written, total] triples the camera reports while it upgrades.
  if (options.Has("upgradeStatuses") && options.Get("upgradeStatuses").IsArray()) {
    const Napi::Array statuses = options.Get("upgradeStatuses").As<Napi::Array>();
    for (std::uint32_t i = 0; i < statuses.Length(); ++i) {
      const Napi::Array triple = statuses.Get(i).As<Napi::Array>();
      // Queued in array order, and before the camera is plugged, so the statuses are in place
      // before anything can open it.
      camera->QueueUpgradeStatus(static_cast<std::uint8_t>(triple.Get(0u).ToNumber().Uint32Value()),
                                 triple.Get(1u).ToNumber().Uint32Value(),
                                 triple.Get(2u).ToNumber().Uint32Value());
    }
  }
  MakerCamera entry;
  entry.camera = camera;
  entry.spec.vendorId = 0x5C93;
  entry.spec.productId = 0x0011;
  entry.spec.serialNumber = utilities::ToWide(serial);
  // A fresh container id for each camera keeps two cameras with the same serial number apart.
  platform::CreateGuid(entry.spec.containerId);
  entry.spec.camera = camera;
  // Plugged only now that buffers and statuses are set, so whoever finds the camera on the bus
  // sees its final serial number and version. The mutex is not held yet, as the entry is still
  // local.
  entry.id = platform::usb::sim::Bus::Instance().Plug(entry.spec);
  entry.plugged = true;
  std::lock_guard<std::mutex> lock(CamerasMutex());
  // The size serves as a counter because the map never shrinks: the handles are 1, 2, 3 and so on,
  // and 0 is never one.
  const auto handle = static_cast<std::int32_t>(Cameras().size() + 1);
  Cameras()[handle] = std::move(entry);
  return Napi::Number::New(env, handle);
}

// plugCameraAgain / unplugCamera: false for an unknown handle or when the
// camera already is in that state.
Napi::Value SetCameraPlugged(const Napi::CallbackInfo& info, bool plug) {
  const auto handle = info[0].As<Napi::Number>().Int32Value();
  // Held across the bus call as well, so two callers cannot both find the camera unplugged and
  // plug it twice, and `id` always matches `plugged`.
  std::lock_guard<std::mutex> lock(CamerasMutex());
  const auto found = Cameras().find(handle);
  if (found == Cameras().end() || found->second.plugged == plug) return Napi::Boolean::New(info.Env(), false);
  auto& bus = platform::usb::sim::Bus::Instance();
  if (plug) {
    found->second.id = bus.Plug(found->second.spec);
  } else {
    bus.Unplug(found->second.id);
  }
  // Changed only after the bus call has returned; if that call throws, the entry keeps its old
  // state.
  found->second.plugged = plug;
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value UnplugMakerCamera(const Napi::CallbackInfo& info) { return SetCameraPlugged(info, false); }
Napi::Value ReplugMakerCamera(const Napi::CallbackInfo& info) { return SetCameraPlugged(info, true); }

// The files the camera received: [{name, size}].
Napi::Value MakerCameraFiles(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const auto handle = info[0].As<Napi::Number>().Int32Value();
  std::shared_ptr<platform::camera::sim::Camera> camera;
  {
    std::lock_guard<std::mutex> lock(CamerasMutex());
    const auto found = Cameras().find(handle);
    if (found == Cameras().end()) return env.Null();
    // Only the share is copied under the lock; listing the files and building the JavaScript
    // values happen after it is released.
    camera = found->second.camera;
  }
  const auto files = camera->Files();
  Napi::Array list = Napi::Array::New(env, files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Napi::Object file = Napi::Object::New(env);
    file.Set("name", files[i].name);
    file.Set("size", Napi::Number::New(env, files[i].content.size()));
    list.Set(static_cast<std::uint32_t>(i), file);
  }
  return list;
}

// The KRN160 bars with a boot loader behind their firmware collection, by
// handle; unplugged when dropped.
struct LoaderBar {
  std::shared_ptr<mock::sim::MockUsbDevice> bar;
  std::shared_ptr<platform::usb::sim::BootLoader> loader;
};
// Guarded by CamerasMutex. Unlike a camera, a bar leaves the map when it is unplugged, so its
// handle cannot be used again.
std::map<std::int32_t, LoaderBar>& LoaderBars() {
  static platform::NoDestructor<std::map<std::int32_t, LoaderBar>> bars;
  return *bars;
}
// Counts the bars ever plugged, guarded by CamerasMutex. The map's size would not do: after
// plugging 1 and 2 and dropping 1, size plus one is 2, the handle of a bar still plugged.
std::int32_t& LoaderBarCount() {
  static std::int32_t count = 0;
  return count;
}

// Plugs a bar whose mock document and firmware record are both made from the same version text, so
// the two agree. Returns the handle for UnplugLoaderBar.
Napi::Value PlugLoaderBar(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Object options =
      info.Length() > 0 && info[0].IsObject() ? info[0].As<Napi::Object>() : Napi::Object::New(env);
  const std::string serial = options.Has("serialNumber") ? options.Get("serialNumber").ToString().Utf8Value()
                                                         : std::string("K160-SIM");
  const std::string version = options.Has("firmwareVersion")
                                  ? options.Get("firmwareVersion").ToString().Utf8Value()
                                  : std::string("0.10.192787");
  nlohmann::json document = {{"type", "krn160"},
                             {"buildType", "release"},
                             {"serialNumber", serial},
                             {"state", {{"firmwareVersion", version}}}};
  device::firmware::Firmware firmware;
  firmware.productType = device::ProductType::KRN160;
  // The default "0.10.192787" gives major 0, minor 10 and patch 192787.
  std::sscanf(version.c_str(), "%d.%d.%d", &firmware.major, &firmware.minor, &firmware.patch);
  platform::Guid container;
  platform::CreateGuid(container);
  auto spec = mock::sim::MockUsbDevice::BarSpec(0x5C93, 0x0003, utilities::ToWide(serial), container);
  LoaderBar entry;
  entry.bar = mock::sim::MockUsbDevice::Plug(
      spec, std::make_shared<protocol::channel::InMemoryMockState>(std::move(document)), firmware);
  entry.loader = std::make_shared<platform::usb::sim::BootLoader>(
      platform::usb::sim::BootLoader::Options{0, std::uint8_t{0x68}});
  // The bar's callback holds the loader weakly, so the map entry alone decides how long the loader
  // lives. When an entry is destroyed the loader goes first, being its last member; a transfer
  // that reaches the bar after that gets an empty answer.
  std::weak_ptr<platform::usb::sim::BootLoader> weak = entry.loader;
  entry.bar->SetFirmwareLoader([weak](const platform::usb::sim::Transfer& transfer) {
    const auto loader = weak.lock();
    return loader ? loader->Answer(transfer) : std::vector<std::vector<std::uint8_t>>{};
  });
  std::lock_guard<std::mutex> lock(CamerasMutex());
  const std::int32_t handle = ++LoaderBarCount();
  LoaderBars()[handle] = std::move(entry);
  return Napi::Number::New(env, handle);
}

Napi::Value UnplugLoaderBar(const Napi::CallbackInfo& info) {
  // Declared outside the locked block so that the bar and its loader are destroyed after the mutex
  // is released, when the function returns. Their teardown then cannot hold up the other hooks or
  // deadlock on this mutex.
  LoaderBar dropped;
  {
    std::lock_guard<std::mutex> lock(CamerasMutex());
    const auto found = LoaderBars().find(info[0].As<Napi::Number>().Int32Value());
    if (found == LoaderBars().end()) return Napi::Boolean::New(info.Env(), false);
    dropped = std::move(found->second);
    LoaderBars().erase(found);
  }
  return Napi::Boolean::New(info.Env(), true);
}

}  // namespace

// Must run after `simulation` has been put on the exports: without that object it returns silently
// and no hook is installed.
void InstallEventTestHooks(Napi::Object exports) {
  const Napi::Env env = exports.Env();
  const Napi::Value simulation = exports.Get("simulation");
  if (!simulation.IsObject()) return;
  Napi::Object hooks = Napi::Object::New(env);
  hooks.Set("publishStatus", Napi::Function::New(env, PublishStatus));
  hooks.Set("publishConnection", Napi::Function::New(env, PublishConnection));
  hooks.Set("publishPlayback", Napi::Function::New(env, PublishPlayback));
  hooks.Set("publishLoad", Napi::Function::New(env, PublishLoad));
  hooks.Set("audioJobRunning", Napi::Function::New(env, AudioJobRunning));
  hooks.Set("audioPlaying", Napi::Function::New(env, AudioPlaying));
  hooks.Set("levelMonitorRunning", Napi::Function::New(env, LevelMonitorRunning));
  hooks.Set("recordLoads", Napi::Function::New(env, RecordLoads));
  hooks.Set("configurationCalls", Napi::Function::New(env, ConfigurationCalls));
  hooks.Set("statusBurst", Napi::Function::New(env, StatusBurst));
  hooks.Set("plugMakerCamera", Napi::Function::New(env, PlugMakerCamera));
  hooks.Set("unplugMakerCamera", Napi::Function::New(env, UnplugMakerCamera));
  hooks.Set("replugMakerCamera", Napi::Function::New(env, ReplugMakerCamera));
  hooks.Set("makerCameraFiles", Napi::Function::New(env, MakerCameraFiles));
  hooks.Set("plugLoaderBar", Napi::Function::New(env, PlugLoaderBar));
  hooks.Set("unplugLoaderBar", Napi::Function::New(env, UnplugLoaderBar));
  simulation.As<Napi::Object>().Set("events", hooks);
}

}  // namespace bexlon::addon
