/*
 * Presents one device to JavaScript through methods that ask the device and turn its answer into a
 * JavaScript value. The constructor takes the device's share out of a handle and makes three
 * emitters for it, two of which Connection and Status hand out. The getters reach the device
 * through Live, which throws once Detach has released the share. GetHardware does the most work:
 * it may block while a bar answers, and it finishes with the device before it builds its result.
 */
#include "WrappedDevice.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "Binding.h"
#include "DeviceCalls.h"
#include "DeviceHandle.h"
#include "Utilities/StringConversion.h"
#include "WrappedConnectionEmitter.h"
#include "WrappedDeviceStatusEmitter.h"
#include "WrappedVamMicRMSEmitter.h"
#include "device/Device.h"

namespace bexlon::addon {
namespace {

// How long getHardware waits on the JavaScript thread for a bar's
// "bar_address_primary"; a bar whose read does not answer in time gets
// port 2, as a failed read does.
constexpr std::chrono::milliseconds kPortReadBound{5000};

// Both pointers refer to string literals, so copies of this struct stay valid for as long as the
// program runs. GetHardware also uses identifierType as a property name.
struct HardwareType {
  const char* type;
  const char* identifierType;
};

// The code is the index into the table, so the order of the entries carries meaning: code 3 gives
// "Bar" with "macAddress". The table has eight entries, and code 8 or above gives "Unknown" with
// "serialNumber".
HardwareType HardwareTypeOf(std::uint32_t code) {
  static const HardwareType kTypes[] = {
      {"KRN120", "serialNumber"},       {"BridgeBox", "macAddress"},
      {"BridgeBox2", "serialNumber"},   {"Bar", "macAddress"},
      {"VYC70", "serialNumber"},        {"ZEP_SystemHub", "serialNumber"},
      {"ZEP_AudioBar", "serialNumber"}, {"ZEP_MicPod", "serialNumber"},
  };
  if (code < sizeof(kTypes) / sizeof(kTypes[0])) return kTypes[code];
  return {"Unknown", "serialNumber"};
}

// Changes only the bytes a to z, whatever the locale, so digits, separators and multi-byte UTF-8
// sequences pass through unchanged: "00:1b:ff" becomes "00:1B:FF".
std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

const napi_type_tag WrappedDevice::kTypeTag = {0x6865786c696e6b00ull, 0x6465766963650002ull};

Napi::Function WrappedDevice::Init(Napi::Env env) {
  using W = WrappedDevice;
  return DefineClass(env, kClassName,
                     {
                         Method<W, &W::GetFirmwareBuildType>("getFirmwareBuildType"),
                         Method<W, &W::IsUpdatingFirmware>("isUpdatingFirmware"),
                         Method<W, &W::GetFirmwareVersion>("getFirmwareVersion"),
                         Method<W, &W::IsConnected>("isConnected"),
                         Method<W, &W::Connection>("connection"),
                         Method<W, &W::Status>("status"),
                         Method<W, &W::GetDeviceId>("getDeviceId"),
                         Method<W, &W::GetDeviceType>("getDeviceType"),
                         Method<W, &W::GetHardware>("getHardware"),
                         Method<W, &W::GetGenericCameraInfo>("getGenericCameraInfo"),
                         Method<W, &W::GetCommands>("getCommands"),
                         Method<W, &W::HasCommand>("hasCommand"),
                         Method<W, &W::Get>("get"),
                         Method<W, &W::Set>("set"),
                         Method<W, &W::ReadIotRegistration>("readIotRegistration"),
                         Method<W, &W::WriteIotRegistration>("writeIotRegistration"),
                         Method<W, &W::LoadFirmware>("loadFirmware"),
                         Method<W, &W::PlayTestTone>("playTestTone"),
                         Method<W, &W::FastCalibrate>("fastCalibrate"),
                         Method<W, &W::FastCalibrateWithStatus>("fastCalibrateWithStatus"),
                         Method<W, &W::IsDefaultAudioDevice>("isDefaultAudioDevice"),
                         Method<W, &W::PowerCycle>("powerCycle"),
                         Method<W, &W::GetSystemUsbSpeed>("getSystemUsbSpeed"),
                         Method<W, &W::SetSystemUsbSpeed>("setSystemUsbSpeed"),
                         Method<W, &W::ResetAudioSettings>("resetAudioSettings"),
                         Method<W, &W::PostConfigResetSettingsCleanUp>("postConfigResetSettingsCleanUp"),
                         Method<W, &W::VoiceAmpMicRmsMonitor>("voiceAmpMicRmsMonitor"),
                         Method<W, &W::ReadMixerEngineConfig>("readMixerEngineConfig"),
                         Method<W, &W::WriteMixerEngineConfig>("writeMixerEngineConfig"),
                     });
}

Napi::Object WrappedDevice::NewInstance(Napi::Env env, const std::shared_ptr<Device>& device) {
  return Data(env).device.New({MakeDeviceHandle(env, device)});
}

// The tag is checked before Unwrap because Unwrap trusts its argument: on an object of another
// wrapped class it would give a pointer of the wrong type.
WrappedDevice* WrappedDevice::FromObject(const Napi::Value& object) {
  if (!object.IsObject() || !object.As<Napi::Object>().CheckTypeTag(&kTypeTag)) return nullptr;
  return Unwrap(object.As<Napi::Object>());
}

WrappedDevice::WrappedDevice(const Napi::CallbackInfo& info) : Napi::ObjectWrap<WrappedDevice>(info) {
  const Napi::Env env = info.Env();
  // The share leaves the handle here: once the manager's cleanUp has
  // detached this wrapper, nothing but work still running on the device
  // keeps it (and its threads and connections), however long the handle
  // waits for the collector. A handle already taken makes no second wrapper.
  if (info.Length() >= 1 && IsDeviceHandle(info[0])) device_ = TakeDeviceHandle(info[0]);
  if (!device_)
    throw Napi::Error::New(env, "Objects of type bexlon::Device can only be constructed by native code.");
  // The emitters get the device's bare address and not a share, so device_ has to be set before
  // they are made.
  connectionEmitter_ = Napi::Persistent(WrappedConnectionEmitter::NewInstance(env, device_.get()));
  statusEmitter_ = Napi::Persistent(WrappedDeviceStatusEmitter::NewInstance(env, device_.get()));
  micLevelEmitter_ = Napi::Persistent(WrappedVamMicRMSEmitter::NewInstance(env, device_.get()));
  // Tagged last, so FromObject does not accept an object whose construction failed part way.
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

WrappedDevice::~WrappedDevice() {
  // Collected (or torn down with its environment): no JavaScript value is
  // touched here, since the emitters may be gone already; each emitter ends
  // itself when it is collected. The references die with their members.
  pending_->EndAll(device::command::MakeFailure("ErrorTransport", DevicePromiseWorker::kReleasedMessage, ""));
}

// The order matters: the emitters unsubscribe while this wrapper's share still keeps the device
// alive, then the pending requests are ended, and the share goes last. A later call finds device_
// null and returns at once.
void WrappedDevice::Detach() {
  if (!device_) return;
  if (!connectionEmitter_.IsEmpty()) WrappedConnectionEmitter::Unwrap(connectionEmitter_.Value())->Detach();
  if (!statusEmitter_.IsEmpty()) WrappedDeviceStatusEmitter::Unwrap(statusEmitter_.Value())->Detach();
  if (!micLevelEmitter_.IsEmpty()) WrappedVamMicRMSEmitter::Unwrap(micLevelEmitter_.Value())->Detach();
  micLevelEmitter_.Reset();
  statusEmitter_.Reset();
  connectionEmitter_.Reset();
  pending_->EndAll(device::command::MakeFailure("ErrorTransport", DevicePromiseWorker::kReleasedMessage, ""));
  device_.reset();
}

// The reference is good only while this wrapper keeps its share. A method that may run the
// caller's code must finish with the device first, since that code can lead to Detach.
Device& WrappedDevice::Live(Napi::Env env) const {
  if (!device_) throw Napi::Error::New(env, kDetachedMessage);
  return *device_;
}

Napi::Value WrappedDevice::GetFirmwareBuildType(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), BuildTypeText(Live(info.Env())));
}

Napi::Value WrappedDevice::IsUpdatingFirmware(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), Live(info.Env()).IsUpdatingFirmware());
}

Napi::Value WrappedDevice::GetFirmwareVersion(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), FirmwareVersionText(Live(info.Env())));
}

// One connection is enough: a device that loses one of two still counts as connected.
Napi::Value WrappedDevice::IsConnected(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), Live(info.Env()).GetConnectionCount() != 0);
}

Napi::Value WrappedDevice::Connection(const Napi::CallbackInfo& info) {
  // Called only for its throw. After Detach the emitter reference is empty, and the caller gets
  // the Error in place of an empty value.
  Live(info.Env());
  return connectionEmitter_.Value();
}

Napi::Value WrappedDevice::Status(const Napi::CallbackInfo& info) {
  Live(info.Env());
  return statusEmitter_.Value();
}

// The identifier keeps the device's own letter case, unlike the upper-cased one in connection
// events. The manager's getDevice compares against this same form, so the text returned here can
// be passed to it as it is.
Napi::Value WrappedDevice::GetDeviceId(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), utilities::ToUtf8(Live(info.Env()).GetDeviceId()));
}

Napi::Value WrappedDevice::GetDeviceType(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), DeviceTypeText(Live(info.Env())));
}

// Gives one record for each component that has an identifier, in the device's order. The waits for
// bars run one after another on the JavaScript thread, so two bars that do not answer hold it for
// about 10 seconds.
Napi::Value WrappedDevice::GetHardware(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Device& device = Live(env);
  // Everything is asked of the device before the first record is written:
  // writing a property may run the caller's code (a setter on
  // Object.prototype), and that code may clean up and so release the device.
  struct Record {
    HardwareType type;
    std::string identifier;
    // Stays empty for a component without a port; its record then has no portNumber property.
    std::optional<double> port;
  };
  std::vector<Record> records;
  int podsSeen = 0;
  for (auto& component : device.GetComponents()) {
    std::string identifier = utilities::ToUtf8(component.text);
    // A component skipped here adds no record, so it does not shift the port numbers that are
    // taken from records.size().
    if (identifier.empty()) continue;
    Record record{HardwareTypeOf(component.first), std::move(identifier), std::nullopt};
    const std::string hardwareType = record.type.type;
    if (hardwareType == "Bar") {
      // Port 1 is the bar whose address the device names as its primary.
      auto slot = std::make_shared<AnswerSlot>();
      // The callback shares ownership of the slot, so an answer that comes after the wait has
      // given up still finds a live object to fill.
      GetProperty(device, "bar_address_primary",
                  [slot](ResponsePtr response) { slot->Fulfil(std::move(response)); });
      const ResponsePtr answer = slot->Wait(*device.GetClock(), kPortReadBound);
      // Compared with the identifier as the component gave it; upper-casing comes later and only
      // for the output.
      record.port = answer && answer->stringValue == record.identifier ? 1 : 2;
    }
    // The port is the number of records already kept: an audio bar that follows a single hub gets
    // 1. The exact comparison with "Bar" above does not match this type, so no property is read
    // for it.
    if (hardwareType.find("ZEP_AudioBar") != std::string::npos)
      record.port = static_cast<double>(records.size());
    // Pods are numbered from 5 in the order they appear, whatever stands between them: three pods
    // get 5, 6 and 7.
    if (hardwareType.find("ZEP_MicPod") != std::string::npos) record.port = 5 + podsSeen++;
    records.push_back(std::move(record));
  }

  // From here on only the local records are read, so it does no harm if a setter run by the writes
  // below releases the device.
  Napi::Array result = Napi::Array::New(env, records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string upper = UpperAscii(r.identifier);
    Napi::Object record = Napi::Object::New(env);
    record.Set("hardwareIdentifier", upper);
    record.Set("hardwareIdentifierType", r.type.identifierType);
    record.Set("hardwareType", r.type.type);
    record.Set("deviceId", Napi::Number::New(env, 0));
    record.Set("model", r.type.type);
    // The identifier is written a second time under the name of its type, so a bar has the same
    // text in hardwareIdentifier and macAddress.
    record.Set(r.type.identifierType, upper);
    // Tests whether a port was set and not its value, so port 0, which an audio bar listed first
    // gets, is still written.
    if (r.port) record.Set("portNumber", Napi::Number::New(env, *r.port));
    result.Set(static_cast<std::uint32_t>(i), record);
  }
  return result;
}

Napi::Value WrappedDevice::GetGenericCameraInfo(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  return JsonParse(env, GenericCameraInfo(Live(env)));
}

Napi::Value WrappedDevice::GetSystemUsbSpeed(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // Zero stands for no USB channel and becomes an Error, so JavaScript never receives 0 as a
  // speed.
  const std::int32_t speed = UsbSpeed(Live(env));
  if (speed == 0)
    throw Napi::Error::New(env, "This host machine does not have a USB channel connection to the device.");
  return Napi::Number::New(env, speed);
}

}  // namespace bexlon::addon
