// The block transfer against a simulated device behind an in-process
// quorlink facade: the exact steps of one and two frames, the refusals, the
// clean-up after a failed command, the cancel, progress and sequence numbers,
// the sticky-error read and transports of 64 bytes or less.
#include <gtest/gtest.h>

#include "AgentTestSupport.h"

namespace bexlon::testing {
namespace {

// Drives the sending agent of a ModelRig and judges it from both ends: the response it delivers,
// and what the simulated device recorded in its steps, counters, violations and stored files. The
// device resets its statistics when an opening init arrives, so the counters describe the latest
// transfer, while violations and the last sequence number carry over. One test feeds hand-built
// frames to the device itself, to prove that its bookkeeping can be relied on by the others. The
// receive and the sticky-error read get their answers from a Script, whose recorded arguments are
// checked afterwards.
constexpr std::uint16_t kPackage = 0x0500;

class BlockTransferTest : public ::testing::Test {
 protected:
  // Relies on WriteLargeFile delivering its answer before it returns: the count is read at once,
  // without a wait. Each call installs a fresh callback, so a second send on the same rig counts
  // only its own answer.
  std::shared_ptr<cmd::Response> Send(ModelRig& rig, std::uint16_t id, std::shared_ptr<Bytes> data) {
    Collector results;
    rig.agent->SetResultCallback(results.Callback());
    rig.agent->WriteLargeFile(id, std::move(data));
    EXPECT_EQ(results.Count(), 1u);
    // EXPECT_EQ does not leave the function, so without the substitute response a missing answer
    // would index an empty vector.
    return results.Count() == 0 ? cmd::MakeResponse("ErrorUnknown") : results.All()[0];
  }
};

TEST_F(BlockTransferTest, OneMebibyteTravelsAsOneFrameOfFourBlocks) {
  ModelRig rig(1460);
  const Bytes data = Pattern(0x100000);
  const auto r = Send(rig, kPackage, std::make_shared<Bytes>(data));
  EXPECT_EQ(Outcome(*r), "Success 200 'Success'");
  const auto stats = rig.device->Stats();
  // The fourth block has no step of its own after it: the device commits a block when the next
  // init or an exec arrives, so the last exec closes block 3.
  EXPECT_EQ(stats.steps,
            (std::vector<std::string>{"init", "init block 1", "init block 2", "init block 3", "exec last"}));
  EXPECT_EQ(stats.xfers, 1024u) << "256 transfer frames of 1024 bytes per block";
  EXPECT_EQ(stats.largestXfer, 1024u);
  EXPECT_EQ(stats.blocks, 4u);
  EXPECT_EQ(rig.device->Files().at(kPackage), data);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(rig.device->Violations().empty()) << rig.device->Violations().front();
  EXPECT_EQ(rig.agent->TransferCounter(), 1u);
  const auto context = rig.agent->Context();
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->complete);
  EXPECT_EQ(context->bytesSent, 0x100000u);
}

// 0x100001 bytes are four full blocks of 0x40000 and one byte. The full frame ends with a plain
// exec, the single byte travels in frame 1, and only that frame's exec is marked as the last. The
// transfer frames are 1024 full ones plus one, 1025 in all.
TEST_F(BlockTransferTest, OneByteMoreOpensASecondFrame) {
  ModelRig rig(1460);
  const Bytes data = Pattern(0x100001);
  EXPECT_EQ(Send(rig, 0x0103, std::make_shared<Bytes>(data))->statusCode, 200);
  const auto stats = rig.device->Stats();
  EXPECT_EQ(stats.steps, (std::vector<std::string>{"init", "init block 1", "init block 2", "init block 3",
                                                   "exec", "init frame 1", "exec last"}));
  EXPECT_EQ(stats.xfers, 1025u);
  EXPECT_EQ(rig.device->Files().at(0x0103), data);
  EXPECT_TRUE(rig.device->Violations().empty());
}

// A block-transfer frame as a host sends it: guard, transfer id and word 7
// always, the file word on the opening init; `data` after the fields.
Bytes BlockFrame(std::uint8_t sequence, std::uint8_t opcode, std::uint16_t word7, const Bytes& data,
                 std::optional<std::uint32_t> fileWord = std::nullopt) {
  // The fields must follow the order of their bits in `present`, because the device reads them
  // from bit 0 upwards. The file word (bit 4) therefore goes in before word 7 (bit 7).
  Bytes fields;
  utilities::AppendBe16(fields, 0x5AA3);  // guard
  utilities::AppendBe16(fields, 9);       // transfer id
  std::uint8_t present = 0x01 | 0x02 | 0x80;
  if (fileWord) {
    present |= 0x10;
    utilities::AppendBe32(fields, *fileWord);
  }
  utilities::AppendBe16(fields, word7);
  // Reserved before it is filled: GCC 12 at -O3 reports an insert after a
  // short initialiser as out of bounds (a false positive).
  Bytes frame;
  frame.reserve(9 + fields.size() + data.size());
  // Counts everything after the length byte: head, presence byte, data count, fields and data. An
  // opening init with 4 data bytes gives 3 + 10 + 4 = 17. Both lengths are written as a single
  // LEB128 byte, so they must stay below 128.
  const std::size_t body = 3 + fields.size() + data.size();
  for (const std::uint8_t b :
       {std::uint8_t{0xCC}, std::uint8_t{0x00}, sequence, std::uint8_t{0x00}, std::uint8_t{0x02},
        static_cast<std::uint8_t>(body), static_cast<std::uint8_t>((opcode << 1) | 0x08), present,
        static_cast<std::uint8_t>(data.size())})
    frame.push_back(b);
  frame.insert(frame.end(), fields.begin(), fields.end());
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

TEST(SimFileDeviceFrames, AFrameCountsOnlyOnceItIsExecuted) {
  // Two frames of two bytes each; the first one's exec is sent or left out.
  const Bytes open = BlockFrame(0, 1, 0x008E, {4, 0, 0, 0}, kPackage);
  // The high byte of word 7 announces the room for data in units of 8 bytes: 0 means (0 + 1) * 8 =
  // 8, enough for these two.
  const Bytes xfer0 = BlockFrame(0, 0, 0x0005, {1, 2});
  const Bytes exec0 = BlockFrame(0, 2, 0x0084, {});
  // Without a block index the device takes this init as the start of a new frame and reads the
  // frame number, 1, from the data.
  const Bytes next = BlockFrame(0, 1, 0x0084, {1, 0});
  const Bytes xfer1 = BlockFrame(0, 0, 0x0005, {3, 4});
  const Bytes last = BlockFrame(0, 2, 0x0094, {});
  const struct {
    const char* name;
    std::vector<Bytes> frames;
    std::vector<std::string> violations;
    bool stored;
  } cases[] = {
      {"every frame executed", {open, xfer0, exec0, next, xfer1, last}, {}, true},
      {"the first frame left without its exec",
       {open, xfer0, next, xfer1, last},
       {"frame 0 was never executed", "file shorter or longer than announced"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimFileDevice device;
    std::uint8_t sequence = 2;
    for (Bytes frame : c.frames) {
      // Numbers are assigned here because leaving out the exec shifts the later frames; fixed ones
      // would add a sequence violation to the expected list.
      frame[2] = sequence++;
      EXPECT_EQ(device.AnswerQlp(frame).size(), 1u);
    }
    EXPECT_EQ(device.Violations(), c.violations);
    const auto files = device.Files();
    // The contents must be compared, not just the presence: without the first exec the device
    // still stores a file, but it holds only {3, 4}.
    const bool stored = files.count(kPackage) == 1 && files.at(kPackage) == Bytes({1, 2, 3, 4});
    EXPECT_EQ(stored, c.stored);
  }
}

// The counter column shows how far each request got: the empty file has already used up a transfer
// number when it is refused, the others have not. No case may reach the facade's Write
// successfully.
TEST_F(BlockTransferTest, RequestsThatCannotBeSentAreRefusedBeforeAnyFrame) {
  const struct {
    const char* name;
    std::uint16_t id;
    std::shared_ptr<Bytes> data;
    std::size_t qlpWrite;
    bool withQuorlink;
    std::string outcome;
    std::uint16_t counter;
  } cases[] = {
      {"identifier without block transfer", 0x0900, std::make_shared<Bytes>(10), 1460, true,
       "ErrorQLPBTInvalidArgument 476 'ErrorQLPBTInvalidArgument'", 0},
      {"empty file", kPackage, std::make_shared<Bytes>(), 1460, true,
       "ErrorQLPBTInvalidBufferSize 475 'ErrorQLPBTInvalidBufferSize'", 1},
      {"no data", kPackage, nullptr, 1460, true,
       "ErrorUnknownArgument 417 'Invalid input file or file content(buffer).'", 0},
      {"no quorlink facade", kPackage, std::make_shared<Bytes>(10), 1460, false,
       "ErrorQLPChannelNotFound 470 'Quorlink channel not found.'", 0},
      {"transport without room for data", kPackage, std::make_shared<Bytes>(10), 16, true,
       "ErrorPacketSize 404 'The transport's largest write leaves no room for block-transfer data.'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig(c.qlpWrite);
    // Any protocol name other than quorlink makes the agent find no channel for the block
    // transfer.
    if (!c.withQuorlink) rig.qlp->SetProtocol("loopback");
    EXPECT_EQ(rig.agent->HasQuorlinkChannel(), c.withQuorlink);
    EXPECT_EQ(Outcome(*Send(rig, c.id, c.data)), c.outcome);
    EXPECT_EQ(rig.qlp->Writes(), 0u);
    EXPECT_EQ(rig.agent->TransferCounter(), c.counter);
  }
}

TEST_F(BlockTransferTest, AReportSizedTransportCarriesWhatOneReportLeaves) {
  ModelRig rig(64);
  const Bytes data = Pattern(5000);
  EXPECT_EQ(Send(rig, kPackage, std::make_shared<Bytes>(data))->statusCode, 200);
  // In the layout of BlockFrame, 9 leading bytes and 6 bytes of fields leave 49 of 64, and the
  // largest multiple of 8 in that is 48. So 5000 bytes take 104 full frames (4992 bytes) and one
  // of 8.
  EXPECT_EQ(rig.device->Stats().largestXfer, 48u);
  EXPECT_EQ(rig.device->Stats().xfers, 105u);
  EXPECT_EQ(rig.device->Files().at(kPackage), data);
  EXPECT_TRUE(rig.device->Violations().empty());
}

TEST_F(BlockTransferTest, AFailedCommandLeavesItsFailureWithTheStickyErrorsAndOneAbort) {
  // The faults come from their factories: GCC 12 at -O3 reports their map,
  // brace-initialised inside this table, as maybe-uninitialized (a false
  // positive).
  const struct {
    const char* name;
    SimFileDevice::Faults faults;
    std::string outcome;
    std::vector<std::string> steps;
    // With three answers the init and two transfer frames succeed, the third stays unanswered, and
    // the abort is the fifth frame. In the other cases the init already fails, leaving init and
    // abort.
    std::uint8_t sequence;  // 2 + one per block-transfer frame sent
  } cases[] = {
      {"third transfer frame unanswered",
       SimFileDevice::Faults::QlpAnswers(3),
       "ErrorVoidReply 424 'ErrorVoidReply'",
       {"init", "abort"},
       2 + 5},
      {"replies to another sequence number",
       SimFileDevice::Faults::WrongSequence(),
       "ErrorSequenceNumber 414 'ErrorSequenceNumber'",
       {"init", "abort"},
       2 + 2},
      {"negative acknowledgement",
       SimFileDevice::Faults::Nak(),
       "ErrorQLPBTNAKReply 474 'ErrorQLPBTNAKReply'",
       {"init", "abort"},
       2 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig(1460);
    rig.device->SetFaults(c.faults);
    const auto r = Send(rig, kPackage, std::make_shared<Bytes>(Pattern(5000)));
    EXPECT_EQ(Outcome(*r), c.outcome);
    // 255 is what ReadStickyErrors returns when its read fails.
    EXPECT_EQ(r->details, "rx sticky err: 255  tx sticky err: 255");
    const auto stats = rig.device->Stats();
    EXPECT_EQ(stats.steps, c.steps);
    // The fault is still active when the abort is sent, so its reply fails too; it must not be
    // repeated.
    EXPECT_EQ(stats.aborts, 1u);
    EXPECT_EQ(rig.agent->Sequence(), c.sequence);
    EXPECT_EQ(rig.device->Files().count(kPackage), 0u);
  }
}

TEST_F(BlockTransferTest, ProgressRisesOnlyWhenItChangesAndReaches100BeforeTheLastExec) {
  ModelRig rig(1460);
  std::vector<int> progress;
  std::vector<std::size_t> framesAt100;
  rig.agent->SetProgressCallback([&](std::uint8_t p) {
    progress.push_back(p);
    if (p == 100) framesAt100.push_back(rig.device->Stats().steps.size());
  });
  EXPECT_EQ(Send(rig, kPackage, std::make_shared<Bytes>(Pattern(300000)))->statusCode, 200);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]) << i;
  // 300000 bytes are one block of 262144 and one of 37856, so "init" and "init block 1" are the
  // two steps recorded by then. The single entry also proves that 100 is reported once.
  EXPECT_EQ(framesAt100, (std::vector<std::size_t>{2})) << "after the second block's frames, before the exec";
}

TEST_F(BlockTransferTest, ACancelAbortsTheTransferAtItsNextStep) {
  ModelRig rig(1460);
  rig.agent->SetProgressCallback([&](std::uint8_t p) {
    if (p >= 40) rig.agent->RequestCancel();
  });
  const auto r = Send(rig, kPackage, std::make_shared<Bytes>(Pattern(0x100000)));
  EXPECT_EQ(Outcome(*r), "ErrorQLPBTTransferAborted 477 'ErrorQLPBTTransferAborted'");
  const auto stats = rig.device->Stats();
  EXPECT_EQ(stats.aborts, 1u);
  EXPECT_EQ(stats.steps.back(), "abort");
  // An exec sent after the cancel would commit a partial block and break this multiple, whereas an
  // abort discards the open block.
  EXPECT_EQ(stats.committed % 0x40000, 0u) << "the device keeps whole blocks only";
  EXPECT_EQ(rig.device->Files().count(kPackage), 0u);
  EXPECT_TRUE(rig.agent->Context()->aborted);
  // The request must be cleared once it has been served.
  EXPECT_FALSE(rig.agent->Context()->abortRequested.load());
}

TEST_F(BlockTransferTest, SequenceNumbersRunFrom2To255AcrossTransfers) {
  ModelRig rig(1460);
  // The count starts at 2, so 253 steps lead to 255. The device has seen no frame yet and accepts
  // any first number.
  for (int i = 0; i < 253; ++i) rig.agent->AdvanceSequence();
  EXPECT_EQ(rig.agent->Sequence(), 255);
  rig.agent->AdvanceSequence();
  EXPECT_EQ(rig.agent->Sequence(), 2);
  // 1 + 256 + 1 frames: the device sees every number once, wrapping 255 to 2.
  for (int i = 0; i < 2; ++i) {
    // Each transfer takes 258 frames but the cycle has only 254 numbers, so the first one wraps
    // and the second starts at 6. The device keeps its last number between transfers and would
    // report a gap.
    EXPECT_EQ(Send(rig, kPackage, std::make_shared<Bytes>(Pattern(0x40000)))->statusCode, 200);
  }
  EXPECT_TRUE(rig.device->Violations().empty());
  EXPECT_EQ(rig.agent->TransferCounter(), 2u);
}

TEST_F(BlockTransferTest, AReceiveAppendsWhatTheDeviceSendsAndRefusesMoreThanABlock) {
  const auto chunk = [](std::size_t size, std::uint32_t seed) {
    auto r = Answer("Success", 200);
    r->payloadKind = cmd::PayloadKind::SharedData;
    r->sharedData = std::make_shared<Bytes>(Pattern(size, seed));
    return r;
  };
  const struct {
    const char* name;
    std::uint16_t id;
    std::vector<std::shared_ptr<cmd::Response>> answers;
    std::string outcome;
    std::size_t received;
  } cases[] = {
      {"a whole file of 4 MiB", 0x0103, {}, "Success 200 'Success'", 0x400000},
      {"more bytes than the block holds",
       0x0004,
       {chunk(0x40001, 1)},
       "ErrorQLPInvalidBTReply 473 'The device sent more bytes than the block holds.'",
       0},
      {"no data at all", 0x0004, {}, "ErrorQLPInvalidBTReply 473 'The device sends no data.'", 0},
      {"an identifier that cannot be received",
       kPackage,
       {},
       "ErrorQLPBTInvalidArgument 476 'ErrorQLPBTInvalidArgument'",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->answers.assign(c.answers.begin(), c.answers.end());
    Bytes expected;
    if (c.received != 0) {
      // 4 MiB arrive as 64 answers of 64 KiB, four to a block, and must be appended in the order
      // they were answered.
      for (std::uint32_t i = 0; i < c.received / 0x10000; ++i) {
        script->answers.push_back(chunk(0x10000, i));
        const auto& bytes = *script->answers.back()->sharedData;
        expected.insert(expected.end(), bytes.begin(), bytes.end());
      }
    }
    ModelRig rig(1460, ScriptedRegistry("bt_xfer", script));
    Collector results;
    rig.agent->SetResultCallback(results.Callback());
    auto received = std::make_shared<Bytes>();
    std::uint16_t id = c.id;
    std::shared_ptr<protocol::channel::Facade> channel = rig.qlp;
    rig.agent->BlockTransfer(id, true, channel, received);
    rig.agent->CompleteOperation(0);
    const auto r = results.All().at(0);
    EXPECT_EQ(Outcome(*r), c.outcome);
    // For the oversized answer this shows that nothing of it was kept, not even the part that
    // would have fitted.
    EXPECT_EQ(received->size(), c.received);
    if (c.received != 0) {
      EXPECT_EQ(*received, expected);
      EXPECT_EQ(r->payloadKind, cmd::PayloadKind::SharedData);
      // Compares pointers: the response hands over the caller's own buffer, not a copy.
      EXPECT_EQ(r->sharedData, received);
      EXPECT_EQ(std::any_cast<std::int32_t>(script->args.at(0).at(5)), 0) << "a receive sends no data";
    }
  }
}

TEST_F(BlockTransferTest, StickyErrorsAreTheSecondByteOfTheReadAndLeaveTheSequence) {
  auto script = std::make_shared<Script>();
  auto answer = Answer("Success", 200);
  answer->number64Value = 0x1234;
  script->answers = {answer, Answer("ErrorTransport", 421)};
  ModelRig rig(1460, ScriptedRegistry("sticky_errors", script));
  std::shared_ptr<protocol::channel::Facade> channel = rig.qlp;
  // The second byte of 0x1234 is bits 8 to 15, 0x12; the low byte 0x34 is ignored.
  EXPECT_EQ(rig.agent->ReadStickyErrors(channel, 1), 0x12);
  EXPECT_EQ(rig.agent->ReadStickyErrors(channel, 0), 255);
  // Two reads build two commands, so the failed one was not tried again.
  EXPECT_EQ(script->built, 2) << "no second run";
  EXPECT_EQ(rig.agent->Sequence(), 2);
  const auto& args = script->args.at(0);
  EXPECT_EQ(std::any_cast<std::uint8_t>(args.at(2)), 0) << "QLP version";
  EXPECT_EQ(std::any_cast<std::uint8_t>(args.at(3)), 2) << "the current sequence number";
  EXPECT_EQ(std::any_cast<std::vector<int>>(args.at(5)), (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace bexlon::testing
