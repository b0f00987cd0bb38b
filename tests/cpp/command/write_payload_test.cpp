// The payload write: blocks of 64 KiB sent as 56-byte data frames, each
// confirmed by a write-status poll, with progress and cancellation.
#include <gtest/gtest.h>

#include <algorithm>

#include "ByteCommandSupport.h"
#include "device/file/commands/FileCommands.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
using device::file::WritePayload;

// Drives the write_payload command against a ByteFacade that replays queued replies and logs the
// locks, frames, pauses and reads in order. The replies have to be queued first, because the write
// runs to its end inside the call. The tests then compare the log, or the frames sorted by Split,
// with the expected exchange. The file number has two different bytes, so the frames show that it
// is sent high byte first, as 01 03.
constexpr std::uint16_t kFile = 0x0103;

// A reply to the status request: bytes 3 and 4 repeat kFile, byte 6 is the data length 1, and the
// last byte is the code. In these tests 6 confirms the block, 255 means busy and 13 is a refusal.
Bytes WriteAck(std::uint8_t code) { return {0x02, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, code}; }
// i * 7 alone would repeat every 256 bytes and hide a swapped or repeated block. The i / 251 term
// shifts it: byte 0 is 0, byte 256 is 1792 + 1, which is 1 modulo 256.
Bytes Pattern(std::size_t n) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Sent once after the data frames of a block. Split knows it by its first two bytes, 01 04.
const std::string kQuery = Request(1, 0x0400, kFile, 0);
// Sent once for each poll, so counting it in the log counts the polls.
const std::string kStatus = Request(2, 0x0000, kFile, 0);

struct Written {
  std::vector<Bytes> data;              // data frames
  std::vector<std::size_t> queryAfter;  // number of data frames sent before each write-status query
};

// Sorts frames by their first byte: 0 is data, 1 followed by 04 is the write-status query. Status
// requests match neither test and are dropped.
Written Split(const std::vector<Bytes>& writes) {
  Written w;
  for (const auto& frame : writes) {
    if (frame.at(0) == 0) w.data.push_back(frame);
    if (frame.at(0) == 1 && frame.at(1) == 0x04) w.queryAfter.push_back(w.data.size());
  }
  return w;
}

// Each test starts with a new facade. A test that loops over cases replaces facade_ itself, since
// queued replies and the log would otherwise carry over.
class WritePayloadTest : public ::testing::Test {
 protected:
  // Runs the write of `data` with `progress` and returns its one response.
  std::shared_ptr<cmd::Response> Write(const Bytes& data, std::uint64_t length = 0,
                                       const WritePayload::Progress& progress = {},
                                       std::int32_t product = device::ProductType::KRN160) {
    int calls = 0;
    std::shared_ptr<cmd::Response> response;
    auto command =
        cmd::CreateCommand(ByteRegistry(), "write_payload", FileArgs(facade_, kFile, data, length, product),
                           [&](std::shared_ptr<cmd::Response> r) {
                             ++calls;
                             response = std::move(r);
                           });
    // The cast to a reference throws if the registry made another type of command. The concrete
    // type is needed because progress is passed to Transfer, not to Execute.
    auto& write = dynamic_cast<WritePayload&>(*command);
    WritePayload::Transfer(write, progress);
    // Checked after every write, failed and canceled ones included: the callback ran exactly once
    // and the lock was given back.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(facade_->LockDepth(), 0);
    return response;
  }
  // Queues one confirmation for each block, so it has to come before the write.
  void Confirm(int blocks) {
    for (int i = 0; i < blocks; ++i) facade_->Queue(WriteAck(6));
  }
  std::shared_ptr<ByteFacade> facade_ = std::make_shared<ByteFacade>("file-transfer");
};

TEST_F(WritePayloadTest, OneShortBlockIsItsPiecesThenTheQueryAndOnePoll) {
  const Bytes data = Pattern(300);
  Confirm(1);
  // Of the 300 bytes only 100 are asked for, sent as pieces of 56 and 44 bytes, 0x38 and 0x2C in
  // the length byte.
  const auto response = Write(data, 100);
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  EXPECT_FALSE(response->retry);
  const Bytes first(data.begin(), data.begin() + 56);
  const Bytes second(data.begin() + 56, data.begin() + 100);
  // One lock covers the whole exchange. Both pieces go out without a reply in between; the single
  // read comes after the status request.
  EXPECT_EQ(facade_->Log(), (std::vector<std::string>{"L", "W 00 00 00 01 03 00 38 " + ToHex(first),
                                                      "W 00 00 00 01 03 01 2C " + ToHex(second), kQuery,
                                                      "S 15", kStatus, "S 15", "R", "U"}));
}

TEST_F(WritePayloadTest, LengthZeroOrBeyondTheDataWritesAllOfIt) {
  // 0 stands for the whole data, and 1000 is cut down to the 120 bytes there are.
  for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{1000}}) {
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    Confirm(1);
    EXPECT_EQ(Write(Pattern(120), length)->statusCode, 200);
    Bytes sent;
    for (const auto& frame : Split(facade_->Writes()).data)
      sent.insert(sent.end(), frame.begin() + 7, frame.end());
    EXPECT_EQ(sent, Pattern(120)) << length;
  }
}

TEST_F(WritePayloadTest, BlocksOf64KiBReportProgressPerConfirmedBlock) {
  // One byte more than 64 KiB, the smallest size that needs a second block.
  const Bytes data = Pattern(0x10001);
  Confirm(2);
  std::vector<int> progress;
  const auto response = Write(data, 0, [&](std::uint8_t p) {
    progress.push_back(p);
    // Returning false lets the write go on; true cancels it.
    return false;
  });
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  // Counted in blocks, not bytes: one of two blocks is 50, although all but one byte has been sent
  // by then.
  EXPECT_EQ(progress, (std::vector<int>{50, 100}));
  const Written w = Split(facade_->Writes());
  ASSERT_EQ(w.data.size(), 1172u);
  // The second query comes only after the last frame, so each block is confirmed by itself. A full
  // block takes 1171 frames.
  EXPECT_EQ(w.queryAfter, (std::vector<std::size_t>{1171, 1172}));
  // Argument bytes count the pieces of each block, modulo 256.
  for (std::size_t i = 0; i < 1171; ++i) ASSERT_EQ(w.data[i][5], static_cast<std::uint8_t>(i)) << i;
  // Piece 1170 modulo 256: 1170 - 4 x 256 = 146.
  EXPECT_EQ(w.data[1170][5], 146);
  EXPECT_EQ(w.data[1170][6], 16);  // 1170 x 56 + 16 = 64 KiB
  // The piece number starts at 0 again with the new block, and the length byte is 1.
  EXPECT_EQ(w.data[1171], (Bytes{0, 0, 0, 0x01, 0x03, 0, 1, data.back()}));
  Bytes sent;
  for (const auto& frame : w.data) sent.insert(sent.end(), frame.begin() + 7, frame.end());
  EXPECT_EQ(sent, data);
}

TEST_F(WritePayloadTest, Krn150WaitsLongerBeforeItsFirstPoll) {
  for (std::int32_t product : {device::ProductType::KRN150, device::ProductType::KRN120}) {
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    Confirm(1);
    Write(Pattern(10), 0, {}, product);
    const auto& log = facade_->Log();
    const auto query = std::find(log.begin(), log.end(), kQuery);
    ASSERT_NE(query, log.end());
    // The pause right after the query is the only entry compared; it is 300 for KRN150 and 15 for
    // KRN120.
    EXPECT_EQ(*(query + 1), product == device::ProductType::KRN150 ? "S 300" : "S 15") << product;
  }
}

// A busy answer repeats the pause, the status request and the read. The query isn't sent again.
TEST_F(WritePayloadTest, BusyPollIsRepeatedUntilTheBlockIsConfirmed) {
  facade_->Queue(WriteAck(255));
  facade_->Queue(WriteAck(6));
  const auto response = Write(Pattern(10));
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  const auto& log = facade_->Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 9, log.end()),
            (std::vector<std::string>{"S 15", kStatus, "S 15", "R", "S 15", kStatus, "S 15", "R", "U"}));
}

// outcome is the status name, code and quoted message in one text; polls is the number of status
// requests expected.
struct FailedBlockCase {
  const char* name;
  std::vector<Bytes> replies;
  std::string outcome;
  std::size_t polls;
};

// The first block the device does not confirm ends the write: no byte of a
// later block is sent, and its status stands, marked for a retry.
TEST_F(WritePayloadTest, AnUnconfirmedBlockStopsTheWrite) {
  // The code in the outcome is not the one from the status table: a refusal shows the 13 the
  // device sent, not 407. After a refusal the confirmation queued behind it isn't asked for, while
  // silence and busy answers are polled five times.
  const std::vector<FailedBlockCase> cases = {
      {"refused", {WriteAck(13), WriteAck(6)}, "ErrorWrite 13 ''", 1},
      {"never answered", {}, "ErrorVoidReply 11 ''", 5},
      {"busy five times",
       {WriteAck(255), WriteAck(255), WriteAck(255), WriteAck(255), WriteAck(255)},
       "ErrorWrite 255 ''",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    for (const auto& r : c.replies) facade_->Queue(r);
    // Two full blocks, so a write that went on would show more than 1171 data frames.
    const auto response = Write(Pattern(0x20000));
    EXPECT_EQ(Outcome(*response), c.outcome);
    EXPECT_TRUE(response->retry);
    EXPECT_EQ(response->retryDelayMs, 200u);
    const Written w = Split(facade_->Writes());
    EXPECT_EQ(w.data.size(), 1171u);
    EXPECT_EQ(w.queryAfter, std::vector<std::size_t>{1171});
    const auto& log = facade_->Log();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), kStatus)), c.polls);
  }
}

TEST_F(WritePayloadTest, CancelAfterTheFirstBlockSendsNothingMore) {
  Confirm(2);
  int calls = 0;
  // Asks to cancel at the first report, made once block one of two is confirmed.
  const auto response = Write(Pattern(0x20000), 0, [&](std::uint8_t p) {
    ++calls;
    EXPECT_EQ(p, 50);
    return true;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Outcome(*response), "ErrorTransferCanceled 432 'Transfer canceled.'");
  EXPECT_EQ(response->details, "The file transfer has been canceled by user.");
  EXPECT_TRUE(response->retry);
  EXPECT_EQ(response->retryDelayMs, 200u);
  const auto& log = facade_->Log();
  // The log ends with the poll of the first block and the unlock: no frame follows to tell the
  // device about the cancel.
  EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
            (std::vector<std::string>{kStatus, "S 15", "R", "U"}));
  EXPECT_EQ(Split(facade_->Writes()).data.size(), 1171u);
}

// Empty data still takes the full exchange: a frame with length byte 0, the query and a poll. It
// counts as one block, so progress reports 100 once.
TEST_F(WritePayloadTest, EmptyDataIsOneEmptyFrameAndFullProgress) {
  Confirm(1);
  std::vector<int> progress;
  const auto response = Write({}, 0, [&](std::uint8_t p) {
    progress.push_back(p);
    return false;
  });
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  EXPECT_EQ(progress, std::vector<int>{100});
  EXPECT_EQ(facade_->Log(), (std::vector<std::string>{"L", "W 00 00 00 01 03 00 00", kQuery, "S 15", kStatus,
                                                      "S 15", "R", "U"}));
}

// The general entry point, which takes no progress callback, has to split the data into the same
// two blocks.
TEST_F(WritePayloadTest, ExecuteWritesWithoutProgress) {
  Confirm(2);
  int calls = 0;
  std::shared_ptr<cmd::Response> response;
  const auto command =
      cmd::CreateCommand(ByteRegistry(), "write_payload", FileArgs(facade_, kFile, Pattern(0x10001)),
                         [&](std::shared_ptr<cmd::Response> r) {
                           ++calls;
                           response = std::move(r);
                         });
  command->Execute();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  EXPECT_EQ(Split(facade_->Writes()).queryAfter, (std::vector<std::size_t>{1171, 1172}));
}

struct UnsentCase {
  // Counted from 0 over all frames sent; this write and the ones after it are refused.
  std::size_t refusedWrite;
  std::string details;
};

TEST_F(WritePayloadTest, UnsentRequestsEndWithATransportError) {
  // 100 bytes: data frames 0 and 1, the query (2), the status request (3).
  const std::vector<UnsentCase> cases = {
      {1, ""},
      {2, "The transport rejected the write command."},
      {3, "The transport rejected the request status write command."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusedWrite);
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    facade_->RefuseWritesFrom(c.refusedWrite);
    Confirm(1);
    const auto response = Write(Pattern(100));
    EXPECT_EQ(response->statusName, "ErrorTransport");
    EXPECT_EQ(response->statusCode, 421);
    // The details tell which request failed. A refused data frame leaves both details and message
    // empty, so only the status name and code report it.
    EXPECT_EQ(response->details, c.details);
    EXPECT_EQ(response->message, c.details.empty() ? "" : "Transport error.");
    EXPECT_TRUE(response->retry);
    // The refused frame is recorded as well, hence the + 1, and nothing is sent after it.
    EXPECT_EQ(facade_->Writes().size(), c.refusedWrite + 1);
  }
}

// The shared form of the data: the command writes the caller's buffer.
TEST_F(WritePayloadTest, SharedDataIsWrittenAsGiven) {
  Confirm(1);
  auto shared = std::make_shared<Bytes>(Pattern(60));
  std::vector<std::any> args = FileArgs(facade_, kFile);
  // Replaces the data argument with a shared pointer to the bytes. The 60 bytes make two frames,
  // 56 + 4.
  args[4] = shared;
  const auto response = RunCommand("write_payload", args, *facade_);
  EXPECT_EQ(response->statusCode, 200);
  EXPECT_EQ(Split(facade_->Writes()).data.size(), 2u);
}

}  // namespace
}  // namespace bexlon::testing
