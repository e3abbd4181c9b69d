/*
 * Produces x86 machine code of a requested length for the benchmarks. x86_code reads each
 * candidate file whole, has elf_text cut out its .text section, keeps the longest one found and
 * stops once it covers the request. fill_by_repeating then trims or repeats that section to the
 * exact size. A file that cannot be opened reads as zero bytes and gives an empty section, so the
 * next candidate takes its place.
 */
#include "bench_corpus.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace bench {
namespace {

Bytes read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The .text section of a 64-bit ELF file, or nothing.
Bytes elf_text(const Bytes& elf) {
  const auto u16 = [&](std::size_t at) { return std::uint32_t{elf[at]} | std::uint32_t{elf[at + 1]} << 8; };
  const auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | elf[at + static_cast<std::size_t>(i)];
    return v;
  };
  // The 64-byte minimum covers the highest header read, u16(0x3E). The sixth byte, 1, admits
  // little-endian files, the order u16 and u64 assemble.
  if (elf.size() < 64 || std::memcmp(elf.data(), "\x7F" "ELF\x02\x01", 6) != 0) return {};
  const std::uint64_t sections = u64(0x28);
  const std::uint32_t entry_size = u16(0x3A), count = u16(0x3C), names_index = u16(0x3E);
  if (entry_size < 64 || sections + std::uint64_t{count} * entry_size > elf.size() || names_index >= count) return {};
  const std::uint64_t names = u64(sections + std::uint64_t{names_index} * entry_size + 0x18);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t header = sections + std::size_t{i} * entry_size;
    const std::uint64_t name = names + (elf[header] | elf[header + 1] << 8);
    const std::uint64_t offset = u64(header + 0x18), size = u64(header + 0x20);
    // Six bytes include the terminating zero, so .text.hot does not match.
    if (name + 6 <= elf.size() && std::memcmp(&elf[name], ".text", 6) == 0 && offset + size <= elf.size()) {
      return Bytes(elf.begin() + static_cast<std::ptrdiff_t>(offset),
                   elf.begin() + static_cast<std::ptrdiff_t>(offset + size));
    }
  }
  return {};
}

Bytes fill_by_repeating(const Bytes& unit, std::size_t size) {
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t n = std::min(unit.size(), size - out.size());
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

}  // namespace

Bytes x86_code(std::size_t size) {
  Bytes best;
  for (const char* path : {"/usr/bin/cmake", "/usr/bin/ctest", "/proc/self/exe"}) {
    Bytes text = elf_text(read_file(path));
    if (text.size() > best.size()) best = std::move(text);
    if (best.size() >= size) break;
  }
  return fill_by_repeating(best, size);
}

}  // namespace bench
