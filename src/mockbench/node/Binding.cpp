/*
 * Converts values between JavaScript and native code and launches the server through the spawn
 * function that script hands in. The module function startServer and the manager's method of that
 * name both end in SpawnMockServer, which resolves the executable, deals with a server that
 * already runs, calls spawn and then pauses. The helpers report a bad argument by throwing, so
 * they belong inside a guarded call. No state is kept here; the per-environment data comes from
 * InitAddon, which must have set it before Data is called.
 */
#include "Binding.h"

#include <chrono>

#include "Utilities/EchoText.h"
#include "Utilities/socket_library/MockGuid.h"
#include "mockbench/Pauses.h"
#include "mockbench/ServerProcess.h"

namespace bexlon::mockbench::node {
namespace {

namespace sl = utilities::socket_library;

constexpr std::chrono::milliseconds kAfterSpawn{30000};

}  // namespace

AddonData& Data(Napi::Env env) { return *env.GetInstanceData<AddonData>(); }

std::string ReadString(Napi::Env env, const Napi::Value& value) {
  if (!value.IsString()) throw Napi::Error::New(env, "A string was expected");
  return value.As<Napi::String>().Utf8Value();
}

bool ReadBoolean(Napi::Env env, const Napi::Value& value) {
  if (!value.IsBoolean()) throw Napi::Error::New(env, "A boolean was expected");
  return value.As<Napi::Boolean>().Value();
}

// Looks console.log up at each call, so a script that has replaced it receives these lines too.
// The console object is passed as the receiver, as in an ordinary method call.
void ConsoleLog(Napi::Env env, const Napi::Value& value) {
  const Napi::Object console = env.Global().Get("console").As<Napi::Object>();
  console.Get("log").As<Napi::Function>().Call(console, {value});
}

void ConsoleLog(Napi::Env env, const std::string& text) { ConsoleLog(env, Napi::String::New(env, text)); }

// The value must have a JSON text: for undefined or a function the host's stringify returns
// undefined, which cannot be read as a string.
std::string JsonStringify(Napi::Env env, const Napi::Value& value) {
  const Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  const Napi::Value text = json.Get("stringify").As<Napi::Function>().Call(json, {value});
  return text.As<Napi::String>().Utf8Value();
}

Guid JsStringToMockId(Napi::Env env, const Napi::Value& value) {
  if (!value.IsString()) throw Napi::Error::New(env, "JsStringToMockId threw.");
  Guid id;
  sl::GetMockUuidFromString(value.As<Napi::String>().Utf8Value(), id);
  return id;
}

Napi::String UUIDToJsString(Napi::Env env, const Guid& id) {
  return Napi::String::New(env, sl::GuidToString(id));
}

SpawnResult SpawnMockServer(Napi::Env env, const Napi::Function& spawn, const std::string& addonPath,
                            const std::string& exeName, const std::string& address, const std::string& port,
                            bool forceKill) {
  SpawnResult result;
  // Resolved first because the check for a running server compares processes with this path. When
  // nothing is found the path is empty, no process matches it, and the spawn below is left to
  // fail.
  result.serverPath = ResolveServerExecutable(addonPath, exeName);
  EnsureNoServerRunning(result.serverPath, forceKill);

  Napi::Array arguments = Napi::Array::New(env, 2);
  arguments.Set(0u, Napi::String::New(env, port));
  arguments.Set(1u, Napi::String::New(env, address));
  Napi::Object environment = Napi::Object::New(env);
  environment.Set("detatched", Napi::Boolean::New(env, true));
  // Node searches the PATH of the env option for the command, so this must be the path that was
  // resolved above; otherwise serverPath could name another file than the one that runs. The child
  // gets just the variables set here, not the rest of this process's environment.
  environment.Set("PATH", Napi::String::New(env, addonPath));
  Napi::Object options = Napi::Object::New(env);
  options.Set("stdio", Napi::String::New(env, "inherit"));
  options.Set("env", environment);

  const Napi::Value child =
      spawn.Call(env.Undefined(), {Napi::String::New(env, exeName), arguments, options});
  if (!child.IsObject()) {
    ScaledPause(kAfterSpawn);
    return result;
  }
  ConsoleLog(env, JsonStringify(env, child));
  const Napi::Object process = child.As<Napi::Object>();
  const Napi::Value pid = process.Get("pid");
  // The range is checked before the cast because converting a double that does not fit is
  // undefined behaviour. An id of 4242 is kept, while -1, NaN and 4294967296 leave pid at 0, which
  // means unknown.
  if (pid.IsNumber()) {
    const double number = pid.As<Napi::Number>().DoubleValue();
    if (number > 0 && number < 4294967296.0) result.pid = static_cast<std::uint32_t>(number);
  } else if (process.Get("once").IsFunction()) {
    // A child process without an id was never started: Node reports why by
    // an "error" event on the next tick, which would end the whole process
    // since no one could listen for it yet. The Error thrown here reports it.
    process.Get("once").As<Napi::Function>().Call(
        process,
        {Napi::String::New(env, "error"), Napi::Function::New(env, [](const Napi::CallbackInfo&) {})});
    // Thrown ahead of the pause, so a failed start is reported without the 30 s wait.
    throw Napi::Error::New(
        env, "The Bexlon Mock Server could not be started: '" + utilities::EchoText(exeName) +
                 "' was not found or could not be run in '" + utilities::EchoText(addonPath) + "'.");
  }
  ScaledPause(kAfterSpawn);
  return result;
}

Napi::Value StartMockServer(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // A plain function does not pass through the Method dispatcher, so Guard is needed here to turn
  // native exceptions, such as the one for a server already running, into JavaScript ones.
  return Guard(env, [&]() -> Napi::Value {
    if (info.Length() < 1 || !info[0].IsFunction())
      throw Napi::TypeError::New(
          env,
          "This is a developer error. StartMockServer should be instantiated with node's "
          "'spawn' function as its first argument.");
    if (info.Length() < 2 || !info[1].IsString())
      throw Napi::TypeError::New(
          env,
          "This is a developer error. StartMockServer should be instantiated with the path "
          "to the addon as a string for its second argument.");
    if (info.Length() < 3 || !info[2].IsString())
      throw Napi::TypeError::New(
          env,
          "This is a developer error. StartMockServer should be instantiated with the name "
          "of the server executable as a string for its third argument.");
    // Optional and lenient: only a real boolean true forces the kill, so 1 or "true" counts as
    // false.
    const bool forceKill = info.Length() >= 4 && info[3].IsBoolean() && info[3].As<Napi::Boolean>().Value();
    // The returned process id and path are dropped: unlike the manager's startServer, this
    // function neither records the process nor connects to it.
    SpawnMockServer(env, info[0].As<Napi::Function>(), info[1].As<Napi::String>().Utf8Value(),
                    info[2].As<Napi::String>().Utf8Value(), "localhost", "55555", forceKill);
    return env.Undefined();
  });
}

}  // namespace bexlon::mockbench::node
