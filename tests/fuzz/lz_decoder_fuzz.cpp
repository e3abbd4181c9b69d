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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  // One to sixteen pages, and a few bytes that do not make a page.
  const std::uint32_t capacity = platform::page_size() * input.take_in(1, 1, 16) + input.take_in(1, 0, 15);
  const int commits_allowed = static_cast<int>(input.take_in(1, 0, 18)) - 1;
  const std::vector<std::uint8_t> section = input.rest();

  const LzOutcome fast = decode_lz_into_region(decode_lz_section, section, capacity, commits_allowed);
  const LzOutcome reference = decode_lz_into_region(decode_lz_byte_by_byte, section, capacity, commits_allowed);
  FUZZ_CHECK(fast.region_ok && reference.region_ok);
  FUZZ_CHECK(fast.produced <= fast.committed);
  FUZZ_CHECK(fast == reference);
  return 0;
}
