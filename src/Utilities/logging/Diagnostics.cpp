/*
 * Serialises diagnostic text from any thread into one replaceable sink, with standard output as
 * the fallback, and routes the platform layer's notices there during static initialisation.
 */
#include "Utilities/logging/Diagnostics.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/NoDestructor.h"
#include "platform/Notices.h"

namespace bexlon::utilities::logging {
namespace {

// Created on first use, so a line written by another file's static initialiser still finds a
// constructed mutex.
std::mutex& SinkMutex() {
  static std::mutex mutex;
  return mutex;
}

DiagnosticSink& CurrentSink() {
  static platform::NoDestructor<DiagnosticSink> sink;
  return *sink;
}

void WriteToStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The platform layer's notices (a device node this user may not open) reach
// the same sink as every other diagnostic line.
const bool g_platformNotices = (platform::SetNoticeSink(&WriteDiagnostic), true);

}  // namespace

void WriteDiagnostic(std::string_view text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  const DiagnosticSink& sink = CurrentSink();
  if (sink) {
    sink(text);
  } else {
    WriteToStandardOutput(text);
  }
}

// Takes the same lock as WriteDiagnostic, so the exchange waits for a sink call in progress.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return std::exchange(CurrentSink(), std::move(sink));
}

DiagnosticStream::DiagnosticStream() : std::ostream(&buffer_) {}

// Flushes while buffer_ is still alive; text not flushed before would otherwise be lost.
DiagnosticStream::~DiagnosticStream() { buffer_.pubsync(); }

int DiagnosticStream::Buffer::sync() {
  const std::string text = str();
  if (!text.empty()) {
    str(std::string());
    WriteDiagnostic(text);
  }
  return 0;
}

}  // namespace bexlon::utilities::logging
