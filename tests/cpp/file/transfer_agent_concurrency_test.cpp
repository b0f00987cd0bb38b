// The transfer agent across threads: destroying it while a caller waits,
// a cancel from another thread, operations started from two threads, what
// follows a command that still holds the worker after its time-out, and the
// stop that still reaches that command.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "AgentTestSupport.h"
#include "Utilities/StopToken.h"

namespace bexlon::testing {
namespace {

TEST(TransferAgentConcurrencyTest, DestroyingTheAgentAnswersAWaitingCallerAtOnce) {
  auto script = std::make_shared<Script>();
  script->hang = true;
  ModelRig rig(1460, ScriptedRegistry("open_file_for_write", script));
  Collector results;
  rig.agent->SetResultCallback(results.Callback());
  rig.agent->BeginTransfer(0x0100, 10, {0, 2, 96, 0});
  std::thread caller([&] { rig.agent->WriteFile(std::make_shared<Bytes>(Pattern(10))); });
  script->WaitUntilHanging();

  // The destructor waits for the running command; the caller must not.
  std::thread destroyer([&] { rig.agent.reset(); });
  ASSERT_TRUE(results.WaitFor(1, std::chrono::seconds(5))) << "the waiting caller was answered";
  caller.join();
  script->Release();
  destroyer.join();
  ASSERT_EQ(results.Count(), 1u);
  EXPECT_EQ(Outcome(*results.All()[0]), "ErrorTransport 421 'Failed to open file for write.'");
}

// A file-transfer facade whose first read after `holdAfter` writes waits
// until released.
class HoldingFacade : public ModelFacade {
 public:
  HoldingFacade(std::shared_ptr<SimFileDevice> device, std::size_t holdAfter)
      : ModelFacade(std::move(device), "file-transfer", 64), holdAfter_(holdAfter) {}
  std::shared_ptr<protocol::Packet> Read() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!held_ && Writes() > holdAfter_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      }
    }
    return ModelFacade::Read();
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::size_t holdAfter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

TEST(TransferAgentConcurrencyTest, APayloadWriteNobodyWaitsForStopsAtItsNextBlock) {
  // The write's first block waits for its confirmation while the caller is
  // answered (the agent closes); once confirmed, the write sends no further
  // block, so the worker is soon free.
  constexpr std::size_t kFramesPerBlock = (0x10000 + 55) / 56;
  const auto device = std::make_shared<SimFileDevice>();
  const auto file = std::make_shared<HoldingFacade>(device, kFramesPerBlock);
  RecordingSleeper sleeper;
  auto agent = std::make_unique<TransferAgent>(device::ProductType::KRN160);
  agent->AddChannel("hid", file);
  agent->SetFirmware(FirmwareOf(device::ProductType::KRN160));
  Collector results;
  agent->SetResultCallback(results.Callback());
  agent->BeginTransfer(0x0100, 4 * 0x10000, {0, 2, 96, 0});
  std::thread caller([&] { agent->WriteFile(std::make_shared<Bytes>(Pattern(4 * 0x10000))); });
  ASSERT_TRUE(file->WaitUntilHeld());

  std::thread destroyer([&] { agent.reset(); });
  ASSERT_TRUE(results.WaitFor(1, std::chrono::seconds(5))) << "the waiting caller was answered";
  caller.join();
  file->Release();
  destroyer.join();
  EXPECT_LT(file->Writes(), 2 * kFramesPerBlock) << "a second block was sent after the write was given up";
}

TEST(TransferAgentConcurrencyTest, ACancelFromAnotherThreadAbortsTheBlockTransfer) {
  ModelRig rig(64);
  Collector results;
  std::atomic<bool> started{false};
  rig.agent->SetResultCallback(results.Callback());
  rig.agent->SetProgressCallback([&](std::uint8_t p) {
    if (p >= 5) started.store(true);
  });
  std::thread sender([&] {
    std::uint16_t id = 0x0500;
    rig.agent->WriteLargeFile(id, std::make_shared<Bytes>(Pattern(512 * 1024)));
  });
  while (!started.load()) std::this_thread::yield();
  rig.agent->RequestCancel();
  sender.join();
  ASSERT_EQ(results.Count(), 1u);
  EXPECT_EQ(results.All()[0]->statusName, "ErrorQLPBTTransferAborted");
  EXPECT_EQ(rig.device->Stats().aborts, 1u);
}

TEST(TransferAgentConcurrencyTest, OperationsFromTwoThreadsRunOneAtATime) {
  // Two threads write the same file: interleaved operations would mix their
  // frames, which the device reports; refused ones say so.
  ModelRig rig;
  Collector results;
  rig.agent->SetResultCallback(results.Callback());
  rig.agent->BeginTransfer(0x0100, 0, {});
  const Bytes data = Pattern(3 * 0x10000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) rig.agent->WriteFile(std::make_shared<Bytes>(data));
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(results.Count(), 6u) << "one answer per request";
  int written = 0;
  for (const auto& r : results.All()) {
    if (r->statusCode == 200) {
      ++written;
    } else {
      EXPECT_EQ(r->statusName, "ErrorFileTransferInProgress");
    }
  }
  EXPECT_GE(written, 1);
  EXPECT_TRUE(rig.device->Violations().empty()) << rig.device->Violations().front();
  EXPECT_EQ(rig.device->Files().at(0x0100), data);
}

TEST(TransferAgentConcurrencyTest, WhatFollowsARunThatTimedOutDoesNotQueueBehindItsCommand) {
  // The open hangs past its bound. The cancel that the failed open sends,
  // the close of the read that follows and that close's cancel would each
  // wait out a bound of their own behind it; they fail at once instead, and
  // the agent serves again once the hanging command has ended.
  using std::chrono::milliseconds;
  auto script = std::make_shared<Script>();
  script->hang = true;
  ModelRig rig(1460, ScriptedRegistry("open_file_for_read", script));
  // Long enough that the open's one bound stands well apart from the four
  // that queued commands would make, also on a busy machine.
  const milliseconds bound(1000);
  rig.agent->SetAttemptTimeoutForTesting(bound);
  rig.agent->BeginTransfer(0x0100, 0, {0, 2, 96, 0});

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.agent->OpenFileForRead());
  EXPECT_FALSE(rig.agent->CloseFile());
  const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LT(took, 3 * bound) << "the open's bound, then nothing but refusals";
  EXPECT_TRUE(rig.device->Controls().empty()) << "nothing reached the device behind the hang";

  Collector refused;
  rig.agent->Invoke("request_file_transfer_status", refused.Callback());
  ASSERT_EQ(refused.Count(), 1u);
  EXPECT_EQ(Outcome(*refused.All()[0]),
            "ErrorTransport 421 'The file-transfer agent is still held by a command that did not complete in "
            "time.'");

  script->Release();
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) {
    served = rig.agent->RequestFileTransferStatus();
    if (!served) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(served) << "the worker serves again once the command has ended";
}

// A command that its caller gave up on (its bound ran out) still holds the
// worker. The agent's stop, from the owner it follows or from its own
// destruction, ends that command's pauses all the same, so the destruction,
// which waits for the command (a device's teardown waits for it), ends
// within the worker's bound instead of when the command's pauses have run
// out.
TEST(TransferAgentConcurrencyTest, TheStopEndsTheCommandOfARunGivenUpOn) {
  using std::chrono::milliseconds;
  for (const bool byOwner : {true, false}) {
    SCOPED_TRACE(byOwner ? "the owner stops" : "the agent is destroyed");
    auto script = std::make_shared<Script>();
    script->pausesUntilStopped = true;
    ModelRig rig(1460, ScriptedRegistry("open_file_for_read", script));
    utilities::StopSource owner;
    rig.agent->StopWith(owner.Token());
    // Long enough that the command has begun before its caller gives up,
    // also on a busy machine.
    rig.agent->SetAttemptTimeoutForTesting(milliseconds(1000));
    rig.agent->BeginTransfer(0x0100, 0, {0, 2, 96, 0});
    EXPECT_FALSE(rig.agent->OpenFileForRead());
    script->WaitUntilHanging();
    {
      std::lock_guard<std::mutex> lock(script->mutex);
      ASSERT_TRUE(script->hanging) << "the command began";
    }

    const auto stopped = std::chrono::steady_clock::now();
    if (byOwner) owner.RequestStop();
    rig.agent.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5))
        << "the destruction waited out the command's pauses";
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_TRUE(script->stopSeen);
  }
}

}  // namespace
}  // namespace bexlon::testing
