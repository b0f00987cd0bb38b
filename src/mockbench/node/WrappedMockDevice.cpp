/*
 * Lets script control one mock device by passing each call on to a MockDeviceControl and
 * converting arguments and results. NewInstance packs a share of the client and the identifier
 * into two tagged externals and calls the class constructor kept in the instance data. The
 * constructor checks the tags, copies both values and builds the control that the methods use from
 * then on. Script can reach the class but cannot make such externals, so its own attempts to
 * construct one end in an exception. Methods that take arguments check them before they touch the
 * control.
 */
#include "WrappedMockDevice.h"

#include "Binding.h"

namespace bexlon::mockbench::node {
namespace {

// Tags of the two externals a device is constructed with, so that an
// external made elsewhere is never read as a client or an identifier.
const napi_type_tag kClientExternalTag = {0x6d6f636b62656e63ull, 0x68636c69656e7431ull};
// The two tags must differ, so that an identifier passed in the client's place fails the check and
// is not read as a shared pointer.
const napi_type_tag kIdExternalTag = {0x6d6f636b62656e63ull, 0x6864657669636531ull};

using ClientShare = std::shared_ptr<ManagerClient>;

}  // namespace

const napi_type_tag WrappedMockDevice::kTypeTag = {0x6d6f636b62656e63ull, 0x687772646576696full};

// Returns the constructor, which InitAddon must store in the instance data before NewInstance can
// work.
Napi::Function WrappedMockDevice::Init(Napi::Env env) {
  return DefineClass(env, kClassName,
                     {
                         Method<WrappedMockDevice, &WrappedMockDevice::Info>("info"),
                         Method<WrappedMockDevice, &WrappedMockDevice::Connect>("connect"),
                         Method<WrappedMockDevice, &WrappedMockDevice::Disconnect>("disconnect"),
                         Method<WrappedMockDevice, &WrappedMockDevice::Save>("save"),
                         Method<WrappedMockDevice, &WrappedMockDevice::ConnectBar>("connectBar"),
                         Method<WrappedMockDevice, &WrappedMockDevice::DisconnectBar>("disconnectBar"),
                         Method<WrappedMockDevice, &WrappedMockDevice::FactoryReset>("factoryReset"),
                         Method<WrappedMockDevice, &WrappedMockDevice::SetAudioFile>("setAudioFile"),
                         Method<WrappedMockDevice, &WrappedMockDevice::SetBubbleFile>("setBubbleFile"),
                     });
}

Napi::Object WrappedMockDevice::NewInstance(Napi::Env env, const std::shared_ptr<ManagerClient>& client,
                                            const Guid& id) {
  // The external needs a shared pointer of its own on the heap, since the garbage collector may
  // free it long after this call. Its finalizer deletes that share, so the client can stay alive
  // for a while after the last device and the manager have let go of it.
  auto clientExternal = Napi::External<ClientShare>::New(env, new ClientShare(client),
                                                         [](Napi::Env, ClientShare* share) { delete share; });
  clientExternal.TypeTag(&kClientExternalTag);
  // This external holds the bare address of the caller's Guid and has no finalizer. That works
  // because the constructor copies the value before New returns; nothing may read the external
  // later. The const_cast only satisfies the External type, as the constructor does not write
  // through it.
  auto idExternal = Napi::External<Guid>::New(env, const_cast<Guid*>(&id));
  idExternal.TypeTag(&kIdExternalTag);
  return Data(env).deviceConstructor.New({clientExternal, idExternal});
}

WrappedMockDevice::WrappedMockDevice(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedMockDevice>(info) {
  const Napi::Env env = info.Env();
  // The order of the tests matters: the argument must exist and be an external before its tag can
  // be read, and the tag must match before Data() may be taken as a ClientShare. A call of the
  // constructor without arguments stops at the first test.
  if (info.Length() < 1 || !info[0].IsExternal() ||
      !info[0].As<Napi::External<ClientShare>>().CheckTypeTag(&kClientExternalTag))
    throw Napi::Error::New(env, "Objects of type bexlon::MockDevice can only be constructed by native code.");
  if (info.Length() < 2 || !info[1].IsExternal() ||
      !info[1].As<Napi::External<Guid>>().CheckTypeTag(&kIdExternalTag))
    throw Napi::Error::New(env, "Objects of type bexlon::MockDevice need an Id.");
  const ClientShare& client = *info[0].As<Napi::External<ClientShare>>().Data();
  // A copy, not a reference, because the Guid behind the external belongs to the caller of
  // NewInstance.
  const Guid id = *info[1].As<Napi::External<Guid>>().Data();
  device_ = std::make_unique<MockDeviceControl>(client, id);
  // Tagged last, so an object whose construction threw never carries the tag.
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

// Gives script an object with the texts "type" and "id", or null when the control has nothing to
// report.
Napi::Value WrappedMockDevice::Info(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  const auto found = device_->Info();
  if (!found) return env.Null();
  Napi::Object result = Napi::Object::New(env);
  result.Set("type", Napi::String::New(env, found->type));
  result.Set("id", Napi::String::New(env, found->id));
  return result;
}

// The result is true whenever the call returns, so a failure can show only as an exception.
// Disconnect differs: it hands on the control's own answer, which may be false.
Napi::Value WrappedMockDevice::Connect(const Napi::CallbackInfo& info) {
  device_->Connect();
  return Napi::Boolean::New(info.Env(), true);
}

Napi::Value WrappedMockDevice::Disconnect(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), device_->Disconnect());
}

Napi::Value WrappedMockDevice::Save(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::Error::New(env, "Expected a file path string as the first argument.");
  // Anything but a boolean is taken as false, so save(path, 1) does not force. The manager's
  // saveSession is stricter and throws for such a value.
  const bool force = info.Length() >= 2 && info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
  device_->Save(info[0].As<Napi::String>().Utf8Value(), force);
  return env.Null();
}

std::int32_t WrappedMockDevice::BarArgument(const Napi::CallbackInfo& info) const {
  if (info.Length() < 1 || !info[0].IsNumber())
    throw Napi::Error::New(info.Env(), "Expected a bar id number (0|1|2|3|4|5) as the first argument.");
  return info[0].As<Napi::Number>().Int32Value();
}

Napi::Value WrappedMockDevice::ConnectBar(const Napi::CallbackInfo& info) {
  device_->ConnectBar(BarArgument(info));
  return info.Env().Null();
}

Napi::Value WrappedMockDevice::DisconnectBar(const Napi::CallbackInfo& info) {
  device_->DisconnectBar(BarArgument(info));
  return info.Env().Null();
}

Napi::Value WrappedMockDevice::FactoryReset(const Napi::CallbackInfo& info) {
  device_->FactoryReset();
  return Napi::Boolean::New(info.Env(), true);
}

// Only the type is checked here; the text goes to the control as it stands, without a look at
// whether the file exists.
Napi::Value WrappedMockDevice::SetAudioFile(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) throw Napi::Error::New(env, "Expected a path to the file.");
  device_->SetAudioFile(info[0].As<Napi::String>().Utf8Value());
  return Napi::Boolean::New(env, true);
}

Napi::Value WrappedMockDevice::SetBubbleFile(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) throw Napi::Error::New(env, "Expected a path to the file.");
  device_->SetBubbleFile(info[0].As<Napi::String>().Utf8Value());
  return Napi::Boolean::New(env, true);
}

}  // namespace bexlon::mockbench::node
