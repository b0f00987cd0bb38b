/*
 * Defines renameat2, faccessat, linkat and flock for the whole test program and steers them
 * through objects whose constructors set a global and whose destructors clear it. The code under
 * test needs no knowledge of these objects, since the four functions look at the globals on each
 * call. One-shot actions are claimed by swapping their pointer for null, while refusals and
 * repeated actions last as long as their object. The pointers lead into the objects themselves, so
 * an object must outlive a call that is still running its action.
 */
#include "ExchangeRefusal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace bexlon::testing {
namespace {

std::atomic<int> g_refusal{0};  // the error number; 0: every call passes
std::atomic<int> g_refused{0};
// The action of the BeforeExchange alive, until it runs.
std::atomic<std::function<void()>*> g_action{nullptr};
// Set once the action has returned, so Ran() is still false while it runs.
std::atomic<bool> g_ran{false};
// The action of the AfterExchanges alive on this thread.
thread_local std::function<void(const char*)>* t_after = nullptr;
// The same for the AfterExchange alive.
std::atomic<std::function<void()>*> g_after{nullptr};
std::atomic<bool> g_afterRan{false};
// The action of the AfterRenames alive, and whether this thread runs it.
std::atomic<std::function<void(const char*, const char*)>*> g_afterRenames{nullptr};
// Per thread, so that a rename inside the action does not start it again, while renames of other
// threads still do.
thread_local bool t_inAfterRenames = false;
// The LockWaits alive, and its count.
std::atomic<bool> g_countingWaits{false};
std::atomic<int> g_lockWaits{0};
// The action of the BeforeLock alive, until it runs.
std::atomic<std::function<void()>*> g_beforeLock{nullptr};
std::atomic<bool> g_beforeLockRan{false};
// The error numbers of the CallRefusals alive; 0: the call passes.
std::atomic<int> g_accessRefusal{0};
std::atomic<int> g_lockRefusal{0};
std::atomic<int> g_noReplaceRefusal{0};
std::atomic<int> g_linkRefusal{0};

// Gives the slot itself, so that the constructor and destructor of a CallRefusal write the same
// one.
std::atomic<int>& RefusalOf(CallRefusal::Call call) {
  switch (call) {
    case CallRefusal::Call::kAccessCheck:
      return g_accessRefusal;
    case CallRefusal::Call::kLock:
      return g_lockRefusal;
    case CallRefusal::Call::kRenameWithoutReplacing:
      return g_noReplaceRefusal;
    // Leaves the switch for the return below it, which gives every path a result without a default
    // case.
    case CallRefusal::Call::kLink:
      break;
  }
  return g_linkRefusal;
}

}  // namespace

ExchangeRefusal::ExchangeRefusal(int error) {
  // Zeroed before the error number is set: a refusal on another thread right after that is not
  // wiped from the count.
  g_refused = 0;
  g_refusal = error;
}

ExchangeRefusal::~ExchangeRefusal() { g_refusal = 0; }

int ExchangeRefusal::Refused() const { return g_refused; }

BeforeExchange::BeforeExchange(std::function<void()> action) : action_(std::move(action)) {
  g_ran = false;
  g_action = &action_;
}

BeforeExchange::~BeforeExchange() { g_action = nullptr; }

bool BeforeExchange::Ran() const { return g_ran; }

AfterExchanges::AfterExchanges(std::function<void(const char*)> action) : action_(std::move(action)) {
  t_after = &action_;
}

AfterExchanges::~AfterExchanges() { t_after = nullptr; }

// Each kind of call has its own slot, so refusals of different kinds can be alive together, such
// as kRenameWithoutReplacing with kLink.
CallRefusal::CallRefusal(Call call, int error) : call_(call) { RefusalOf(call) = error; }

CallRefusal::~CallRefusal() { RefusalOf(call_) = 0; }

AfterRenames::AfterRenames(std::function<void(const char*, const char*)> action)
    : action_(std::move(action)) {
  g_afterRenames = &action_;
}

AfterRenames::~AfterRenames() { g_afterRenames = nullptr; }

LockWaits::LockWaits() {
  g_lockWaits = 0;
  g_countingWaits = true;
}

// Stops the counting but keeps the number; the next LockWaits zeroes it.
LockWaits::~LockWaits() { g_countingWaits = false; }

int LockWaits::Count() const { return g_lockWaits; }

BeforeLock::BeforeLock(std::function<void()> action) : action_(std::move(action)) {
  g_beforeLockRan = false;
  g_beforeLock = &action_;
}

BeforeLock::~BeforeLock() { g_beforeLock = nullptr; }

bool BeforeLock::Ran() const { return g_beforeLockRan; }

AfterExchange::AfterExchange(std::function<void()> action) : action_(std::move(action)) {
  g_afterRan = false;
  g_after = &action_;
}

AfterExchange::~AfterExchange() { g_after = nullptr; }

bool AfterExchange::Ran() const { return g_afterRan; }

}  // namespace bexlon::testing

extern "C" int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                         unsigned int flags) {
  using Function = int (*)(int, const char*, int, const char*, unsigned int);
  // Looked up once, at the first call. RTLD_NEXT skips this definition, which would otherwise call
  // itself without end.
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
  if ((flags & RENAME_EXCHANGE) != 0) {
    // Taken before it runs: an exchange that the action makes itself
    // passes through.
    if (std::function<void()>* action = bexlon::testing::g_action.exchange(nullptr)) {
      (*action)();
      bexlon::testing::g_ran = true;
    }
  }
  int result = -1;
  // Read after the action above, so a refusal that the action sets or lifts already counts for
  // this call.
  const int refusal = bexlon::testing::g_refusal;
  const int noReplaceRefusal = bexlon::testing::g_noReplaceRefusal;
  if (refusal != 0 && (flags & RENAME_EXCHANGE) != 0) {
    ++bexlon::testing::g_refused;
    errno = refusal;
  } else if (noReplaceRefusal != 0 && (flags & RENAME_NOREPLACE) != 0) {
    errno = noReplaceRefusal;
  } else {
    result = next(oldDirectory, oldPath, newDirectory, newPath, flags);
  }
  if (result == 0 && (flags & RENAME_NOREPLACE) != 0 && !bexlon::testing::t_inAfterRenames) {
    if (std::function<void(const char*, const char*)>* action = bexlon::testing::g_afterRenames) {
      bexlon::testing::t_inAfterRenames = true;
      (*action)(oldPath, newPath);
      bexlon::testing::t_inAfterRenames = false;
      // Errors met by the action's own calls do not show through a rename that succeeded.
      errno = 0;
    }
  }
  if (result == 0 && (flags & RENAME_EXCHANGE) != 0) {
    if (std::function<void(const char*)>* after = bexlon::testing::t_after) (*after)(newPath);
  }
  // The result is not asked for here: a refused exchange runs the action too.
  if ((flags & RENAME_EXCHANGE) != 0) {
    if (std::function<void()>* action = bexlon::testing::g_after.exchange(nullptr)) {
      // The action's calls may overwrite errno. After a refusal with EINVAL the caller must still
      // find -1 and EINVAL.
      const int answer = errno;
      (*action)();
      bexlon::testing::g_afterRan = true;
      errno = answer;
    }
  }
  return result;
}

extern "C" int faccessat(int directory, const char* path, int mode, int flags) {
  using Function = int (*)(int, const char*, int, int);
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "faccessat"));
  // Answers before the path is looked at, so the refusal meets every path alike.
  if (const int refusal = bexlon::testing::g_accessRefusal; refusal != 0) {
    errno = refusal;
    return -1;
  }
  return next(directory, path, mode, flags);
}

extern "C" int linkat(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                      int flags) {
  using Function = int (*)(int, const char*, int, const char*, int);
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "linkat"));
  if (const int refusal = bexlon::testing::g_linkRefusal; refusal != 0) {
    errno = refusal;
    return -1;
  }
  return next(oldDirectory, oldPath, newDirectory, newPath, flags);
}

extern "C" int flock(int descriptor, int operation) {
  using Function = int (*)(int, int);
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "flock"));
  // LOCK_EX | LOCK_NB is 2 | 4 = 6 and shares no bit with LOCK_UN, 8, so it counts as asking for a
  // lock.
  if ((operation & LOCK_UN) == 0) {
    // Taken before it runs: a lock that the action takes itself passes
    // through.
    if (std::function<void()>* action = bexlon::testing::g_beforeLock.exchange(nullptr)) {
      (*action)();
      bexlon::testing::g_beforeLockRan = true;
    }
  }
  // Unlocking passes even during a refusal, so a lock taken earlier can still be let go.
  if (const int refusal = bexlon::testing::g_lockRefusal; refusal != 0 && (operation & LOCK_UN) == 0) {
    errno = refusal;
    return -1;
  }
  const int result = next(descriptor, operation);
  // Only a call with LOCK_NB comes back with EWOULDBLOCK, so a taker that tries three times in
  // vain adds three. Refusals have returned above and are not counted.
  if (result != 0 && errno == EWOULDBLOCK && bexlon::testing::g_countingWaits) ++bexlon::testing::g_lockWaits;
  return result;
}
