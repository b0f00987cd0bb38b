// WrappedBexlonDeviceManager: the application's entry, the one class that
// JavaScript constructs. It owns at most one bexlon::DeviceManager at a time
// (initialize makes it, cleanUp destroys it), hands out one
// WrappedBexlonDevice per device (the same object for the same device, also
// after a re-plug) and tells JavaScript about device-list changes with the
// event "device-list-change" through the object's applyEmit.
//
// Threading: every method, the wrapper list and the event channel's opening
// and closing run on the JavaScript thread (a mock-server session's start
// runs on a pool thread). OnEvent runs on the native manager's publishing
// threads; it only posts to the event channel (EventChannel), which refuses
// a post once closed: an event that races with cleanUp is dropped, never
// delivered to a released function.
//
// Lifetime: from initialize until cleanUp the object holds itself (a strong
// reference), so that it is not collected while its events may still come,
// also when the application keeps it only through a pending await (an
// initialised manager keeps the event loop alive anyway, through its open
// thread-safe function). cleanUp detaches every device wrapper (their pending
// promises are rejected at once), releases the subscription and aborts the
// event channel (which otherwise keeps the event loop alive), all on
// the JavaScript thread, and hands the native manager to the environment's
// teardown threads (MakeTeardowns), which destroy it without the JavaScript
// thread waiting: the manager's destructor waits for the exchanges its threads
// have in flight (a stalled mock server answers none of them before its read
// time-out). Destruction without cleanUp (the environment's end) ends the
// subscription and closes the channel without touching JavaScript values
// (the environment may have finalised the channel's function already) and
// hands the native manager over the same way. Nothing of a manager handed over
// refers to this object any more (HandOver, EnvironmentEnd.h). A mock-server
// session start (SessionStartWorker) shares the native manager while it runs
// and hands its share to the teardown threads when done; cleanUp rejects the
// starts still pending at once.
#pragma once

#include <napi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ManagerWorkers.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"

namespace bexlon {
class Device;
class DeviceManager;
namespace device {
class BackgroundThreads;
}
}  // namespace bexlon

namespace bexlon::addon {

struct AddonData;
class DeviceCallsInFlight;
class EventChannel;

class WrappedDeviceManager : public Napi::ObjectWrap<WrappedDeviceManager>,
                             public utilities::event::Subscriber<std::string> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonDeviceManager";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);

  // The threads that destroy the native managers of one environment. Every
  // device call in flight whose device cleanUp released (`calls`), and then
  // every teardown still running, is waited for, at most kExitWait in all,
  // when the process emits "exit" (also on process.exit(), which runs no
  // environment clean-up hook) and when the environment is cleaned up (a
  // worker's end, or Node.js ending by itself); a manager or device handed
  // over after that is destroyed on a thread of its own, which the calling
  // thread waits for by the same deadline at most. Those waits, and the
  // threads' own at their destruction, end kExitWait after the first began.
  // A call or teardown that outlasts it is reported once on the diagnostics
  // sink and left to end on its own; it owns what it touches. Sets
  // `data.managerTeardowns` and `data.end` (EnvironmentEnd: that end, whose
  // wait a cleanUp from an "exit" listener that runs after those waits
  // does again) from `data.deviceCalls`.
  static constexpr std::chrono::milliseconds kExitWait{10000};
  static void MakeTeardowns(Napi::Env env, AddonData& data);

  explicit WrappedDeviceManager(const Napi::CallbackInfo& info);
  ~WrappedDeviceManager() override;

  // A native manager's "device-added" or "device-removed" (any thread).
  void OnEvent(void* sender, const utilities::event::EventArgs<std::string>& args) override;

 private:
  Napi::Value GetDevices(const Napi::CallbackInfo& info);
  Napi::Value Initialize(const Napi::CallbackInfo& info);
  Napi::Value CleanUp(const Napi::CallbackInfo& info);
  Napi::Value GetDevice(const Napi::CallbackInfo& info);
  Napi::Value GetDefaultDevice(const Napi::CallbackInfo& info);
  // Device sources (DeviceSources.cpp).
  Napi::Value GetGenericUvcProducts(const Napi::CallbackInfo& info);
  Napi::Value AddManagedUvcProducts(const Napi::CallbackInfo& info);
  Napi::Value RemoveManagedUvcProducts(const Napi::CallbackInfo& info);
  Napi::Value AddMockDirectory(const Napi::CallbackInfo& info);
  Napi::Value RemoveMockDirectory(const Napi::CallbackInfo& info);
  Napi::Value AddMockServerSession(const Napi::CallbackInfo& info);
  // Mock device file generation (MockFileGeneration.cpp).
  Napi::Value GenerateMockDeviceFile(const Napi::CallbackInfo& info);

  Napi::Value ManagedUvcProducts(const Napi::CallbackInfo& info, bool add);
  Napi::Value MockDirectory(const Napi::CallbackInfo& info, bool add);

  // Wraps every listed device that has no wrapper yet; returns, for each
  // wrapper in order, whether the native manager lists its device. Making
  // a wrapper may run the caller's code (which may clean up, or list the
  // devices itself): a caller checks manager_ again.
  std::vector<bool> FindOrWrapDevices(Napi::Env env);
  // Delivers "device-list-change" (JavaScript thread).
  void EmitDeviceListChange(Napi::Env env, Napi::Function applyEmit);
  // Ends the native side: wrappers, subscription, function, manager.
  void TearDown();
  // Whether the manager is the one there was when managersEnded_ was
  // `ended`: none was cleaned up since.
  bool StillLive(std::uint64_t ended) const { return manager_ && managersEnded_ == ended; }
  // Closes the event delivery (any thread may be publishing).
  void CloseEvents();

  // Shared only with a session start in progress (SessionStartWorker).
  std::shared_ptr<DeviceManager> manager_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
  // One wrapper per device ever listed, in the order they were made, with
  // the device it serves (its own, which stays until cleanUp), and each
  // device's place in that list: the look-ups behind getDevices and
  // "device-list-change" cost one step per device, not one per pair of
  // device and wrapper.
  struct Wrapper {
    Napi::ObjectReference object;
    std::shared_ptr<Device> device;
  };
  std::vector<Wrapper> wrappers_;
  std::unordered_map<const Device*, std::size_t> wrapperIndex_;
  Napi::FunctionReference applyEmit_;
  std::mutex eventsMutex_;
  std::shared_ptr<EventChannel> deliveries_;  // guarded by eventsMutex_
  // The environment's teardown threads (AddonData).
  std::shared_ptr<device::BackgroundThreads> teardowns_;
  // The session starts still pending, which cleanUp rejects.
  std::shared_ptr<SessionStartWorker::Pending> sessionStarts_ =
      std::make_shared<SessionStartWorker::Pending>();
  // initialize took a strong reference to this object (Ref), which cleanUp
  // gives back.
  bool held_ = false;
  // How many native managers cleanUp has ended. Reading a method's argument
  // may run the caller's code (a getter, toString, valueOf, a Proxy trap),
  // and that code may clean up (and initialise again): a method that checked
  // for its manager before reading compares this count after (StillLive).
  std::uint64_t managersEnded_ = 0;
  // How many times cleanUp was called, also with no manager: initialize
  // reads its options (the caller's code) before it makes its manager.
  std::uint64_t cleanUps_ = 0;
  // The product ids that generated mock files take when none is given: one
  // count for the object's whole life, with or without a native manager.
  std::atomic<std::int32_t> mockPidCounter_;
};

}  // namespace bexlon::addon
