// The block-transfer commands and the short file write against a scripted
// quorlink facade: the exact frames (expected bytes written out from the
// block-transfer layout, not produced by the packet code), the record's
// counters, the reply reads and the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "ByteCommandSupport.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/file/commands/BlockTransferCommands.h"
#include "device/file/commands/BlockTransferTargets.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace qlp = protocol::quor_link;
using device::file::BTCommand;
using Context = qlp::QlpFileTransferContext;
using Reply = ByteFacade::Reply;

// A send of file 0x0103 as the agent sets it up, target 3.
std::shared_ptr<Context> SendRecord() {
  // Fields that matter across the tests: bt_init chooses its form from newInit, bt_xfer reads data
  // from bytesSent on, and codeIndex 3 is the target that Accept also puts in its replies.
  auto record = std::make_shared<Context>();
  record->fileId = 0x0103;
  record->flags = 1;
  record->fileParameter = 0x10;
  record->codeIndex = 3;
  record->transferId = 7;
  record->windowSize = 0x8000;
  record->blockSize = 0x40000;
  record->frameSize = 0x100000;
  // Unrelated to the ten bytes in data below: the size appears in the full init frame (trailing 23
  // 01 00 00), while bt_xfer is bounded by the size of data.
  record->totalSize = 0x123;
  record->newInit = true;
  // Each byte is its own offset plus 10, so a frame shows where its data was taken from: with
  // bytesSent 2 the first data byte must be 12, 0C in the log.
  record->data = std::make_shared<Bytes>(Bytes{10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  return record;
}

// Builds the argument list shared by the bt_ commands; the refusal test overwrites single slots by
// index, so the order here must stay as it is.
std::vector<std::any> BlockArgs(const std::shared_ptr<protocol::channel::Facade>& facade,
                                std::uint8_t sequence, const std::shared_ptr<Context>& record,
                                std::vector<std::int32_t> values) {
  // std::any keeps the exact type, so version and sequence have to be std::uint8_t; a plain int in
  // slot 2 is refused. Slot 4 is the record, and the values follow from slot 5 on.
  std::vector<std::any> args{FirmwareOf(device::ProductType::ZEPSystemHub), facade, std::uint8_t{0}, sequence,
                             record};
  for (std::int32_t v : values) args.emplace_back(v);
  return args;
}

// The device's accepting reply to a request of `sequence`, in the request's
// direction, carrying `data`.
Bytes Accept(std::uint8_t sequence, std::uint8_t direction = 0, Bytes data = {}, bool negative = false) {
  // Unlike the expected request frames, replies are made with the packet code. Sequence and
  // direction have to match the request: another sequence makes the command read on, another
  // direction ends it with ErrorQLPInvalidBTReply.
  qlp::Packet reply(64, 0, 0x40, sequence, qlp::BlockTransferOpcode::Init, 3, direction, true, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    std::make_shared<Bytes>(std::move(data)), "", true, negative);
  return *reply.wire_;
}

// Holds the facade and record that Run uses at the moment it is called, so a test may replace
// either one between runs to start from a clean log or fresh counters.
class BlockTransferTest : public ::testing::Test {
 protected:
  std::shared_ptr<cmd::Response> Run(const std::string& name, std::uint8_t sequence,
                                     std::vector<std::int32_t> values) {
    return RunCommand(name, BlockArgs(facade_, sequence, record_, std::move(values)), *facade_);
  }
  std::shared_ptr<ByteFacade> facade_ = std::make_shared<ByteFacade>("quorlink", 1088);
  std::shared_ptr<Context> record_ = SendRecord();
};

// One request with its expected bytes. setUp alters a fresh record before the command is built,
// and readsReply decides both the expected log and the expected status text.
struct FrameCase {
  const char* name;
  const char* command;
  std::uint8_t sequence;
  std::vector<std::int32_t> values;
  std::function<void(Context&)> setUp;
  const char* frame;
  bool readsReply;
};

// The sixth byte counts what follows it: 19 in the full init stands for 25 more bytes, 31 in all.
// A mismatch there or in the sequence byte, the third, shows up as a plain string difference in
// the log.
TEST_F(BlockTransferTest, FramesCarryTheHeaderFieldsOfEachCommand) {
  const std::vector<FrameCase> cases = {
      {"full init",
       "bt_init",
       5,
       {1},
       [](Context&) {},
       "CC 00 05 00 02 19 6A FB 04 5A A3 00 07 80 00 00 01 01 03 00 10 00 00 00 10 00 8E 23 01 00 00",
       true},
      {"next frame",
       "bt_init",
       6,
       {0},
       [](Context&) {},
       "CC 00 06 00 02 0F 6A CB 02 5A A3 00 07 80 00 00 10 00 84 01 00",
       true},
      {"next block",
       "bt_init",
       7,
       {0},
       [](Context& r) { r.newInit = false; },
       "CC 00 07 00 02 0B 6A 87 00 5A A3 00 07 00 01 00 84",
       true},
      {"xfer from the record's offset",
       "bt_xfer",
       9,
       {5, 56},
       [](Context& r) { r.bytesSent = 2; },
       "CC 00 09 00 02 0E 68 83 05 5A A3 00 07 06 05 0C 0D 0E 0F 10",
       true},
      {"xfer of a receive carries no data",
       "bt_xfer",
       9,
       {0, 56},
       [](Context& r) { r.receive = true; },
       "CC 00 09 00 02 09 69 83 00 5A A3 00 07 06 05",
       true},
      {"last exec",
       "bt_exec",
       10,
       {1},
       [](Context&) {},
       "CC 00 0A 00 02 09 6C 83 00 5A A3 00 07 00 94",
       true},
      {"frame exec",
       "bt_exec",
       10,
       {0},
       [](Context&) {},
       "CC 00 0A 00 02 09 6C 83 00 5A A3 00 07 00 84",
       true},
      {"abort", "bt_abort", 11, {}, [](Context&) {}, "CC 00 0B 00 02 09 66 C1 00 5A A3 00 10 00 04", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<ByteFacade>("quorlink", 1088);
    record_ = SendRecord();
    c.setUp(*record_);
    // A receive needs its reply in direction 1. The abort case gets a reply as well, which stays
    // in the queue, so a missing R in its log means the command chose not to read.
    facade_->Queue(Accept(c.sequence, record_->receive ? 1 : 0));
    const auto response = Run(c.command, c.sequence, c.values);
    EXPECT_EQ(Outcome(*response), c.readsReply ? "Success 200 'Success'" : "Success 200 ''");
    // The write and any read must lie between L and U, and the whole log is compared, so an
    // additional write, read or pause fails the case too.
    std::vector<std::string> log = {"L", std::string("W ") + c.frame};
    if (c.readsReply) log.push_back("R");
    log.push_back("U");
    EXPECT_EQ(facade_->Log(), log);
  }
}

TEST_F(BlockTransferTest, InitsAdvanceTheRecordWhenTheyAreBuilt) {
  // Two block inits of one frame: block index 1, then 2, in field 2.
  record_->newInit = false;
  // Each run raises blockIndex by one on the same record. Byte 14 of the frame then carries it, as
  // in the next block frame above, where 01 stands after 5A A3 00 07 00.
  for (std::uint8_t n = 1; n <= 2; ++n) {
    facade_->Queue(Accept(n));
    Run("bt_init", n, {0});
    EXPECT_EQ(record_->blockIndex, n);
    EXPECT_EQ(facade_->Writes().back().at(14), n) << "field 2 low byte";
  }
  EXPECT_EQ(record_->frameIndex, 0);
  // A frame init advances the frame index and sends it; a full init neither.
  record_->newInit = true;
  // No reply is queued for these two and the outcome is dropped: the counters move while the
  // command is built, so they are right even when the exchange brings nothing back.
  Run("bt_init", 3, {0});
  EXPECT_EQ(record_->frameIndex, 1);
  Run("bt_init", 4, {1});
  EXPECT_EQ(record_->frameIndex, 1);
  EXPECT_EQ(record_->blockIndex, 2);
  EXPECT_EQ(record_->bytesSent, 0u) << "the agent advances the offset, not the xfer";
}

TEST_F(BlockTransferTest, XferSizeCodeFollowsTheRoomPerFrame) {
  // The high byte is the number of whole 8-byte units less one, and the low byte is 05 when at
  // least one unit fits, else 04. 56 gives 7 - 1 = 6, so 0x0605; 2056 gives 257 - 1 = 256, which
  // no longer fits a byte and leaves 0x0005.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> cases = {
      {1024, 0x7F05}, {8, 0x0005}, {56, 0x0605}, {7, 0x0004}, {0, 0x0004}, {2048, 0xFF05}, {2056, 0x0005}};
  for (const auto& [room, code] : cases) EXPECT_EQ(device::file::XferSizeCode(room), code) << room;
}

TEST_F(BlockTransferTest, RepliesAreReadAgainWhileTheCheckAllowsIt) {
  auto& agent = utilities::logging::g_traceAgent;
  // The trace agent is a global, so the text is dumped first and the agent then set back to size
  // 0, before the checks, to keep this test's tracing out of later ones.
  agent.Initialize(32, false);
  // Nothing ever comes back: five reads, four pauses of the check's delay.
  const auto response = Run("bt_exec", 3, {1});
  std::ostringstream out;
  agent.Dump(out, 32);
  agent.Initialize(0, false);
  EXPECT_EQ(Outcome(*response), "ErrorVoidReply 424 'ErrorVoidReply'");
  EXPECT_EQ(response->details, "The device response timed out or returned a void buffer.");
  EXPECT_TRUE(response->retry);
  const auto& log = facade_->Log();
  // The first two entries, the lock and the frame's write, are skipped. All pauses fall before U,
  // so the lock is kept while waiting and a retry cannot let another exchange in between.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
            (std::vector<std::string>{"R", "S 50", "R", "S 50", "R", "S 50", "R", "S 50", "R", "U"}));
  EXPECT_EQ(facade_->Writes().size(), 1u) << "a retry waits for a later reply; the frame is not sent again";
  const std::string text = out.str();
  // The full stop after the number keeps Retry#1 from also matching a number such as Retry#10.
  for (int i = 1; i <= 4; ++i)
    EXPECT_NE(text.find("   Retry#" + std::to_string(i) + "."), std::string::npos) << i;
  EXPECT_EQ(text.find("Retry#5"), std::string::npos);
  EXPECT_NE(text.find("   BT Command: bt_exec"), std::string::npos);
}

struct ReplyCase {
  const char* name;
  Reply reply;
  std::string outcome;
  std::size_t reads;
};

// Each run sends bt_xfer with sequence 4, so the replies built for 4 belong to it and the one for
// 3 does not.
TEST_F(BlockTransferTest, RepliesDecideTheOutcome) {
  const std::vector<ReplyCase> cases = {
      {"accepted with data", {Reply::Kind::Frame, Accept(4, 0, {1, 2, 3})}, "Success 200 'Success'", 1},
      {"negative acknowledgement",
       {Reply::Kind::Frame, Accept(4, 0, {}, true)},
       "ErrorQLPBTNAKReply 474 'ErrorQLPBTNAKReply'",
       1},
      {"reply in the other direction",
       {Reply::Kind::Frame, Accept(4, 1)},
       "ErrorQLPInvalidBTReply 473 'ErrorQLPInvalidBTReply'",
       1},
      {"reply to another sequence, then the right one",
       {Reply::Kind::Frame, Accept(3)},
       "Success 200 'Success'",
       2},
      {"a failing facade", {Reply::Kind::Throw, {}}, "ErrorTransport 421 'Transport error.'", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<ByteFacade>("quorlink", 1088);
    facade_->Queue(c.reply);
    // A good reply waits behind the tested one. Where one read is expected, an error outcome
    // proves that the command stopped at the first reply; after a reply to sequence 3 the second
    // read takes this one and succeeds.
    facade_->Queue(Accept(4));
    const auto response = Run("bt_xfer", 4, {2, 1024});
    EXPECT_EQ(Outcome(*response), c.outcome);
    const auto& log = facade_->Log();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), "R")), c.reads);
    // Compared as std::string because name is a const char*, where == would compare pointers.
    if (std::string(c.name) == "accepted with data") {
      EXPECT_EQ(response->payloadKind, cmd::PayloadKind::SharedData);
      ASSERT_TRUE(response->sharedData);
      EXPECT_EQ(*response->sharedData, (Bytes{1, 2, 3}));
    }
  }
}

TEST_F(BlockTransferTest, AbortReportsSuccessWithoutReading) {
  // If the abort did read, this negative acknowledgement would turn the outcome into an error. The
  // three log entries are lock, write and unlock.
  facade_->Queue(Accept(2, 0, {}, true));
  const auto response = Run("bt_abort", 2, {});
  EXPECT_EQ(Outcome(*response), "Success 200 ''");
  EXPECT_EQ(facade_->Log().size(), 3u);
}

TEST_F(BlockTransferTest, UnsentFrameIsAWriteError) {
  // Refusal starts with the very first write. A failed write ends the command at once, so the
  // count of reads below stays 0.
  facade_->RefuseWritesFrom(0);
  for (const char* name : {"bt_init", "bt_xfer", "bt_exec", "bt_abort"}) {
    // One value list serves all four: bt_xfer needs two, bt_init and bt_exec one, bt_abort none,
    // and values beyond the needed number are accepted.
    EXPECT_EQ(Outcome(*Run(name, 2, {1, 8})), "ErrorWrite 407 ''") << name;
  }
  EXPECT_EQ(std::count(facade_->Log().begin(), facade_->Log().end(), "R"), 0);
}

// Turns the result of a build into one comparable string: status name and message for a KitError,
// "built" when nothing was thrown. Any other exception passes through and fails the test.
std::string Refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const utilities::KitError& e) {
    return e.statusName() + ": " + e.what();
  }
  return "built";
}

TEST_F(BlockTransferTest, ArgumentsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  const auto make = [&](const std::string& name, std::vector<std::any> args) {
    // name and args are copied into the returned lambda because they are parameters of make and
    // are gone by the time the lambda runs.
    return [&, name, args] { cmd::CreateCommand(ByteRegistry(), name, args, cmd::DiscardResponse); };
  };
  auto args = BlockArgs(facade_, 1, record_, {5, 56});
  auto version255 = args;
  // The type is right and the value is not, which gives "command not enumerated"; wideVersion
  // below is the reverse, an int holding the acceptable value 0, and fails on its type.
  version255[2] = std::uint8_t{255};
  auto noRecord = args;
  // An empty pointer of the right type, so the any_cast would succeed and the null check itself is
  // what gets tested.
  noRecord[4] = std::shared_ptr<Context>();
  auto wideVersion = args;
  wideVersion[2] = 0;
  // The xfer rows run at offset 0 with ten bytes to send: 11 and -1 are refused, while 10 ends
  // exactly at the limit and is built.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {make("bt_xfer", version255), "ErrorUnknownArgument: command not enumerated"},
      {make("bt_init", {args[0], args[1], args[2], args[3]}),
       "ErrorUnknownArgument: a block-transfer command needs its version, sequence and transfer record"},
      {make("bt_init", BlockArgs(facade_, 1, record_, {})),
       "ErrorUnknownArgument: bt_init needs 1 value(s) after its transfer record"},
      {make("bt_exec", BlockArgs(facade_, 1, record_, {})),
       "ErrorUnknownArgument: bt_exec needs 1 value(s) after its transfer record"},
      {make("bt_xfer", BlockArgs(facade_, 1, record_, {5})),
       "ErrorUnknownArgument: bt_xfer needs 2 value(s) after its transfer record"},
      {make("bt_abort", noRecord), "ErrorUnknownArgument: bt_abort needs a block-transfer record"},
      {make("bt_exec", wideVersion),
       "ErrorUnknownArgument: a block-transfer command: argument 2 is not its protocol version (uint8_t)"},
      // The xfer never reads past the bytes to send.
      {make("bt_xfer", BlockArgs(facade_, 1, record_, {11, 56})),
       "ErrorUnknownArgument: bt_xfer: 11 bytes from offset 0 do not lie inside the 10 bytes to send"},
      {make("bt_xfer", BlockArgs(facade_, 1, record_, {-1, 56})),
       "ErrorUnknownArgument: bt_xfer: -1 bytes from offset 0 do not lie inside the 10 bytes to send"},
      {make("bt_xfer", BlockArgs(facade_, 1, record_, {10, 56})), "built"},
  };
  for (const auto& [build, expected] : cases) EXPECT_EQ(Refusal(build), expected);
  // The argument lists hold the same record by pointer, so the offset may change only after the
  // loop above has run. Here 8 + 3 = 11 passes the end at 10.
  record_->bytesSent = 8;
  EXPECT_EQ(Refusal(make("bt_xfer", BlockArgs(facade_, 1, record_, {3, 56}))),
            "ErrorUnknownArgument: bt_xfer: 3 bytes from offset 8 do not lie inside the 10 bytes to send");
  // With zero bytes asked for, the offset alone is at fault: 12 lies beyond the ten bytes, so an
  // empty xfer is no exception to the range check.
  record_->bytesSent = 12;
  EXPECT_EQ(Refusal(make("bt_xfer", BlockArgs(facade_, 1, record_, {0, 56}))),
            "ErrorUnknownArgument: bt_xfer: 0 bytes from offset 12 do not lie inside the 10 bytes to send");
  // Building a command neither locks nor writes, not even for the row that succeeds; that happens
  // only on execution.
  EXPECT_TRUE(facade_->Log().empty());
}

TEST_F(BlockTransferTest, GuardValuesComeFromTheSharedTable) {
  for (std::uint8_t target = 0; target < 4; ++target) {
    EXPECT_EQ(device::file::BlockTransferGuardValue(target), device::file::kBlockTransferGuardValues[target]);
    record_->codeIndex = target;
    // The guard value is already set after construction, so codeIndex must be in the record before
    // the command is created.
    auto command = cmd::CreateCommand(ByteRegistry(), "bt_abort", BlockArgs(facade_, 1, record_, {}),
                                      cmd::DiscardResponse);
    EXPECT_EQ(dynamic_cast<BTCommand&>(*command).guardValue_,
              device::file::kBlockTransferGuardValues[target]);
  }
  // 4 is the first target after those tested above and 0xFF the largest a byte can hold; both give
  // 0 instead of an out-of-range table read.
  EXPECT_EQ(device::file::BlockTransferGuardValue(4), 0);
  EXPECT_EQ(device::file::BlockTransferGuardValue(0xFF), 0);
}

// Same first four slots as BlockArgs, but slot 4 holds an opcode and slot 5 the data in place of a
// transfer record. Replies must use sequence 12 to match.
std::vector<std::any> ShortFileArgs(const std::shared_ptr<protocol::channel::Facade>& facade, Bytes data) {
  return {FirmwareOf(device::ProductType::ZEPSystemHub),
          facade,
          std::uint8_t{0},
          std::uint8_t{12},
          qlp::BlockTransferOpcode::Execute,
          std::make_shared<Bytes>(std::move(data))};
}

TEST_F(BlockTransferTest, ShortFileWriteIsOneExecFrameAndOneRead) {
  // Nothing comes back: the short write does not read again.
  const auto response = RunCommand("write_file_short", ShortFileArgs(facade_, {0xAA, 0xBB, 0xCC}), *facade_);
  // A single R and no pause, where bt_exec would read five times. The length byte 10 counts the 16
  // bytes after it, the last three being the data.
  EXPECT_EQ(facade_->Log(),
            (std::vector<std::string>{
                "L", "W CC 00 0C 00 02 10 0C E1 03 5A A0 00 00 00 03 00 02 00 06 AA BB CC", "R", "U"}));
  EXPECT_EQ(Outcome(*response), "ErrorVoidReply 424 'ErrorVoidReply'");
  EXPECT_EQ(response->details, "The device response timed out or returned a void buffer.");

  facade_ = std::make_shared<ByteFacade>("quorlink", 1088);
  facade_->Queue(Accept(12, 0, {9}));
  const auto accepted = RunCommand("write_file_short", ShortFileArgs(facade_, {1}), *facade_);
  EXPECT_EQ(Outcome(*accepted), "Success 200 'Success'");
  ASSERT_TRUE(accepted->sharedData);
  EXPECT_EQ(*accepted->sharedData, Bytes{9});

  EXPECT_EQ(Refusal([&] {
              auto args = ShortFileArgs(facade_, {});
              // Removes the data and leaves five arguments, so the command has to check the count
              // before it touches slot 5.
              args.pop_back();
              cmd::CreateCommand(ByteRegistry(), "write_file_short", args, cmd::DiscardResponse);
            }),
            "ErrorUnknownArgument: write_file_short needs its version, sequence, opcode and data");
}

}  // namespace
}  // namespace bexlon::testing
