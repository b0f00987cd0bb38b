/*
 * Passes notices to a sink held in an atomic pointer, loaded once so the null test and the call
 * use the same value.
 */
#include "platform/Notices.h"

#include <atomic>
#include <cstdio>

namespace bexlon::platform {
namespace {

std::atomic<NoticeSink> g_sink{nullptr};

}  // namespace

void Notice(std::string_view text) {
  if (const NoticeSink sink = g_sink.load()) {
    sink(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SetNoticeSink(NoticeSink sink) { g_sink.store(sink); }

}  // namespace bexlon::platform
