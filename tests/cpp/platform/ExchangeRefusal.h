// A file system, kernel or sandbox without the exchange of two names, put
// in where this program calls the C library: the test program defines
// `renameat2`, which passes every call on to the real one (the next
// definition, found with dlsym(RTLD_NEXT)) unless an ExchangeRefusal is
// alive; then a call that asks for RENAME_EXCHANGE fails with the refusal's
// error number, as on a file system without it (EINVAL, EOPNOTSUPP) or
// under a seccomp profile that answers EPERM. The kit's library defines no
// such symbol; ext4 and tmpfs, where the tests run, have the exchange.
//
// The same definition runs a BeforeExchange's action just before the next
// call that asks for RENAME_EXCHANGE goes on (to the real exchange or to a
// refusal): what another process does at that moment, after a save has
// looked at the file and before it exchanges the names. An AfterExchange's
// action runs just after the next call that asks for RENAME_EXCHANGE has
// come back (whatever it answered): what happens to a save after it has
// exchanged the names and before it puts back or removes what it took away
// (the process killed, a put-back refused).
//
// A CallRefusal answers another call of the C library with its error
// number while it is alive: faccessat, as a sandbox whose seccomp profile
// answers the faccessat2 system call with EPERM (glibc passes that on), or
// flock, as a file system without locks (ENOLCK); renameat2 asked for
// RENAME_NOREPLACE, as a file system or kernel without it (EINVAL); linkat,
// as a file system without second names for a file (EPERM).
//
// An AfterExchanges runs its action after every exchange of two names that
// succeeded on the thread that made it: a save's text has just taken the
// file's place, and the save still holds the file's locks.
//
// An AfterRenames runs its action after every rename without replacing
// (renameat2 asked for RENAME_NOREPLACE) that succeeded, on any thread,
// while it is alive: what another program does right after a file was
// renamed. Renames that the action makes itself pass through; it must
// outlive every thread that may rename meanwhile.
//
// A LockWaits counts the calls of flock that found the lock held by
// another (EWOULDBLOCK): a taker is waiting for its holder. A BeforeLock's
// action runs just before the next call of flock that asks for a lock (not
// LOCK_UN) goes on: the taker has opened the file and not yet locked it.
//
// Threading: made and destroyed by the test's thread; one of each kind at a
// time. Calls of other threads pass through while none is alive (an
// AfterExchanges sees its own thread's calls only).
#pragma once

#include <functional>

namespace bexlon::testing {

class ExchangeRefusal {
 public:
  explicit ExchangeRefusal(int error);
  ~ExchangeRefusal();
  ExchangeRefusal(const ExchangeRefusal&) = delete;
  ExchangeRefusal& operator=(const ExchangeRefusal&) = delete;

  // The exchanges refused so far.
  int Refused() const;
};

class CallRefusal {
 public:
  enum class Call { kAccessCheck, kLock, kRenameWithoutReplacing, kLink };
  CallRefusal(Call call, int error);
  ~CallRefusal();
  CallRefusal(const CallRefusal&) = delete;
  CallRefusal& operator=(const CallRefusal&) = delete;

 private:
  Call call_;
};

class BeforeExchange {
 public:
  explicit BeforeExchange(std::function<void()> action);
  ~BeforeExchange();
  BeforeExchange(const BeforeExchange&) = delete;
  BeforeExchange& operator=(const BeforeExchange&) = delete;

  // The action has run (once at most).
  bool Ran() const;

 private:
  std::function<void()> action_;
};

class AfterExchanges {
 public:
  // `action` gets the second name of the exchange (the file replaced).
  explicit AfterExchanges(std::function<void(const char* path)> action);
  ~AfterExchanges();
  AfterExchanges(const AfterExchanges&) = delete;
  AfterExchanges& operator=(const AfterExchanges&) = delete;

 private:
  std::function<void(const char* path)> action_;
};

class AfterRenames {
 public:
  // `action` gets the names the file had and has.
  explicit AfterRenames(std::function<void(const char* from, const char* to)> action);
  ~AfterRenames();
  AfterRenames(const AfterRenames&) = delete;
  AfterRenames& operator=(const AfterRenames&) = delete;

 private:
  std::function<void(const char* from, const char* to)> action_;
};

class LockWaits {
 public:
  LockWaits();
  ~LockWaits();
  LockWaits(const LockWaits&) = delete;
  LockWaits& operator=(const LockWaits&) = delete;

  // The calls answered EWOULDBLOCK so far.
  int Count() const;
};

class BeforeLock {
 public:
  explicit BeforeLock(std::function<void()> action);
  ~BeforeLock();
  BeforeLock(const BeforeLock&) = delete;
  BeforeLock& operator=(const BeforeLock&) = delete;

  // The action has run (once at most).
  bool Ran() const;

 private:
  std::function<void()> action_;
};

class AfterExchange {
 public:
  explicit AfterExchange(std::function<void()> action);
  ~AfterExchange();
  AfterExchange(const AfterExchange&) = delete;
  AfterExchange& operator=(const AfterExchange&) = delete;

  // The action has run (once at most).
  bool Ran() const;

 private:
  std::function<void()> action_;
};

}  // namespace bexlon::testing
