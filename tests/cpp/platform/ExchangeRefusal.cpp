#include "ExchangeRefusal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>

namespace bexlon::testing {
namespace {

std::atomic<int> g_refusal{0};  // the error number; 0: every call passes
std::atomic<int> g_refused{0};

}  // namespace

ExchangeRefusal::ExchangeRefusal(int error) {
  g_refused = 0;
  g_refusal = error;
}

ExchangeRefusal::~ExchangeRefusal() { g_refusal = 0; }

int ExchangeRefusal::Refused() const { return g_refused; }

}  // namespace bexlon::testing

extern "C" int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                         unsigned int flags) {
  using Function = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "renameat2"));
  const int refusal = bexlon::testing::g_refusal;
  if (refusal != 0 && (flags & RENAME_EXCHANGE) != 0) {
    ++bexlon::testing::g_refused;
    errno = refusal;
    return -1;
  }
  return next(oldDirectory, oldPath, newDirectory, newPath, flags);
}
