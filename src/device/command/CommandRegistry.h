// The command registry: command name -> factory.
//
// Every agent builds its own registry once (BuildCommandRegistry) and only
// reads it afterwards; lookups need no lock. The names are ordered byte-wise
// (std::map), so name lists and descriptors come out alphabetically.
//
// Each command family fills the registry through its filler, which builds a
// map of its own names and hands it to MergeCommandMap (a name already
// present keeps its first factory).
#pragma once

#include <any>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/command/Command.h"
#include "device/command/CommandDescriptor.h"

namespace bexlon::device::command {

// Builds the named command from the argument vector and the response
// callback. A factory applies the initial value (argument 5 of a
// configuration command) through a setter, and fails with the exceptions of
// the constructors and setters (utilities::KitError for missing or mistyped
// arguments, UnsupportedCommandException, BoundedValueException<int>).
using CommandFactory =
    std::function<std::shared_ptr<Command>(std::vector<std::any>, const ResponseCallback&)>;
using CommandRegistry = std::map<std::string, CommandFactory>;

// The text that follows the name in the exception of an unknown name.
inline constexpr const char kNotRegisteredText[] =
    " is not a command name that has been registered with the Bexlon Device SDK.";

// An empty registry filled by the six family fillers in this order:
// configuration A-M, configuration N-Z, file, camera, audio streams, block
// transfer.
CommandRegistry BuildCommandRegistry();

// Inserts each entry of `family` whose name `registry` does not hold yet.
void MergeCommandMap(CommandRegistry& registry, CommandRegistry family);

// The six family fillers.
void RegisterConfigurationCommandsAM(CommandRegistry& registry);
void RegisterConfigurationCommandsNZ(CommandRegistry& registry);
void RegisterFileCommands(CommandRegistry& registry);
void RegisterCameraCommands(CommandRegistry& registry);
void RegisterAudioStreamCommands(CommandRegistry& registry);
void RegisterBlockTransferCommands(CommandRegistry& registry);

// Creates the command registered under `name` (exact match).
// - unknown name: UnsupportedCommandException(name + kNotRegisteredText),
//   the name as utilities::EchoText gives it (whole, escaped, bounded);
// - UnsupportedCommandException, BoundedValueException<int> and
//   utilities::KitError from the factory keep their type;
// - any other std::exception (a failed any-cast, an empty factory) becomes a
//   std::runtime_error with the same what() text.
std::shared_ptr<Command> CreateCommand(const CommandRegistry& registry, const std::string& name,
                                       std::vector<std::any> args, const ResponseCallback& callback);

// CreateCommand for an agent, which answers a refusal instead of throwing:
// null, with `refusal` set, when the command refused to be built with
// UnsupportedCommandException ("ErrorUnsupportedCommand"),
// BoundedValueException<int> or any other std::exception
// ("ErrorUnknownArgument") or utilities::KitError (its own status name), the
// exception's text as message and `details` as details. An exception that is
// no std::exception passes through.
std::shared_ptr<Command> CreateCommandOrRefusal(const CommandRegistry& registry, const std::string& name,
                                                std::vector<std::any> args, const ResponseCallback& callback,
                                                const std::string& details,
                                                std::shared_ptr<Response>& refusal);

// The failure that answers a command whose Execute threw `error`: a
// utilities::KitError's status name (as name and message) with its text as
// details; "ErrorTransport" with the text of any other std::exception, or
// `unknownText` for an exception that is none.
std::shared_ptr<Response> ExecutionFailure(std::exception_ptr error, const std::string& unknownText);

// Every name, in registry order.
std::vector<std::string> ListCommandNames(const CommandRegistry& registry);

// Builds every command with the probe arguments (never executed) and
// describes the supported, listed ones: read-write {min, max, step},
// read-only {0, 0, 0}, write-only {min, max, step}; neither readable nor
// writable: left out. A command whose construction refuses the device
// (UnsupportedCommandException, e.g. its firmware check) is left out too,
// and so is one that cannot be built from the probe's argument layout
// (utilities::KitError "ErrorUnknownArgument": the file, block-transfer and
// audio-stream commands); any other exception from CreateCommand ends the
// call.
std::vector<CommandDescriptor> BuildCommandDescriptors(const CommandRegistry& registry,
                                                       const std::vector<std::any>& probeArgs);

// A copy of the command's value names.
std::map<std::uint8_t, std::string> GetValueNames(const Command& command);

// A response callback that drops the response.
void DiscardResponse(std::shared_ptr<Response> response);
// A response callback that drops the response and fulfils `done`. A second
// call for one promise throws std::future_error.
ResponseCallback SignalResponse(std::shared_ptr<std::promise<void>> done);

}  // namespace bexlon::device::command
