// Helpers of the transfer-agent tests: an agent bound to simulated devices,
// scripted commands that answer from a list and count how often they were
// built, a recording sleeper and a result collector.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SimFileDevice.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Sleeper.h"
#include "device/file/TransferAgent.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::testing {

namespace cmd = device::command;
using device::file::TransferAgent;

inline std::shared_ptr<cmd::Response> Answer(const std::string& name, std::int16_t code,
                                             const std::string& message = "") {
  auto r = cmd::MakeResponse(name);
  r->statusCode = code;
  r->message = message;
  return r;
}

// "name code 'message'" of a response, for one-line comparisons.
inline std::string Outcome(const cmd::Response& r) {
  return r.statusName + " " + std::to_string(r.statusCode) + " '" + r.message + "'";
}

// What scripted commands answer, and what they saw.
struct Script {
  std::mutex mutex;
  std::deque<std::shared_ptr<cmd::Response>> answers;  // then "Success" 200
  int built = 0;
  int executed = 0;
  std::vector<std::vector<std::any>> args;
  bool callBack = true;  // false: Execute returns without calling back
  // Execute waits until `release` is set (a command that hangs).
  bool hang = false;
  bool release = false;
  bool hanging = false;
  // Execute pauses until its stop (the scope's, as a command's pauses
  // observe it), at most 20 s; `stopSeen` tells whether the stop ended it.
  bool pausesUntilStopped = false;
  bool stopSeen = false;
  std::condition_variable changed;

  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  void WaitUntilHanging() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return hanging; });
  }
};

class ScriptedCommand : public cmd::Command {
 public:
  ScriptedCommand(std::vector<std::any> args, cmd::ResponseCallback callback, std::shared_ptr<Script> script)
      : Command(std::move(args), std::move(callback)), script_(std::move(script)) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    ++script_->built;
    script_->args.push_back(args_);
  }
  void Execute() override {
    std::shared_ptr<cmd::Response> answer = cmd::MakeResponse("Success");
    bool callBack = true;
    {
      std::unique_lock<std::mutex> lock(script_->mutex);
      ++script_->executed;
      if (script_->hang) {
        script_->hanging = true;
        script_->changed.notify_all();
        script_->changed.wait(lock, [this] { return script_->release; });
      }
      if (script_->pausesUntilStopped) {
        script_->hanging = true;
        script_->changed.notify_all();
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!device::configuration::StopRequested() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        lock.lock();
        script_->stopSeen = device::configuration::StopRequested();
      }
      if (!script_->answers.empty()) {
        answer = script_->answers.front();
        script_->answers.pop_front();
      }
      callBack = script_->callBack;
    }
    if (callBack) callback_(answer);
  }
  void ProcessResponse(std::shared_ptr<cmd::Response>) override {}

 private:
  std::shared_ptr<Script> script_;
};

// The full registry with `name` answered by `script`.
inline cmd::CommandRegistry ScriptedRegistry(const std::string& name, const std::shared_ptr<Script>& script) {
  cmd::CommandRegistry registry = cmd::BuildCommandRegistry();
  registry[name] = [script](std::vector<std::any> args, const cmd::ResponseCallback& callback) {
    return std::make_shared<ScriptedCommand>(std::move(args), callback, script);
  };
  return registry;
}

inline std::shared_ptr<device::firmware::Firmware> FirmwareOf(std::int32_t product) {
  return std::make_shared<device::firmware::Firmware>(device::firmware::Firmware{product, 1, 2, 3, 0});
}

// Records every pause of the process-wide sleeper instead of sleeping.
class RecordingSleeper {
 public:
  RecordingSleeper() {
    device::configuration::SetSleeper([this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back(d.count());
    });
  }
  ~RecordingSleeper() { device::configuration::SetSleeper({}); }
  std::vector<long> Pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> pauses_;
};

// Every response handed to a callback, in order; any thread.
class Collector {
 public:
  cmd::ResponseCallback Callback() {
    return [this](std::shared_ptr<cmd::Response> r) {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_.push_back(std::move(r));
      changed_.notify_all();
    };
  }
  std::vector<std::shared_ptr<cmd::Response>> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_.size();
  }
  // Waits (bounded) until `n` responses have come.
  bool WaitFor(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return responses_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<cmd::Response>> responses_;
};

// A device model behind two in-process facades: "file-transfer" over
// 64-byte writes bound under "hid", "quorlink" over `qlpWrite`-byte writes
// under "hid-qlp".
struct ModelRig {
  explicit ModelRig(std::size_t qlpWrite = 1460, cmd::CommandRegistry registry = cmd::BuildCommandRegistry(),
                    std::int32_t product = device::ProductType::KRN160)
      : device(std::make_shared<SimFileDevice>()),
        file(std::make_shared<ModelFacade>(device, "file-transfer", 64)),
        qlp(std::make_shared<ModelFacade>(device, "quorlink", qlpWrite)),
        agent(std::make_unique<TransferAgent>(product, std::move(registry))) {
    agent->AddChannel("hid", file);
    agent->AddChannel("hid-qlp", qlp);
    agent->SetFirmware(FirmwareOf(product));
  }

  RecordingSleeper sleeper;
  std::shared_ptr<SimFileDevice> device;
  std::shared_ptr<ModelFacade> file;
  std::shared_ptr<ModelFacade> qlp;
  std::unique_ptr<TransferAgent> agent;
};

// Bytes that differ from position to position.
inline Bytes Pattern(std::size_t size, std::uint32_t seed = 0x12345678) {
  Bytes data(size);
  std::uint32_t x = seed;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return data;
}

}  // namespace bexlon::testing
