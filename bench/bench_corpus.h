#pragma once
// What the benchmarks share: realistic bytes (x86 machine code taken from the
// .text section of an installed x86-64 program (cmake or ctest, else the
// benchmark itself), repeated until it reaches the size asked for), and
// committed memory below 4 GiB to decode, link and copy into.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_memory.h"
#include "platform.h"

namespace bench {

using Bytes = std::vector<std::uint8_t>;

Bytes x86_code(std::size_t size);

// A committed scratch region with room for `size` bytes, kept across
// iterations as the load loop keeps it across sections; empty when the
// platform refuses it.
struct CommittedRegion {
  ScratchRegion region;
  explicit CommittedRegion(std::size_t size) {
    const std::uint32_t page = platform::page_size();
    region = {page, static_cast<std::uint32_t>((size + 2 * page - 1) / page * page), 0, 0};
    if (!reserve_scratch(region) || !commit_all_scratch(region)) region = {};
  }
  ~CommittedRegion() {
    if (region.scratch_base != 0) release_scratch(region);
  }
  CommittedRegion(const CommittedRegion&) = delete;
  CommittedRegion& operator=(const CommittedRegion&) = delete;
  std::uint8_t* bytes() const { return platform::to_pointer(region.scratch_base); }
};

}  // namespace bench
