#include "PropertyWorkers.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <utility>

#include "Binding.h"
#include "DeviceCalls.h"
#include "Utilities/BoundedTypes/value.h"
#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "WrappedDevice.h"
#include "device/Device.h"
#include "device/OperationRuns.h"
#include "device/command/FieldBounds.h"

namespace bexlon::addon {
namespace {

using device::command::PayloadKind;
using device::command::Response;

constexpr std::int64_t kMaxSafeInteger = 9007199254740991LL;

// The start of the text of a value that set cannot write.
constexpr const char* kSetValueError = "SetPropertyWorker value setting error: ";

// The text of an exception: its message, or, for a value thrown that is not
// an Error (the caller's getter may throw 'text' or 42), that value as a
// string; empty for one that has neither (a Symbol).
std::string ExceptionText(const Napi::Error& e) {
  if (!e.Message().empty()) return e.Message();
  try {
    const Napi::Value value = e.Value();
    if (!value.IsEmpty() && !value.IsObject()) return value.ToString().Utf8Value();
  } catch (const Napi::Error&) {
    // Not convertible to a string.
  }
  return "";
}

// The refusal of a write of `name` whose array holds at `index` a number
// that no 32-bit integer holds (beyond the range, NaN, an infinity), or
// whose single number is one (index 0): its
// conversion would write another number, so it is refused as a value
// outside the field it is sent in is (ErrorUnknownArgument, 417), naming the
// element, with the number as JavaScript writes it.
ResponsePtr ElementRefusal(const std::string& name, std::size_t index, const Napi::Value& element) {
  const std::string field = device::command::ValueField(index) + " is a 32-bit integer";
  return device::command::MakeFailure(
      "ErrorUnknownArgument",
      utilities::BoundedValueText(INT32_MIN, INT32_MAX, element.ToString().Utf8Value(), field.c_str()),
      "Command: " + utilities::EchoText(name));
}

// The orientation names; a byte without a name stays a number.
Napi::Value Orientation(Napi::Env env, std::uint8_t value) {
  static const char* const kNames[] = {"SOUTH", "EAST", "NORTH", "WEST"};
  if (value < 4) return Napi::String::New(env, kNames[value]);
  return Napi::Number::New(env, value);
}

void SetNumber(Napi::Object& object, const char* key, double value) {
  object.Set(key, Napi::Number::New(object.Env(), value));
}

void SetFlags(Napi::Object& object, std::uint16_t flags) {
  const Napi::Env env = object.Env();
  object.Set("bp_far_end", Napi::Boolean::New(env, (flags & device::command::kFlagFarEnd) != 0));
  object.Set("bp_noise", Napi::Boolean::New(env, (flags & device::command::kFlagNoise) != 0));
  object.Set("bp_speaker", Napi::Boolean::New(env, (flags & device::command::kFlagSpeaker) != 0));
  object.Set("bp_voice_amp_signal",
             Napi::Boolean::New(env, (flags & device::command::kFlagVoiceAmpSignal) != 0));
  object.Set("bp_voice_activity_detected",
             Napi::Boolean::New(env, (flags & device::command::kFlagVoiceActivity) != 0));
}

template <typename Limits>
void SetLimits(Napi::Object& object, const Limits& d) {
  SetNumber(object, "x_limit_left", d.x_limit_left);
  SetNumber(object, "x_limit_right", d.x_limit_right);
  SetNumber(object, "y_limit_near", d.y_limit_near);
  SetNumber(object, "y_limit_far", d.y_limit_far);
  SetNumber(object, "z_limit_down", d.z_limit_down);
  SetNumber(object, "z_limit_up", d.z_limit_up);
}

Napi::Object Placement(Napi::Env env, const device::command::ZepDevicePlacement& p, bool withOrientation) {
  Napi::Object o = Napi::Object::New(env);
  SetNumber(o, "x", p.x);
  SetNumber(o, "y", p.y);
  SetNumber(o, "z", p.z);
  SetNumber(o, "mount_type", p.mount_type);
  if (withOrientation) SetNumber(o, "orientation_to_bar0", p.orientation_to_bar0);
  SetNumber(o, "wall_mount_gross", p.wall_mount_gross);
  SetNumber(o, "wall_mount_fine", p.wall_mount_fine);
  SetNumber(o, "ceiling_mount_gross", p.ceiling_mount_gross);
  SetNumber(o, "accelerometer", p.accelerometer);
  SetNumber(o, "magnetometer", p.magnetometer);
  return o;
}

void SetStringIfAny(Napi::Object& result, const Response& r) {
  if (!r.stringValue.empty()) result.Set("string", r.stringValue);
}

Napi::Value LongValue(Napi::Env env, const std::string& name, std::int64_t value) {
  if (name == "zoom_value") return Napi::Number::New(env, static_cast<double>(value));
  if (value > kMaxSafeInteger) {
    utilities::logging::WriteDiagnostic("64long: " + std::to_string(value) + "\n");
    return Napi::BigInt::New(env, value);
  }
  if (name == "real_time_clock")
    return Napi::Number::New(env, static_cast<double>(static_cast<std::uint64_t>(value)));
  return Napi::Number::New(env, static_cast<double>(value));
}

}  // namespace

bool ConvertResponse(Napi::Env env, const std::string& name, const Response& r, Napi::Value& out) {
  Napi::Object result = Napi::Object::New(env);
  switch (r.payloadKind) {
    case PayloadKind::String:
      result.Set("string", r.stringValue);
      break;
    case PayloadKind::Number:
      SetNumber(result, "number", r.numberValue);
      SetStringIfAny(result, r);
      break;
    case PayloadKind::Number64:
      result.Set("number", LongValue(env, name, r.number64Value));
      SetStringIfAny(result, r);
      break;
    case PayloadKind::Location: {
      Napi::Object o = Napi::Object::New(env);
      SetNumber(o, "x", r.location.x);
      SetNumber(o, "y", r.location.y);
      SetNumber(o, "z", r.location.z);
      SetNumber(o, "power", static_cast<std::uint32_t>(r.location.power));
      result.Set("location", o);
      break;
    }
    case PayloadKind::DeviceStatus: {
      static const char kHex[] = "0123456789abcdef";
      std::string text;
      for (const std::uint8_t byte : r.deviceStatus) {
        text += "0x";
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
        text += ' ';
      }
      result.Set("string", text);
      break;
    }
    case PayloadKind::LocationEx: {
      const auto& l = r.locationEx;
      Napi::Object o = Napi::Object::New(env);
      SetNumber(o, "x", l.x);
      SetNumber(o, "y", l.y);
      SetNumber(o, "z", l.z);
      SetNumber(o, "bp_level_smooth", l.bp_level_smooth);
      SetNumber(o, "bp_level_raw", l.bp_level_raw);
      SetFlags(o, l.flags);
      result.Set("location_ex", o);
      break;
    }
    case PayloadKind::LocationTdoa: {
      const auto& l = r.locationTdoa;
      Napi::Object o = Napi::Object::New(env);
      SetNumber(o, "x", l.x);
      SetNumber(o, "y", l.y);
      SetNumber(o, "z", l.z);
      SetNumber(o, "tdoa_x", l.tdoa_x);
      SetNumber(o, "tdoa_y", l.tdoa_y);
      SetNumber(o, "tdoa_z", 0);
      SetNumber(o, "bp_level_smooth", l.bp_level_smooth);
      SetNumber(o, "bp_level_raw", l.bp_level_raw);
      SetFlags(o, l.flags);
      result.Set("location_tdoa", o);
      break;
    }
    case PayloadKind::Geometry: {
      const auto& g = r.geometry;
      Napi::Object o = Napi::Object::New(env);
      SetLimits(o, g);
      SetNumber(o, "bar0_x", g.bar0_x);
      SetNumber(o, "bar0_y", g.bar0_y);
      SetNumber(o, "bar0_z", g.bar0_z);
      SetNumber(o, "bar1_x", g.bar1_x);
      SetNumber(o, "bar1_y", g.bar1_y);
      SetNumber(o, "bar1_z", g.bar1_z);
      o.Set("bar1_to_bar0_orientation", Orientation(env, g.bar1_to_bar0_orientation));
      result.Set("geometry", o);
      break;
    }
    case PayloadKind::ZoneDefinition: {
      const auto& z = r.zoneDefinition;
      const device::command::ZonePoint* points[] = {&z.point0, &z.point1, &z.point2, &z.point3,
                                                    &z.point4, &z.point5, &z.point6, &z.point7};
      for (int i = 0; i < 8; ++i) {
        Napi::Object p = Napi::Object::New(env);
        SetNumber(p, "x", points[i]->x);
        SetNumber(p, "y", points[i]->y);
        SetNumber(p, "z", points[i]->z);
        result.Set("point" + std::to_string(i), p);
      }
      SetNumber(result, "bitShift", z.bitShift);
      SetNumber(result, "zonePriority", z.zonePriority);
      SetNumber(result, "numberOfVertices", z.numberOfVertices);
      break;
    }
    case PayloadKind::RoomDimensions: {
      const auto& d = r.roomDimensions;
      Napi::Object o = Napi::Object::New(env);
      if (name == "room_dimensions") {
        SetLimits(o, d);
      } else if (name.find("second_bar_info") != std::string::npos) {
        SetNumber(o, "bar1_x", d.bar1_x);
        SetNumber(o, "bar1_y", d.bar1_y);
        SetNumber(o, "bar1_z", d.bar1_z);
        o.Set("bar1_to_bar0_orientation", Orientation(env, d.bar1_to_bar0_orientation));
      }
      result.Set("room_dimensions", o);
      break;
    }
    case PayloadKind::MicrophoneEq: {
      Napi::Object o = Napi::Object::New(env);
      SetNumber(o, "low", r.microphoneEq.low);
      SetNumber(o, "mid", r.microphoneEq.mid);
      SetNumber(o, "high", r.microphoneEq.high);
      result.Set("microphone_eq", o);
      break;
    }
    case PayloadKind::ZepGeometry: {
      const auto& g = r.zepGeometry;
      Napi::Object o = Napi::Object::New(env);
      SetLimits(o, g);
      o.Set("bar0", Placement(env, g.bar0, false));
      o.Set("bar1", Placement(env, g.bar1, true));
      o.Set("bar2", Placement(env, g.bar2, true));
      o.Set("bar3", Placement(env, g.bar3, true));
      o.Set("pod0", Placement(env, g.pod0, true));
      o.Set("pod1", Placement(env, g.pod1, true));
      result.Set("zep_geometry_info", o);
      break;
    }
    case PayloadKind::ZepRoomDimensions: {
      Napi::Object o = Napi::Object::New(env);
      SetLimits(o, r.zepRoomDimensions);
      result.Set("room_dimensions", o);
      break;
    }
    case PayloadKind::ComponentGeometry: {
      const auto& c = r.componentGeometry;
      Napi::Object o = Napi::Object::New(env);
      // The keys in their documented order (gross before fine), each from
      // the field of its own name.
      SetNumber(o, "x", c.x);
      SetNumber(o, "y", c.y);
      SetNumber(o, "z", c.z);
      SetNumber(o, "orientation_to_bar0", c.orientation_to_bar0);
      SetNumber(o, "mount_type", c.mount_type);
      SetNumber(o, "wall_mount_gross", c.wall_mount_gross);
      SetNumber(o, "wall_mount_fine", c.wall_mount_fine);
      SetNumber(o, "ceiling_mount_gross", c.ceiling_mount_gross);
      SetNumber(o, "accelerometer", c.accelerometer);
      SetNumber(o, "magnetometer", c.magnetometer);
      result.Set("zep_component_geometry", o);
      break;
    }
    default:
      return false;
  }
  out = result;
  return true;
}

std::vector<std::int32_t> DateValues(const std::string& name, double milliseconds) {
  const auto time = static_cast<std::int64_t>(std::trunc(milliseconds));
  if (name == "real_time_clock") {
    // Whole seconds, rounded towards the past.
    std::int64_t seconds = time / 1000;
    if (time % 1000 < 0) --seconds;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec};
  }
  std::vector<std::int32_t> bytes(8);
  const auto bits = static_cast<std::uint64_t>(time);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::int32_t>((bits >> (8 * (7 - i))) & 0xFF);
  return bytes;
}

GetPropertyWorker::GetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::shared_ptr<PendingRequests> pending, std::string name)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)), name_(std::move(name)) {}

void GetPropertyWorker::DoExecute() {
  response_ = Request(
      [name = name_](Device& device, device::command::ResponseCallback done) {
        GetProperty(device, name, std::move(done));
      },
      [] { return device::PropertyReadRun(); });
}

void GetPropertyWorker::OnResult(Napi::Env env) {
  if (response_->statusCode != 200) {
    Reject(Napi::String::New(env, response_->message));
    return;
  }
  Napi::Value value;
  if (!ConvertResponse(env, name_, *response_, value)) {
    Reject(Napi::String::New(env, "unknown payload type"));
    return;
  }
  Resolve(value);
}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::shared_ptr<PendingRequests> pending, std::string name,
                                     std::int32_t value)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)),
      name_(std::move(name)),
      value_(value) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::shared_ptr<PendingRequests> pending, std::string name,
                                     std::vector<std::int32_t> values)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)),
      name_(std::move(name)),
      isArray_(true),
      values_(std::move(values)) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::shared_ptr<PendingRequests> pending, std::string name,
                                     std::string text)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)),
      name_(std::move(name)),
      isString_(true),
      text_(std::move(text)) {}

SetPropertyWorker::SetPropertyWorker(Napi::Env env, std::shared_ptr<Device> device,
                                     std::shared_ptr<PendingRequests> pending, std::string name,
                                     ResponsePtr refusal)
    : DevicePromiseWorker(env, std::move(device), std::move(pending)),
      name_(std::move(name)),
      refusal_(std::move(refusal)) {}

void SetPropertyWorker::DoExecute() {
  if (refusal_) {
    response_ = refusal_;
    return;
  }
  response_ = Request(
      [name = name_, isString = isString_, isArray = isArray_, text = text_, values = values_,
       value = value_](Device& device, device::command::ResponseCallback done) {
        if (isString) {
          SetStringProperty(device, name, text, std::move(done));
        } else if (isArray) {
          SetProperty(device, name, values, std::move(done));
        } else {
          SetIntProperty(device, name, value, std::move(done));
        }
      },
      [this] { return device::PropertyWriteRun(name_, TheDevice().GetProductType()); });
}

void SetPropertyWorker::OnResult(Napi::Env env) {
  if (response_->statusCode == 200) {
    Resolve(Napi::String::New(env, "success"));
    return;
  }
  Napi::Error error = Napi::Error::New(env, "Failed to set value.");
  error.Set("code", Napi::Number::New(env, response_->statusCode));
  // Always the details text, ": ", then the message text, so a refusal that
  // has only a message text (the firmware-update refusal, a mock file that
  // cannot be saved) reads ": " and that text.
  error.Set("details", Napi::String::New(env, response_->details + ": " + response_->message));
  error.Set("message", Napi::String::New(env, "Failed to set value."));
  Reject(error.Value());
}

Napi::Value WrappedDevice::Get(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  if (info.Length() != 1 || !info[0].IsString())
    throw Napi::TypeError::New(
        env, "GetProperty expects one string argument for the name of the property. Instead received: " +
                 std::to_string(info.Length()) + " arguments.");
  return QueueWorker<GetPropertyWorker>(env, info[0].As<Napi::String>().Utf8Value());
}

Napi::Value WrappedDevice::Set(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  if (info.Length() != 2)
    return Napi::TypeError::New(
               env,
               "SetProperty expects the first argument to be a string representing the property "
               "name and the second argument to represent the desired value.")
        .Value();
  if (!info[0].IsString())
    return Napi::TypeError::New(
               env, "SetProperty expects the first argument to be a string representing the property name.")
        .Value();
  const Napi::Value value = info[1];
  if (!value.IsString() && !value.IsNumber() && !value.IsArray() && !value.IsDate())
    return Napi::TypeError::New(
               env,
               "SetProperty expects the second argument to be either a string, a integer, an array "
               "of integers representing the desired value, or an NodeJS Date Object.")
        .Value();
  std::string name = info[0].As<Napi::String>().Utf8Value();
  // A value that cannot be converted to what is written (an empty array, an
  // element that is not a number, a Date without a time) is thrown, as is
  // any other failure while the worker is made and queued, never written.
  // Reading an array's elements may run the caller's code (a getter, a
  // Proxy behind an index), whose exception is thrown the same way;
  // QueueWorker copes with a wrapper that code detached. The elements are
  // read one by one and nothing is reserved up front, so a sparse array of
  // any length fails at its first hole.
  try {
    if (value.IsNumber()) {
      // One that no 32-bit integer holds is refused as an array's element
      // is (its fraction alone is dropped).
      const double number = value.As<Napi::Number>().DoubleValue();
      if (!FitsInt32(number)) {
        ResponsePtr refusal = ElementRefusal(name, 0, value);
        return QueueWorker<SetPropertyWorker>(env, std::move(name), std::move(refusal));
      }
      return QueueWorker<SetPropertyWorker>(env, std::move(name), ToInt32(number));
    }
    if (value.IsString())
      return QueueWorker<SetPropertyWorker>(env, std::move(name), value.As<Napi::String>().Utf8Value());
    std::vector<std::int32_t> values;
    if (value.IsArray()) {
      const Napi::Array array = value.As<Napi::Array>();
      const std::uint32_t length = array.Length();
      if (length == 0) throw Napi::Error::New(env, "At least one number was expected");
      // An element that no 32-bit integer holds is no misuse: the write is
      // refused through the promise (ElementRefusal), naming the first such
      // element, once every element was read (a later one that is no
      // number still throws), and nothing reaches the device.
      ResponsePtr refusal;
      for (std::uint32_t i = 0; i < length; ++i) {
        const Napi::Value element = array.Get(i);
        if (!element.IsNumber()) throw Napi::Error::New(env, "A number was expected");
        const double number = element.As<Napi::Number>().DoubleValue();
        if (!refusal && !FitsInt32(number)) refusal = ElementRefusal(name, i, element);
        values.push_back(ToInt32(number));
      }
      if (refusal) return QueueWorker<SetPropertyWorker>(env, std::move(name), std::move(refusal));
    } else {
      const double time = value.As<Napi::Date>().ValueOf();
      if (!std::isfinite(time)) throw Napi::Error::New(env, "Invalid Date");
      values = DateValues(name, time);
    }
    return QueueWorker<SetPropertyWorker>(env, std::move(name), std::move(values));
  } catch (const Napi::Error& e) {
    throw Napi::Error::New(env, kSetValueError + ExceptionText(e));
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, kSetValueError + std::string(e.what()));
  }
}

Napi::Value WrappedDevice::SetSystemUsbSpeed(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  try {
    if (info.Length() < 1 || !info[0].IsNumber()) throw Napi::Error::New(env, "A number was expected");
    // Any number goes: the command's own bounds refuse a mode it does not
    // have, through the promise. The mode is the speed code less one, in
    // 32-bit arithmetic (the lowest speed code wraps to the highest mode).
    const std::int32_t speed = ToInt32(info[0].As<Napi::Number>().DoubleValue());
    return QueueWorker<SetPropertyWorker>(env, std::string("usb_speed_mode"),
                                          static_cast<std::int32_t>(static_cast<std::uint32_t>(speed) - 1u));
  } catch (const std::exception& e) {
    const napi_valuetype type = info.Length() >= 2 ? info[1].Type() : napi_undefined;
    throw Napi::Error::New(env, std::string("SetUsbSpeedWorker value setting error: ") + e.what() +
                                    " type: " + std::to_string(static_cast<int>(type)));
  }
}

}  // namespace bexlon::addon
