#include "Utilities/socket_library/MockClientMutex.h"

namespace bexlon::utilities::socket_library {

std::mutex& MockClientMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace bexlon::utilities::socket_library
