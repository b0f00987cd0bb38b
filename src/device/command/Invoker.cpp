/*
 * Holds what agents share besides the commands themselves: stopping, and finding the channel
 * facade for a protocol. Derived constructors set the labels, AddChannel binds the facades, and
 * GetChannel searches both through FindChannel. Labels, facades, firmware and protocol name sit
 * behind mutex_, which is held only for the copy or search; a facade already handed out stays
 * alive through its shared_ptr even if AddChannel replaces it meanwhile. The stop source and the
 * job queue work apart from that mutex.
 */
#include "device/command/Invoker.h"

#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol {

Invoker::Invoker(std::int32_t product) : Invoker(product, device::command::BuildCommandRegistry()) {}

Invoker::Invoker(std::int32_t product, device::command::CommandRegistry registry)
    : registry_(std::move(registry)), product_(product) {}

Invoker::~Invoker() {
  // Requested before the queue is stopped, so that a running job's waits end early and the wait
  // for the worker is short.
  stop_.RequestStop();
  // Not left to member destruction: that runs in reverse order of declaration, so channels_ and
  // mutex_ would be gone before queue_ while a job could still be looking up a channel.
  queue_.Stop();
}

void Invoker::Stop() { stop_.RequestStop(); }

void Invoker::StopWith(const utilities::StopToken& owner) {
  std::lock_guard<std::mutex> lock(stopLinkMutex_);
  // mutex_ stays free here, so a stop callback that runs inside this call can still use the
  // accessors that lock it.
  stop_.Follow(owner);
}

void Invoker::Invoke(const std::string&, ResponseCallback) {}

void Invoker::Invoke(const std::string&, std::shared_ptr<std::vector<std::uint8_t>>, std::vector<std::any>,
                     ResponseCallback, ProgressCallback) {}

void Invoker::Invoke(const std::string&, std::vector<std::any>, ResponseCallback, ProgressCallback) {}

void Invoker::Invoke(const std::string&, const std::vector<int>&, ResponseCallback) {}

std::shared_ptr<channel::Facade> Invoker::GetChannel(const std::string& protocol,
                                                     const std::string& fallback) {
  std::size_t bound = 0;
  if (auto facade = FindChannel(protocol, fallback, bound)) return facade;
  try {
    // FindChannel has released mutex_ by now, so tracing holds up no other thread; the count was
    // taken under the same lock as the search that failed.
    utilities::logging::g_traceAgent.Trace(
        utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
        "Throwing channel not found: product %d, protocol %s, channels_.size() = %d", product_, protocol,
        static_cast<int>(bound));
  } catch (...) {
    // Tracing must not replace the failure that the caller handles.
  }
  throw utilities::KitError("ErrorTransport", "no channel facade for protocol \"" + protocol + "\"" +
                                                  (fallback.empty() ? "" : " or \"" + fallback + "\"") +
                                                  " (product " + std::to_string(product_) + ", " +
                                                  std::to_string(bound) + " channels bound)");
}

std::shared_ptr<channel::Facade> Invoker::FindChannel(const std::string& protocol,
                                                      const std::string& fallback, std::size_t& bound) const {
  std::lock_guard<std::mutex> lock(mutex_);
  bound = channels_.size();
  // Once labels are set, a facade stored under a key outside the list is not found, even when the
  // key equals the protocol.
  if (!protocols_.empty()) {
    const auto byProtocol = [this](const std::string& text) -> std::shared_ptr<channel::Facade> {
      for (const auto& label : protocols_) {
        const auto found = channels_.find(label);
        // A label with no facade bound yet, or with a null one, is passed over and the search goes
        // on.
        if (found != channels_.end() && found->second && found->second->protocol_ == text) {
          return found->second;
        }
      }
      return nullptr;
    };
    // Every label is tried for the protocol before the fallback is considered, so a match under
    // the last label beats a fallback match under the first.
    if (auto facade = byProtocol(protocol)) return facade;
    if (!fallback.empty()) {
      if (auto facade = byProtocol(fallback)) return facade;
    }
  } else {
    const auto found = channels_.find(protocol);
    if (found != channels_.end() && found->second) return found->second;
    if (!fallback.empty()) {
      const auto second = channels_.find(fallback);
      if (second != channels_.end() && second->second) return second->second;
    }
  }
  return nullptr;
}

std::vector<std::string> Invoker::GetProtocols() {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocols_;
}

void Invoker::AddChannel(const std::string& label, std::shared_ptr<channel::Facade> facade) {
  std::lock_guard<std::mutex> lock(mutex_);
  channels_[label] = std::move(facade);
}

void Invoker::SetFirmware(std::shared_ptr<device::firmware::Firmware> firmware) {
  std::lock_guard<std::mutex> lock(mutex_);
  firmware_ = std::move(firmware);
}

std::shared_ptr<device::firmware::Firmware> Invoker::GetFirmware() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firmware_;
}

void Invoker::SetProtocol(const std::string& protocolName) {
  std::lock_guard<std::mutex> lock(mutex_);
  protocolName_ = protocolName;
}

std::string Invoker::GetProtocolName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolName_;
}

void Invoker::SetProtocols(std::vector<std::string> labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty list switches FindChannel back to lookup by key.
  protocols_ = std::move(labels);
}

}  // namespace bexlon::protocol

namespace bexlon::device::command {

std::vector<CommandDescriptor> BuildCommandDescriptors(const protocol::Invoker& agent,
                                                       const std::vector<std::any>& probeArgs) {
  return BuildCommandDescriptors(agent.GetRegistry(), probeArgs);
}

}  // namespace bexlon::device::command
