// The log stream and the last system error text of one socket of this
// library (the TCP mock client, the UDP socket), with the steps both take
// that write to it: resolving and opening a socket, and waiting for data.
//
// The stream starts muted on the diagnostics sink. Threading: the stream may
// be written and replaced from any thread (every character is put under the
// log's own mutex); FormatError and the steps belong to the socket's user, one
// thread at a time. Lifetime: a stream snapshot must not outlive the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "Utilities/logging/Diagnostics.h"
#include "Utilities/socket_library/SafeOstream.h"
#include "Utilities/socket_library/SocketSystem.h"

namespace bexlon::utilities::socket_library {

class SocketLog {
 public:
  SocketLog();
  SocketLog(const SocketLog&) = delete;
  SocketLog& operator=(const SocketLog&) = delete;

  // Replaces the stream with one on `target`, muted unless `enabled`.
  void SetStream(std::ostream& target, bool enabled);
  // A snapshot of the current stream (never null).
  std::shared_ptr<safe_ostream> Stream();
  // The system's text for an error number, kept until the next call.
  const std::string& FormatError(std::int32_t code);

  // Resolves `host` and `port` (the first IPv4 address, else the first IPv6
  // one) and opens a socket for the address, which `address` receives.
  // Logs a failed resolution ("Couldn't get service info on:"), the chosen
  // address ("IP address for ") and a socket that cannot be made
  // (`openFailure` and the error text, then the text again on its own line).
  // kInvalidSocket on any failure, with its first line (no line feed; for a
  // name without an address, one of ours) in `failure` when given.
  detail::NativeSocket ResolveAndOpen(const std::string& host, const std::string& port, bool datagram,
                                      const char* openFailure, detail::ResolvedAddress& address,
                                      std::string* failure = nullptr);

  // Waits at most `timeoutMs` for read readiness, or until `wake` (when
  // not -1, see detail::MakeWake) is signalled. A poll that fails is logged
  // ("Poll faillure: " and the error text) and tried again after
  // `retryPauseMs`, three polls in all; one that a signal interrupts is
  // made again at once. Each poll, and each pause, waits only for what is
  // left of the `timeoutMs`, so that neither signals nor failures move the
  // end of the wait.
  detail::PollOutcome PollReadable(detail::NativeSocket socket, int timeoutMs, int retryPauseMs,
                                   int wake = -1);

  // Logs a socket that a poll found hung up or invalid; true for those two
  // outcomes (the caller then closes the socket).
  bool ReportLost(detail::PollOutcome outcome, detail::NativeSocket socket);
  // Logs a failed read ("recv returned error: " and the error text).
  void ReportReceiveError(int error);
  // Logs a send that stopped after `sent` of `total` bytes, with the error
  // text on a line of its own.
  void ReportSendError(std::size_t sent, std::size_t total, int error);

 private:
  std::mutex mutex_;
  // Default target: the diagnostics sink (written under mutex_).
  logging::DiagnosticStream diagnostics_;
  std::shared_ptr<safe_ostream> stream_;
  std::string errorText_;
  std::int32_t errorTextCode_ = 0;
};

}  // namespace bexlon::utilities::socket_library
