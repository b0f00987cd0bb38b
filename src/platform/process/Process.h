// The machine's processes (platform layer, process family): the list of
// running processes, the executable behind a process, whether it still runs,
// and termination by process id. Our own child processes are ChildProcess.h.
//
// Real on Linux: /proc and signals. A zombie (exited, not yet reaped by its
// parent) or dead entry counts as gone everywhere: a server that a host has
// terminated but not yet reaped must not read as still running.
//
// Processes() is the process-wide table; a test can put its own in place
// (for example one whose process survives termination). Any thread may call
// these functions; the table itself keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bexlon::platform::process {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // Base name of the executable ("kelmock"); the kernel's command name when
  // the executable cannot be read (a process of another user).
  std::string name;
  std::uint32_t userId = 0;  // real user id of the process
};

enum class Termination {
  kRequest,  // SIGTERM: the process may clean up first
  kForce,    // SIGKILL
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Running processes in ascending id order. False when the list cannot be
  // read at all.
  virtual bool List(std::vector<ProcessEntry>& out) = 0;
  // Absolute path of the process's executable; empty when the process is
  // gone, a zombie, or not ours to inspect.
  virtual std::string ExecutablePath(std::uint32_t pid) = 0;
  // Exists and is not a zombie.
  virtual bool IsRunning(std::uint32_t pid) = 0;
  // False when there is no such process or it may not be signalled. Process
  // id 0 (which would mean a whole process group) is always refused.
  virtual bool Terminate(std::uint32_t pid, Termination how) = 0;
};

// The table in use: the real one unless a test replaced it.
std::shared_ptr<ProcessTable> Processes();
// Replaces the table; null restores the real one.
void SetProcessTableForTest(std::shared_ptr<ProcessTable> table);

// Real user id of this process.
std::uint32_t CurrentUserId();
// Id of this process (a child forked from it has another).
std::uint32_t CurrentProcessId();
// From now on, every fork of this process (without exec) runs `before` on
// the forking thread just before it, and `after` just after it, in the
// parent and in the child (whose one thread is the forking one): a lock
// that `before` takes is then never copied into the child held by a thread
// the child does not have. Registered for good; the functions must not fork.
void AroundEveryFork(void (*before)(), void (*after)());

}  // namespace bexlon::platform::process
