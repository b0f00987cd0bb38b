/*
 * Draws the random numbers for mock values and identities from one shared Mersenne Twister. The
 * drawing functions reach it through MockRandomEngine::Run, which holds the lock while a number is
 * made; first use creates and seeds the engine. The address and serial makers combine several such
 * draws with digits from the clock, so another thread's draws may fall between theirs.
 */
#include "mock/MockRandom.h"

#include <chrono>
#include <mutex>
#include <random>

#include "mock/MockDocument.h"

namespace bexlon::mock {

namespace {

uint32_t SeedFromRandomDevice() {
  try {
    std::random_device device;
    return device();
  } catch (const std::exception&) {
    // No random device: fall back to the clock rather than failing the load.
    auto ticks = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ticks) ^ (static_cast<uint64_t>(ticks) >> 32));
  }
}

class MockRandomEngine {
 public:
  static MockRandomEngine& Instance() {
    // A function-local static is initialised once even when several threads arrive together, so a
    // first draw needs no earlier InitMockRandomEngine call.
    static MockRandomEngine engine;
    return engine;
  }

  void Seed(uint32_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.seed(seed);
  }

  // The mutex is not recursive: a draw must use only the engine handed to it, since calling
  // RandomInt or its siblings from inside would lock it again.
  template <typename Draw>
  auto Run(Draw&& draw) {
    std::lock_guard<std::mutex> lock(mutex_);
    return draw(engine_);
  }

 private:
  MockRandomEngine() : engine_(SeedFromRandomDevice()) {}

  std::mutex mutex_;
  std::mt19937 engine_;
};

int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void InitMockRandomEngine() { MockRandomEngine::Instance(); }

void SeedMockRandomEngineForTesting(uint32_t seed) { MockRandomEngine::Instance().Seed(seed); }

int32_t RandomInt(int32_t lo, int32_t hi) {
  // Tested before the swap, and on unsigned values so that INT32_MAX + 1 wraps. The pair (5, 4)
  // meets it too and gets a raw 32-bit draw, not one from [4, 5].
  if (static_cast<uint32_t>(hi) + 1u == static_cast<uint32_t>(lo)) {
    return static_cast<int32_t>(MockRandomEngine::Instance().Run([](std::mt19937& e) { return e(); }));
  }
  if (lo > hi) std::swap(lo, hi);
  return MockRandomEngine::Instance().Run(
      [lo, hi](std::mt19937& e) { return std::uniform_int_distribution<int32_t>(lo, hi)(e); });
}

uint32_t RandomUInt(uint32_t lo, uint32_t hi) {
  if (hi + 1u == lo) {
    return MockRandomEngine::Instance().Run([](std::mt19937& e) { return static_cast<uint32_t>(e()); });
  }
  if (lo > hi) std::swap(lo, hi);
  return MockRandomEngine::Instance().Run(
      [lo, hi](std::mt19937& e) { return std::uniform_int_distribution<uint32_t>(lo, hi)(e); });
}

double RandomUnitReal() {
  return MockRandomEngine::Instance().Run([](std::mt19937& e) {
    double value = std::generate_canonical<double, 53>(e);
    return value < 1.0 ? value : 0.0;  // guard the rounding corner of older libraries
  });
}

std::string MakeMockBoxAddress() {
  const int64_t minutes = NowSeconds() / 60;
  const std::string timeDigits = FormatNumberPadded(static_cast<uint64_t>(minutes), 16, 6);
  std::string address = "AA";
  for (int i = 0; i < 4; ++i) {
    if (RandomUnitReal() > 0.5) {
      address.push_back(static_cast<char>('A' + RandomInt(0, 5)));
    } else {
      address.push_back(static_cast<char>('0' + RandomInt(0, 9)));
    }
  }
  return address + timeDigits;
}

std::string MakeMockSerialNumber() {
  const int64_t t = NowSeconds();
  const std::string timeDigits = FormatNumberPadded(static_cast<uint64_t>(t), 10, 8);
  std::string serial = "MK";
  serial += FormatNumberPadded(static_cast<uint64_t>(RandomInt(0, 999)), 10, 3);
  serial.push_back(static_cast<char>('A' + RandomInt(0, 25)));
  serial += timeDigits.substr(0, 2);
  // At t = 1712345678 the time digits are "12345678" and the period is 162, which gives 162 % 26 =
  // 6 and the letter G. Adding 26 keeps the letter within A to Z for a clock set before 1970.
  const int64_t period = static_cast<int64_t>(static_cast<double>(t) / 10518912.0);
  serial.push_back(static_cast<char>('A' + ((period % 26) + 26) % 26));
  serial += timeDigits.substr(2);
  return serial;
}

}  // namespace bexlon::mock
