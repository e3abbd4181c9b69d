#include "coverage_map.h"

namespace {

constexpr std::uint32_t largest_map = 1u << 16;

struct CoverageMap {
  std::uint8_t* bytes = nullptr;
  std::uint32_t shift = 0;  // 32 - log2(size): a location's hash keeps its top bits
  std::uint32_t previous = 0;
};
CoverageMap map;

std::uint32_t log2_of(std::uint32_t power) {
  std::uint32_t bits = 0;
  while (power > 1) {
    power >>= 1;
    ++bits;
  }
  return bits;
}

}  // namespace

std::uint32_t coverage_map_size(std::size_t segment) {
  if (segment < 2) return 0;
  std::uint32_t size = largest_map;
  while (size > segment) size >>= 1;
  return size;
}

void attach_coverage_map(std::uint8_t* bytes, std::uint32_t size) {
  map = {};
  if (bytes == nullptr || size < 2) return;
  map.bytes = bytes;
  map.shift = 32 - log2_of(size);
}

void begin_coverage_run() {
  map.previous = 0;
  if (map.bytes != nullptr) ++map.bytes[0];
}

// Neighbouring blocks lie a few bytes apart; the multiplicative hash spreads
// them over the whole map.
void record_edge(std::uint32_t location) {
  if (map.bytes == nullptr) return;
  const std::uint32_t current = (location * 0x9E3779B1u) >> map.shift;
  ++map.bytes[current ^ map.previous];
  map.previous = current >> 1;
}
