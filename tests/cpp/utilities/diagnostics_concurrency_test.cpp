/*
 * Checks where diagnostic text ends up: in an installed sink, or on standard output when none is
 * installed. CapturedDiagnostics swaps itself in as the global sink for its lifetime, and each
 * test then reads the texts it gathered. Failures in queued jobs and event handlers, lines written
 * from several threads at once, and the return to the default are covered.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/TaskQueue.h"
#include "Utilities/event/Publisher.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/socket_library/SafeOstream.h"

namespace bexlon::utilities::logging {
namespace {

// Collects what reaches the sink while it is installed.
class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    // The view is copied into a string, since its text need not outlive the call. The lock is
    // there because texts can arrive from several threads.
    previous_ = SetDiagnosticSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.emplace_back(text);
    });
  }
  // The sink holds `this`, so it is replaced before the members go. Nested captures have to end in
  // reverse order, as scopes do.
  ~CapturedDiagnostics() { SetDiagnosticSink(previous_); }

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  DiagnosticSink previous_;
};

TEST(Diagnostics, FailedJobAndFailedHandlerReachTheInstalledSinkNotStandardOutput) {
  CapturedDiagnostics captured;
  testing::internal::CaptureStdout();
  {
    TaskQueue queue;
    std::promise<void> done;
    queue.Push([] { throw std::runtime_error("job failed"); });
    // Queued behind the job that throws: once it has run, the queue has survived the exception and
    // the first text has been delivered.
    queue.Push([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  event::Publisher<int> publisher;
  publisher.Subscribe(
      [](void*, const event::EventArgs<int>&) { throw std::runtime_error("handler failed"); });
  publisher.Publish(1);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "");
  const auto texts = captured.Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "job failed\n");
  EXPECT_NE(texts[1].find("handler failed"), std::string::npos) << texts[1];
}

TEST(Diagnostics, StreamDeliversWholeLinesFromManyThreadsUnmixed) {
  CapturedDiagnostics captured;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each writer has its own mutex and stream, so nothing but the sink is shared, and whole
      // lines cannot be owed to a common lock here.
      std::mutex mutex;
      DiagnosticStream target;
      socket_library::safe_ostream log(&mutex, &target, false);
      // Five pieces per line have to reach the sink as one text, which gives 4 * 200 = 800 texts
      // in all.
      for (int i = 0; i < kLines; ++i) log << "writer " << t << " line " << i << '\n';
    });
  }
  for (auto& w : writers) w.join();
  const auto texts = captured.Texts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& text : texts) {
    EXPECT_EQ(text.rfind("writer ", 0), 0u) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

TEST(Diagnostics, RestoringTheDefaultSendsTextToStandardOutputAgain) {
  { CapturedDiagnostics captured; }
  testing::internal::CaptureStdout();
  WriteDiagnostic("back on stdout\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "back on stdout\n");
}

}  // namespace
}  // namespace bexlon::utilities::logging
