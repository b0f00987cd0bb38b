// Response construction and the status-code table.
#include "device/command/Response.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "device/command/StatusCodeTable.h"

namespace bexlon::device::command {
namespace {

// Pins the mapping from status names to numeric codes and the state of a newly made response. The
// first test looks up names one by one, the second walks the table itself for its size, code
// ranges and duplicates, and the third builds responses through MakeResponse, which takes the code
// from the same mapping. A name that isn't in the table gives 499, the code that ErrorUnknown has
// too. A new status therefore needs a row in the first test and a new count in the second.
TEST(StatusCodeTable, EveryNameMapsToItsCode) {
  // The whole table, in code order: a typo in a name or a code shows here.
  const struct {
    const char* name;
    int16_t code;
  } cases[] = {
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
      {"success", 499},                  // exact, case-sensitive match
      {"ErrorNoActiveConnection", 499},  // not in the table
      {"", 499},
  };
  for (const auto& c : cases) {
    // Puts the name in the failure message, since the check itself would print only two numbers
    // for a wrong code.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupStatusCode(c.name), c.code);
  }
}

// The count catches a name added to the table without a row in the test above, which looks up only
// the names it lists.
TEST(StatusCodeTable, HoldsSixtySevenNamesInTheirCodeBands) {
  const auto& table = StatusCodeTable();
  EXPECT_EQ(table.size(), 67u);
  // A set drops duplicates, so at the end its size equals that of the table only if no code is
  // used twice.
  std::set<int16_t> codes;
  for (const auto& [name, code] : table) {
    codes.insert(code);
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    if (name.rfind("Progress", 0) == 0 || name.rfind("Busy", 0) == 0) {
      EXPECT_LT(code, 200) << name;
    } else if (name.rfind("Success", 0) == 0) {
      EXPECT_GE(code, 200) << name;
      EXPECT_LE(code, 214) << name;
    } else {
      // Whatever is neither progress, busy nor success has to be an error by name, so a name with
      // a new prefix fails here until it gets a band of its own.
      EXPECT_EQ(name.rfind("Error", 0), 0u) << name;
      EXPECT_GE(code, 403) << name;
      EXPECT_LE(code, 499) << name;
    }
  }
  EXPECT_EQ(codes.size(), table.size()) << "two names share a code";
}

// Apart from the name and its code a new response is blank: no texts, no retry, no payload.
// Decoders and commands fill it in later.
TEST(MakeResponse, KeepsTheNameAndLooksUpItsCode) {
  const auto ok = MakeResponse("Success");
  EXPECT_EQ(ok->statusName, "Success");
  EXPECT_EQ(ok->statusCode, 200);
  EXPECT_TRUE(ok->message.empty());
  EXPECT_TRUE(ok->details.empty());
  EXPECT_FALSE(ok->retry);
  EXPECT_EQ(ok->retryDelayMs, 0u);
  EXPECT_TRUE(ok->payload.empty());
  EXPECT_EQ(ok->sharedData, nullptr);
  // A 200 response without a decoded value says so.
  EXPECT_EQ(ok->payloadKind, PayloadKind::None);

  const auto unknown = MakeResponse("ErrorNoActiveConnection");
  EXPECT_EQ(unknown->statusName, "ErrorNoActiveConnection");
  // The code alone can't tell this from ErrorUnknown; only the name, kept as given, still says
  // what happened.
  EXPECT_EQ(unknown->statusCode, 499);
}

}  // namespace
}  // namespace bexlon::device::command
