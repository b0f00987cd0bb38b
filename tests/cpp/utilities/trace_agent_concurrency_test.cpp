/*
 * Four threads trace through one agent while a fifth keeps swapping its context, and the test then
 * checks that no echoed line was lost or torn. The sink gathers the lines under a mutex, and the
 * regex is applied only after the threads have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/logging/TraceAgent.h"
#include "platform/DebugOutput.h"

namespace bexlon::utilities::logging {
namespace {

TEST(TraceAgentConcurrency, ManyThreadsTraceWhileTheContextChanges) {
  std::mutex captureMutex;
  std::vector<std::string> echoed;
  platform::SetDebugOutputSink([&](std::string_view text) {
    std::lock_guard<std::mutex> lock(captureMutex);
    echoed.emplace_back(text);
  });
  TraceAgent agent;
  agent.Initialize(100, true);
  std::atomic<bool> stop{false};
  std::thread contexts([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      agent.SetContext(i % 2 ? std::make_shared<TraceContext>(1, i) : nullptr);
      (void)agent.GetContext();
    }
  });
  std::vector<std::thread> tracers;
  constexpr int kThreads = 4;
  constexpr int kTraces = 500;
  for (int t = 0; t < kThreads; ++t) {
    tracers.emplace_back([&, t] {
      auto bytes = std::make_shared<std::vector<std::uint8_t>>(8, static_cast<std::uint8_t>(t));
      for (int i = 0; i < kTraces; ++i) {
        agent.Trace(kTraceInfo, kTraceComponentPkt, bytes, "thread %d trace %d", t, i);
      }
    });
  }
  // The tracers are joined before the stop flag is set, so the context keeps changing until the
  // last trace is in. The sink captures locals of this test, so it is removed only after both
  // joins.
  for (auto& t : tracers) t.join();
  stop = true;
  contexts.join();
  platform::SetDebugOutputSink(nullptr);

  // Every echoed text is one whole, well-formed line.
  static const std::regex kLine(
      R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\((Info-Pkt|Base-Base)\) (\(Ctx:Cmd-flags: \d+\) )?)"
      R"([^\n]* (Buf:(0[0-3] ){8})?\n$)");
  // The start message and 4 * 500 traces make 2001 lines, of which the ring keeps 100.
  ASSERT_EQ(echoed.size(), 1u + kThreads * kTraces);
  for (const auto& line : echoed) ASSERT_TRUE(std::regex_match(line, kLine)) << line;

  std::ostringstream dump;
  agent.Dump(dump, 1000);
  std::size_t lines = 0;
  for (char c : dump.str()) lines += c == '\n';
  EXPECT_EQ(lines, 100u);
}

}  // namespace
}  // namespace bexlon::utilities::logging
