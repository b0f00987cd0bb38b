// The base of every agent that runs commands for one device: its own copy of
// the command registry, the device's firmware description, the channel
// facades bound under transport labels, the labels in search order, and a
// job queue whose worker runs the agent's commands one at a time.
//
// The device core also uses a plain Invoker (no labels) as a container in
// which to bind one facade and find it again by its key.
//
// Namespace: the invoker lives with the command framework but keeps the
// `bexlon::protocol` namespace that its users name it by; it is the one
// class of this folder outside `bexlon::device::command`.
//
// Stop: an agent stops for good when its Stop is called, when the owner it
// follows (StopWith: its device, the device manager) stops, or when it is
// destroyed. Its waits observe the stop token (GetStopToken): the caller's
// wait for the job thread and the pauses of the command at the device (the
// job runs each command in a configuration::StopScope of that token) end at
// once; the command ends after its current transport read; commands asked
// for afterwards are refused.
//
// Worker: the device parks its agents' job queues while it has no
// connection (ParkWorker): the job thread then ends whenever it has no
// command to run, and a command asked for meanwhile starts it again and runs
// as it would otherwise. Parking stops nothing: that is Stop's part.
//
// Threading: AddChannel, GetChannel, GetProtocols, SetFirmware, GetFirmware,
// SetProtocol, Stop, StopWith, ParkWorker, HasWorker and the stop accessors
// may be called from any thread (one mutex guards the channels, labels,
// firmware and protocol name). The registry is built in the constructor and only read afterwards.
// The destructor stops the agent and then the worker (waiting for a running
// job); it must not run on the worker itself.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/StopToken.h"
#include "Utilities/TaskQueue.h"
#include "device/command/CommandRegistry.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::protocol::channel {
class Facade;
}

namespace bexlon::protocol {

using device::command::ResponseCallback;
// Progress of a long operation in percent; returns true to cancel it.
using ProgressCallback = std::function<bool(std::uint8_t)>;

class Invoker {
 public:
  // Builds the registry and starts the job queue (50 ms start pause).
  explicit Invoker(std::int32_t product);
  // With a registry of the caller's choosing instead of the full one (tests,
  // reduced command sets).
  Invoker(std::int32_t product, device::command::CommandRegistry registry);
  virtual ~Invoker();
  Invoker(const Invoker&) = delete;
  Invoker& operator=(const Invoker&) = delete;

  // The four Invoke forms. The base's do nothing and call no callback.
  // Plain form: a command without values.
  virtual void Invoke(const std::string& name, ResponseCallback callback);
  // Payload form: a command that carries a byte payload (file transfers).
  virtual void Invoke(const std::string& name, std::shared_ptr<std::vector<std::uint8_t>> payload,
                      std::vector<std::any> arguments, ResponseCallback callback, ProgressCallback progress);
  // Further form, overridden by no agent.
  virtual void Invoke(const std::string& name, std::vector<std::any> arguments, ResponseCallback callback,
                      ProgressCallback progress);
  // Values form: a command with values (an empty vector reads).
  virtual void Invoke(const std::string& name, const std::vector<int>& values, ResponseCallback callback);

  // With labels: the facade under the first label (in label order) whose
  // protocol text equals `protocol` (whole text, case-sensitive), else the
  // same for a non-empty `fallback`. Without labels: the facade stored under
  // the key `protocol`, else under the key `fallback` when it is not empty.
  // None found: writes the trace line "Throwing channel not found: " with the
  // product, the protocol and the number of bound channels, and throws
  // utilities::KitError("ErrorTransport").
  virtual std::shared_ptr<channel::Facade> GetChannel(const std::string& protocol,
                                                      const std::string& fallback);
  // A copy of the label list.
  virtual std::vector<std::string> GetProtocols();

  // Stores the facade under the label, replacing what it held.
  void AddChannel(const std::string& label, std::shared_ptr<channel::Facade> facade);
  void SetFirmware(std::shared_ptr<device::firmware::Firmware> firmware);
  std::shared_ptr<device::firmware::Firmware> GetFirmware() const;
  void SetProtocol(const std::string& protocolName);
  std::string GetProtocolName() const;
  std::int32_t GetProduct() const { return product_; }

  // Stops the agent for good (see the top of this file). Any thread.
  void Stop();
  bool IsStopped() const { return stop_.StopRequested(); }
  // Stops the agent when `owner` stops (at once when it has already), in
  // place of the owner followed before.
  void StopWith(const utilities::StopToken& owner);
  // The token that the agent's waits observe.
  utilities::StopToken GetStopToken() const { return stop_.Token(); }
  // Parks (true) or unparks (false) the agent's job queue (see above).
  void ParkWorker(bool parked) { queue_.SetParked(parked); }
  // True while the agent has a job thread.
  bool HasWorker() const { return queue_.HasWorker(); }
  const device::command::CommandRegistry& GetRegistry() const { return registry_; }

 protected:
  // Replaces the label list (derived constructors).
  void SetProtocols(std::vector<std::string> labels);

  // The facade GetChannel returns, or null; `bound` receives the number of
  // bound channels.
  std::shared_ptr<channel::Facade> FindChannel(const std::string& protocol, const std::string& fallback,
                                               std::size_t& bound) const;

  const device::command::CommandRegistry registry_;
  const std::int32_t product_;
  // Requested by Stop, the owner followed, or the destructor.
  utilities::StopSource stop_;
  // Serialises StopWith (apart from mutex_: following an owner that has
  // stopped already runs the stop's callbacks on the spot).
  std::mutex stopLinkMutex_;
  // The worker that runs the agent's jobs; Stop()ped by the destructor.
  utilities::TaskQueue queue_;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<device::firmware::Firmware> firmware_;
  std::vector<std::string> protocols_;
  std::string protocolName_;
  std::map<std::string, std::shared_ptr<channel::Facade>> channels_;
};

}  // namespace bexlon::protocol

namespace bexlon::device::command {

// BuildCommandDescriptors over the agent's own registry.
std::vector<CommandDescriptor> BuildCommandDescriptors(const protocol::Invoker& agent,
                                                       const std::vector<std::any>& probeArgs);

}  // namespace bexlon::device::command
