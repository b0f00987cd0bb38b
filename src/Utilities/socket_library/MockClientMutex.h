// The process-wide mock-client mutex.
//
// A `TcpMockClient` runs one exchange at a time. Every user of a client (the
// session monitor, each socket channel's facade) holds this mutex around each
// use, including a whole open/transact/close sequence on a device. One use
// may hold it for long (a late wait of a client whose server stalled), and
// the users of every client of the process, other device managers' too,
// share it: a user whose own end has begun therefore waits for it with its
// end's token (StoppableMutex::LockUnlessStopped), never past that end.
//
// Lifetime: never destroyed, so that threads still waiting for it as the
// process ends find it.
#pragma once

#include "Utilities/StoppableMutex.h"

namespace bexlon::utilities::socket_library {

StoppableMutex& MockClientMutex();

}  // namespace bexlon::utilities::socket_library
