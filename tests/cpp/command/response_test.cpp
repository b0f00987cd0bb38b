// Response construction and the status-code table.
#include "device/command/Response.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "device/command/StatusCodeTable.h"

namespace bexlon::device::command {
namespace {

TEST(StatusCodeTable, NamesMapToTheirCodes) {
  const struct {
    const char* name;
    int16_t code;
  } cases[] = {
      {"ProgressTransfer", 111},
      {"BusyTransfer", 199},
      {"Success", 200},
      {"SuccessDeleteFile", 214},
      {"ErrorOpenFile", 403},
      {"ErrorPacketSize", 404},
      {"ErrorTransport", 421},
      {"ErrorVoidReply", 424},
      {"ErrorInvalidCmdContext", 426},
      {"ErrorNAK", 433},
      {"ErrorOutOfRange", 439},
      {"ErrorAudioStreamCaptureFailed", 466},
      {"ErrorQLPChannelNotFound", 470},
      {"ErrorQLPBTTransferAborted", 477},
      {"ErrorUnknown", 499},
      {"success", 499},                  // exact, case-sensitive match
      {"ErrorNoActiveConnection", 499},  // not in the table
      {"", 499},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupStatusCode(c.name), c.code);
  }
}

TEST(StatusCodeTable, HoldsSixtySevenNamesInTheirCodeBands) {
  const auto& table = StatusCodeTable();
  EXPECT_EQ(table.size(), 67u);
  std::set<int16_t> codes;
  for (const auto& [name, code] : table) {
    codes.insert(code);
    if (name.rfind("Progress", 0) == 0 || name.rfind("Busy", 0) == 0) {
      EXPECT_LT(code, 200) << name;
    } else if (name.rfind("Success", 0) == 0) {
      EXPECT_GE(code, 200) << name;
      EXPECT_LE(code, 214) << name;
    } else {
      EXPECT_EQ(name.rfind("Error", 0), 0u) << name;
      EXPECT_GE(code, 403) << name;
      EXPECT_LE(code, 499) << name;
    }
  }
  EXPECT_EQ(codes.size(), table.size()) << "two names share a code";
}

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
  EXPECT_EQ(unknown->statusCode, 499);
}

}  // namespace
}  // namespace bexlon::device::command
