// Collects, while it lives, what the kit prints through the diagnostics sink,
// and puts the sink it found back when it goes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "Utilities/logging/Diagnostics.h"

namespace bexlon::testing {

class DiagnosticCapture {
 public:
  DiagnosticCapture() {
    previous_ = utilities::logging::SetDiagnosticSink([this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(text);
    });
  }
  ~DiagnosticCapture() { utilities::logging::SetDiagnosticSink(previous_); }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  utilities::logging::DiagnosticSink previous_;
};

}  // namespace bexlon::testing
