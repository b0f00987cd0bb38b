// The file-transfer commands against a scripted "file-transfer" facade:
// the exact requests, their order, the pauses between them and the
// response each exchange ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "ByteCommandSupport.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/file/commands/FileCommands.h"
#include "protocol/file_transfer/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
using Reply = ByteFacade::Reply;

// The reply builders below write this id out as 0x07 in byte 4 of a status reply and of a data
// frame, so a change here has to be made there too.
constexpr std::uint16_t kFile = 7;

// A status reply whose first payload byte is `code`.
Bytes StatusReply(std::uint8_t code) { return {0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, code}; }
// A transfer-state reply: the count byte is the state itself.
Bytes StateReply(std::uint8_t state) { return {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, state}; }
// A data frame of `bytes`.
Bytes DataFrame(std::uint8_t index, const Bytes& bytes) {
  // Sized first, then filled: GCC 12 at -O3 reports an insert after a
  // seven-byte initialiser as out of bounds (a false positive).
  const std::uint8_t header[] = {
      0x00, 0x01, 0x00, 0x00, 0x07, index, static_cast<std::uint8_t>(bytes.size())};
  // Seven header bytes and 56 payload bytes make a 63-byte frame, the largest used here. The count
  // byte in the header is a single byte, so a payload above 255 bytes would announce a wrong
  // length.
  Bytes frame(sizeof(header) + bytes.size());
  std::copy(std::begin(header), std::end(header), frame.begin());
  std::copy(bytes.begin(), bytes.end(), frame.begin() + sizeof(header));
  return frame;
}
// Bytes that count up from `first`, wrapping after 255. Frames built from adjoining ranges join
// into one run: Counting(56, 0) followed by Counting(56, 56) equals Counting(112), which lets a
// test spot a lost, repeated or swapped frame by comparing the whole payload.
Bytes Counting(std::size_t n, std::uint8_t first = 0) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

const std::string kStatus = Request(2, 0x0000, kFile, 0);
// The log of one status poll: the request is written, the command sleeps, then it reads once. "S
// n" is a pause of n ms and "R" a read; "L" and "U" around an exchange are the lock taken and
// released.
std::vector<std::string> Poll(int delayMs) { return {kStatus, "S " + std::to_string(delayMs), "R"}; }

class FileCommandTest : public ::testing::Test {
 protected:
  // Builds the arguments around the current facade_ and returns the finished response. Replies
  // must therefore be queued, and refusals set up, before the call.
  std::shared_ptr<cmd::Response> Run(const std::string& name, Bytes data = {}, std::uint64_t length = 0) {
    return RunCommand(name, FileArgs(facade_, kFile, std::move(data), length), *facade_);
  }
  // Tests that loop over cases replace this for each case, so that unread replies, refusals and
  // log lines of one case do not leak into the next.
  std::shared_ptr<ByteFacade> facade_ = std::make_shared<ByteFacade>("file-transfer");
};

struct PollCase {
  const char* name;
  const char* command;
  // Handed out in order, one per read. Once they run out the device counts as silent, which is how
  // the empty list plays a device that never answers.
  std::vector<Bytes> replies;
  std::vector<std::string> log;
  std::string outcome;
  // The mark and the delay are advice to whoever receives the response. The command does not act
  // on them itself: its log ends at "U" with no further request.
  bool retry;
  std::uint64_t retryDelayMs;
};

// Open, delete and close: the command request, then status polls read as
// answers to the command request, with each command's own delays and
// retry bytes. A failed poll keeps the device's byte as the code and says
// so in the status name.
TEST_F(FileCommandTest, CommandRequestsPollTheDeviceStatus) {
  const std::string openWrite = Request(1, 0x0100, kFile, 1);
  const std::string openRead = Request(1, 0x0200, kFile, 1);
  const std::string close = Request(1, 0x0500, kFile, 0);
  const std::string remove = Request(1, 0x0700, kFile, 1);
  // Each command takes its own acknowledgement byte: 1 for open to write, 2 for open to read, 8
  // for close, 14 for delete. An all-zero frame is silence and is polled again after 500 ms by
  // open and close, while delete polls again after 15 ms when busy (255). Five polls are the
  // limit: a silent close pauses 15 + 5 * 100 + 4 * 500 = 2515 ms in total. In the last case the
  // state byte 0x80 comes back as code 128.
  const std::vector<PollCase> cases = {
      {"open for write acknowledged",
       "open_file_for_write",
       {StatusReply(1)},
       Join({{"L", openWrite, "S 15"}, Poll(100), {"U"}}),
       "Success 200 ''",
       false,
       0},
      {"open for write answered with the read acknowledgement",
       "open_file_for_write",
       {StatusReply(2)},
       Join({{"L", openWrite, "S 15"}, Poll(100), {"U"}}),
       "ErrorOpenFile 2 ''",
       false,
       0},
      {"open for read answered busy is not polled again",
       "open_file_for_read",
       {StatusReply(255)},
       Join({{"L", openRead, "S 15"}, Poll(100), {"U"}}),
       "ErrorOpenFile 255 ''",
       true,
       15},
      {"open for read polled while the device is silent",
       "open_file_for_read",
       {Bytes(63, 0), Bytes(63, 0), StatusReply(2)},
       Join({{"L", openRead, "S 15"}, Poll(100), {"S 500"}, Poll(100), {"S 500"}, Poll(100), {"U"}}),
       "Success 200 ''",
       false,
       0},
      {"close on a device that never answers",
       "close_file",
       {},
       Join({{"L", close, "S 15"},
             Poll(100),
             {"S 500"},
             Poll(100),
             {"S 500"},
             Poll(100),
             {"S 500"},
             Poll(100),
             {"S 500"},
             Poll(100),
             {"U"}}),
       "ErrorVoidReply 11 ''",
       true,
       200},
      {"close acknowledged",
       "close_file",
       {StatusReply(8)},
       Join({{"L", close, "S 15"}, Poll(100), {"U"}}),
       "Success 200 ''",
       false,
       0},
      {"close refused with 10 is marked for a later retry",
       "close_file",
       {StatusReply(10)},
       Join({{"L", close, "S 15"}, Poll(100), {"U"}}),
       "ErrorTransfer 10 ''",
       true,
       200},
      {"delete busy, then acknowledged",
       "request_delete_file",
       {StatusReply(255), StatusReply(14)},
       Join({{"L", remove, "S 15"}, Poll(15), {"S 15"}, Poll(15), {"U"}}),
       "Success 200 ''",
       false,
       0},
      {"delete busy five times",
       "request_delete_file",
       {StatusReply(255), StatusReply(255), StatusReply(255), StatusReply(255), StatusReply(255)},
       Join({{"L", remove, "S 15"},
             Poll(15),
             {"S 15"},
             Poll(15),
             {"S 15"},
             Poll(15),
             {"S 15"},
             Poll(15),
             {"S 15"},
             Poll(15),
             {"U"}}),
       "ErrorDeleteFile 255 ''",
       true,
       15},
      {"delete answered with a reply of another kind",
       "request_delete_file",
       {StateReply(0x80)},
       Join({{"L", remove, "S 15"}, Poll(15), {"U"}}),
       "ErrorDeleteFile 128 ''",
       false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    for (const auto& r : c.replies) facade_->Queue(r);
    const auto response = Run(c.command);
    EXPECT_EQ(facade_->Log(), c.log);
    EXPECT_EQ(Outcome(*response), c.outcome);
    EXPECT_EQ(response->retry, c.retry);
    EXPECT_EQ(response->retryDelayMs, c.retryDelayMs);
  }
}

TEST_F(FileCommandTest, CloseTracesItsPollAtInfoLevel) {
  auto& agent = utilities::logging::g_traceAgent;
  // The agent is shared by the whole process. It is set up before the command runs, dumped while
  // that setup still holds, and then set up again with 0 so that later tests do not go on with
  // this one's setting.
  agent.Initialize(32, false);
  facade_->Queue(StatusReply(8));
  Run("close_file");
  std::ostringstream out;
  agent.Dump(out, 32);
  agent.Initialize(0, false);
  const std::string text = out.str();
  // The leading spaces are part of the match, and tries count from 1. Each line is looked for on
  // its own, so their order is not checked.
  for (const char* line : {"CloseFile: closefile request.", "   CloseFile: closefile status try#1 ==>",
                           "   CloseFile: <== closefile status try#1"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_NE(text.find("Info"), std::string::npos) << text;
  // This searches the whole dump, so a single verbose line from anything the command calls would
  // fail the test.
  EXPECT_EQ(text.find("Verbose"), std::string::npos) << text;
}

struct RefusalCase {
  const char* command;
  // Counted from 0 over the writes of one exchange. For cancel_file_transfer, writes 0, 1 and 2
  // are the 0x0800 request and then the two state requests; for read_payload, write 0 is the
  // status request that follows the data.
  std::size_t refusedWrite;  // the first write the facade refuses
  const char* details;
};

// A request the transport does not send ends the exchange with
// "ErrorTransport" and names the request that failed.
TEST_F(FileCommandTest, UnsentRequestsEndWithATransportError) {
  const std::vector<RefusalCase> cases = {
      {"open_file_for_read", 0, "The transport rejected the open command."},
      {"open_file_for_read", 1, "The transport rejected the request status open command."},
      {"request_delete_file", 0, "The transport rejected the delete command."},
      {"request_delete_file", 1, "The transport rejected the request status delete command."},
      {"close_file", 0, "The transport rejected the write command."},
      {"close_file", 1, "The transport rejected the request status write command."},
      {"cancel_file_transfer", 0, "The transport rejected the request status write command."},
      {"cancel_file_transfer", 1, "The transport rejected the write command."},
      {"cancel_file_transfer", 2, "The transport rejected the request status write command."},
      {"request_file_transfer_status", 0, "The transport rejected the write command."},
      {"request_file_transfer_status", 1, "The transport rejected the request status write command."},
      {"read_payload", 0, "The transport rejected the request status write command."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " refusing write " + std::to_string(c.refusedWrite));
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    facade_->RefuseWritesFrom(c.refusedWrite);
    // A frame shorter than 56 bytes ends the data phase, so read_payload gets as far as its first
    // write. The other commands meet their refused write before any read and leave this frame in
    // the queue.
    facade_->Queue(DataFrame(0, Counting(3)));  // read_payload's one (short) data frame
    const auto response = Run(c.command);
    EXPECT_EQ(Outcome(*response), "ErrorTransport 421 'Transport error.'");
    EXPECT_EQ(response->details, c.details);
    // The facade records the refused write as well, hence the + 1.
    EXPECT_EQ(facade_->Writes().size(), c.refusedWrite + 1) << "nothing is sent after the refused request";
    // close_file asks for a retry even when its request never left; the other commands here do
    // not.
    EXPECT_EQ(response->retry, std::string(c.command) == "close_file");
  }
}

// A facade that throws in the middle of an exchange: the lock is released
// and the one callback reports the failure.
TEST_F(FileCommandTest, FacadeFailuresEndInOneTransportError) {
  for (const char* name : {"open_file_for_write", "request_delete_file", "close_file", "cancel_file_transfer",
                           "request_file_transfer_status", "read_payload", "write_payload"}) {
    SCOPED_TRACE(name);
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    // The throw comes at the first read. For read_payload that is a data read, before it has
    // written anything; the 10 bytes passed below give write_payload something to send.
    facade_->Queue(Reply{Reply::Kind::Throw, {}});
    const auto response = Run(name, Counting(10));
    EXPECT_EQ(Outcome(*response), "ErrorTransport 421 'Transport error.'");
    EXPECT_EQ(response->details, "the device vanished during the read");
    EXPECT_EQ(facade_->Log().back(), "U");
  }
  facade_ = std::make_shared<ByteFacade>("file-transfer");
  // With true the refused write throws instead of reporting failure, so the details carry the
  // exception's text and not "The transport rejected the open command."
  facade_->RefuseWritesFrom(0, true);
  EXPECT_EQ(Run("open_file_for_write")->details, "the device vanished during the write");
}

struct StateCase {
  const char* command;
  // A whole Reply rather than bytes, so that a case can also queue a read that yields a null
  // packet. Null and an all-zero frame must end alike, in ErrorVoidReply.
  Reply reply;
  std::string outcome;
};

TEST_F(FileCommandTest, TransferStatusAndCancelReadTheDeviceState) {
  // Two requests go out before the one read, and both carry file id 0 because the state belongs to
  // the device and not to a file. Cancel reports whatever state it then reads, so an answer of
  // 0x81 is still a success with the text 'In progress'. A status reply, which starts with 0x02
  // instead of 0x03, cannot be parsed as a state.
  const std::string query = Request(3, 0x0000, 0, 0);
  const std::string read = Request(3, 0x0100, 0, 0);
  const std::vector<StateCase> cases = {
      {"request_file_transfer_status", {Reply::Kind::Frame, StateReply(0x80)}, "Success 200 'Idle'"},
      {"request_file_transfer_status", {Reply::Kind::Frame, StateReply(0x81)}, "Success 200 'In progress'"},
      {"request_file_transfer_status", {Reply::Kind::Frame, Bytes(63, 0)}, "ErrorVoidReply 11 ''"},
      {"request_file_transfer_status", {Reply::Kind::Null, {}}, "ErrorVoidReply 11 ''"},
      {"request_file_transfer_status", {Reply::Kind::Frame, StatusReply(1)}, "ErrorBadParseTarget 0 ''"},
      {"cancel_file_transfer", {Reply::Kind::Frame, StateReply(0x80)}, "Success 200 'Idle'"},
      {"cancel_file_transfer", {Reply::Kind::Frame, StateReply(0x81)}, "Success 200 'In progress'"},
  };
  for (const auto& c : cases) {
    // The parentheses make the inner sum a std::string first; without them two char pointers would
    // be added, which does not compile.
    SCOPED_TRACE(c.command + (" " + c.outcome));
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    facade_->Queue(c.reply);
    const auto response = Run(c.command);
    EXPECT_EQ(Outcome(*response), c.outcome);
    const std::vector<std::string> status = {query, "S 15", read, "S 15", "R", "U"};
    // Cancel sends its own request and then runs the same state exchange under the same lock: "L"
    // and "U" appear once.
    if (std::string(c.command) == "cancel_file_transfer") {
      EXPECT_EQ(facade_->Log(), Join({{"L", Request(1, 0x0800, 0, 0), "S 15"}, status}));
    } else {
      EXPECT_EQ(facade_->Log(), Join({{"L"}, status}));
    }
  }
}

struct ReadCase {
  const char* name;
  std::uint64_t length;
  std::vector<Reply> replies;
  std::size_t reads;  // data reads (status reads not counted)
  std::string outcome;
  std::size_t bytes;
  // Expected numberValue: 1 when a short frame ended a successful read, 0 when the length ended it
  // or the read failed, even if a short frame had arrived.
  std::int32_t shortFrame;
  bool statusAsked;
};

TEST_F(FileCommandTest, ReadPayloadCollectsDataFramesThenAsksForTheStatus) {
  const Reply full0{Reply::Kind::Frame, DataFrame(0, Counting(56, 0))};
  const Reply full1{Reply::Kind::Frame, DataFrame(1, Counting(56, 56))};
  const Reply tail{Reply::Kind::Frame, DataFrame(2, Counting(20, 112))};
  const Reply status{Reply::Kind::Frame, StatusReply(0)};
  const Reply nothing{Reply::Kind::Frame, Bytes(63, 0)};
  // A full frame holds 56 bytes, so length 100 takes two frames (112 bytes) and drops the last 12.
  // Length 112 stops after two frames without waiting for a short one. A silent data read is tried
  // again, five reads at most, and any failure returns no bytes, not even those already received.
  const std::vector<ReadCase> cases = {
      {"length 100 cuts the second frame", 100, {full0, full1, status}, 2, "Success 200 ''", 100, 0, true},
      {"a short frame ends an unbounded read",
       0,
       {full0, full1, tail, status},
       3,
       "Success 200 ''",
       132,
       1,
       true},
      {"the length reached exactly", 112, {full0, full1, status}, 2, "Success 200 ''", 112, 0, true},
      {"a frame that never comes", 0, {}, 5, "ErrorVoidReply 11 'Transport error.'", 0, 0, false},
      {"a frame after a silent read", 0, {nothing, tail, status}, 2, "Success 200 ''", 20, 1, true},
      {"a refused data frame",
       0,
       {{Reply::Kind::Frame, Bytes{0, 0x02, 0, 0, 7, 0, 1, 9}}},
       1,
       "ErrorRead 13 'Transport error.'",
       0,
       0,
       false},
      {"a final status that never comes", 0, {tail}, 1, "ErrorVoidReply 11 ''", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade_ = std::make_shared<ByteFacade>("file-transfer");
    for (const auto& r : c.replies) facade_->Queue(r);
    const auto response = Run("read_payload", {}, c.length);
    EXPECT_EQ(Outcome(*response), c.outcome);
    // The 20-byte case holds the tail frame alone, whose bytes start at 112; the other payloads
    // start at 0.
    EXPECT_EQ(response->payload, Counting(c.bytes, c.bytes == 20 ? 112 : 0));
    EXPECT_EQ(response->numberValue, c.shortFrame);
    // Only a failure in the data phase has this text. A missing final status also fails, but its
    // details are not checked.
    if (response->statusCode != 200 && !c.statusAsked) {
      EXPECT_EQ(response->details, "Read error failure.");
    }
    const auto& log = facade_->Log();
    // The log shows data reads and status reads alike as "R", so one is added when the status was
    // asked. That also fixes the final status at a single try, even when it stays silent.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), "R")),
              c.reads + (c.statusAsked ? 1 : 0));
    // Data frames are read without asking for them; the status request is the one write of the
    // exchange.
    EXPECT_EQ(facade_->Writes().size(), c.statusAsked ? 1u : 0u);
  }
  // The whole road of the first case, pauses included.
  facade_ = std::make_shared<ByteFacade>("file-transfer");
  for (const auto& r : {full0, full1, status}) facade_->Queue(r);
  Run("read_payload", {}, 100);
  // The 15 ms pause follows the last data read too, before the status request goes out.
  EXPECT_EQ(facade_->Log(),
            (std::vector<std::string>{"L", "R", "S 15", "R", "S 15", kStatus, "S 15", "R", "U"}));
}

TEST_F(FileCommandTest, ReadPayloadStopsADeviceThatNeverEndsTheFile) {
  // A device that answers every read with a full frame.
  class EndlessFacade : public ByteFacade {
   public:
    EndlessFacade() : ByteFacade("file-transfer") {}
    // Replaces the queue and the log, so reads are counted here. The frame index stays 0
    // throughout, so the size limit has to end the read: a repeated index does not.
    std::shared_ptr<protocol::Packet> Read() override {
      ++reads;
      return std::make_shared<protocol::file_transfer::Packet>(
          std::make_shared<Bytes>(DataFrame(0, Bytes(56, 1))));
    }
    std::size_t reads = 0;
  };
  auto endless = std::make_shared<EndlessFacade>();
  const auto response = RunCommand("read_payload", FileArgs(endless, kFile), *endless);
  EXPECT_EQ(Outcome(*response), "ErrorBufferFull 405 'File too large.'");
  EXPECT_TRUE(response->payload.empty());
  // Division rounded up: the fewest 56-byte frames that reach the limit. A limit of 100 would give
  // 155 / 56 = 2 reads. The command must stop at that frame, drop what it collected and send no
  // status request.
  EXPECT_EQ(endless->reads, (device::file::kMaxReadPayload + 55) / 56);
  EXPECT_TRUE(endless->Writes().empty());
}

TEST_F(FileCommandTest, ArgumentVectorsOfAnotherLayoutAreRefused) {
  const auto full = FileArgs(facade_, kFile);
  auto shortVector = full;
  shortVector.pop_back();
  auto wideFileId = full;
  // Slots are matched by exact type, with no conversion, so a plain int is refused although 7 is a
  // valid file id. Slot 4 holds the data as Bytes and slot 5 the length as an unsigned 64-bit
  // number; the 5 below fails for its sign type alone.
  wideFileId[2] = 7;  // an int, not a uint16_t
  auto textData = full;
  textData[4] = std::string("bytes");
  auto signedLength = full;
  signedLength[5] = std::int64_t{5};
  for (const auto& args : {shortVector, wideFileId, textData, signedLength}) {
    try {
      // The refusal has to come while the command is being built. Reaching the next line means the
      // arguments were accepted.
      cmd::CreateCommand(ByteRegistry(), "open_file_for_read", args, cmd::DiscardResponse);
      ADD_FAILURE() << "built";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorUnknownArgument") << e.what();
    }
  }
  // Not even the lock was taken for the refused arguments.
  EXPECT_TRUE(facade_->Log().empty());
}

}  // namespace
}  // namespace bexlon::testing
