/*
 * Maps client result codes to texts through one table that all lookups share; a code outside the
 * table still gets a text, with its number.
 */
#include "Utilities/socket_library/ClientError.h"

#include "platform/NoDestructor.h"

namespace bexlon::utilities::socket_library {

const std::map<std::int32_t, std::string>& ClientErrorNames() {
  // Initialised on the first call; the language makes other threads wait for that, so callers can
  // read the map without a lock.
  static const platform::NoDestructor<std::map<std::int32_t, std::string>> names({
      {Success, "Error: Success"},
      {InvalidClientState, "Error: InvalidClientState"},
      {InvalidServerState, "Error: InvalidServerState"},
      {PrepareMsgFailed, "Error: PrepareMsgFailed"},
      {SendFailed, "Error: SendFailed"},
      {ReceiveFailed, "Error: ReceiveFailed"},
      {NullAnswer, "Error: NullAnswer"},
      {InvalidSignature, "Error: InvalidSignature"},
      {InvalidClientId, "Error: InvalidClientId"},
      {InvalidServerId, "Error: InvalidServerId"},
      {InvalidCommand, "Error: InvalidCommand"},
      {InvalidRepliedCmd, "Error: InvalidRepliedCmd"},
      {TokenNotFound, "Error: TokenNotFound"},
      {CreateSessionFailed, "Error: CreateSessionFailed"},
      {InvalidSession, "Error: InvalidSession"},
      {CreateDeviceFailed, "Error: CreateDeviceFailed"},
      {InvalidMessageBuffer, "Error: InvalidMessageBuffer"},
      {DeviceIdNotFound, "Error: DeviceIdNotFound"},
      {CommandFailed, "Error: CommandFailed"},
      {RepliedCmdMismatch, "Error: RepliedCmdMismatch"},
  });
  return *names;
}

// The code may come straight from a server's reply header and so be any number: 12 gives "Error:
// TokenNotFound", 42 gives "Error: UnknownError 42".
std::string GetClientErrorName(std::int32_t code) {
  const auto& names = ClientErrorNames();
  const auto found = names.find(code);
  if (found != names.end()) return found->second;
  return "Error: UnknownError " + std::to_string(code);
}

}  // namespace bexlon::utilities::socket_library
