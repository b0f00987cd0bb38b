// The file operations against a simulated device behind an in-process
// "file-transfer" facade: position and progress bookkeeping, the cancels a
// failure sends, deletes, reads, and callbacks that start another transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "AgentTestSupport.h"

namespace bexlon::testing {
namespace {

// Drives a TransferAgent against a simulated device and checks the bool a step returned, the
// result handed to the callback, and what the device stored or was told. The step road is
// BeginTransfer, an open, WritePayload or ReadPayload, CloseFile and then CompleteOperation, which
// delivers the outcome the steps gathered. The whole-operation road is BeginTransfer followed by
// WriteFile or RequestDeleteFile, which deliver their result themselves. BeginTransfer comes first
// in both, since it sets the identifier, the expected size and the progress plan the later calls
// work with.
constexpr std::uint16_t kFile = 0x0100;
// Looked for in the device's log of received control codes, to tell whether the agent cancelled
// the transfer on the device.
constexpr std::uint16_t kCancel = 0x0800;
// With this plan the open reports 2, the payload climbs to 96 and the close adds 2 more, so a
// complete write ends at 98.
const TransferAgent::ProgressPlan kFilePlan{0, 2, 96, 0};

// std::count gives a signed difference; the cast lets callers compare the result with unsigned
// literals such as 0u.
std::size_t Count(const std::vector<std::uint16_t>& codes, std::uint16_t code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

// GoogleTest builds a new fixture for each test, so injected faults, stored files and the agent's
// position do not carry over from one test to the next.
class FileOperationsTest : public ::testing::Test {
 protected:
  ModelRig rig_;
  Collector results_;
};

TEST_F(FileOperationsTest, AWriteReportsOpenPayloadAndCloseProgressWhenItGrows) {
  // The device file job's chain: open, copied payloads, close.
  const struct {
    const char* name;
    std::size_t size;
    int writes;
    std::vector<int> progress;
  } cases[] = {
      // The payload value replaces the open's step.
      {"one write", 100, 1, {2, 96, 98}},
      // The second write's first block computes 48 again: not reported.
      {"two writes of two blocks", 4 * 0x10000, 2, {2, 24, 48, 96, 98}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig of its own for each case: a reused agent or device would bring the previous case's
    // progress and stored file into this one.
    ModelRig rig;
    Collector results;
    std::vector<int> progress;
    rig.agent->SetProgressCallback([&](std::uint8_t p) { progress.push_back(p); });
    rig.agent->SetResultCallback(results.Callback());
    const Bytes data = Pattern(c.size);
    rig.agent->BeginTransfer(kFile, data.size(), kFilePlan);
    ASSERT_TRUE(rig.agent->OpenFileForWrite());
    // The size has to divide evenly by the number of writes, as 262144 / 2 = 131072 does. A
    // remainder would stay unsent, and the close would then fail because fewer bytes went out than
    // BeginTransfer announced.
    const std::size_t part = data.size() / c.writes;
    for (int i = 0; i < c.writes; ++i) {
      Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(i * part),
                  data.begin() + static_cast<std::ptrdiff_t>((i + 1) * part));
      ASSERT_TRUE(rig.agent->WritePayload(piece, piece.size()));
    }
    ASSERT_TRUE(rig.agent->CloseFile());
    // The steps before this one return only a bool; the result callback runs when the operation is
    // completed, which is why exactly one result is expected here.
    rig.agent->CompleteOperation(0);
    ASSERT_EQ(results.Count(), 1u);
    EXPECT_EQ(Outcome(*results.All()[0]), "Success 200 'Success'");
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(rig.device->Files().at(kFile), data);
    EXPECT_TRUE(rig.device->Violations().empty());
  }
}

// With 100 bytes expected and 90 written, the 20-byte write is cut to the 10 that still fit and
// succeeds. The next write finds no room left and fails without touching the device.
TEST_F(FileOperationsTest, WritesAreCutToTheExpectedSizeAndCountedInThePosition) {
  rig_.agent->BeginTransfer(kFile, 100, kFilePlan);
  ASSERT_TRUE(rig_.agent->OpenFileForWrite());
  Bytes first = Pattern(90);
  ASSERT_TRUE(rig_.agent->WritePayload(first, 90));
  Bytes second = Pattern(20, 7);
  ASSERT_TRUE(rig_.agent->WritePayload(second, 20));
  EXPECT_EQ(rig_.agent->Position(), 100u);
  // Taken before the refused write, so an unchanged count proves that the refusal happened in the
  // agent and not on the device.
  const std::size_t writes = rig_.file->Writes();
  Bytes third = Pattern(5);
  EXPECT_FALSE(rig_.agent->WritePayload(third, 5));
  EXPECT_EQ(rig_.file->Writes(), writes) << "nothing is sent past the end";
  // Setting the callback this late still works, because the agent keeps the failed step's outcome
  // until the operation is completed.
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->CompleteOperation(0);
  EXPECT_EQ(Outcome(*results_.All()[0]),
            "ErrorWritePastEndOfFile 442 'The current operation writes past the end of file.'");
  // The refused write left the position at 100, equal to the expected size, so the close passes
  // its size check even after the failure was reported.
  ASSERT_TRUE(rig_.agent->CloseFile());
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.begin() + 10);
  EXPECT_EQ(rig_.device->Files().at(kFile), expected);
}

TEST_F(FileOperationsTest, CloseChecksTheExpectedSizeOnlyWhenOneWasGiven) {
  const struct {
    // Zero means that no size was given, so closing after 40 bytes is fine; with 50 announced, the
    // same 40 bytes make the close fail.
    std::uint64_t size;
    bool closes;
    std::string outcome;
  } cases[] = {
      {0, true, "Success 200 'Success'"},
      {50, false, "ErrorStreamWriteIncomplete 451 'Insufficient number of bytes sent.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ModelRig rig;
    Collector results;
    rig.agent->SetResultCallback(results.Callback());
    rig.agent->BeginTransfer(kFile, c.size, kFilePlan);
    ASSERT_TRUE(rig.agent->OpenFileForWrite());
    Bytes data = Pattern(40);
    ASSERT_TRUE(rig.agent->WritePayload(data, 40));
    EXPECT_EQ(rig.agent->CloseFile(), c.closes);
    rig.agent->CompleteOperation(0);
    EXPECT_EQ(Outcome(*results.All().at(0)), c.outcome);
    EXPECT_EQ(Count(rig.device->Controls(), kCancel), 0u) << "an incomplete close sends no cancel";
  }
}

// The position counts bytes the device took, so a refused write must put it back to where it stood
// before, here 0. The expected size of 0 keeps the size limit out of this test.
TEST_F(FileOperationsTest, AFailedWriteRollsThePositionBackAndCancelsTheDeviceTransfer) {
  rig_.agent->BeginTransfer(kFile, 0, kFilePlan);
  ASSERT_TRUE(rig_.agent->OpenFileForWrite());
  // Set after the open on purpose: the fault answers control code 0x0400 with status 4, and the
  // open has to succeed first for the failure to fall in the payload write.
  rig_.device->SetFaults(SimFileDevice::Faults::Control(0x0400, 4));  // the device refuses every block
  Bytes data = Pattern(70);
  EXPECT_FALSE(rig_.agent->WritePayload(data, 70));
  EXPECT_EQ(rig_.agent->Position(), 0u);
  EXPECT_GE(Count(rig_.device->Controls(), kCancel), 1u);
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->CompleteOperation(0);
  const auto r = results_.All().at(0);
  EXPECT_EQ(r->statusCode, 4) << "the device's status byte";
  EXPECT_EQ(r->message, "Failed to write file contents.");
  EXPECT_FALSE(r->statusName.empty());
}

// Status 5 is a refusal that gets a cancel. Status 10 (busy) and 11 (no answer) get none: a busy
// device may be serving a transfer that is not this one, and a silent one would not answer the
// cancel either.
TEST_F(FileOperationsTest, AFailedOpenCancelsUnlessTheDeviceWasBusyOrSilent) {
  const struct {
    std::uint8_t status;
    bool cancels;
  } cases[] = {{5, true}, {10, false}, {11, false}};
  for (const auto& c : cases) {
    // Without the cast the status, an 8-bit integer, would be printed as a character and the trace
    // would be unreadable.
    SCOPED_TRACE(static_cast<int>(c.status));
    ModelRig rig;
    Collector results;
    // Here 0x0100 is the control code of the open; it only happens to have the same value as the
    // file identifier kFile.
    rig.device->SetFaults(SimFileDevice::Faults::Control(0x0100, c.status));
    rig.agent->SetResultCallback(results.Callback());
    rig.agent->BeginTransfer(kFile, 10, kFilePlan);
    rig.agent->WriteFile(std::make_shared<Bytes>(Pattern(10)));
    ASSERT_EQ(results.Count(), 1u);
    EXPECT_EQ(results.All()[0]->statusCode, c.status);
    EXPECT_EQ(results.All()[0]->message, "Failed to open file for write.");
    EXPECT_EQ(Count(rig.device->Controls(), kCancel) > 0, c.cancels);
  }
}

TEST_F(FileOperationsTest, ASilentDeviceEndsAWriteWithOneFailure) {
  rig_.device->SetFaults(SimFileDevice::Faults::Silent());
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(kFile, 10, kFilePlan);
  rig_.agent->WriteFile(std::make_shared<Bytes>(Pattern(10)));
  ASSERT_EQ(results_.Count(), 1u);
  EXPECT_EQ(Outcome(*results_.All()[0]), "ErrorVoidReply 11 'Failed to open file for write.'");
}

// A device that does not answer keeps an open polling it for its status,
// run after run. A cancel that comes meanwhile (here at the open's third
// pause) cuts the run in flight short: its remaining pauses are skipped, it
// sends no further poll and it is not repeated, so the write ends at once
// with one failure.
TEST_F(FileOperationsTest, ACancelCutsTheOpenOfASilentDeviceShort) {
  rig_.device->SetFaults(SimFileDevice::Faults::Silent());
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(kFile, 10, kFilePlan);
  // Atomic because the sleeper runs where the command pauses, on the agent's worker, while the
  // test thread reads the counters afterwards.
  std::atomic<int> pauses{0};
  std::atomic<int> afterCancel{0};
  std::atomic<std::size_t> writesAtCancel{0};
  device::configuration::SetSleeper([&](std::chrono::milliseconds) {
    // fetch_add returns the count before the increment, so 2 marks the third pause. From the
    // fourth on, the count loads as 4 or more and the other branch records a pause that should
    // have been skipped; the first two load as 1 and 2 and match neither branch.
    if (pauses.fetch_add(1) == 2) {
      // Read before the cancel is requested, so that a frame sent because of the cancel would also
      // show up as a difference.
      writesAtCancel.store(rig_.file->Writes());
      rig_.agent->RequestCancel();
    } else if (pauses.load() > 3) {
      afterCancel.fetch_add(1);
    }
  });
  rig_.agent->WriteFile(std::make_shared<Bytes>(Pattern(10)));
  ASSERT_EQ(results_.Count(), 1u);
  EXPECT_NE(results_.All()[0]->statusCode, 200);
  EXPECT_EQ(afterCancel.load(), 0) << "the open went on polling after the cancel";
  EXPECT_EQ(rig_.file->Writes(), writesAtCancel.load()) << "the open sent further polls after the cancel";
}

// The agent stopped by its owner while a payload write of three blocks is
// at its first block's status poll: the caller is released at once, and the
// command on the worker sends no further block (its data frames would reach
// a device nobody waits for any more).
TEST_F(FileOperationsTest, AStoppedAgentSendsNoFurtherBlockOfTheWriteInFlight) {
  const std::size_t size = 3 * 0x10000;
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(kFile, size, kFilePlan);
  ASSERT_TRUE(rig_.agent->OpenFileForWrite());
  std::atomic<std::size_t> writesAtStop{0};
  device::configuration::SetSleeper([&](std::chrono::milliseconds) {
    // The open also pauses, but after few writes; the count passes 1000 once a block's data frames
    // are out. The zero check makes the stop happen a single time.
    if (writesAtStop.load() == 0 && rig_.file->Writes() > 1000) {
      writesAtStop.store(rig_.file->Writes());
      rig_.agent->Stop();
    }
  });
  Bytes data = Pattern(size);
  EXPECT_FALSE(rig_.agent->WritePayload(data, size));
  ASSERT_GT(writesAtStop.load(), 0u);
  const auto file = rig_.file;
  rig_.agent.reset();  // waits for the command on the worker
  // The margin of 10 leaves room for a few short control frames, while one more block would add
  // over a thousand.
  EXPECT_LT(file->Writes(), writesAtStop.load() + 10) << "further blocks went out after the stop";
}

TEST_F(FileOperationsTest, ReadingAFileFillsTheRecordWithItsBytes) {
  const Bytes data = Pattern(1000);
  rig_.device->PutFile(kFile, data);
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(kFile, 0, kFilePlan);
  ASSERT_TRUE(rig_.agent->OpenFileForRead());
  // The leading 9 tells appending from overwriting: the buffer must end up with this byte followed
  // by the 1000 bytes read.
  Bytes out = {9};
  ASSERT_TRUE(rig_.agent->ReadPayload(out, 0));
  ASSERT_TRUE(rig_.agent->CloseFile());
  rig_.agent->CompleteOperation(0);
  const auto r = results_.All().at(0);
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->payloadKind, cmd::PayloadKind::String);
  // Built from the iterator range and not from a C string, so zero bytes inside the file are kept
  // and compared too.
  EXPECT_EQ(r->stringValue, std::string(data.begin(), data.end()));
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), data) << "the bytes are appended";

  // The second operation has to fill a record of its own. The first result is still held in r, and
  // a shared record would lose its 1000 bytes or leak them into this failure.
  rig_.agent->BeginTransfer(0x0300, 0, kFilePlan);
  EXPECT_FALSE(rig_.agent->OpenFileForRead()) << "no such file";
  rig_.agent->CompleteOperation(0);
  EXPECT_EQ(Outcome(*results_.All().at(1)), "ErrorOpenFile 4 'Failed to open file for read.'");
  EXPECT_TRUE(results_.All().at(1)->stringValue.empty()) << "nothing of the earlier read";
  EXPECT_EQ(r->stringValue.size(), 1000u) << "the earlier answer is unchanged";
}

// A single BeginTransfer serves the deletes and the open, as they concern the same file. The
// second delete gets status 15 from the device and still counts as success, since the file is gone
// either way.
TEST_F(FileOperationsTest, DeletesCountAMissingFileAsDeletedAndWaitForAnIdleDevice) {
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.device->PutFile(kFile, Pattern(10));
  rig_.agent->BeginTransfer(kFile, 0, {});
  rig_.agent->RequestDeleteFile();
  rig_.agent->RequestDeleteFile();
  EXPECT_EQ(Outcome(*results_.All().at(0)), "Success 200 'Success'");
  EXPECT_EQ(Outcome(*results_.All().at(1)), "Success 200 'Success'") << "status 15: already gone";
  EXPECT_EQ(rig_.device->Files().count(kFile), 0u);

  ASSERT_TRUE(rig_.agent->OpenFileForWrite());  // the device is busy now
  rig_.agent->RequestDeleteFile();
  EXPECT_EQ(Outcome(*results_.All().at(2)),
            "ErrorDeleteFile 412 'Another file transfer is in progress. Retry later.'");
}

TEST_F(FileOperationsTest, ACancelDuringAPayloadWriteStopsItAndCancelsTheDeviceTransfer) {
  const Bytes data = Pattern(3 * 0x10000 + 10);
  // The open's own progress report already asks for the cancel, yet the failure names the payload
  // write, because that is the step that notices it.
  rig_.agent->SetProgressCallback([this](std::uint8_t) { rig_.agent->RequestCancel(); });
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(kFile, data.size(), kFilePlan);
  rig_.agent->WriteFile(std::make_shared<Bytes>(data));
  ASSERT_EQ(results_.Count(), 1u);
  EXPECT_EQ(results_.All()[0]->statusCode, 432);
  EXPECT_EQ(results_.All()[0]->message, "Failed to write file contents.");
  // The request still reads as set after the result was delivered; delivering a result does not
  // clear it.
  EXPECT_TRUE(rig_.agent->CancelRequested());
  EXPECT_GE(Count(rig_.device->Controls(), kCancel), 1u);
  EXPECT_EQ(rig_.device->Files().count(kFile), 0u) << "the file was never closed";
}

// The plan gives the open no step, so the first report comes from the payload. Its last two values
// add up to 100, and four blocks of 64 KiB move it by 25 each.
TEST_F(FileOperationsTest, FirmwarePlanReportsThePayloadPercentUpTo100) {
  const Bytes data = Pattern(4 * 0x10000);
  std::vector<int> progress;
  rig_.agent->SetProgressCallback([&](std::uint8_t p) { progress.push_back(p); });
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(0x0900, data.size(), {0, 0, 60, 40});
  rig_.agent->WriteFile(std::make_shared<Bytes>(data));
  EXPECT_EQ(results_.All().at(0)->statusCode, 200);
  EXPECT_EQ(progress, (std::vector<int>{25, 50, 75, 100}));
}

TEST_F(FileOperationsTest, AResultCallbackMayStartTheNextTransfer) {
  const Bytes second = Pattern(30, 99);
  int calls = 0;
  rig_.agent->SetResultCallback([&](std::shared_ptr<cmd::Response> r) {
    // Recorded before the nested transfer starts, so that index 0 holds the first transfer's
    // result and index 1 the nested one's.
    results_.Callback()(r);
    // Without this guard the second result would start a third transfer, and so on without end.
    if (++calls == 1) {
      rig_.agent->BeginTransfer(0x0200, second.size(), kFilePlan);
      rig_.agent->WriteFile(std::make_shared<Bytes>(second));
    }
  });
  rig_.agent->BeginTransfer(kFile, 20, kFilePlan);
  rig_.agent->WriteFile(std::make_shared<Bytes>(Pattern(20)));
  ASSERT_EQ(results_.Count(), 2u);
  EXPECT_EQ(results_.All()[0]->statusCode, 200);
  EXPECT_EQ(results_.All()[1]->statusCode, 200);
  EXPECT_EQ(rig_.device->Files().at(0x0200), second);
}

// The callback runs on the worker that a new operation would need, so waiting for it there would
// block forever. The refusal comes back at once and leaves the running write's record and data
// alone.
TEST_F(FileOperationsTest, AProgressCallbackThatStartsAnotherTransferIsRefusedAtOnce) {
  const Bytes data = Pattern(2 * 0x10000);
  // It would also stay true if the callback never ran; the check for at least two results rules
  // that out.
  bool refusedBool = true;
  rig_.agent->SetProgressCallback([&](std::uint8_t) {
    // On the agent's worker, in the middle of the write.
    refusedBool = refusedBool && !rig_.agent->OpenFileForRead();
    std::uint16_t id = 0x0500;
    rig_.agent->WriteLargeFile(id, std::make_shared<Bytes>(Pattern(10)));
  });
  rig_.agent->SetResultCallback(results_.Callback());
  rig_.agent->BeginTransfer(kFile, data.size(), kFilePlan);
  rig_.agent->WriteFile(std::make_shared<Bytes>(data));
  const auto all = results_.All();
  ASSERT_GE(all.size(), 2u);
  // The last result belongs to the running write and is left out; the ones before it are the
  // refusals of WriteLargeFile, delivered while the write was still going on.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(Outcome(*all[i]),
              "ErrorFileTransferInProgress 430 'Another file transfer is in progress. Retry later.'");
  }
  EXPECT_EQ(all.back()->statusCode, 200) << "the running write completes";
  EXPECT_TRUE(refusedBool);
  EXPECT_EQ(rig_.device->Files().at(kFile), data);
}

}  // namespace
}  // namespace bexlon::testing
