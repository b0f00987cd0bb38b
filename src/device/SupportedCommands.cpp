// The list of the commands a device supports: built once per initialisation
// by constructing every registered command for the device's firmware and
// channel, and copied into a mock facade so that the simulated device knows
// the same commands.
#include <any>
#include <exception>
#include <future>
#include <string>

#include "Utilities/logging/TraceAgent.h"
#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "mock/channel/Mock.h"
#include "network/transport/ChannelType.h"

namespace bexlon {

using device::command::CommandDescriptor;
using network::transport::ChannelType;
using utilities::logging::g_traceAgent;

void Device::LoadSupportedCommands() {
  const auto agent = GetConfigurationAgent();
  if (!agent) return;
  std::shared_ptr<protocol::channel::Facade> facade;
  std::vector<CommandDescriptor> commands;
  try {
    facade = agent->GetChannel("quorlink", "config");
    // Source byte 0: the commands are built without an operation and never
    // run.
    const std::vector<std::any> probe{GetFirmware(),
                                      facade,
                                      static_cast<std::uint8_t>(255),
                                      static_cast<std::uint8_t>(1),
                                      static_cast<std::uint8_t>(0),
                                      std::vector<int>{}};
    commands = device::command::BuildCommandDescriptors(*agent, probe);
  } catch (const std::exception& e) {
    // The device keeps the list it had.
    g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                       "Supported commands not loaded: %s", std::string(e.what()));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(commandsMutex_);
    supportedCommands_ = commands;
  }

  const std::int32_t transport = facade && facade->transport_ ? facade->transport_->type_ : -1;
  if (transport == static_cast<std::int32_t>(ChannelType::File) ||
      transport == static_cast<std::int32_t>(ChannelType::Socket)) {
    if (auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(facade))
      mock->SetSupportedCommands(commands);
  }

  // A successful read leaves the value in the agent's context cache, against
  // which it checks the restricted commands; a failed one changes nothing.
  for (const auto& descriptor : commands) {
    if (!agent->IsContextProperty(descriptor)) continue;
    GetProperty(descriptor.name, [](std::shared_ptr<device::command::Response>) {});
  }
}

std::vector<CommandDescriptor> Device::GetSupportedCommands() const {
  std::lock_guard<std::mutex> lock(commandsMutex_);
  return supportedCommands_;
}

bool Device::HasCommand(const std::string& name) const {
  std::lock_guard<std::mutex> lock(commandsMutex_);
  for (const auto& descriptor : supportedCommands_) {
    if (descriptor.name == name) return true;
  }
  return false;
}

}  // namespace bexlon
