#pragma once
// The one process-wide random engine behind every generated mock value and
// every new mock identity, and the draws made from it.
//
// The engine is a 32-bit Mersenne Twister (MT19937) seeded once from the
// system's random device. Mock facades of several devices, the mock file
// generator and the mock server draw from it on their own threads: every draw
// below takes the engine's lock for its own duration, so draws never overlap;
// how draws of different threads interleave is not defined.

#include <cstdint>
#include <string>

namespace bexlon::mock {

// Create and seed the engine now (it is otherwise created on the first draw).
// Call once at load; later calls do nothing. Never reseeds.
void InitMockRandomEngine();

// Test seam: reseed the engine with a fixed value so that a test's draws are
// repeatable. Not for production code.
void SeedMockRandomEngineForTesting(uint32_t seed);

// A value uniform over the closed range [lo, hi]. When the range covers all
// 2^32 values (hi + 1 == lo modulo 2^32) one raw 32-bit draw is returned.
// A range given high end first (lo > hi otherwise) is drawn over [hi, lo].
int32_t RandomInt(int32_t lo, int32_t hi);
uint32_t RandomUInt(uint32_t lo, uint32_t hi);

// A real number uniform in [0, 1), made of 53 bits from two 32-bit draws.
double RandomUnitReal();

// A new 12-character box address: "AA", four characters each a digit or a
// letter A-F, then the current minute count modulo 16^6 as six upper-case
// hexadecimal digits ("AA3F0B1C2D3E").
std::string MakeMockBoxAddress();

// A new 15-character serial number: "MK", three random digits, a random
// letter, the first two of eight time digits, a letter derived from the time,
// the remaining six time digits ("MK042Q17E345678").
std::string MakeMockSerialNumber();

}  // namespace bexlon::mock
