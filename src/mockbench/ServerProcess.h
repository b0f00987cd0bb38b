// Finding and stopping our own mock device server process (kelmock).
//
// A process counts as our server only when it runs as this user and its
// executable is the server executable that the mock bench starts: the
// executable name looked up as the caller's spawn looks it up, in the add-on
// path given as the child's PATH. A process that merely has the same name (a
// copy elsewhere, another program called kelmock, another user's server) is
// never found and never signalled. Termination is forceful (SIGKILL).
//
// Lines go to the diagnostics sink (standard output). Pauses go through
// Pauses.h. Any thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

namespace bexlon::mockbench {

// The absolute, resolved path of the executable that spawning `exeName` with
// PATH = `addonPath` runs: a name with a slash as it stands (relative to the
// working directory), else the first executable regular file `exeName` in the
// directories of `addonPath` (separated by ':'; an empty one is the working
// directory). Empty when there is none.
std::string ResolveServerExecutable(const std::string& addonPath, const std::string& exeName);

// Whether `pid` is a running process of this user whose executable is
// `serverPath` (a path from ResolveServerExecutable).
bool IsOurServer(std::uint32_t pid, const std::string& serverPath);

// The id of the first such process in process-id order; 0 when there is none
// (or `serverPath` is empty).
std::uint32_t FindMockServerProcess(const std::string& serverPath);

// Terminates the first of our server processes and waits for it to vanish:
// 100 ms, then up to 20 further checks 100 ms apart. Prints "kill didn't
// work. should throw? (Process32First)" when the process list cannot be
// read, "kill didn't work. should throw?" when the process outlives the
// checks, and "killed but waited: <n x 100> ms" after any further check.
// Prints nothing when nothing runs or it was gone after 100 ms.
void KillMockServerProcess(const std::string& serverPath);

// The same for one process: `pid`, and only while it is still our server
// (a process id of a server that ended may belong to another process now).
void KillServerProcess(std::uint32_t pid, const std::string& serverPath);

// The first step of starting a server: when one of ours runs, kill it
// (`forceKill`, then 200 ms and a second look) or refuse. Throws the
// ScriptError TypeErrors "An instance of the Bexlon Mock Server is already
// running: pid(...)..." that name the running process.
void EnsureNoServerRunning(const std::string& serverPath, bool forceKill);

}  // namespace bexlon::mockbench
