// The debugger output channel (the trace log's echo target).
//
// By default each text goes to standard error as it is, without adding a
// newline. Callers decide whether to print at all (the trace agent writes here
// only when its debug printing is on). Any thread may call DebugOutput; calls
// are serialised so that texts never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace bexlon::platform {

void DebugOutput(std::string_view text);

// Replaces the destination of DebugOutput (tests capture the echo this way).
// An empty function restores standard error. The sink is called under the
// output lock; it must not call DebugOutput itself.
void SetDebugOutputSink(std::function<void(std::string_view)> sink);

}  // namespace bexlon::platform
