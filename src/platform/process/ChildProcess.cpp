/*
 * Runs a program as a child process, reads its standard output up to an expected line and ends it
 * within time bounds. Start forks and learns through a close-on-exec pipe whether the program took
 * over; only then does it keep the output pipe for WaitForLine. Reap alone calls waitpid, and
 * Wait, Running and Stop go through it, so a signal is sent only to a child not yet reaped.
 * StartOnFreeLoopbackPort combines these steps and retries with a newly picked port. The methods
 * take no lock on the state they share.
 */
#include "platform/process/ChildProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

namespace bexlon::platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long a child that was sent SIGKILL may take to be reaped, and how long
// a starting child may take to reach its program.
constexpr auto kKillBound = std::chrono::seconds(5);
constexpr int kExecBoundMs = 10000;
constexpr auto kReapPause = std::chrono::milliseconds(2);

// In the child after fork: report errno to the parent and end.
[[noreturn]] void ChildFails(int reportFd) {
  const int error = errno;
  ssize_t ignored = write(reportFd, &error, sizeof error);
  (void)ignored;
  // Skips exit handlers and the flushing of stdio buffers, both of which the child copied from the
  // parent.
  _exit(127);
}

// Resetting the descriptor to -1 makes a second call harmless, which the clean-up paths rely on.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Binding to port 0 lets the kernel choose. The port is free again after the close, so another
// process may take it before the child does; the caller's retries cover that. Returns 0 on
// failure.
std::uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) Stop();
  CloseOutput();
}

void ChildProcess::CloseOutput() { CloseFd(outputFd_); }

bool ChildProcess::Start(const Options& options, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // An object holds one child at a time: a running one is stopped before its pid is overwritten.
  if (pid_ > 0 && !reaped_) Stop();
  CloseOutput();
  pid_ = -1;
  reaped_ = true;
  status_ = ExitStatus{};

  // Everything the child needs is made before fork: after it, the child
  // calls only async-signal-safe functions.
  std::vector<std::string> arguments;
  arguments.push_back(options.executable);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment = options.environment;
  std::vector<char*> argv, envp;
  // The pointers refer into the strings, so both vectors must be complete first; a later push_back
  // could move them.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  rlimit fdLimit{};
  // Bounds the fallback loop that marks descriptors: a soft limit of 1024 covers 3 to 1023. The
  // limit is capped at 1048576, and 65536 is used when it is unlimited or unreadable.
  const int maxFd = getrlimit(RLIMIT_NOFILE, &fdLimit) == 0 && fdLimit.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(fdLimit.rlim_cur, 1 << 20))
                        : 1 << 16;
  const rlimit addressSpace{static_cast<rlim_t>(options.addressSpaceLimit),
                            static_cast<rlim_t>(options.addressSpaceLimit)};

  int output[2] = {-1, -1};
  int report[2] = {-1, -1};
  int discard = -1;
  if (options.output == Output::kPipe && pipe2(output, O_CLOEXEC) != 0)
    return fail(std::string("pipe: ") + std::strerror(errno));
  if (options.output == Output::kDiscard && (discard = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
    const int e = errno;
    CloseFd(output[0]);
    CloseFd(output[1]);
    return fail(std::string("/dev/null: ") + std::strerror(e));
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseFd(output[0]);
    CloseFd(output[1]);
    CloseFd(discard);
    return fail(std::string("pipe: ") + std::strerror(e));
  }

  const pid_t pid = fork();
  if (pid == 0) {
    // With neither kPipe nor kDiscard this is -1, and the child keeps the parent's standard
    // output.
    const int stdoutFd = options.output == Output::kPipe ? output[1] : discard;
    if (stdoutFd >= 0 && dup2(stdoutFd, STDOUT_FILENO) < 0) ChildFails(report[1]);
    // A blocked signal mask and ignored signals survive exec. Without this reset the program could
    // start with SIGTERM blocked or ignored, and Stop would have to wait out its grace period.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &byDefault, nullptr);
    if (options.addressSpaceLimit != 0 && setrlimit(RLIMIT_AS, &addressSpace) != 0) ChildFails(report[1]);
    // Descriptors of ours that lack close-on-exec stay out of the child.
    bool marked = false;
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    // Marks the descriptors rather than closing them, so report[1] can still carry an errno if
    // execve fails.
    marked = syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0;
#endif
    for (int fd = 3; !marked && fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    execve(argv[0], argv.data(), envp.data());
    ChildFails(report[1]);
  }
  // Saved at once, because the closes below may change errno.
  const int forkError = errno;
  CloseFd(output[1]);
  CloseFd(discard);
  // While the parent held this write end, the read below could never see end of file.
  CloseFd(report[1]);
  if (pid < 0) {
    CloseFd(output[0]);
    CloseFd(report[0]);
    return fail(std::string("fork: ") + std::strerror(forkError));
  }
  pid_ = pid;
  reaped_ = false;

  // The report pipe closes at exec; an errno arrives when the child failed.
  int childError = 0;
  // Ends as 0 when exec closed the pipe, positive when an errno came, and stays -1 without an
  // answer. A missing executable makes execve fail with ENOENT, so got is sizeof(int) and the
  // message ends in that error's text.
  ssize_t got = -1;
  pollfd waitReport{report[0], POLLIN, 0};
  if (poll(&waitReport, 1, kExecBoundMs) > 0) {
    do {
      got = read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
  }
  CloseFd(report[0]);
  if (got != 0) {
    Stop(std::chrono::milliseconds(0));
    pid_ = -1;
    CloseFd(output[0]);
    return fail("cannot run " + options.executable + ": " +
                (got > 0 ? std::strerror(childError) : "no answer from the child"));
  }
  // The object owns the read end from here on; it is -1 unless the output is kPipe.
  outputFd_ = output[0];
  return true;
}

// Only lines ended by a newline are compared. The output is closed on every return, found or not,
// so this works once per Start, and without a pipe it returns false at once.
bool ChildProcess::WaitForLine(std::string_view prefix, std::chrono::milliseconds bound, std::string* line) {
  const auto deadline = Clock::now() + bound;
  std::string pending;
  bool found = false;
  while (outputFd_ >= 0 && !found) {
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string text = pending.substr(0, end);
      // What follows the newline stays in pending and joins the next read: "rea" and then "dy\n"
      // give the line "ready".
      pending.erase(0, end + 1);
      if (text.compare(0, prefix.size(), prefix) == 0) {
        if (line != nullptr) *line = text;
        found = true;
        break;
      }
    }
    if (found) break;
    // Rounded up, so that the wait never ends before its bound.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // With 0.3 ms left the count is 1 and one more poll runs. A zero bound gives up here before
    // reading anything.
    if (left <= 0) break;
    pollfd readable{outputFd_, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // woken early: the deadline decides
    if (ready < 0) break;
    char buffer[4096];
    const ssize_t n = read(outputFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its output or exited
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  CloseOutput();
  return found;
}

// True means there is no child left to wait for, including when none was started.
bool ChildProcess::Reap(bool block) {
  if (pid_ <= 0 || reaped_) return true;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  // Zero comes only from WNOHANG and means the child is still running.
  if (done == 0) return false;
  reaped_ = true;
  // If waitpid failed, the child still counts as reaped, but status_ keeps its defaults.
  if (done == pid_) {
    status_.exited = WIFEXITED(status);
    status_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    status_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return true;
}

// Tries to reap before looking at the clock, so even a zero bound notices a child that has already
// ended.
bool ChildProcess::Wait(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!Reap(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReapPause);
  }
  return true;
}

// Asks with SIGTERM, then forces with SIGKILL. For a child that has already ended it only closes
// the output and returns the stored status. If the kill bound passes too, reaped_ stays false and
// status_ holds its defaults.
ChildProcess::ExitStatus ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (Running()) {
    kill(pid_, SIGTERM);
    if (!Wait(grace)) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kKillBound));
    }
  }
  CloseOutput();
  return status_;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

// Needs options.output to be kPipe, since readiness is read from the child's output. On success
// the child is left running and its port returned; 0 means failure.
std::uint16_t StartOnFreeLoopbackPort(ChildProcess& child, ChildProcess::Options options,
                                      std::string_view readyPrefix, std::chrono::milliseconds bound,
                                      int attempts) {
  const std::vector<std::string> arguments = options.arguments;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::uint16_t port = FreeLoopbackPort();
    // A failed pick uses up an attempt.
    if (port == 0) continue;
    // Restored from the saved copy, because the previous attempt overwrote the placeholders with
    // its port. Only an argument equal to the whole placeholder is replaced.
    options.arguments = arguments;
    for (auto& argument : options.arguments)
      if (argument == kPortPlaceholder) argument = std::to_string(port);
    if (!child.Start(options)) return 0;  // another port would not help
    if (child.WaitForLine(readyPrefix, bound)) return port;
    // The child may have lost its port to another process or be too slow, so it is ended before
    // the next try.
    child.Stop(std::chrono::milliseconds(500));
  }
  return 0;
}

}  // namespace bexlon::platform::process
