// Command discovery of the device wrapper: getCommands and hasCommand, from
// the device's supported-command list.
#include "Binding.h"
#include "DeviceCalls.h"
#include "WrappedDevice.h"

namespace bexlon::addon {

Napi::Value WrappedDevice::GetCommands(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Napi::Object result = Napi::Object::New(env);
  for (const auto& command : SupportedCommands(Live(env))) {
    Napi::Object entry = Napi::Object::New(env);
    // Only a writable command gets min, max and step, so a script must not expect them on a
    // read-only entry.
    if (command.writable) {
      entry.Set("min", Napi::Number::New(env, command.min));
      entry.Set("max", Napi::Number::New(env, command.max));
      entry.Set("step", Napi::Number::New(env, command.step));
    }
    if (!command.valueNames.empty()) {
      Napi::Object names = Napi::Object::New(env);
      // The code becomes an unsigned property index, so a negative one such as -1 would appear
      // under the key 4294967295.
      for (const auto& [code, name] : command.valueNames) names.Set(static_cast<std::uint32_t>(code), name);
      entry.Set("valuemap", names);
    }
    entry.Set("readable", Napi::Boolean::New(env, command.readable));
    entry.Set("writable", Napi::Boolean::New(env, command.writable));
    entry.Set("readonly", Napi::Boolean::New(env, !command.writable));
    entry.Set("writeonly", Napi::Boolean::New(env, !command.readable));
    // The result holds a reference to the entry, so the commandname set afterwards still shows in
    // it. Of two descriptors with the same name, the later replaces the earlier.
    result.Set(command.name, entry);
    entry.Set("commandname", command.name);
  }
  return result;
}

Napi::Value WrappedDevice::HasCommand(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // The wrapper's state is checked before the arguments, so a detached wrapper is reported
  // whatever was passed.
  Device& device = Live(env);
  if (info.Length() != 1 || !info[0].IsString())
    return Napi::TypeError::New(
               env, "HasCommand expects a single argument to be a string representing the command name.")
        .Value();
  // The addon:: qualifier is needed: inside this member function a plain HasCommand would find the
  // method itself, not the free function.
  return Napi::Boolean::New(env, addon::HasCommand(device, info[0].As<Napi::String>().Utf8Value()));
}

}  // namespace bexlon::addon
