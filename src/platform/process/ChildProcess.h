// One child process that we start ourselves (platform layer, process
// family): our own executable, run with an exact argument list and an exact
// environment (execve: no shell, no PATH search), optionally under an
// address-space limit set in the child before it runs; its ready line read
// from its standard output within a bound; its end by SIGTERM, then SIGKILL
// after a bound; always reaped.
//
// Standard error is shared with ours. Standard output is, by Options::output,
// a pipe that WaitForLine reads (closed once the line is found: the child
// must write nothing more there, or ignore SIGPIPE), /dev/null, or ours.
//
// One thread uses an object at a time. The destructor stops a child that
// still runs, so no child outlives its owner unreaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bexlon::platform::process {

class ChildProcess {
 public:
  enum class Output { kPipe, kDiscard, kInherit };

  struct Options {
    std::string executable;                // path of the program, run as it is
    std::vector<std::string> arguments;    // after argv[0], which is `executable`
    std::vector<std::string> environment;  // "NAME=value": everything the child gets
    std::uint64_t addressSpaceLimit = 0;   // bytes (RLIMIT_AS); 0 keeps ours
    Output output = Output::kPipe;
  };

  // How a reaped child ended.
  struct ExitStatus {
    bool exited = false;  // by exit(): `code` holds its status
    int code = -1;
    int signal = 0;  // the signal that ended it, else 0
  };

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child. False, with the reason in `error`, when it could not
  // be started (also when the program cannot be executed); nothing is left
  // running then. A child already started is stopped first.
  bool Start(const Options& options, std::string* error = nullptr);

  // Reads the child's standard output (Output::kPipe) until a line that
  // begins with `prefix`, at most `bound` long; earlier lines are dropped.
  // False when the time runs out or the child closes its output (or exits)
  // first. The pipe is closed either way.
  bool WaitForLine(std::string_view prefix, std::chrono::milliseconds bound, std::string* line = nullptr);

  // Waits at most `bound` for the child to end by itself and reaps it.
  bool Wait(std::chrono::milliseconds bound);

  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it.
  ExitStatus Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

  // Started and not yet ended (an ended child is reaped here).
  bool Running();
  // 0 before Start.
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_ > 0 ? pid_ : 0); }
  // Meaningful once the child has been reaped.
  const ExitStatus& exitStatus() const { return status_; }

 private:
  bool Reap(bool block);
  void CloseOutput();

  int pid_ = -1;
  bool reaped_ = true;
  int outputFd_ = -1;
  ExitStatus status_;
};

// Starts a server child on a loopback TCP port that was free a moment
// before: every argument equal to kPortPlaceholder is replaced by the port,
// then the child's ready line (beginning with `readyPrefix`) is awaited
// within `bound`. A child that fails before it (the port was taken in the
// meantime) is tried again on another port, `attempts` times in all. Returns
// the port, or 0 when no attempt succeeded (`child` is then not running).
inline constexpr std::string_view kPortPlaceholder = "{port}";
std::uint16_t StartOnFreeLoopbackPort(ChildProcess& child, ChildProcess::Options options,
                                      std::string_view readyPrefix, std::chrono::milliseconds bound,
                                      int attempts = 5);

}  // namespace bexlon::platform::process
