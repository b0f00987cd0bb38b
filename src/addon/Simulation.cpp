#include "Simulation.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Binding.h"
#include "DeviceCalls.h"
#include "DevicePromiseWorker.h"
#include "PropertyWorkers.h"
#include "Utilities/StringConversion.h"
#include "WrappedDevice.h"
#include "device/Device.h"
#include "device/OperationRuns.h"
#include "device/audio/AudioDevices.h"
#include "mock/DefaultStatus.h"
#include "mock/channel/InMemoryMock.h"
#include "mock/connection/MockFileGeneration.h"
#include "mock/sim/MockUsbDevice.h"
#include "platform/Guid.h"
#include "platform/Hardware.h"
#include "platform/NoDestructor.h"
#include "platform/camera/sim/SimCamera.h"
#include "platform/usb/sim/SimBootLoader.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "records/device/ProductType.h"

namespace bexlon::addon {
namespace {

namespace usbsim = platform::usb::sim;
namespace PT = device::ProductType;

// The file-transfer requests of a bar's firmware collection (report 0x6C;
// type, command code, file id, argument, count), counted: the opens for
// write and for read, the cancels and the closes it is sent. With `answers`
// it is a file store that holds no file, where every open for read is
// refused as "file not found"; without, it answers nothing, as a bar whose
// transfers never go on. The collection's firmware-load frames (report
// 0x66) it hands to a boot loader, which answers them and records what each
// load asked. Thread-safe.
class BarFileStore {
 public:
  static constexpr std::uint8_t kReport = 0x6C;

  explicit BarFileStore(bool answers) : answers_(answers) {}

  std::vector<std::vector<std::uint8_t>> Answer(const usbsim::Transfer& transfer) {
    const std::vector<std::uint8_t>& r = transfer.data;
    if (r.size() < 8 || r[0] != kReport) return loader_.Answer(transfer);
    const std::uint8_t type = r[1];
    const std::uint16_t code = static_cast<std::uint16_t>((r[2] << 8) | r[3]);
    std::vector<std::uint8_t> reply;
    std::lock_guard<std::mutex> lock(mutex_);
    if (type == 1) {  // a control request: remember its acknowledgement
      if (code == 0x0100) ++requests_.writeOpens;
      if (code == 0x0200) ++requests_.opens;
      if (code == 0x0800) ++requests_.cancels;
      if (code == 0x0500) ++requests_.closes;
      ack_ = AckOf(code);
    } else if (type == 2) {  // the status of the last control request
      reply = {kReport, 2, 0, 0, r[4], r[5], 0, 1, ack_};
    } else if (type == 3 && code == 0x0100) {  // the transfer state: idle
      reply = {kReport, 3, 0, 0, 0, 0, 0, 0x80};
    }
    if (reply.empty() || !answers_) return {};
    reply.resize(64, 0);
    return {reply};
  }
  struct Requests {
    std::uint32_t writeOpens = 0;  // opens for write
    std::uint32_t opens = 0;       // opens for read
    std::uint32_t cancels = 0;     // transfer cancels
    std::uint32_t closes = 0;      // file closes
  };
  Requests Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<usbsim::BootLoader::Load> Loads() const { return loader_.Loads(); }

 private:
  // The device's acknowledgement of each control request; 3: no such file.
  static std::uint8_t AckOf(std::uint16_t code) {
    switch (code) {
      case 0x0100:
        return 1;
      case 0x0200:
        return 3;
      case 0x0400:
        return 6;
      case 0x0500:
        return 8;
      case 0x0700:
        return 15;
      default:
        return 0;
    }
  }

  const bool answers_;
  std::mutex mutex_;
  std::uint8_t ack_ = 0;
  Requests requests_;
  // Its replies follow the report id 0x68, as a bar's do.
  usbsim::BootLoader loader_{usbsim::BootLoader::Options{0, std::uint8_t{0x68}}};
};

// What keeps a plugged device on the bus: its mock bar with its file store,
// or the id of a camera plugged directly.
struct Plugged {
  std::shared_ptr<mock::sim::MockUsbDevice> bar;
  std::shared_ptr<platform::camera::sim::Camera> camera;
  std::shared_ptr<BarFileStore> files;
};

// Set once this process is on the simulated bus (InstallSimulation).
std::atomic<bool> g_simulating{false};

std::mutex& PluggedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::uint32_t, Plugged>& PluggedDevices() {
  static platform::NoDestructor<std::map<std::uint32_t, Plugged>> devices;
  return *devices;
}

std::string StringOption(const Napi::Object& options, const char* key, const std::string& fallback) {
  const Napi::Value value = options.Get(key);
  if (value.IsUndefined()) return fallback;
  if (!value.IsString()) throw Napi::TypeError::New(options.Env(), std::string(key) + " must be a string.");
  return value.As<Napi::String>().Utf8Value();
}

std::int32_t NumberOption(const Napi::Object& options, const char* key, std::int32_t fallback) {
  const Napi::Value value = options.Get(key);
  if (value.IsUndefined()) return fallback;
  if (!value.IsNumber()) throw Napi::TypeError::New(options.Env(), std::string(key) + " must be a number.");
  return value.As<Napi::Number>().Int32Value();
}

// `value` as a whole number from `min` to `max`; nullopt for anything else
// (no number, a fraction, NaN, a number out of the range), which a cast
// would otherwise cut or truncate into another value.
std::optional<std::int64_t> WholeNumber(const Napi::Value& value, std::int64_t min, std::int64_t max) {
  if (!value.IsNumber()) return std::nullopt;
  const double number = value.As<Napi::Number>().DoubleValue();
  if (!(number >= static_cast<double>(min) && number <= static_cast<double>(max)) ||
      number != std::floor(number))
    return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// Argument 0 as a device id: a whole number from 0 to 0xFFFFFFFF, the ids
// the bus gives; anything else (a fraction, a number past 32 bits that a
// cast would cut to another device's id) throws a TypeError naming `what`.
std::uint32_t DeviceIdArgument(const Napi::CallbackInfo& info, const std::string& what) {
  const auto id = info.Length() < 1 ? std::nullopt : WholeNumber(info[0], 0, 0xFFFFFFFF);
  if (!id) {
    throw Napi::TypeError::New(info.Env(),
                               what + ": id is a device id, a whole number from 0 to 4294967295.");
  }
  return static_cast<std::uint32_t>(*id);
}

// Option `key` as a whole number from `min` to `max`, `fallback` when it is
// absent; anything else throws a TypeError with `refusal`.
std::int64_t WholeOption(const Napi::Object& options, const char* key, std::int64_t min, std::int64_t max,
                         std::int64_t fallback, const std::string& refusal) {
  const Napi::Value value = options.Get(key);
  if (value.IsUndefined()) return fallback;
  const auto number = WholeNumber(value, min, max);
  if (!number) throw Napi::TypeError::New(options.Env(), refusal);
  return *number;
}

// Option `key` as a flag, false when it is absent; anything but true or
// false (a text such as "false" included) throws a TypeError with `refusal`.
bool FlagOption(const Napi::Object& options, const char* key, const std::string& refusal) {
  const Napi::Value value = options.Get(key);
  if (value.IsUndefined()) return false;
  if (!value.IsBoolean()) throw Napi::TypeError::New(options.Env(), refusal);
  return value.As<Napi::Boolean>().Value();
}

// Throws a TypeError for the first key of `options` (its enumerable string
// keys, inherited ones too, as Get finds them) that is not one of `known`:
// `refusal` + "'<key>' (it takes <known>).", so that a misspelt option is
// refused by name, never dropped.
void RefuseUnknownKeys(const Napi::Object& options, std::initializer_list<const char*> known,
                       const std::string& refusal) {
  const Napi::Array keys = options.GetPropertyNames();
  for (std::uint32_t i = 0; i < keys.Length(); ++i) {
    const std::string key = keys.Get(i).ToString().Utf8Value();
    bool found = false;
    for (const char* name : known) found = found || key == name;
    if (found) continue;
    std::string taken;
    for (const char* name : known) taken += (taken.empty() ? "" : ", ") + std::string(name);
    throw Napi::TypeError::New(options.Env(), refusal + "'" + key + "' (it takes " + taken + ").");
  }
}

platform::Guid NewContainer() {
  platform::Guid id;
  platform::CreateGuid(id);
  return id;
}

// The `containerId` option, braced GUID text, or a new container id. A bar
// plugged again with its container id is the same device plugged again, as
// on a real machine, where the container id is made from the device's ids,
// serial number and port.
platform::Guid ContainerOption(const Napi::Object& options) {
  const Napi::Value value = options.Get("containerId");
  if (value.IsUndefined()) return NewContainer();
  platform::Guid id;
  if (!value.IsString() ||
      platform::ParseGuidString(value.As<Napi::String>().Utf8Value(), id) != platform::hr::kOk)
    throw Napi::TypeError::New(options.Env(), "containerId must be a GUID in braces.");
  return id;
}

Napi::Object OptionsOf(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsObject())
    throw Napi::TypeError::New(info.Env(), "An options object is required.");
  return info[0].As<Napi::Object>();
}

// Twelve hexadecimal digits, colons between the pairs allowed.
bool IsBoxAddress(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  return digits.size() == 12;
}

// A KRN150 is known by its box address, a MAC address: one made from the
// USB serial text (FNV-1a, 48 bits) when the caller gives none, so that bars
// of different serials are different devices.
std::string BoxAddressOf(const std::string& serial) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : serial) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[13];
  std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFull));
  return text;
}

Napi::Value PlugBar(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Object options = OptionsOf(info);
  RefuseUnknownKeys(options,
                    {"productType", "serialNumber", "firmwareVersion", "buildType", "productId", "usbSpeed",
                     "quorlink", "emptyFileStore", "containerId", "replacing", "boxAddress"},
                    "plugBar has no option ");
  const std::string type = StringOption(options, "productType", "krn160");
  const std::string serial = StringOption(options, "serialNumber", "SIM0001");
  const std::string build = StringOption(options, "buildType", "release");
  if (build != "release" && build != "development" && build != "manufacturing")
    throw Napi::TypeError::New(env, "buildType must be one of release, development, manufacturing.");
  std::int32_t productType = PT::Unrecognized;
  std::int32_t defaultId = 0;
  // The product id of the product's manufacturing build; 0 for none.
  std::int32_t manufacturingId = 0;
  if (type == "krn120") {
    productType = PT::KRN120, defaultId = 0x0002, manufacturingId = 0x8002;
  } else if (type == "krn150" || type == "dual-krn") {
    productType = PT::KRN150, defaultId = 0x0001;
  } else if (type == "krn160" || type == "krn190") {
    productType = PT::KRN160, defaultId = 0x0003, manufacturingId = 0x8003;
  } else {
    throw Napi::TypeError::New(env, "productType must be one of krn120, krn150, dual-krn, krn160, krn190.");
  }
  const bool manufacturing = build == "manufacturing";
  const bool development = build == "development";
  if (manufacturing && manufacturingId == 0)
    throw Napi::TypeError::New(env,
                               "buildType 'manufacturing' is not for " + type +
                                   ": a KRN150 has no manufacturing product id, its build type follows "
                                   "its firmware version, and the kit has no manufacturing defaults for it.");
  // Over USB the kit tells a KRN120's build only by its product id, its
  // serial text or its answer to the manufacturing build's firmware-version
  // request: any other KRN120 is a release build to it.
  if (development && productType == PT::KRN120)
    throw Napi::TypeError::New(env,
                               "buildType 'development' is not for krn120: the kit tells a manufacturing "
                               "KRN120 from the others and lists every other one as a release build.");
  // A KRN150's build follows its major version (development from 100 on).
  // Its commands count such a major from 100, so that one of major 100, as
  // one below 1, lacks the box address the kit lists it by.
  const bool boxed = productType == PT::KRN150;
  const std::string versionText =
      StringOption(options, "firmwareVersion", boxed && development ? "101.2.3" : "1.2.3");
  // The form generateMockDeviceFile takes, with the numbers a bar's version
  // report holds: two bytes and a 32-bit patch (on a KRN150 a byte).
  std::int32_t version[3] = {0, 0, 0};
  bool formed = true;
  try {
    mock::ParseVersionText(versionText, version);
  } catch (const std::exception&) {
    formed = false;
  }
  if (!formed || version[0] < 0 || version[0] > 255 || version[1] < 0 || version[1] > 255 || version[2] < 0)
    throw Napi::TypeError::New(
        env,
        "firmwareVersion must be major.minor.patch, as generateMockDeviceFile takes it: "
        "major and minor 0 to 255, patch 0 to 2147483647.");
  if (boxed) {
    const std::int32_t lowest = development ? 101 : 1;
    const std::int32_t highest = development ? 255 : 99;
    if (version[2] > 255)
      throw Napi::TypeError::New(env, "A " + type + "'s firmwareVersion has a patch from 0 to 255, not " +
                                          versionText + ": its version report holds the patch in one byte.");
    if (version[0] < lowest || version[0] > highest)
      throw Napi::TypeError::New(env, "A " + build + " " + type + " needs a firmwareVersion from " +
                                          std::to_string(lowest) + ".0.0 to " + std::to_string(highest) +
                                          ".255.255, not " + versionText +
                                          ": the kit takes a KRN150's build type from its major version "
                                          "(release 1 to 99, development 101 to 255) and lists no other.");
  }
  // The product id the kit lists this product as this build by.
  const std::int32_t listedId = manufacturing ? manufacturingId : defaultId;
  const auto productId =
      static_cast<std::uint16_t>(WholeOption(options, "productId", 0x0001, 0xFFFF, listedId,
                                             "productId must be a whole number from 0x0001 to 0xFFFF."));
  // The device manager takes a bar for a manufacturing build only by its
  // product id, or a KRN120 also by "VORDANE_MFG" in its serial text; it
  // reads the identity of any other bar as a release build's, which a
  // manufacturing bar does not answer, and so never lists it. Another
  // product's id lists the bar as that product, an unknown one not at all.
  if (productId != listedId) {
    std::string upper = serial;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool markedBySerial = manufacturing && productType == PT::KRN120 && productId == 0x0002 &&
                                upper.find("VORDANE_MFG") != std::string::npos;
    if (!markedBySerial) {
      char ids[64];
      std::snprintf(ids, sizeof ids, "productId 0x%04X, not 0x%04X", static_cast<unsigned>(listedId),
                    static_cast<unsigned>(productId));
      throw Napi::TypeError::New(env, "A " + build + " " + type + " needs " + ids +
                                          (manufacturing && productType == PT::KRN120
                                               ? " (or 0x0002 with \"VORDANE_MFG\" in its serialNumber)"
                                               : "") +
                                          ": the kit would never list it as one.");
    }
  }
  const auto speed = static_cast<std::int32_t>(
      WholeOption(options, "usbSpeed", 1, 5, 3, "usbSpeed must be a whole number from 1 to 5."));
  const bool quorlink = FlagOption(options, "quorlink", "quorlink must be true or false.");
  const bool emptyFileStore = FlagOption(options, "emptyFileStore", "emptyFileStore must be true or false.");
  if (!boxed && !options.Get("boxAddress").IsUndefined())
    throw Napi::TypeError::New(
        env, "boxAddress is only for krn150 and dual-krn: a " + type + " is known by its serialNumber.");
  const std::string box = boxed ? StringOption(options, "boxAddress", BoxAddressOf(serial)) : std::string();
  if (boxed && !IsBoxAddress(box))
    throw Napi::TypeError::New(env, "boxAddress must be 12 hexadecimal digits.");
  const platform::Guid container = ContainerOption(options);
  // `replacing`: the exact id of a plugged device, found when the bar is
  // plugged.
  std::optional<std::int64_t> replacing;
  if (const Napi::Value given = options.Get("replacing"); !given.IsUndefined()) {
    replacing = WholeNumber(given, 0, 0xFFFFFFFF);
    if (!replacing) throw Napi::TypeError::New(env, "replacing must be a plugged device's id.");
  }

  // The identity members, filled out into the product's whole default
  // status as a mock file is, so that the bar answers every property of its
  // kind. The version as a generated mock file holds it.
  const std::string versionHeld =
      std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
  nlohmann::json identity = {
      {"type", type}, {"buildType", build}, {"state", {{"firmwareVersion", versionHeld}}}};
  if (boxed) {
    identity["boxAddress"] = box;
  } else {
    identity["serialNumber"] = serial;
  }
  nlohmann::json document;
  std::string error;
  if (!mock::BuildDefaultStatusForMockFile(identity, document, &error))
    throw Napi::Error::New(env, "The simulated bar cannot be made: " + error);
  device::firmware::Firmware firmware;
  firmware.productType = productType;
  firmware.major = version[0];
  firmware.minor = version[1];
  firmware.patch = version[2];
  firmware.buildType = manufacturing ? 2 : development ? 1 : 0;

  usbsim::DeviceSpec spec =
      mock::sim::MockUsbDevice::BarSpec(0x5C93, productId, utilities::ToWide(serial), container);
  if (!quorlink) spec.hidCollections.pop_back();
  spec.speed = static_cast<usbsim::UsbSpeed>(speed - 1);
  // `replacing`: a device this bar takes the place of, unplugged only now
  // that the bar's state is made, right before the bar is plugged, so that
  // the USB monitor's next walk (a 500 ms pause after the unplug's notice)
  // finds the bar again. Kept until then, so that its own end costs the gap
  // nothing.
  Plugged replaced;
  if (replacing) {
    const auto old = static_cast<std::uint32_t>(*replacing);
    {
      std::lock_guard<std::mutex> lock(PluggedMutex());
      const auto found = PluggedDevices().find(old);
      if (found == PluggedDevices().end())
        throw Napi::TypeError::New(env, "replacing must be a plugged device's id.");
      replaced = std::move(found->second);
      PluggedDevices().erase(found);
    }
    usbsim::Bus::Instance().Unplug(old);
  }
  auto bar = mock::sim::MockUsbDevice::Plug(
      spec, std::make_shared<protocol::channel::InMemoryMockState>(std::move(document)), firmware);
  replaced = Plugged{};
  auto files = std::make_shared<BarFileStore>(emptyFileStore);
  std::weak_ptr<BarFileStore> weak = files;
  bar->SetFirmwareLoader([weak](const usbsim::Transfer& transfer) {
    const auto store = weak.lock();
    return store ? store->Answer(transfer) : std::vector<std::vector<std::uint8_t>>{};
  });
  const std::uint32_t id = bar->Id();
  std::lock_guard<std::mutex> lock(PluggedMutex());
  PluggedDevices()[id] = Plugged{bar, nullptr, std::move(files)};
  return Napi::Number::New(env, id);
}

// The file store of the plugged bar whose id is argument 0; a TypeError
// naming `what` for any other id.
std::shared_ptr<BarFileStore> PluggedBarFiles(const Napi::CallbackInfo& info, const std::string& what) {
  const std::uint32_t id = DeviceIdArgument(info, what);
  std::lock_guard<std::mutex> lock(PluggedMutex());
  const auto found = PluggedDevices().find(id);
  if (found == PluggedDevices().end() || !found->second.files)
    throw Napi::TypeError::New(info.Env(), what + " needs the id of a plugged bar.");
  return found->second.files;
}

// The file-transfer requests bar `id` was sent: {writeOpens, opens,
// cancels, closes}.
Napi::Value FileRequests(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const BarFileStore::Requests counts = PluggedBarFiles(info, "fileRequests")->Counts();
  Napi::Object result = Napi::Object::New(env);
  result.Set("writeOpens", Napi::Number::New(env, counts.writeOpens));
  result.Set("opens", Napi::Number::New(env, counts.opens));
  result.Set("cancels", Napi::Number::New(env, counts.cancels));
  result.Set("closes", Napi::Number::New(env, counts.closes));
  return result;
}

// The block loads bar `id` was sent, in order: [{eraseCount, resets}], the
// blocks the load's first erase named (a KRN120 names 0 unless it is asked
// to erase fully) and the resets sent after it.
Napi::Value LoadRequests(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const auto loads = PluggedBarFiles(info, "loadRequests")->Loads();
  Napi::Array result = Napi::Array::New(env, loads.size());
  for (std::size_t i = 0; i < loads.size(); ++i) {
    Napi::Object load = Napi::Object::New(env);
    load.Set("eraseCount", Napi::Number::New(env, loads[i].eraseCount));
    load.Set("resets", Napi::Number::New(env, static_cast<double>(loads[i].resets)));
    result.Set(static_cast<std::uint32_t>(i), load);
  }
  return result;
}

// setFaults(id, {readTimeout?, liftAfterReads?, writeTimeout?}): reads of
// the device that never receive anything, writes that never complete (each
// ends after its own time-out, as on a device that stopped answering); with
// liftAfterReads (a whole number of reads, beside readTimeout: true), the
// replies held back come once that many reads have missed them (a device
// that answers late). Any other key or value, and an id that is no device's
// exact id, is a TypeError that names it, and nothing is injected: a test
// that asks for a fault this export cannot make must not pass without it.
// False for a whole-number id that is not plugged.
Napi::Value SetFaults(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsNumber() || !info[1].IsObject())
    throw Napi::TypeError::New(env, "setFaults(id, {readTimeout, liftAfterReads, writeTimeout})");
  const std::uint32_t device = DeviceIdArgument(info, "setFaults");
  const Napi::Object options = info[1].As<Napi::Object>();
  RefuseUnknownKeys(options, {"readTimeout", "liftAfterReads", "writeTimeout"}, "setFaults cannot make ");
  const bool readTimeout = FlagOption(options, "readTimeout", "setFaults: readTimeout is true or false.");
  const bool writeTimeout = FlagOption(options, "writeTimeout", "setFaults: writeTimeout is true or false.");
  const Napi::Value lift = options.Get("liftAfterReads");
  std::optional<std::int64_t> reads;
  if (!lift.IsUndefined()) {
    reads = WholeNumber(lift, 1, 1000000);
    if (!reads)
      throw Napi::TypeError::New(env, "setFaults: liftAfterReads is a number of reads from 1 to 1000000.");
    if (!readTimeout)
      throw Napi::TypeError::New(
          env,
          "setFaults: liftAfterReads needs readTimeout: true (it ends the hold that readTimeout makes).");
  }
  if (!usbsim::Bus::Instance().IsPresent(device)) return Napi::Boolean::New(env, false);
  usbsim::FaultPlan faults;
  faults.readTimeout = readTimeout;
  if (reads) faults.liftAfterReads = static_cast<std::size_t>(*reads);
  faults.writeTimeout = writeTimeout;
  usbsim::Bus::Instance().SetFaults(device, faults);
  return Napi::Boolean::New(env, true);
}

// setAnswerBound(ms): how long a promise waits for its device's answer
// (DevicePromiseWorker::AnswerBound), whatever the operation; without a
// number, each operation's own bound again.
Napi::Value SetAnswerBound(const Napi::CallbackInfo& info) {
  const std::int64_t ms =
      info.Length() >= 1 && info[0].IsNumber() ? info[0].As<Napi::Number>().Int64Value() : 0;
  DevicePromiseWorker::SetAnswerBound(std::chrono::milliseconds(ms));
  return info.Env().Null();
}

Napi::Value PlugCamera(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const Napi::Object options = OptionsOf(info);
  RefuseUnknownKeys(options, {"friendlyName", "vid", "pid", "serialNumber"}, "plugCamera has no option ");
  auto cameraSpec = platform::camera::sim::CameraSpec::Generic();
  cameraSpec.friendlyName = utilities::ToWide(StringOption(options, "friendlyName", "Simulated Camera"));
  usbsim::DeviceSpec spec;
  spec.vendorId = static_cast<std::uint16_t>(WholeOption(
      options, "vid", 0x0001, 0xFFFF, 0x046D, "vid must be a whole number from 0x0001 to 0xFFFF."));
  spec.productId = static_cast<std::uint16_t>(WholeOption(
      options, "pid", 0x0001, 0xFFFF, 0x0825, "pid must be a whole number from 0x0001 to 0xFFFF."));
  auto camera = std::make_shared<platform::camera::sim::Camera>(cameraSpec);
  spec.serialNumber = utilities::ToWide(StringOption(options, "serialNumber", "CAM0001"));
  spec.containerId = NewContainer();
  spec.camera = camera;
  const std::uint32_t id = usbsim::Bus::Instance().Plug(spec);
  std::lock_guard<std::mutex> lock(PluggedMutex());
  PluggedDevices()[id] = Plugged{nullptr, camera, nullptr};
  return Napi::Number::New(env, id);
}

Napi::Value Unplug(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const std::uint32_t id = DeviceIdArgument(info, "unplug");
  Plugged plugged;
  {
    std::lock_guard<std::mutex> lock(PluggedMutex());
    auto found = PluggedDevices().find(id);
    if (found == PluggedDevices().end()) return Napi::Boolean::New(env, false);
    plugged = std::move(found->second);
    PluggedDevices().erase(found);
  }
  if (!plugged.bar) usbsim::Bus::Instance().Unplug(id);
  // A bar leaves the bus when its MockUsbDevice goes.
  plugged.bar.reset();
  plugged.files.reset();
  return Napi::Boolean::New(env, true);
}

// The native cost of `count` reads of `name` on the device of a device
// object, one after the other on this thread: what every get must do at
// least. Nanoseconds in all.
Napi::Value MeasureDeviceReads(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const WrappedDevice* wrapper = info.Length() >= 3 ? WrappedDevice::FromObject(info[0]) : nullptr;
  if (!wrapper || !wrapper->GetDevice() || !info[1].IsString() || !info[2].IsNumber())
    throw Napi::TypeError::New(env, "measureDeviceReads(device, name, count)");
  const auto device = wrapper->GetDevice();
  const std::string name = info[1].As<Napi::String>().Utf8Value();
  const std::int64_t count = info[2].As<Napi::Number>().Int64Value();
  const auto started = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    auto slot = std::make_shared<AnswerSlot>();
    GetProperty(*device, name, [slot](ResponsePtr response) { slot->Fulfil(std::move(response)); });
    const ResponsePtr answer =
        slot->Wait(*device->GetClock(), DevicePromiseWorker::AnswerBound(device::PropertyReadRun()));
    if (!answer || answer->statusCode != 200) throw Napi::Error::New(env, "the read failed");
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return Napi::Number::New(
      env, static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
}

// The value a successful read of `name` gives for a made-up answer
// {payloadKind, stringValue?, numberValue?, number64Value? (BigInt),
// deviceStatus? (16 bytes), orientation? (geometry and room records),
// locationExFlags?, locationTdoaFlags? (the flags of the two location
// records)};
// the text "unknown payload type" for a kind without a conversion.
Napi::Value ConvertAnswer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsObject())
    throw Napi::TypeError::New(env, "convertAnswer(name, answer)");
  const Napi::Object answer = info[1].As<Napi::Object>();
  auto response = device::command::MakeResponse("Success");
  response->payloadKind = static_cast<device::command::PayloadKind>(NumberOption(answer, "payloadKind", -1));
  response->stringValue = StringOption(answer, "stringValue", "");
  response->numberValue = NumberOption(answer, "numberValue", 0);
  const Napi::Value number64 = answer.Get("number64Value");
  if (number64.IsBigInt()) {
    bool lossless = false;
    response->number64Value = number64.As<Napi::BigInt>().Int64Value(&lossless);
  }
  const Napi::Value status = answer.Get("deviceStatus");
  if (status.IsArray())
    for (std::uint32_t i = 0; i < 16 && i < status.As<Napi::Array>().Length(); ++i)
      response->deviceStatus[i] =
          static_cast<std::uint8_t>(status.As<Napi::Array>().Get(i).As<Napi::Number>().Uint32Value());
  response->locationEx.flags = static_cast<std::uint16_t>(NumberOption(answer, "locationExFlags", 0));
  response->locationTdoa.flags = static_cast<std::uint16_t>(NumberOption(answer, "locationTdoaFlags", 0));
  const auto orientation = static_cast<std::uint8_t>(NumberOption(answer, "orientation", 0));
  response->geometry.bar1_to_bar0_orientation = orientation;
  response->roomDimensions.bar1_to_bar0_orientation = orientation;
  response->locationTdoa.tdoa_x = 5;
  Napi::Value value;
  if (!ConvertResponse(env, info[0].As<Napi::String>().Utf8Value(), *response, value))
    return Napi::String::New(env, "unknown payload type");
  return value;
}

// dateValues(name, date): the integers set(name, date) hands the device.
Napi::Value DateValuesOf(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsDate())
    throw Napi::TypeError::New(env, "dateValues(name, date)");
  const std::vector<std::int32_t> values =
      DateValues(info[0].As<Napi::String>().Utf8Value(), info[1].As<Napi::Date>().ValueOf());
  Napi::Array result = Napi::Array::New(env, values.size());
  for (std::uint32_t i = 0; i < values.size(); ++i) result.Set(i, Napi::Number::New(env, values[i]));
  return result;
}

// systemDefaultOutput(): where a tone on the machine's default output
// would play now, { backend, name }, or null when the machine has none.
Napi::Value SystemDefaultOutput(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const auto output = device::audio::FindSystemDefaultOutput();
  if (!output) return env.Null();
  Napi::Object result = Napi::Object::New(env);
  result.Set("backend", output->backend);
  result.Set("name", output->name);
  return result;
}

template <Napi::Value (*F)(const Napi::CallbackInfo&)>
Napi::Value Guarded(const Napi::CallbackInfo& info) {
  return Guard(info.Env(), [&] { return F(info); });
}

}  // namespace

bool Simulating() { return g_simulating; }

void InstallSimulation(Napi::Env env, Napi::Object exports) {
  const char* flag = std::getenv("BEXLON_HOSTLINK_SIMULATION");
  if (!flag || std::string(flag) != "1") return;
  // The whole process then runs on the simulated USB bus instead of the
  // machine's devices.
  if (platform::ChooseHardware(platform::Hardware::Simulated)) g_simulating = true;
  Napi::Object simulation = Napi::Object::New(env);
  simulation.Set("plugBar", Napi::Function::New(env, Guarded<PlugBar>, "plugBar"));
  simulation.Set("plugCamera", Napi::Function::New(env, Guarded<PlugCamera>, "plugCamera"));
  simulation.Set("unplug", Napi::Function::New(env, Guarded<Unplug>, "unplug"));
  simulation.Set("fileRequests", Napi::Function::New(env, Guarded<FileRequests>, "fileRequests"));
  simulation.Set("loadRequests", Napi::Function::New(env, Guarded<LoadRequests>, "loadRequests"));
  simulation.Set("setFaults", Napi::Function::New(env, Guarded<SetFaults>, "setFaults"));
  simulation.Set("setAnswerBound", Napi::Function::New(env, Guarded<SetAnswerBound>, "setAnswerBound"));
  simulation.Set("convertAnswer", Napi::Function::New(env, Guarded<ConvertAnswer>, "convertAnswer"));
  simulation.Set("dateValues", Napi::Function::New(env, Guarded<DateValuesOf>, "dateValues"));
  simulation.Set("measureDeviceReads",
                 Napi::Function::New(env, Guarded<MeasureDeviceReads>, "measureDeviceReads"));
  simulation.Set("systemDefaultOutput",
                 Napi::Function::New(env, Guarded<SystemDefaultOutput>, "systemDefaultOutput"));
  exports.DefineProperty(Napi::PropertyDescriptor::Value("simulation", simulation, napi_default));
}

}  // namespace bexlon::addon
