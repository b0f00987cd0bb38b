// The configuration agent under several callers: ordering on its job thread,
// one response per caller, distinct sequence numbers, and the bounded wait.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "FakeFacade.h"
#include "TestCommands.h"
#include "Utilities/StopToken.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/ChannelType.h"

namespace bexlon::testing {
namespace {

using configuration::Agent;
constexpr std::int32_t kHid = static_cast<std::int32_t>(network::transport::ChannelType::Hid);

struct NoPauses : ::testing::Test {
  void SetUp() override {
    configuration::SetSleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override { configuration::SetSleeper(nullptr); }
};

TEST_F(NoPauses, ConcurrentCallersEachGetTheirOwnResponseInSequenceOrder) {
  Agent agent(device::ProductType::KRN160, LevelRegistry());
  agent.SetFirmware(Krn160());
  auto facade = std::make_shared<ScriptedFacade>("config", kHid);
  facade->SetResponder(AnswerWith({0}));
  agent.AddChannel("hid", facade);

  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::atomic<int> mismatches{0};
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int value = t * 100 + i % 100;
        int calls = 0;
        agent.Invoke("zz_level", std::vector<int>{value % 256}, [&](std::shared_ptr<command::Response> r) {
          ++calls;
          if (r->statusCode != 200 || r->numberValue != value % 256) ++mismatches;
        });
        delivered += calls;
        // Readers of the bound facade and context state run alongside.
        agent.GetChannel("quorlink", "config");
        agent.IsContextProperty("presentation_mode_enabled_state");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(delivered.load(), kThreads * kCalls);
  const auto writes = facade->Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kCalls));
  // One exchange at a time, numbered in the order they reached the device.
  std::uint8_t expected = 127;
  for (const auto& frame : writes) {
    EXPECT_EQ(SequenceOf(frame, false), expected);
    expected = expected == 127 ? 0 : static_cast<std::uint8_t>(expected + 1);
  }
  EXPECT_EQ(facade->LockDepth(), 0);
}

// Commands of several devices run at once while the one process-wide trace
// context changes under them: every entry carries a whole command context.
TEST_F(NoPauses, SeveralDevicesTraceTheirCommandsAtOnce) {
  using utilities::logging::g_traceAgent;
  g_traceAgent.Initialize(2000, false);
  constexpr int kDevices = 3;
  constexpr int kCalls = 40;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int d = 0; d < kDevices; ++d) {
    auto agent = std::make_unique<Agent>(device::ProductType::KRN160, LevelRegistry());
    agent->SetFirmware(Krn160());
    auto facade = std::make_shared<ScriptedFacade>("config", kHid);
    const Responder answer = AnswerWith({0});
    facade->SetResponder([answer](const protocol::Packet* request) {
      g_traceAgent.Trace(utilities::logging::kTraceInfo, utilities::logging::kTraceComponentPkt, nullptr,
                         "Reply:");
      return answer(request);
    });
    agent->AddChannel("hid", facade);
    agents.push_back(std::move(agent));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& agent : agents) {
    threads.emplace_back([&failures, &agent] {
      for (int i = 0; i < kCalls; ++i) {
        agent->Invoke("zz_level", [&](std::shared_ptr<command::Response> r) {
          if (r->statusCode != 200) ++failures;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::ostringstream dump;
  g_traceAgent.Dump(dump, 2000);
  g_traceAgent.Initialize(0, false);
  EXPECT_EQ(failures.load(), 0);
  std::istringstream lines(dump.str());
  int replies = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Reply:") == std::string::npos) continue;
    ++replies;
    const auto context = line.find("(Ctx:Cmd-flags: ");
    if (context != std::string::npos) {
      EXPECT_NE(line.find(" S:", context), std::string::npos) << line;
      EXPECT_NE(line.find(" R:", context), std::string::npos) << line;
    }
  }
  EXPECT_EQ(replies, kDevices * kCalls);
}

// A facade whose reads wait until the test opens the gate.
class GatedFacade : public ScriptedFacade {
 public:
  GatedFacade() : ScriptedFacade("config", kHid) {}
  std::shared_ptr<protocol::Packet> Read() override {
    {
      std::unique_lock<std::mutex> lock(gateMutex_);
      ++waiting_;
      gate_.notify_all();
      gate_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }
    return ScriptedFacade::Read();
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  // Waits until a read is held at the gate.
  bool WaitForReader() {
    std::unique_lock<std::mutex> lock(gateMutex_);
    return gate_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ > 0; });
  }

 private:
  std::mutex gateMutex_;
  std::condition_variable gate_;
  int waiting_ = 0;
  bool open_ = false;
};

// One caller's outcome, handed over to the test thread.
struct Outcome {
  std::promise<std::shared_ptr<command::Response>> response;
  std::atomic<int> calls{0};
  void operator()(std::shared_ptr<command::Response> r) {
    if (calls.fetch_add(1) == 0) response.set_value(std::move(r));
  }
};

// Destroying the agent while one caller's exchange hangs at the device and a
// second caller's attempt waits behind it: both get a failure at once, and
// the hanging exchange, failing afterwards (it would be re-issued), touches
// nothing of the destroyed agent.
TEST_F(NoPauses, DestroyingTheAgentFailsEveryWaitingCallerAtOnce) {
  auto agent = std::make_unique<Agent>(device::ProductType::KRN160, LevelRegistry());
  agent->SetFirmware(Krn160());
  auto facade = std::make_shared<GatedFacade>();
  facade->SetResponder(AnswerZeros());  // every attempt fails and asks for another
  agent->AddChannel("hid", facade);

  agent->SetAttemptTimeoutForTesting(std::chrono::seconds(10));
  Outcome first;
  Outcome second;
  std::thread running([&] { agent->Invoke("zz_level", [&](auto r) { first(std::move(r)); }); });
  EXPECT_TRUE(facade->WaitForReader());
  std::thread queued([&] { agent->Invoke("zz_level", [&](auto r) { second(std::move(r)); }); });
  for (int i = 0; i < 1000 && agent->WaitingAttemptsForTesting() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(agent->WaitingAttemptsForTesting(), 2u);

  std::thread teardown([&] { agent.reset(); });
  for (Outcome* outcome : {&first, &second}) {
    auto future = outcome->response.get_future();
    if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ADD_FAILURE() << "a caller was left waiting by the teardown";
      continue;
    }
    const auto response = future.get();
    EXPECT_EQ(response->statusName, "ErrorTransport");
    EXPECT_EQ(response->message, "The configuration agent was shut down before the command completed.");
    EXPECT_EQ(response->details, "Command: zz_level");
  }
  // The exchange still held at the device ends now; teardown waits for it.
  facade->Open();
  running.join();
  queued.join();
  teardown.join();
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_EQ(second.calls.load(), 1);
}

TEST_F(NoPauses, AnAttemptThatHangsIsBoundedAndTheAgentRecovers) {
  Agent agent(device::ProductType::KRN160, LevelRegistry());
  agent.SetFirmware(Krn160());
  auto facade = std::make_shared<GatedFacade>();
  facade->SetResponder(AnswerWith({0}));
  agent.AddChannel("hid", facade);
  agent.SetAttemptTimeoutForTesting(std::chrono::milliseconds(100));

  std::atomic<int> calls{0};
  std::shared_ptr<command::Response> response;
  agent.Invoke("zz_level", [&](std::shared_ptr<command::Response> r) {
    ++calls;
    response = std::move(r);
  });
  ASSERT_EQ(calls.load(), 1);
  EXPECT_EQ(response->statusName, "ErrorTransport");

  facade->Open();
  agent.SetAttemptTimeoutForTesting(std::chrono::seconds(10));
  std::shared_ptr<command::Response> next;
  agent.Invoke("zz_level", [&](std::shared_ptr<command::Response> r) { next = std::move(r); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->statusCode, 200);
  EXPECT_EQ(calls.load(), 1) << "the late exchange did not call the first caller again";
}

// A write queued behind an exchange that hangs at the device: its caller
// gives up when its attempt's bound runs out, and the write is never sent,
// also once the exchange in front has ended and the job thread comes to it.
TEST_F(NoPauses, AWriteWhoseCallerGaveUpInTheQueueIsNeverSent) {
  Agent agent(device::ProductType::KRN160, LevelRegistry());
  agent.SetFirmware(Krn160());
  auto facade = std::make_shared<GatedFacade>();
  facade->SetResponder(AnswerWith({0}));
  agent.AddChannel("hid", facade);

  agent.SetAttemptTimeoutForTesting(std::chrono::seconds(10));
  Outcome hung;
  std::thread first([&] { agent.Invoke("zz_level", [&](auto r) { hung(std::move(r)); }); });
  ASSERT_TRUE(facade->WaitForReader());
  // (The first caller may take this bound too: its exchange hangs all the
  // same.)
  agent.SetAttemptTimeoutForTesting(std::chrono::milliseconds(100));
  Outcome queued;
  agent.Invoke("zz_level", std::vector<int>{7}, [&](auto r) { queued(std::move(r)); });
  ASSERT_EQ(queued.calls.load(), 1);
  const auto gaveUp = queued.response.get_future().get();
  EXPECT_EQ(gaveUp->statusName, "ErrorTransport");
  EXPECT_EQ(gaveUp->details, "The command did not complete in time. Command: zz_level");

  agent.SetAttemptTimeoutForTesting(std::chrono::seconds(10));
  facade->Open();
  first.join();
  // Queued after the given-up write: once it has its answer, the job thread
  // has passed that write.
  std::shared_ptr<command::Response> later;
  agent.Invoke("zz_level", std::vector<int>{9},
               [&](std::shared_ptr<command::Response> r) { later = std::move(r); });
  ASSERT_TRUE(later);
  EXPECT_EQ(later->statusCode, 200);
  EXPECT_EQ(later->numberValue, 9);
  // The hung read's request and the later write's: nothing of the write
  // given up.
  EXPECT_EQ(facade->Writes().size(), 2u);
  EXPECT_EQ(queued.calls.load(), 1);
  EXPECT_EQ(hung.calls.load(), 1);
}

TEST_F(NoPauses, InvokeReturnsOnlyAfterTheCallbackHasReturned) {
  // The exchange completes at once but the callback outlasts the attempt
  // bound: the caller stops waiting for its attempt while the job thread is
  // inside its callback, and must not return before that call is over.
  Agent agent(device::ProductType::KRN160, LevelRegistry());
  agent.SetFirmware(Krn160());
  auto facade = std::make_shared<ScriptedFacade>("config", kHid);
  facade->SetResponder(AnswerWith({0}));
  agent.AddChannel("hid", facade);
  agent.SetAttemptTimeoutForTesting(std::chrono::milliseconds(50));

  std::atomic<bool> inCallback{false};
  std::atomic<int> calls{0};
  agent.Invoke("zz_level", [&](std::shared_ptr<command::Response>) {
    inCallback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ++calls;
    inCallback = false;
  });
  EXPECT_FALSE(inCallback.load()) << "Invoke returned while its callback was running";
  EXPECT_EQ(calls.load(), 1);
}

// A device that never answers: every read waits out a transport time-out and
// brings nothing, so each of the six attempts reads until it gives up. When
// the agent is stopped (by its owner, or by itself), the caller's wait ends
// at once with the shut-down failure, the command at the device gives up
// after the read it is in, nothing more is sent, and later calls are
// refused without a write.
TEST(AgentStop, StopEndsTheExchangeWithADeviceThatNeverAnswers) {
  struct Case {
    const char* name;
    bool byOwner;
  };
  for (const Case& c : {Case{"the owner stops", true}, Case{"the agent is stopped", false}}) {
    SCOPED_TRACE(c.name);
    utilities::StopSource owner;
    Agent agent(device::ProductType::KRN160, LevelRegistry());
    agent.SetFirmware(Krn160());
    agent.StopWith(owner.Token());
    auto silent = std::make_shared<ScriptedFacade>("config", kHid);
    silent->SetResponder([](const protocol::Packet*) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return std::make_shared<protocol::Bytes>(64, 0);
    });
    agent.AddChannel("hid", silent);

    Outcome outcome;
    std::thread caller([&] { agent.Invoke("zz_level", [&](auto r) { outcome(std::move(r)); }); });
    for (int i = 0; i < 2000 && silent->Reads() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(silent->Reads(), 2);
    const auto stopped = std::chrono::steady_clock::now();
    if (c.byOwner) {
      owner.RequestStop();
    } else {
      agent.Stop();
    }
    auto future = outcome.response.get_future();
    // At once, not when the exchange's attempts (two minutes each) run out;
    // the bound leaves room for a busy machine.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the caller still waits for a device that never answers";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
    const auto response = future.get();
    EXPECT_EQ(response->statusName, "ErrorTransport");
    EXPECT_EQ(response->message, "The configuration agent was shut down before the command completed.");
    caller.join();
    EXPECT_TRUE(agent.IsStopped());

    // The read in flight ends; no further read or write follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int reads = silent->Reads();
    const std::size_t writes = silent->Writes().size();
    std::shared_ptr<command::Response> refused;
    agent.Invoke("zz_level", [&](std::shared_ptr<command::Response> r) { refused = std::move(r); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "The configuration agent was shut down before the command completed.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(silent->Reads(), reads);
    EXPECT_EQ(silent->Writes().size(), writes);
    EXPECT_EQ(outcome.calls.load(), 1);
  }
}

// A write whose device took it and never answers waits for its late reply,
// but not past its owner's end (EndLateRepliesWith: the device manager's,
// its Node.js environment's), which ends that wait after the read in
// flight and lets none begin: the call goes on with its tries as without a
// late wait. Destroying the agent ends it too, with the exchange. Also for
// microphone_eq, whose try is eight segment exchanges of their own: they
// wait on the try's one wait, which ends with the same end.
TEST(AgentStop, TheWaitForALateReplyEndsWithTheOwnersEndAndWithTheAgent) {
  struct Case {
    const char* name;
    std::vector<int> values;
  };
  for (const Case& c : {Case{"zz_level", {7}}, Case{"microphone_eq", {3, 0, -3}}}) {
    for (const bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (destroy ? ": the agent is destroyed" : ": the owner's end begins"));
      // Far longer than the bounds below: a wait that the end did not cut
      // fails them.
      constexpr std::chrono::seconds kWait{60};
      auto device = std::make_shared<HoldingFacade>(kWait);
      device->SetMisses([](std::size_t) { return HoldingFacade::kNever; });
      utilities::StopSource end;
      auto agent = std::make_unique<Agent>(device::ProductType::KRN160, LevelRegistry());
      agent->SetFirmware(Krn160(2, 1, 0));
      agent->EndLateRepliesWith(end.Token());
      agent->AddChannel("hid", device);

      Outcome outcome;
      std::thread caller([&] { agent->Invoke(c.name, c.values, [&](auto r) { outcome(std::move(r)); }); });
      // In the late wait: a read past the exchange's five.
      for (int i = 0; i < 20000 && device->ReadsPerRequest().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; i < 20000 && device->ReadsPerRequest().at(0) <= 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GT(device->ReadsPerRequest().at(0), 5);
      const auto ending = std::chrono::steady_clock::now();
      if (destroy) {
        agent.reset();
      } else {
        end.RequestStop();
      }
      auto future = outcome.response.get_future();
      const bool ended = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the call still waits for the late reply";
      if (!ended && agent) agent->Stop();
      caller.join();
      agent.reset();
      if (!ended) continue;
      EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(10));
      const auto response = future.get();
      if (destroy) {
        EXPECT_EQ(response->message, "The configuration agent was shut down before the command completed.");
      } else {
        EXPECT_EQ(response->statusName, "ErrorVoidReply");
        const auto reads = device->ReadsPerRequest();
        ASSERT_EQ(reads.size(), 6u) << "six tries, each ended by its first exchange";
        EXPECT_EQ(std::vector<int>(reads.begin() + 1, reads.end()), std::vector<int>(5, 5))
            << "no late wait after the end";
      }
    }
  }
}

// The file-transfer agent shares a QLP device's HID facade with the
// configuration agent, and both may exchange through it at once (its Lock
// serialises nothing). A write's late wait neither begins nor goes on while
// another exchange is under way there, so that neither reads the other's
// replies: a write whose reply comes right after its reads is then sent
// again as without a late wait, and one whose device never answers ends its
// wait once the other exchange begins.
TEST(LateReplyWait, NoneWhileAnotherExchangeUsesTheFacade) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "the other exchange is under way first"
                        : "the other exchange begins during the wait");
    constexpr std::chrono::seconds kWait{60};
    auto device = std::make_shared<HoldingFacade>(kWait);
    device->SetMisses([before](std::size_t request) {
      if (!before) return HoldingFacade::kNever;
      return request == 0 ? 5 : 0;
    });
    Agent agent(device::ProductType::KRN160, LevelRegistry());
    agent.SetFirmware(Krn160());
    agent.AddChannel("hid", device);

    std::optional<protocol::channel::FacadeLock> other;
    if (before) other.emplace(*device);
    Outcome outcome;
    std::thread caller(
        [&] { agent.Invoke("zz_level", std::vector<int>{7}, [&](auto r) { outcome(std::move(r)); }); });
    if (!before) {
      for (int i = 0; i < 20000 && device->ReadsPerRequest().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; i < 20000 && device->ReadsPerRequest().at(0) <= 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_GT(device->ReadsPerRequest().at(0), 5) << "in the late wait";
      other.emplace(*device);
    }
    auto future = outcome.response.get_future();
    const bool ended = future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the call still waits for the late reply";
    if (!ended) agent.Stop();
    caller.join();
    other.reset();
    if (!ended) continue;
    const auto response = future.get();
    const auto reads = device->ReadsPerRequest();
    if (before) {
      EXPECT_EQ(response->statusCode, 200) << response->statusName;
      EXPECT_EQ(reads, (std::vector<int>{5, 2}))
          << "sent again; the late reply skipped by its sequence number";
    } else {
      EXPECT_EQ(response->statusName, "ErrorVoidReply");
      ASSERT_EQ(reads.size(), 6u) << "six tries";
      EXPECT_EQ(std::vector<int>(reads.begin() + 1, reads.end()), std::vector<int>(5, 5));
    }
  }
}

}  // namespace
}  // namespace bexlon::testing
