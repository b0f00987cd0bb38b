// Throughput of the checksums over 64 B, 4 KiB and 1 MiB buffers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Utilities/ByteCodecs.h"

namespace {

using namespace bexlon::utilities;

// Fills the buffer with a fixed, varied pattern, so each run works on the same bytes. Each byte is
// bits 24 to 31 of the index times the constant: index 0 gives 0x00, index 1 gives 0x9E, index 2
// gives 0x3C.
std::vector<std::uint8_t> MakeBuffer(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  }
  return data;
}

void BM_Crc16(benchmark::State& state) {
  const auto data = MakeBuffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc16(data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32(benchmark::State& state) {
  const auto data = MakeBuffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The length is passed as a signed 32-bit number; the largest size registered below, 1 << 20,
    // fits easily.
    benchmark::DoNotOptimize(Crc32(0, data.data(), static_cast<std::int32_t>(data.size())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Md5(benchmark::State& state) {
  const auto data = MakeBuffer(static_cast<std::size_t>(state.range(0)));
  std::uint8_t digest[kMd5DigestSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(Md5(data.data(), static_cast<std::int32_t>(data.size()), digest));
    // The digest is written through a pointer and not read here; the clobber makes the compiler
    // treat those writes as needed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_VarIntRoundTrip(benchmark::State& state) {
  // Ten bytes are enough for any 64-bit value at seven bits a byte.
  std::uint8_t buffer[10];
  std::uint64_t value = 0x0123456789ABCDEFull;
  for (auto _ : state) {
    const VarIntEncoder encoder(value, buffer, sizeof buffer);
    // The decoder gets only the length just written, so bytes left from a longer earlier value are
    // not offered to it.
    const VarIntDecoder decoder(buffer, encoder.Length());
    benchmark::DoNotOptimize(decoder.Value());
    // Changes the value on each pass, so the work cannot be folded to a constant. Unsigned
    // overflow simply wraps.
    value = value * 6364136223846793005ull + 1;
  }
}

BENCHMARK(BM_Crc16)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_VarIntRoundTrip);

}  // namespace
