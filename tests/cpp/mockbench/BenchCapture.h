// Test helper: captures what the mock bench prints (the diagnostics sink)
// and the pauses it makes (recorded instead of slept), for one test.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/logging/Diagnostics.h"
#include "mockbench/Pauses.h"

namespace bexlon::test {

class BenchCapture {
 public:
  // `onPause` runs at each recorded pause (a fake process table ages there).
  explicit BenchCapture(std::function<void()> onPause = {}) : onPause_(std::move(onPause)) {
    utilities::logging::SetDiagnosticSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      printed_ += text;
    });
    mockbench::SetSleeperForTest([this](std::chrono::milliseconds duration) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(duration.count());
      }
      if (onPause_) onPause_();
    });
  }
  ~BenchCapture() {
    mockbench::SetSleeperForTest({});
    utilities::logging::SetDiagnosticSink({});
  }
  BenchCapture(const BenchCapture&) = delete;
  BenchCapture& operator=(const BenchCapture&) = delete;

  std::string printed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return printed_;
  }
  std::vector<long> pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    printed_.clear();
    pauses_.clear();
  }

 private:
  std::function<void()> onPause_;
  std::mutex mutex_;
  std::string printed_;
  std::vector<long> pauses_;
};

}  // namespace bexlon::test
