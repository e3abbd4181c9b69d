// The section checksum over whole sections, against the same sum folded after
// every addition, word by word, as the format describes it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "firmware_header.h"

namespace {

// The vector is shared and only grows, so it can be longer than `length`; callers must pass their
// own length on. The fixed seed makes a regrown buffer start with the same bytes.
const std::vector<std::uint8_t>& section_of(std::size_t length) {
  static std::vector<std::uint8_t> section;
  if (section.size() < length) {
    std::mt19937 generator(3);
    section.resize(length);
    for (auto& b : section) b = static_cast<std::uint8_t>(generator());
  }
  return section;
}

std::uint16_t checksum_stepwise(const std::uint8_t* p, std::uint32_t n, std::uint16_t seed) {
  std::uint32_t a = seed;
  for (; n > 1; p += 2, n -= 2) {
    a += p[0] + 256u * p[1];
    // One fold is enough: two 16-bit values sum to at most 0x1FFFE, which folds to 0xFFFF. For
    // example, 0xFFFF + 0x0002 = 0x10001 folds to 0x0002.
    a = (a & 0xFFFF) + (a >> 16);
  }
  // An odd last byte counts as the low half of a word whose high half is zero.
  if (n == 1) {
    a += p[0];
    a = (a & 0xFFFF) + (a >> 16);
  }
  // With n = 0 this is just the inverted seed: 0x1234 gives 0xEDCB.
  return static_cast<std::uint16_t>(~a);
}

void checksum16_own(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  const auto& data = section_of(length);
  for (auto _ : state) benchmark::DoNotOptimize(checksum16(data.data(), length, 0x1234));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void checksum16_stepwise(benchmark::State& state) {
  const auto length = static_cast<std::uint32_t>(state.range(0));
  const auto& data = section_of(length);
  for (auto _ : state) benchmark::DoNotOptimize(checksum_stepwise(data.data(), length, 0x1234));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(checksum16_own)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(checksum16_stepwise)->Arg(1 << 20)->Arg(64 << 20);
