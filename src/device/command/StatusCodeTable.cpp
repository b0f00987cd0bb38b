/*
 * Maps status names to the numeric codes that responses carry. MakeResponse reaches the table
 * through LookupStatusCode, so a new status name needs an entry here before its responses show a
 * code of their own; until then they carry the code for unknown names. The table is filled on
 * first use and only read afterwards, which lets threads look up codes without a lock.
 */
#include "device/command/StatusCodeTable.h"

#include "platform/NoDestructor.h"

namespace bexlon::device::command {

// The first call builds the table; should several threads arrive together, the initialisation of a
// local static makes the others wait until it is complete. Each name and each code occurs once in
// the list, so a code other than 499 points back to a single name.
const StatusCodeMap& StatusCodeTable() {
  // Made once and never destroyed: a device's thread that the process's end
  // leaves running (its bound ran out) may still make responses while the
  // exit handlers run.
  static const platform::NoDestructor<StatusCodeMap> table({
      {"ProgressTransfer", 111},
      {"BusyTransfer", 199},
      {"Success", 200},
      {"SuccessOpenFileWrite", 201},
      {"SuccessOpenFileRead", 202},
      {"SuccessWrite", 206},
      {"SuccessTransfer", 208},
      {"SuccessRead", 212},
      {"SuccessDeleteFile", 214},
      {"ErrorOpenFile", 403},
      {"ErrorPacketSize", 404},
      {"ErrorBufferFull", 405},
      {"ErrorWrite", 407},
      {"ErrorTransfer", 409},
      {"ErrorRead", 411},
      {"ErrorDeleteFile", 412},
      {"ErrorUnknownVersion", 413},
      {"ErrorSequenceNumber", 414},
      {"ErrorUnknownDestination", 415},
      {"ErrorUnknownCategoryId", 416},
      {"ErrorUnknownArgument", 417},
      {"ErrorUnsupportedCommand", 418},
      {"ErrorFirmwareUpdateInProgress", 419},
      {"ErrorTransport", 421},
      {"ErrorCrcHeader", 422},
      {"ErrorCrcData", 423},
      {"ErrorVoidReply", 424},
      {"ErrorUnknownSupportedFunction", 425},
      {"ErrorInvalidCmdContext", 426},
      {"ErrorInternalOnlyCmd", 427},
      {"ErrorInvalidTaggedMessage", 428},
      {"ErrorFileTransferInProgress", 430},
      {"ErrorAudioPlaybackInProgress", 431},
      {"ErrorTransferCanceled", 432},
      {"ErrorNAK", 433},
      {"ErrorDeviceError", 434},
      {"ErrorSrcDestMismatch", 435},
      {"ErrorInvalidLength", 436},
      {"ErrorUnrecognizedCategoryOrFunction", 437},
      {"ErrorUnrecognizedGetSetIdentifier", 438},
      {"ErrorOutOfRange", 439},
      {"ErrorInvalidStreamingHandleArgument", 441},
      {"ErrorWritePastEndOfFile", 442},
      {"ErrorStreamingHandleNotSet", 443},
      {"ErrorStreamAgentInUse", 444},
      {"ErrorStreamTimedOut", 445},
      {"ErrorStreamingHandleIncorrect", 446},
      {"ErrorInvalidStreamingOperation", 447},
      {"ErrorStreamWriteError", 448},
      {"ErrorStreamReadError", 449},
      {"ErrorStreamReadBufferTooSmall", 450},
      {"ErrorStreamWriteIncomplete", 451},
      {"ErrorAudioStreamInfoFailed", 461},
      {"ErrorAudioStreamSubscriptionFailed", 462},
      {"ErrorAudioStreamUnsubscribeFailed", 463},
      {"ErrorAudioStreamSendBufferFailed", 464},
      {"ErrorAudioStreamGetFileBufferFailed", 465},
      {"ErrorAudioStreamCaptureFailed", 466},
      {"ErrorQLPChannelNotFound", 470},
      {"ErrorParsingQLPReply", 471},
      {"ErrorQLPInvalidBTPacket", 472},
      {"ErrorQLPInvalidBTReply", 473},
      {"ErrorQLPBTNAKReply", 474},
      {"ErrorQLPBTInvalidBufferSize", 475},
      {"ErrorQLPBTInvalidArgument", 476},
      {"ErrorQLPBTTransferAborted", 477},
      {"ErrorUnknown", 499},
  });
  // The reference stays valid until the process ends, so callers may keep it.
  return *table;
}

// Does not fail on an unknown name: "ErrorTransport" gives 421, a name without an entry gives
// kStatusUnknown.
int16_t LookupStatusCode(const std::string& statusName) {
  const StatusCodeMap& table = StatusCodeTable();
  const auto found = table.find(statusName);
  // A search with find leaves the table unchanged on a miss. The fallback is the code that
  // "ErrorUnknown" has as well, so the code alone does not tell a missing name from that status;
  // the response's statusName does.
  return found == table.end() ? kStatusUnknown : found->second;
}

}  // namespace bexlon::device::command
