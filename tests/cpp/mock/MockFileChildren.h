// Other processes on one mock file, for the tests of what two processes
// sharing a mock directory see: this test program started again as a child
// (platform::process::ChildProcess), its role picked by an environment
// variable and entered before the first test, once every static object of
// the kit is made.
//
//   setter <path> <key> <count> <meeting>: once two setters have come to
//     the directory <meeting>, <count> times sets ["state", <key>] to
//     "<key>-<i>" in one saving bracket of a mock file facade, held 2 ms (a
//     save of a large document), and reads it back in the next bracket, with
//     a millisecond's pause after (an application's round trip); then prints
//     "done <saved> <refused> <lost>": sets kept, sets refused, and the times
//     a kept value was not found, right after its set or by the next set's
//     bracket.
//   threshold <path> <first> <count> <meeting>: once two setters have come
//     to <meeting>, sets "microphone_threshold" <count> times, to <first>,
//     <first> + 2, ..., as the host does over a configuration facade of the
//     file (a Write, a millisecond's pause, a Read and the check of its
//     reply); then prints "done <resolved> <rejected> <unseen>":
//     sets whose reply passed the check, sets refused, and resolved values
//     that no save of this process put in the file (the file's text is read
//     right after each save has exchanged the names), followed by the
//     first refusal's status and message when one was refused.
//   holder <path> [child]: opens a bracket on the file (holding its locks),
//     prints "holding" and waits to be ended; with "child", forks a child
//     (without exec) once the bracket is open, which prints "holding <its
//     pid>" once its fork handlers have run (fork has returned in it) and
//     then does nothing until it is killed (or a minute has passed).
//   restarting <path> <end>: restarts the mock file (a gap of an hour) on a
//     thread of its own, prints "restarting" once the file is aside, and
//     then ends by exit() (<end> "exit"); forks a child (without exec) that
//     prints "child <its pid>" once its fork handlers have run and then does
//     nothing until it is killed (or a minute has passed), and waits to be
//     ended (<end> "child"); forks a child that ends by exit() and then ends
//     by exit() with the status 0 when the file was still aside after the
//     child's end, 3 when not ("fork"); or waits to be ended (any other).
//     With <end> "late" it restarts the file once, at once, ends by exit()
//     and, after the end put back the files of its restarts, restarts the
//     file again on a thread of its own (a gap of an hour) and waits until
//     that restart has returned or the file is aside. With "forked" it
//     restarts the file once, at once, then forks a child that restarts the
//     file (a gap of an hour) and ends by exit() once the file is aside,
//     prints "restarting", and ends by exit() with the status 0 when the
//     file was back at its name after the child's end, 3 when not.
//     With "steps" it prints "restarting" and ends by exit() once the
//     restart holds the lock file beside the file (the restart's first
//     steps; the test holds the file's restart lock, so they last).
//     With "forks" it restarts the file again and again on a thread (no
//     gap) while it forks children that end by exit() at once, one after
//     another, until 150 have ended or one has not ended within 10 s of
//     its own, not counting its waits for a processor (it is killed); then
//     prints "ended <n>".
//   user-set <uid> <gid> <group> <path> <key> <value>: becomes the user
//     <uid> with the group <gid> and the supplementary group <group> (none
//     need exist in /etc/passwd), sets ["state", <key>] to <value> in one
//     saving bracket and prints "saved 1" or "saved 0" ("not opened" when
//     the bracket could not read the file).
//   user-monitor <uid> <gid> <group> <directory>: becomes the user as
//     user-set does, makes a mock-file monitor of <directory> (whose walk
//     puts back the restart copies left there) and prints "found <n>", the
//     files it remembers.
//   user-sets <uid> <path> <key> <count> <size limit> <meeting>: becomes the
//     user <uid> (its group <uid>, no other) with the umask 022; once a
//     reader has come to the directory <meeting>, sets ["state", <key>] to
//     "<key>-<i>" <count> times, each in a saving bracket, and prints
//     "saved <n>", the sets kept. A <size limit> other than 0 limits the
//     files it writes to that many bytes: a save of a longer text is killed
//     (SIGXFSZ) as it writes it.
//   reader <uid> <directory> <secret> <meeting>: becomes the user <uid> and,
//     once a setter has come to <meeting>, opens every entry of <directory>
//     and reads its first 4 KiB, again and again until an entry named "stop"
//     is there; then prints "read <n> secrets from <m> files opened, <t>
//     temporary names seen" (<n>: the readings that held <secret>; <t>: the
//     names ending in ".tmp" met).
//   saving <path> <how>: with <how> "one", sets ["state", "speakerVolume"]
//     to "42" in a saving bracket on a thread of its own, whose save begins
//     once the process's exit has begun; with "many", sets it again and
//     again on a thread, one saving bracket after another, until a bracket
//     begun once the end's wait is over, where that thread stops (holding
//     what it opened) and the exit ends. Prints "saving" (after the third
//     bracket, with "many") and ends by exit().
//   end-admits <path> <what>: begins the end of the process as Node.js
//     does (brackets let begin until its deadline) while the test holds the
//     lock of the file among processes. With <what> "let go" (a deadline of
//     10 s), a thread sets ["state", "speakerVolume"] to "43" in a saving
//     bracket; prints "waiting" once it waits for the lock, and ends with
//     the status 0 once it saved, 3 when not. With "held" (a deadline of
//     300 ms), an open waiting since before the end and one begun after it
//     began wait for the lock until they give up; then a third opens;
//     prints "ended <opened> <first> <second> <third>": 1 when any opened,
//     the milliseconds from the end's beginning until the first and the
//     second gave up, and the third's wait.
//   killed-in-save <path> <how> <text>: sets a value in a saving bracket;
//     as the save exchanges the names, its user writes <text> at the path
//     (<how>: "anew", a new file, "in-place", over the file read, or
//     "none", nothing), and the process is killed right after the
//     exchange, before it could look at what it took away.
#pragma once

#include <string>
#include <vector>

#include "platform/process/ChildProcess.h"

namespace bexlon::testing {

// Starts `role` with `arguments` in `child`, its output a pipe to read.
bool StartMockFileChild(platform::process::ChildProcess& child, const std::string& role,
                        std::vector<std::string> arguments);

}  // namespace bexlon::testing
