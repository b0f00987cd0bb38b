// Linked into every program that populates the simulated USB bus (the test
// suites, fuzz replays, benchmarks and the C++ demo): it chooses the
// simulated hardware before main runs, so that the platform families serve
// the bus instead of the machine's devices.
#include "platform/Hardware.h"

namespace {

const bool g_simulated = bexlon::platform::ChooseHardware(bexlon::platform::Hardware::Simulated);

}  // namespace
