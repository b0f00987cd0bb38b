// The one place where library code prints.
//
// Every line the kit always shows (a failed job, a failed event handler, a
// monitor that cannot start, mock-server client logs) goes through
// `WriteDiagnostic`. By default the text goes to the process's standard
// output, as it is given (the caller supplies any line end). An embedding
// application or a test replaces the sink with `SetDiagnosticSink`.
//
// Threading: WriteDiagnostic may be called from any thread. Calls are
// serialised, so the sink sees one text at a time and never two texts
// interleaved. The sink must not call WriteDiagnostic itself.
#pragma once

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace bexlon::utilities::logging {

using DiagnosticSink = std::function<void(std::string_view text)>;

// Hands `text` to the current sink.
void WriteDiagnostic(std::string_view text);

// Installs `sink` and returns the one it replaces. An empty function restores
// the default (standard output). The previous sink is never called after
// SetDiagnosticSink returns.
DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

// An output stream whose text reaches the sink each time the stream is
// flushed (std::endl, std::flush) or destroyed. One stream per writer: the
// stream itself is not shared between threads.
class DiagnosticStream : public std::ostream {
 public:
  DiagnosticStream();
  ~DiagnosticStream() override;
  DiagnosticStream(const DiagnosticStream&) = delete;
  DiagnosticStream& operator=(const DiagnosticStream&) = delete;

 private:
  class Buffer : public std::stringbuf {
   protected:
    int sync() override;
  };
  Buffer buffer_;
};

}  // namespace bexlon::utilities::logging
