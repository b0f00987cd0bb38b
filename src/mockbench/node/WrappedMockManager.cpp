/*
 * Turns script calls on the manager into calls on one native MockManager and wraps the devices
 * that come out of them. startServer spawns the server, records its process and connects, while
 * connectToServer only takes an address and a port and connects. The session and device methods
 * call RequireConnection before they look at their arguments, so connecting comes first in any
 * use. Creating or getting a device yields an identifier, which goes with the manager's current
 * client into a new WrappedMockDevice.
 */
#include "WrappedMockManager.h"

#include <string>
#include <vector>

#include "Binding.h"
#include "WrappedMockDevice.h"

namespace bexlon::mockbench::node {
namespace {

using W = WrappedMockManager;

// Used both when connectToServer gets no object and when ReadConfig misses one of the keys.
constexpr char kConfigKeys[] =
    "Starting the server from a configuration requires an object with the keys 'address' and 'port'";

// Keeps the order of the texts; an empty list gives an empty array, not null.
Napi::Array ToArray(Napi::Env env, const std::vector<std::string>& texts) {
  Napi::Array array = Napi::Array::New(env, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) array.Set(static_cast<std::uint32_t>(i), texts[i]);
  return array;
}

}  // namespace

const napi_type_tag WrappedMockManager::kTypeTag = {0x6d6f636b62656e63ull, 0x686d616e61676572ull};

Napi::Function WrappedMockManager::Init(Napi::Env env) {
  return DefineClass(env, kClassName,
                     {
                         Method<W, &W::CleanUp>("cleanUp"),
                         Method<W, &W::StartServer>("startServer"),
                         Method<W, &W::KillLocalMockServerProcess>("killLocalMockServerProcess"),
                         Method<W, &W::ConnectToServer>("connectToServer"),
                         Method<W, &W::CreateSession>("createSession"),
                         Method<W, &W::OpenSession>("openSession"),
                         Method<W, &W::CloseSession>("closeSession"),
                         Method<W, &W::SaveSession>("saveSession"),
                         Method<W, &W::DeleteSession>("deleteSession"),
                         Method<W, &W::ListSessions>("listSessions"),
                         Method<W, &W::CreateDevice>("createDevice"),
                         Method<W, &W::GetDevice>("getDevice"),
                         Method<W, &W::ListDevices>("listDevices"),
                         Method<W, &W::DeleteDevice>("deleteDevice"),
                     });
}

WrappedMockManager::WrappedMockManager(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedMockManager>(info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction())
    throw Napi::TypeError::New(
        env,
        "This is a developer error. Manager should be instantiated with node's 'spawn' "
        "function as it's first argument.");
  // The function is needed again at each startServer, long after this call, so a persistent
  // reference must keep it from being collected.
  spawn_ = Napi::Persistent(info[0].As<Napi::Function>());
  if (info.Length() < 2 || !info[1].IsString())
    throw Napi::TypeError::New(
        env,
        "This is a developer error. Manager should be instantiated with the native addon "
        "path as the second argument.");
  const std::string addonPath = info[1].As<Napi::String>().Utf8Value();
  if (info.Length() < 3 || !info[2].IsString())
    throw Napi::TypeError::New(
        env,
        "This is a developer error. Manager should be instantiated with the native server "
        "exe name as the third argument.");
  // Built only after all three arguments have passed, so a constructed wrapper has a manager and
  // the methods can use it without a null check.
  manager_ = std::make_unique<MockManager>(addonPath, info[2].As<Napi::String>().Utf8Value());
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

// Both keys are looked for before either setter runs, so a missing key leaves the manager's
// address and port as they were. The values must be strings: the port "55555" is accepted, while
// the number 55555 throws.
void WrappedMockManager::ReadConfig(Napi::Env env, const Napi::Object& config) {
  if (!config.Has("address") || !config.Has("port")) throw Napi::TypeError::New(env, kConfigKeys);
  manager_->SetAddress(ReadString(env, config.Get("address")));
  manager_->SetPort(ReadString(env, config.Get("port")));
}

// Needs no connection, so it can be called at any time after construction.
Napi::Value WrappedMockManager::CleanUp(const Napi::CallbackInfo& info) {
  ConsoleLog(info.Env(), "native Test Utilities cleanup");
  manager_->CleanUp();
  return info.Env().Null();
}

Napi::Value WrappedMockManager::StartServer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const bool hasConfig = info.Length() >= 1 && info[0].IsObject();
  bool forceKill = false;
  // The flag's place depends on the exact number of arguments: startServer(true) and
  // startServer(config, true) both force, as does startServer(undefined, true), which has no
  // configuration. With three or more arguments neither line applies and the flag stays false.
  if (info.Length() == 1 && info[0].IsBoolean()) forceKill = info[0].As<Napi::Boolean>().Value();
  if (info.Length() == 2 && info[1].IsBoolean()) forceKill = info[1].As<Napi::Boolean>().Value();
  // Must come before the spawn, because the address and port go onto the server's command line and
  // Connect relies on the same settings. Without a configuration the manager's present values are
  // used.
  if (hasConfig) ReadConfig(env, info[0].As<Napi::Object>());
  const SpawnResult spawned =
      SpawnMockServer(env, spawn_.Value(), manager_->addonPath(), manager_->serverExeName(),
                      manager_->address(), manager_->port(), forceKill);
  // The process is handed over before connecting, so the manager has its id and path even when
  // Connect throws. The id may be 0 if spawn's result carried none. ServerConnected is reached
  // only after Connect has returned.
  manager_->ServerSpawned(spawned.pid, spawned.serverPath);
  manager_->Connect();
  manager_->ServerConnected();
  return env.Null();
}

Napi::Value WrappedMockManager::KillLocalMockServerProcess(const Napi::CallbackInfo& info) {
  manager_->KillLocalServer();
  return info.Env().Null();
}

// Unlike startServer, this insists on a configuration object and starts no process, so the server
// must already be running at that address and port.
Napi::Value WrappedMockManager::ConnectToServer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsObject()) throw Napi::TypeError::New(env, kConfigKeys);
  ReadConfig(env, info[0].As<Napi::Object>());
  manager_->Connect();
  return env.Null();
}

Napi::Value WrappedMockManager::CreateSession(const Napi::CallbackInfo& info) {
  manager_->RequireConnection("CreateSession");
  return Napi::String::New(info.Env(), manager_->CreateSession());
}

Napi::Value WrappedMockManager::OpenSession(const Napi::CallbackInfo& info) {
  // Checked before the argument, so a call with both faults reports the connection first.
  manager_->RequireConnection("OpenSession");
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::Error::New(info.Env(), "Expected a string as the first argument.");
  // The manager's answer goes back as a boolean, so script should look at the result as well as
  // catch exceptions.
  return Napi::Boolean::New(info.Env(), manager_->OpenSession(info[0].As<Napi::String>().Utf8Value()));
}

Napi::Value WrappedMockManager::CloseSession(const Napi::CallbackInfo& info) {
  manager_->RequireConnection("CloseSession");
  return Napi::Boolean::New(info.Env(), manager_->CloseSession());
}

Napi::Value WrappedMockManager::SaveSession(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  manager_->RequireConnection("SaveSession");
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::Error::New(env, "Expected a string as the first argument.");
  // Leaving the argument out means false, but an argument that is present must be a boolean. Even
  // saveSession(name, undefined) throws, because it counts as two arguments.
  const bool force = info.Length() >= 2 && ReadBoolean(env, info[1]);
  manager_->SaveSession(info[0].As<Napi::String>().Utf8Value(), force);
  return Napi::Boolean::New(env, true);
}

Napi::Value WrappedMockManager::DeleteSession(const Napi::CallbackInfo& info) {
  manager_->RequireConnection("DeleteSession");
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::Error::New(info.Env(), "Expected a string as the first argument.");
  return Napi::Boolean::New(info.Env(), manager_->DeleteSession(info[0].As<Napi::String>().Utf8Value()));
}

Napi::Value WrappedMockManager::ListSessions(const Napi::CallbackInfo& info) {
  manager_->RequireConnection("ListSessions");
  return ToArray(info.Env(), manager_->ListSessions());
}

// Exactly one argument is accepted, and its type picks the way: a string is the path of a JSON
// file, an object goes to CreateDeviceFromObject. Null is no object in Node-API, so it ends in the
// usage error like a number does.
Napi::Value WrappedMockManager::CreateDevice(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  manager_->RequireConnection("CreateDevice");
  const char* usage =
      "CreateDevice expect either a string to a JSON file or a config object as its argument.";
  if (info.Length() != 1) throw Napi::Error::New(env, usage);
  if (info[0].IsString()) {
    const Guid id = manager_->CreateDeviceFromFile(info[0].As<Napi::String>().Utf8Value());
    // The device takes a share of the client the manager holds at this moment, the one the device
    // was just created through.
    return WrappedMockDevice::NewInstance(env, manager_->client(), id);
  }
  if (info[0].IsObject()) return CreateDeviceFromObject(env, info[0].As<Napi::Object>());
  throw Napi::Error::New(env, usage);
}

Napi::Value WrappedMockManager::CreateDeviceFromObject(Napi::Env env, const Napi::Object& config) {
  Guid id;
  // The "state" key alone decides the way. With it the whole object is sent as a document, and the
  // keys read in the other branch, such as "product", are not examined here.
  if (config.Has("state")) {
    const std::string text = JsonStringify(env, config);
    Bytes document(text.begin(), text.end());
    // The document carries a closing zero byte that counts in its size: {"state":{}} is 12
    // characters long and becomes 13 bytes.
    document.push_back(0);
    id = manager_->CreateDeviceFromDocument(document);
  } else {
    std::string product;
    // Presence is tracked apart from the value, so a product given as an empty string still counts
    // as given.
    bool hasProduct = false;
    // Both keys are read in this order and the later one wins: {product: "A", productType: "B"}
    // creates a "B". Each key that is present must hold a string, even if its value is then
    // replaced.
    for (const char* key : {"product", "productType"}) {
      if (!config.Has(key)) continue;
      product = ReadString(env, config.Get(key));
      hasProduct = true;
    }
    if (!hasProduct)
      throw Napi::Error::New(env, "Expected a config object that has 'product' or 'productType' as a key.");
    const std::string version =
        config.Has("firmwareVersion") ? ReadString(env, config.Get("firmwareVersion")) : "";
    // The comparison is exact, so "Manufacturing" or any other text gives false, as does a missing
    // key. A value that is not a string throws.
    const bool manufacturing = config.Has("firmwareBuildType") &&
                               ReadString(env, config.Get("firmwareBuildType")) == "manufacturing";
    id = manager_->CreateDevice(product, version, manufacturing);
  }
  return WrappedMockDevice::NewInstance(env, manager_->client(), id);
}

Napi::Value WrappedMockManager::GetDevice(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  manager_->RequireConnection("GetDevice");
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::Error::New(env, "Expected a device GUID string as the first argument.");
  // The wrapper is built with the identifier that the manager returns, not with the one parsed
  // from the argument.
  const Guid id = manager_->GetDevice(JsStringToMockId(env, info[0]));
  // Each call makes a new JavaScript object, so two calls for the same device give wrappers that
  // are not equal under ===.
  return WrappedMockDevice::NewInstance(env, manager_->client(), id);
}

Napi::Value WrappedMockManager::ListDevices(const Napi::CallbackInfo& info) {
  manager_->RequireConnection("ListDevices");
  return ToArray(info.Env(), manager_->ListDevices());
}

// Takes exactly one argument, where getDevice ignores extra ones. Wrappers that script already
// holds for the device are not touched here; they keep their client and identifier.
Napi::Value WrappedMockManager::DeleteDevice(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  manager_->RequireConnection("DeleteDevice");
  if (info.Length() != 1 || !info[0].IsString())
    throw Napi::Error::New(env, "Expected a device GUID string as the only argument.");
  manager_->DeleteDevice(JsStringToMockId(env, info[0]));
  return env.Null();
}

}  // namespace bexlon::mockbench::node
