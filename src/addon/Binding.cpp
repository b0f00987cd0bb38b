#include "Binding.h"

#include <cmath>
#include <cstdint>
#include <system_error>

#include "device/BackgroundThreads.h"

namespace bexlon::addon {

AddonData& Data(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

bool HandOver(device::BackgroundThreads& teardowns, std::shared_ptr<void> last) {
  if (!last) return true;
  // Shared with the task, so that the share is still here when no thread
  // could take it.
  const auto owned = std::make_shared<std::shared_ptr<void>>(std::move(last));
  bool started = false;
  try {
    started = teardowns.Start([owned](const device::StopToken&) { owned->reset(); });
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) owned->reset();
  return started;
}

Napi::Value JsonParse(Napi::Env env, const std::string& text) {
  const Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  return json.Get("parse").As<Napi::Function>().Call(json, {Napi::String::New(env, text)});
}

std::int32_t ToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  const double truncated = std::trunc(value);
  const double modulo = std::fmod(truncated, 4294967296.0);
  const double wrapped = modulo < 0 ? modulo + 4294967296.0 : modulo;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(wrapped));
}

bool FitsInt32(double value) {
  if (!std::isfinite(value)) return false;
  const double truncated = std::trunc(value);
  return truncated >= -2147483648.0 && truncated <= 2147483647.0;
}

}  // namespace bexlon::addon
