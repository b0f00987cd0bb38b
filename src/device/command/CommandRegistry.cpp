/*
 * Fills the table from command name to factory and turns what goes wrong around a command into
 * known exceptions or failure responses. CreateCommand looks a name up and runs its factory, and
 * both CreateCommandOrRefusal and the descriptor list build on it. Descriptors come from really
 * building each command with probe arguments and reading its fields, without executing it.
 */
#include "device/command/CommandRegistry.h"

#include <exception>
#include <stdexcept>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/EchoText.h"
#include "Utilities/KitError.h"

namespace bexlon::device::command {

CommandRegistry BuildCommandRegistry() {
  CommandRegistry registry;
  RegisterConfigurationCommandsAM(registry);
  RegisterConfigurationCommandsNZ(registry);
  RegisterFileCommands(registry);
  // The camera family is merged with MergeCommandMap, so a name registered by the calls above
  // keeps its factory; moving this call could change which one wins.
  RegisterCameraCommands(registry);
  RegisterAudioStreamCommands(registry);
  RegisterBlockTransferCommands(registry);
  return registry;
}

void MergeCommandMap(CommandRegistry& registry, CommandRegistry family) {
  for (auto& [name, factory] : family) {
    registry.emplace(name, std::move(factory));  // keeps an existing entry
  }
}

std::shared_ptr<Command> CreateCommand(const CommandRegistry& registry, const std::string& name,
                                       std::vector<std::any> args, const ResponseCallback& callback) {
  const auto found = registry.find(name);
  if (found == registry.end())
    throw UnsupportedCommandException(utilities::EchoText(name) + kNotRegisteredText);
  // Constructors check their arguments and the device, so refusals arise here. The bare throws
  // keep the type of the listed exceptions; other standard exceptions come out as runtime_error
  // with the text alone.
  try {
    return found->second(std::move(args), callback);
  } catch (const UnsupportedCommandException&) {
    throw;
  } catch (const utilities::BoundedValueException<int>&) {
    throw;
  } catch (const utilities::KitError&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

// On success `refusal` is left as it was, so the returned pointer, not `refusal`, tells the
// outcome. An exception not derived from std::exception still passes through.
std::shared_ptr<Command> CreateCommandOrRefusal(const CommandRegistry& registry, const std::string& name,
                                                std::vector<std::any> args, const ResponseCallback& callback,
                                                const std::string& details,
                                                std::shared_ptr<Response>& refusal) {
  try {
    return CreateCommand(registry, name, std::move(args), callback);
  } catch (const UnsupportedCommandException& e) {
    refusal = MakeFailure("ErrorUnsupportedCommand", e.what(), details);
  } catch (const utilities::BoundedValueException<int>& e) {
    refusal = MakeFailure("ErrorUnknownArgument", e.what(), details);
  } catch (const utilities::KitError& e) {
    refusal = MakeFailure(e.statusName(), e.what(), details);
  } catch (const std::exception& e) {
    refusal = MakeFailure("ErrorUnknownArgument", e.what(), details);
  }
  return nullptr;
}

std::shared_ptr<Response> ExecutionFailure(std::exception_ptr error, const std::string& unknownText) {
  try {
    // Rethrowing recovers the stored exception's type; `error` must not be null, or the behaviour
    // is undefined. Unlike a refusal at creation, the message here is the status name and the
    // exception's text goes to the details.
    std::rethrow_exception(error);
  } catch (const utilities::KitError& e) {
    return MakeFailure(e.statusName(), e.statusName(), e.what());
  } catch (const std::exception& e) {
    return MakeFailure("ErrorTransport", "ErrorTransport", e.what());
  } catch (...) {
    return MakeFailure("ErrorTransport", "ErrorTransport", unknownText);
  }
}

std::vector<std::string> ListCommandNames(const CommandRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& entry : registry) names.push_back(entry.first);
  return names;
}

std::vector<CommandDescriptor> BuildCommandDescriptors(const CommandRegistry& registry,
                                                       const std::vector<std::any>& probeArgs) {
  std::vector<CommandDescriptor> descriptors;
  for (const auto& name : ListCommandNames(registry)) {
    std::shared_ptr<Command> command;
    try {
      // Each call copies the probe vector, so a command cannot use up the arguments of the next
      // one. Building and destroying a command also sets and then clears the process-wide trace
      // context.
      command = CreateCommand(registry, name, probeArgs, DiscardResponse);
    } catch (const UnsupportedCommandException&) {
      // Commands check the firmware when they are built: one that refuses
      // this device is not among its commands. Other failures (bad probe
      // arguments) still end the call.
      continue;
    } catch (const utilities::KitError& e) {
      // The file, block-transfer and audio-stream commands take arguments of
      // their own layout and refuse the probe's: they are no device
      // properties and have no descriptor.
      if (e.statusName() != "ErrorUnknownArgument") throw;
      continue;
    }
    if (!command || !command->supported_ || command->internal_) continue;
    if (!command->readable_ && !command->writable_) continue;
    CommandDescriptor descriptor;
    descriptor.name = name;
    // A read-only command keeps zeros here even when its class has set bounds.
    if (command->writable_) {
      descriptor.min = static_cast<int32_t>(command->min_);
      descriptor.max = static_cast<int32_t>(command->max_);
      descriptor.step = static_cast<int32_t>(command->step_);
    }
    descriptor.writable = command->writable_;
    descriptor.readable = command->readable_;
    descriptor.valueNames = GetValueNames(*command);
    descriptors.push_back(std::move(descriptor));
  }
  return descriptors;
}

std::map<std::uint8_t, std::string> GetValueNames(const Command& command) { return command.valueNames_; }

void DiscardResponse(std::shared_ptr<Response>) {}

// The promise is held through a shared_ptr because std::function needs a copyable callable. The
// callback may run only once: a second set_value throws std::future_error.
ResponseCallback SignalResponse(std::shared_ptr<std::promise<void>> done) {
  return [done = std::move(done)](std::shared_ptr<Response>) { done->set_value(); };
}

}  // namespace bexlon::device::command
