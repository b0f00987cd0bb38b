/*
 * Finds an environment's shared data and narrows JavaScript numbers to 32-bit integers. Data can
 * be called only after InitAddon has stored the AddonData on the environment.
 */
#include "Binding.h"

#include <cmath>
#include <cstdint>

#include "EnvironmentEnd.h"
#include "WrappedDeviceManager.h"

namespace bexlon::addon {

AddonData::~AddonData() {
  if (end) end->FinishTeardownsIfBegun(WrappedDeviceManager::kExitWait);
}

AddonData& Data(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

Napi::Value JsonParse(Napi::Env env, const std::string& text) {
  const Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  return json.Get("parse").As<Napi::Function>().Call(json, {Napi::String::New(env, text)});
}

std::int32_t ToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  const double truncated = std::trunc(value);
  const double modulo = std::fmod(truncated, 4294967296.0);
  // fmod keeps the sign of its dividend, so a negative remainder moves up by 2^32 first: -1
  // becomes 4294967295, which the casts turn into -1 again.
  const double wrapped = modulo < 0 ? modulo + 4294967296.0 : modulo;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wrapped));
}

bool FitsInt32(double value) {
  if (!std::isfinite(value)) return false;
  const double truncated = std::trunc(value);
  return truncated >= -2147483648.0 && truncated <= 2147483647.0;
}

}  // namespace bexlon::addon
