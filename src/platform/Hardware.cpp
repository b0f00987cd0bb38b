/*
 * Holds one process-wide choice under a mutex: the first call, whether it chooses or asks, fixes
 * it, and later choices only report whether they agree.
 */
#include "platform/Hardware.h"

#include <mutex>

namespace bexlon::platform {
namespace {

std::mutex g_mutex;
Hardware g_hardware = Hardware::Real;
bool g_fixed = false;

}  // namespace

bool ChooseHardware(Hardware hardware) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fixed) return g_hardware == hardware;
  g_hardware = hardware;
  g_fixed = true;
  return true;
}

Hardware ChosenHardware() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fixed = true;
  return g_hardware;
}

}  // namespace bexlon::platform
