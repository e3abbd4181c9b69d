// decode_xz_section never reads or writes outside its section and its output,
// and wherever liblzma decodes a stream that the runner may accept (checks
// None and CRC32; LZMA2 alone or behind one ARM or ARM-Thumb filter without
// properties; the stream followed by nothing but stream padding), the runner
// decodes it too, to the same bytes.

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "platform.h"
#include "xz_decoder.h"

namespace {

constexpr std::uint32_t header_size = 12;
// Streams whose dictionary would take more than this are left to the runner alone.
constexpr std::uint64_t reference_memory_limit = 2u << 20;

// The filter chain of the block header at `offset`, read from its raw bytes
// (liblzma drops an ARM filter's zero start offset, which the runner refuses).
bool allowed_filters(const std::uint8_t* s, std::size_t size, std::uint64_t offset) {
  if (offset >= size) return false;
  const std::uint64_t header_end = offset + (std::uint64_t{s[offset]} + 1) * 4;
  if (s[offset] == 0 || header_end > size) return false;
  std::uint64_t at = offset + 1;
  const auto vli = [&](std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9 && at < header_end; ++i) {
      const std::uint8_t b = s[at++];
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  const std::uint8_t flags = s[at++];
  std::uint64_t ignored = 0;
  if ((flags & 0x40) && !vli(ignored)) return false;
  if ((flags & 0x80) && !vli(ignored)) return false;
  const int filters = (flags & 0x03) + 1;
  if (filters > 2) return false;
  for (int i = 0; i < filters; ++i) {
    std::uint64_t id = 0;
    std::uint64_t properties = 0;
    if (!vli(id) || !vli(properties)) return false;
    at += properties;
    const bool last = i == filters - 1;
    if (last && id != LZMA_FILTER_LZMA2) return false;
    if (!last && ((id != LZMA_FILTER_ARM && id != LZMA_FILTER_ARMTHUMB) || properties != 0)) return false;
  }
  return true;
}

// The stream liblzma decoded, `used` bytes long, is one the runner must accept.
bool runner_may_accept(const std::uint8_t* s, std::size_t size, std::size_t used) {
  if ((size - used) % 4 != 0) return false;
  for (std::size_t i = used; i < size; ++i) {
    if (s[i] != 0) return false;
  }
  if (used < 2 * header_size || (s[7] != 0x00 && s[7] != 0x01)) return false;

  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, s + used - header_size) != LZMA_OK) return false;
  const std::uint64_t index_size = footer.backward_size;
  lzma_index* index = nullptr;
  std::uint64_t limit = UINT64_MAX;
  std::size_t index_pos = used - header_size - index_size;
  if (lzma_index_buffer_decode(&index, &limit, nullptr, s, &index_pos, used - header_size) != LZMA_OK) return false;
  bool allowed = true;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  while (allowed && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    allowed = allowed_filters(s, used, iter.block.compressed_file_offset);
  }
  lzma_index_end(index, nullptr);
  return allowed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  const std::uint32_t capacity = input.take_in(4, 0, 256 * 1024);
  // The output touches the guard page either after its end or before its start.
  const bool against_end = input.take(1) & 1;
  const std::vector<std::uint8_t> section = input.rest();

  const std::uint32_t page = platform::page_size();
  const std::uint32_t pages = (capacity + page - 1) / page + 1;
  GuardedReservation area(pages);
  FUZZ_CHECK(platform::commit(area.base, pages * page, platform::Access::read_write));
  const std::uint32_t start = against_end ? area.base + pages * page - capacity : area.base;

  std::uint32_t position = start;
  const bool ok = decode_xz_section(position, capacity, section.data(), static_cast<std::uint32_t>(section.size()));
  FUZZ_CHECK(ok || position == start);
  FUZZ_CHECK(position - start <= capacity);

  std::vector<std::uint8_t> expected(capacity + 1);
  std::uint64_t limit = reference_memory_limit;
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&limit, 0, nullptr, section.data(), &in_pos, section.size(),
                                                 expected.data(), &out_pos, capacity);
  if (ret == LZMA_OK && runner_may_accept(section.data(), section.size(), in_pos)) {
    FUZZ_CHECK(ok);
    FUZZ_CHECK(position - start == out_pos);
    FUZZ_CHECK(std::memcmp(platform::to_pointer(start), expected.data(), out_pos) == 0);
  }
  return 0;
}
