// The process-wide mock-client mutex.
//
// A `TcpMockClient` runs one exchange at a time. Every user of a client (the
// session monitor, each socket channel's facade) holds this mutex around each
// use, including a whole open/transact/close sequence on a device.
#pragma once

#include <mutex>

namespace bexlon::utilities::socket_library {

std::mutex& MockClientMutex();

}  // namespace bexlon::utilities::socket_library
