// Result codes of the mock-server client and their texts.
//
// Codes 1 to 9, 11, 16 (for a reply larger than the client accepts) and 19
// are set by the client itself; 10 and 12 to 18 arrive as the server's result
// codes. The table is built once and never changes; any thread may read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bexlon::utilities::socket_library {

enum ClientError : std::int32_t {
  Success = 0,
  InvalidClientState = 1,
  InvalidServerState = 2,
  PrepareMsgFailed = 3,
  SendFailed = 4,
  ReceiveFailed = 5,
  NullAnswer = 6,
  InvalidSignature = 7,
  InvalidClientId = 8,
  InvalidServerId = 9,
  InvalidCommand = 10,
  InvalidRepliedCmd = 11,
  TokenNotFound = 12,
  CreateSessionFailed = 13,
  InvalidSession = 14,
  CreateDeviceFailed = 15,
  InvalidMessageBuffer = 16,
  DeviceIdNotFound = 17,
  CommandFailed = 18,
  // A session-level reply that answers another command than the one sent.
  RepliedCmdMismatch = 19,
};

// Code -> text, every text beginning "Error: ".
const std::map<std::int32_t, std::string>& ClientErrorNames();

// The text of `code`; a code without an entry gets "Error: UnknownError "
// followed by the number, never a text that reads as success.
std::string GetClientErrorName(std::int32_t code);

}  // namespace bexlon::utilities::socket_library
