/*
 * Passes each text to the installed sink, or to standard error when there is none, under one
 * mutex.
 */
#include "platform/DebugOutput.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/NoDestructor.h"

namespace bexlon::platform {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& Sink() {
  static platform::NoDestructor<std::function<void(std::string_view)>> sink;
  return *sink;
}

}  // namespace

void DebugOutput(std::string_view text) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  if (Sink()) {
    // The mutex is still held here, so the sink must not call SetDebugOutputSink either.
    Sink()(text);
    return;
  }
  // Written by length, since a string_view need not end in a null.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void SetDebugOutputSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(OutputMutex());
  Sink() = std::move(sink);
}

}  // namespace bexlon::platform
