// decode_lz_section against the byte-at-a-time decoder writing one byte per
// write_scratch: for any section, any scratch capacity and any number of
// commits that succeed, both give the same result, bytes, end position and
// committed prefix.


#include <cstdint>
#include <vector>

#include "device_memory.h"
#include "fuzz_support.h"
#include "lz_decoder.h"
#include "lz_reference.h"
#include "platform.h"

namespace {

using Decode = bool (*)(ScratchRegion&, std::uint32_t&, const std::uint8_t*, std::uint32_t);

struct Outcome {
  bool ok = false;
  std::uint32_t produced = 0;
  std::uint32_t committed = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Outcome&) const = default;
};

// `commits_allowed` < 0: every commit succeeds.
Outcome decode_into_region(Decode decode, const std::vector<std::uint8_t>& section, std::uint32_t capacity,
                           int commits_allowed) {
  ScratchRegion region{platform::page_size(), capacity, 0, 0};
  FUZZ_CHECK(reserve_scratch(region));
  std::uint32_t position = region.scratch_base;
  if (commits_allowed >= 0) platform::fail_after(platform::Operation::commit, commits_allowed);
  Outcome o;
  o.ok = decode(region, position, section.data(), static_cast<std::uint32_t>(section.size()));
  platform::clear_faults();
  o.produced = position - region.scratch_base;
  o.committed = region.commit_end - region.scratch_base;
  FUZZ_CHECK(o.produced <= o.committed);
  const std::uint8_t* base = platform::to_pointer(region.scratch_base);
  o.bytes.assign(base, base + o.produced);
  FUZZ_CHECK(release_scratch(region));
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  // One to sixteen pages, and a few bytes that do not make a page.
  const std::uint32_t capacity = platform::page_size() * input.take_in(1, 1, 16) + input.take_in(1, 0, 15);
  const int commits_allowed = static_cast<int>(input.take_in(1, 0, 18)) - 1;
  const std::vector<std::uint8_t> section = input.rest();

  const Outcome fast = decode_into_region(decode_lz_section, section, capacity, commits_allowed);
  const Outcome reference = decode_into_region(decode_lz_byte_by_byte, section, capacity, commits_allowed);
  FUZZ_CHECK(fast == reference);
  return 0;
}
