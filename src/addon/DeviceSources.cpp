// The device sources of the device-manager wrapper: managed UVC products,
// mock directories and the mock-server session.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Binding.h"
#include "ManagerWorkers.h"
#include "Utilities/EchoText.h"
#include "Utilities/StringConversion.h"
#include "Utilities/logging/Diagnostics.h"
#include "WrappedDeviceManager.h"
#include "device/DeviceManager.h"

namespace bexlon::addon {
namespace {

using utilities::logging::WriteDiagnostic;

// A USB vendor or product id: an integer from 0 to 0xFFFF.
bool ReadUsbId(const Napi::Object& pair, const char* key, std::uint32_t& id) {
  const Napi::Value value = pair.Get(key);
  if (!value.IsNumber()) return false;
  const double number = value.As<Napi::Number>().DoubleValue();
  if (!(number >= 0 && number <= 0xFFFF) || number != static_cast<double>(static_cast<std::uint32_t>(number)))
    return false;
  id = static_cast<std::uint32_t>(number);
  return true;
}

// {vid, pid} of an element of a product-pair array.
bool ReadProductPair(const Napi::Value& element, device::ComponentInfo& product) {
  if (!element.IsObject() && !element.IsFunction()) return false;
  const Napi::Object pair = element.As<Napi::Object>();
  return pair.Has("vid") && pair.Has("pid") && ReadUsbId(pair, "vid", product.first) &&
         ReadUsbId(pair, "pid", product.second);
}

}  // namespace

Napi::Value WrappedDeviceManager::GetGenericUvcProducts(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  const std::vector<device::ComponentInfo> products = manager_->GetGenericUvcProducts();
  Napi::Array result = Napi::Array::New(env, products.size());
  for (std::size_t i = 0; i < products.size(); ++i) {
    Napi::Object product = Napi::Object::New(env);
    product.Set("vid", Napi::Number::New(env, products[i].first));
    product.Set("pid", Napi::Number::New(env, products[i].second));
    product.Set("name", utilities::ToUtf8(products[i].text));
    result.Set(static_cast<std::uint32_t>(i), product);
  }
  return result;
}

Napi::Value WrappedDeviceManager::ManagedUvcProducts(const Napi::CallbackInfo& info, bool add) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  const std::string usage = std::string(add ? "AddManagedUvcProducts" : "RemoveManagedUvcProducts") +
                            " requires an array of\n\t{vid: number, pid: number}, \n";
  if (info.Length() < 1 || !info[0].IsArray()) return Napi::TypeError::New(env, usage).Value();
  // The pairs before a misused element take effect, those after it do not;
  // they are handed over in one call, so that the monitors refresh once.
  const std::uint64_t ended = managersEnded_;
  const Napi::Array pairs = info[0].As<Napi::Array>();
  std::vector<device::ComponentInfo> products;
  bool misused = false;
  for (std::uint32_t i = 0; i < pairs.Length() && !misused; ++i) {
    const Napi::Value element = pairs.Get(i);
    device::ComponentInfo product;
    misused = !ReadProductPair(element, product);
    if (!misused) products.push_back(std::move(product));
  }
  // The elements' getters may have cleaned up: the call is then one made
  // after cleanUp.
  if (!StillLive(ended)) return env.Null();
  if (!products.empty()) {
    if (add) {
      manager_->AddManagedUvcProducts(products);
    } else {
      manager_->RemoveManagedUvcProducts(products);
    }
  }
  if (misused) return Napi::TypeError::New(env, usage).Value();
  return env.Null();
}

Napi::Value WrappedDeviceManager::AddManagedUvcProducts(const Napi::CallbackInfo& info) {
  return ManagedUvcProducts(info, true);
}

Napi::Value WrappedDeviceManager::RemoveManagedUvcProducts(const Napi::CallbackInfo& info) {
  return ManagedUvcProducts(info, false);
}

Napi::Value WrappedDeviceManager::MockDirectory(const Napi::CallbackInfo& info, bool add) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  if (info.Length() < 1 || !info[0].IsString())
    return Napi::TypeError::New(env, add ? "AddMockDirectory requires a string path."
                                         : "RemoveMockDirectory requires a string path.")
        .Value();
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  try {
    if (add) {
      manager_->AddMockDirectory(path);
    } else {
      manager_->RemoveMockDirectory(path);
    }
  } catch (const std::exception&) {
    // A directory that cannot be watched adds no devices; nothing to report.
  }
  return SettleWorker::ResolveNull(env);
}

Napi::Value WrappedDeviceManager::AddMockDirectory(const Napi::CallbackInfo& info) {
  return MockDirectory(info, true);
}

Napi::Value WrappedDeviceManager::RemoveMockDirectory(const Napi::CallbackInfo& info) {
  return MockDirectory(info, false);
}

Napi::Value WrappedDeviceManager::AddMockServerSession(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (!manager_) return env.Null();
  if (info.Length() < 1 || !(info[0].IsString() || info[0].IsObject() || info[0].IsFunction()))
    return Napi::TypeError::New(env,
                                "AddMockServerSession requires a path to a config file or a config object.")
        .Value();
  const std::uint64_t ended = managersEnded_;
  std::string address, port, session;
  if (!info[0].IsString()) {
    const Napi::Object config = info[0].As<Napi::Object>();
    if (!config.Has("address") || !config.Has("port") || !config.Has("session"))
      return Napi::TypeError::New(env, "AddMockServerSession address,  port, and session properties.")
          .Value();
  }
  try {
    if (info[0].IsString()) {
      std::ifstream file(info[0].As<Napi::String>().Utf8Value(), std::ios::binary);
      if (!file) throw std::runtime_error("the config file cannot be read");
      std::stringstream text;
      text << file.rdbuf();
      const nlohmann::json json = nlohmann::json::parse(text.str());
      address = json.at("address").get<std::string>();
      port = json.at("port").get<std::string>();
      session = json.at("session").get<std::string>();
    } else {
      const Napi::Object config = info[0].As<Napi::Object>();
      address = config.Get("address").ToString().Utf8Value();
      port = config.Get("port").ToString().Utf8Value();
      session = config.Get("session").ToString().Utf8Value();
    }
  } catch (const std::exception& e) {
    // A parse error quotes the text it stopped at, which may be the file's
    // whole content.
    const std::string what = utilities::EchoText(e.what());
    const std::string reason = "Failed to parse config file. " + what;
    WriteDiagnostic(reason + "\n");
    return SettleWorker::Reject(env, reason, what);
  }
  // The configuration's getters (or its toString, valueOf, a Proxy's traps)
  // may have cleaned up: the start ends as one pending at cleanUp does.
  if (!StillLive(ended)) return SessionStartWorker::RejectCleanedUp(env);
  // The start waits for the server and for every other exchange with a
  // mock device (a released manager's teardown among them): it runs on a
  // pool thread.
  return SessionStartWorker::Start(env, manager_, teardowns_, sessionStarts_, {address, port, session});
}

}  // namespace bexlon::addon
