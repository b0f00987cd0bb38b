/*
 * Wraps localtime_r, which fills the caller's struct, and clears that struct on failure.
 */
#include "platform/LocalTime.h"

#include <time.h>

namespace bexlon::platform {

bool ToLocalTime(std::time_t seconds, std::tm& out) {
  if (localtime_r(&seconds, &out) == nullptr) {
    out = std::tm{};
    return false;
  }
  return true;
}

}  // namespace bexlon::platform
