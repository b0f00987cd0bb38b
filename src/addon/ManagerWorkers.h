// The promise workers of the device-manager wrapper: no device work, only a
// settlement after an optional pause on a pool thread (the mock sources and
// mock file generation).
//
// Threading: the pause runs on a pool thread; the settlement on the
// JavaScript thread.
#pragma once

#include <napi.h>

#include <chrono>
#include <string>

namespace bexlon::addon {

class SettleWorker : public Napi::AsyncWorker {
 public:
  // Resolves with null after `pause`.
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
  bool fail_;
  std::string message_;
  std::string details_;
};

}  // namespace bexlon::addon
