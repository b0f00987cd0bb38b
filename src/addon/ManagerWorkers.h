// The promise workers of the device-manager wrapper: a settlement after an
// optional pause (the mock sources and mock file generation), and the start
// of a mock-server session.
//
// Threading: the pause and the session start run on a pool thread; the
// settlement on the JavaScript thread (none when the environment ends
// first: SettleSafely).
#pragma once

#include <napi.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "Utilities/StopToken.h"

namespace bexlon {
class DeviceManager;
namespace device {
class BackgroundThreads;
}
}  // namespace bexlon

namespace bexlon::addon {

class EnvironmentEnd;

class SettleWorker : public Napi::AsyncWorker {
 public:
  // Resolves with null after `pause` (cut short once the end of the
  // environment or the process has begun: the promise no longer settles).
  static Napi::Value ResolveNull(Napi::Env env, std::chrono::milliseconds pause = {});
  // Rejects after `pause` with a plain Error `message` whose "details" is
  // `details`.
  static Napi::Value Reject(Napi::Env env, std::string message, std::string details,
                            std::chrono::milliseconds pause = {});

 private:
  SettleWorker(Napi::Env env, std::chrono::milliseconds pause, bool fail, std::string message,
               std::string details);
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;

  Napi::Promise::Deferred deferred_;
  std::chrono::milliseconds pause_;
  // Stopped as the end of the environment or the process begins.
  utilities::StopToken endBegun_;
  bool fail_;
  std::string message_;
  std::string details_;
};

// Opens a kelmock session through the native manager's AddMockServerSession
// (connect, initialise, open the session, list its devices), which waits for
// the server and for every exchange with a mock device in flight. Its
// progress lines, then "success." or "Failed to start mock client.", go to
// the diagnostics sink; the promise resolves with null or rejects with
// "Failed to start mock client." (details: the failure or the progress, or
// for a server that cannot be reached, which prints no progress, why).
//
// cleanUp ends the starts of its manager still pending (CancelAll): each
// promise rejects at once with "Failed to start mock client." (details
// kCleanedUpDetails); a start that has not taken its turn yet (queued, or
// waiting behind another start) never connects, and one connecting runs on
// to its own end on its pool thread, unheard. Nor does one that takes its
// turn once the end of the environment or the process has begun; one
// already connecting then ends within its own bounds. Either way a start
// given up before its session is open opens nothing (the manager asks at
// each step of the opening).
//
// Lifetime: the worker shares the manager, so that a cleanUp meanwhile frees
// nothing it uses, and gives its share to the environment's teardown
// threads (HandOver, EnvironmentEnd.h) as soon as the start is done: the
// manager's destructor, which waits for its exchanges in flight, never runs
// on a pool thread (once the environment's end has waited for the teardown
// threads, on a thread of its own that the pool thread waits for by the
// end's deadline at most).
class SessionStartWorker : public Napi::AsyncWorker {
 public:
  static constexpr const char* kCleanedUpDetails = "The device manager was cleaned up.";

  struct Session {
    std::string address;
    std::string port;
    std::string token;
  };
  // The starts of one manager wrapper still pending (JavaScript thread).
  class Pending {
   public:
    // Rejects every one of them and lets none that is still queued start.
    void CancelAll(Napi::Env env);

   private:
    friend class SessionStartWorker;
    std::set<SessionStartWorker*> workers_;
  };

  static Napi::Value Start(Napi::Env env, std::shared_ptr<DeviceManager> manager,
                           std::shared_ptr<device::BackgroundThreads> teardowns,
                           std::shared_ptr<Pending> pending, Session session);
  // A promise rejected as a start that cleanUp ended (a cleanUp during the
  // call itself, before any start was made).
  static Napi::Value RejectCleanedUp(Napi::Env env);
  ~SessionStartWorker() override;

 private:
  SessionStartWorker(Napi::Env env, std::shared_ptr<DeviceManager> manager,
                     std::shared_ptr<device::BackgroundThreads> teardowns, std::shared_ptr<Pending> pending,
                     Session session);
  void Execute() override;
  void OnOK() override;
  void OnError(const Napi::Error& error) override;
  void Cancel(Napi::Env env);

  Napi::Promise::Deferred deferred_;
  std::shared_ptr<DeviceManager> manager_;  // until Execute has ended
  std::shared_ptr<device::BackgroundThreads> teardowns_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<EnvironmentEnd> end_;
  Session session_;
  bool started_ = false;
  std::string failure_;
  std::atomic<bool> cancelled_{false};
  bool settled_ = false;  // JavaScript thread
};

}  // namespace bexlon::addon
