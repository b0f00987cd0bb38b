#include "Utilities/socket_library/MockClientMutex.h"

namespace bexlon::utilities::socket_library {

StoppableMutex& MockClientMutex() {
  // Never destroyed: destroying a condition variable that a thread still
  // waits on (one blocked as the process exits) is undefined, and may hang.
  static StoppableMutex* const mutex = new StoppableMutex();
  return *mutex;
}

}  // namespace bexlon::utilities::socket_library
