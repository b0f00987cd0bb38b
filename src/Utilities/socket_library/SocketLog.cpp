/*
 * Gives the owner of a socket a replaceable log stream and the logged steps of opening a socket
 * and waiting on it. The system calls are left to the detail functions, which hand back error
 * numbers; the steps here turn those into text with FormatError and write it to a snapshot of the
 * stream. One mutex guards both the stream pointer and every character written, so Stream() has to
 * release it before writing begins.
 */
#include "Utilities/socket_library/SocketLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "Utilities/EchoText.h"

namespace bexlon::utilities::socket_library {

namespace {

constexpr int kPollAttempts = 3;

}  // namespace

// The stream keeps plain pointers to mutex_ and diagnostics_; both are declared before stream_, so
// they are destroyed after it.
SocketLog::SocketLog() : stream_(std::make_shared<safe_ostream>(&mutex_, &diagnostics_, true)) {}

void SocketLog::SetStream(std::ostream& target, bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A writer that still holds the old snapshot goes on writing to the old target, which must
  // therefore outlive that snapshot.
  stream_ = std::make_shared<safe_ostream>(&mutex_, &target, !enabled);
}

std::shared_ptr<safe_ostream> SocketLog::Stream() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stream_;
}

const std::string& SocketLog::FormatError(std::int32_t code) {
  errorTextCode_ = code;
  errorText_ = detail::SystemErrorText(code);
  return errorText_;
}

detail::NativeSocket SocketLog::ResolveAndOpen(const std::string& host, const std::string& port,
                                               bool datagram, const char* openFailure,
                                               detail::ResolvedAddress& address, std::string* failure) {
  bool found = false;
  std::string resolverText;
  if (detail::ResolveFirst(host, port, datagram, address, found, resolverText) != 0) {
    // Read first, because building the line below may change errno.
    const int lastError = detail::LastSocketError();
    const std::string line = "Couldn't get service info on:" + EchoText(port) +
                             ". Err: " + FormatError(lastError) + " " + resolverText;
    *Stream() << line << "\n";
    if (failure != nullptr) *failure = line;
    return detail::kInvalidSocket;
  }
  // Resolution can succeed without a usable address; this case goes to `failure` only, not to the
  // log.
  if (!found) {
    if (failure != nullptr) *failure = "No IPv4 or IPv6 address for " + EchoText(host);
    return detail::kInvalidSocket;
  }
  *Stream() << "IP address for " << EchoText(port) << "  " << (address.ipv6 ? "IPv6" : "IPv4") << ": "
            << address.text << ":" << address.port << "\n";
  int error = 0;
  const detail::NativeSocket s = detail::OpenSocket(address, error);
  if (s == detail::kInvalidSocket) {
    // A copy, since the next FormatError call overwrites the text it returns by reference.
    const std::string text = FormatError(error);
    *Stream() << openFailure << text << "\n" << text << "\n";
    if (failure != nullptr) *failure = openFailure + text;
  }
  return s;
}

detail::PollOutcome SocketLog::PollReadable(detail::NativeSocket socket, int timeoutMs, int retryPauseMs,
                                            int wake) {
  // Every poll gets the time left of the one wait: a signal that ends a poll
  // early (EINTR: a child process that ended, a profiler's tick) neither
  // moves the wait's end nor counts as a failed poll.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const auto left = [&end] {
    // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would poll for 0 and spin until
    // the end.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };
  detail::PollOutcome outcome = detail::PollOutcome::kFailed;
  // Only real failures count, so the loop has no step of its own; after the third one kFailed is
  // returned.
  for (int failed = 0; failed < kPollAttempts;) {
    int error = 0;
    outcome = detail::PollReadable(socket, left(), error, wake);
    if (outcome != detail::PollOutcome::kFailed) break;
    if (error == EINTR) {
      // Without this check, signals that keep arriving could hold the loop past the end of the
      // wait.
      if (left() == 0) return detail::PollOutcome::kTimeout;
      continue;
    }
    ++failed;
    *Stream() << "Poll faillure: " << FormatError(error) << "\n";
    // The pause is part of the wait: it never runs past the wait's end.
    detail::SleepMs(std::min(retryPauseMs, left()));
  }
  return outcome;
}

bool SocketLog::ReportLost(detail::PollOutcome outcome, detail::NativeSocket socket) {
  if (outcome == detail::PollOutcome::kHungUp) {
    *Stream() << "socket: " << socket << " hung up\n";
    return true;
  }
  if (outcome == detail::PollOutcome::kInvalid) {
    *Stream() << "socket: " << socket << " invalid\n";
    return true;
  }
  return false;
}

void SocketLog::ReportReceiveError(int error) {
  *Stream() << "recv returned error: " << FormatError(error) << "\n";
}

void SocketLog::ReportSendError(std::size_t sent, std::size_t total, int error) {
  *Stream() << "Send error: Sent only " << sent << " out of " << total << "\n" << FormatError(error) << "\n";
}

}  // namespace bexlon::utilities::socket_library
