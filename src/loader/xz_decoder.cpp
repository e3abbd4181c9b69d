#include "xz_decoder.h"

#include <lzma.h>

#include <cstddef>

#include "byte_order.h"
#include "platform.h"

namespace {

constexpr std::uint32_t stream_header_size = 12;
constexpr std::uint32_t stream_footer_size = 12;
constexpr std::uint8_t header_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::uint8_t check_none = 0x00;
constexpr std::uint8_t check_crc32 = 0x01;
constexpr std::uint64_t filter_arm = 0x07;
constexpr std::uint64_t filter_arm_thumb = 0x08;
constexpr std::uint64_t filter_lzma2 = 0x21;

// Bounded reads over [pos, end) of the section; any read past `end` or any
// malformed field clears `ok`, and later reads return 0.
struct Reader {
  const std::uint8_t* data;
  std::uint64_t pos;
  std::uint64_t end;
  bool ok = true;

  std::uint8_t byte() {
    if (!ok || pos >= end) {
      ok = false;
      return 0;
    }
    return data[pos++];
  }

  // A variable-length integer: seven bits a byte, least significant first, at
  // most nine bytes, and no needless trailing zero byte.
  std::uint64_t vli() {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      const std::uint8_t b = byte();
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        if (i > 0 && b == 0) ok = false;
        return ok ? value : 0;
      }
    }
    ok = false;
    return 0;
  }

  void skip(std::uint64_t count) {
    if (!ok || count > end - pos) {
      ok = false;
      return;
    }
    pos += count;
  }

  bool zeros_until(std::uint64_t stop) {
    while (ok && pos < stop) {
      if (byte() != 0) ok = false;
    }
    return ok;
  }
};

// The CRC32 of [start, start + size) equals the little-endian value right after it.
bool crc32_matches(const std::uint8_t* data, std::uint64_t start, std::uint64_t size) {
  return lzma_crc32(data + start, static_cast<std::size_t>(size), 0) == read_le32(data, static_cast<std::uint32_t>(start + size));
}

std::uint32_t check_size(std::uint8_t check) { return check == check_crc32 ? 4 : 0; }

std::uint64_t round_up_4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// Stream header: magic, flags (check None or CRC32) and their CRC32. Returns
// the check type, or -1.
int stream_check_type(const std::uint8_t* s) {
  for (std::size_t i = 0; i < sizeof header_magic; ++i) {
    if (s[i] != header_magic[i]) return -1;
  }
  if (s[6] != 0 || (s[7] != check_none && s[7] != check_crc32)) return -1;
  if (!crc32_matches(s, 6, 2)) return -1;
  return s[7];
}

// Block header at `offset`, which must fit before `block_end`: its CRC32, no
// reserved flag bits, and a filter chain of LZMA2 alone or one ARM or
// ARM-Thumb filter without properties (so without a start offset) before LZMA2.
bool block_header_accepted(const std::uint8_t* s, std::uint64_t offset, std::uint64_t block_end) {
  const std::uint64_t header_size = (std::uint64_t{s[offset]} + 1) * 4;
  if (s[offset] == 0 || header_size > block_end - offset) return false;
  const std::uint64_t crc_at = offset + header_size - 4;
  if (!crc32_matches(s, offset, header_size - 4)) return false;

  Reader r{s, offset + 1, crc_at};
  const std::uint8_t flags = r.byte();
  if (flags & 0x3C) return false;
  if (flags & 0x40) r.vli();  // compressed size
  if (flags & 0x80) r.vli();  // uncompressed size
  const int filter_count = (flags & 0x03) + 1;
  if (filter_count > 2) return false;
  std::uint64_t ids[2] = {};
  std::uint64_t property_sizes[2] = {};
  for (int i = 0; i < filter_count; ++i) {
    ids[i] = r.vli();
    property_sizes[i] = r.vli();
    r.skip(property_sizes[i]);
  }
  if (!r.zeros_until(crc_at)) return false;

  const int last = filter_count - 1;
  if (ids[last] != filter_lzma2 || property_sizes[last] != 1) return false;
  if (filter_count == 1) return true;
  return (ids[0] == filter_arm || ids[0] == filter_arm_thumb) && property_sizes[0] == 0;
}

// The index between `index_start` and `index_end`, checked record by record
// against the blocks it describes, which must fill [12, index_start) exactly.
bool blocks_accepted(const std::uint8_t* s, std::uint64_t index_start, std::uint64_t index_end,
                     std::uint8_t check) {
  if (index_end - index_start < 8 || !crc32_matches(s, index_start, index_end - index_start - 4)) return false;
  Reader r{s, index_start, index_end - 4};
  if (r.byte() != 0x00) return false;
  const std::uint64_t records = r.vli();
  std::uint64_t block = stream_header_size;
  for (std::uint64_t i = 0; i < records && r.ok; ++i) {
    const std::uint64_t unpadded = r.vli();
    r.vli();  // uncompressed size: the decoder checks it against the block
    const std::uint64_t total = round_up_4(unpadded);
    if (!r.ok || unpadded <= check_size(check) || total > index_start - block) return false;
    if (!block_header_accepted(s, block, block + unpadded - check_size(check))) return false;
    block += total;
  }
  if (!r.ok || block != index_start) return false;
  return r.zeros_until(round_up_4(r.pos)) && r.pos == index_end - 4;
}

// The section is exactly one .xz stream, optionally followed by stream padding
// (groups of four zero bytes). Returns the stream's length, or 0 when the
// stream is not one the runner accepts.
std::uint32_t accepted_stream_length(const std::uint8_t* s, std::uint32_t length) {
  constexpr std::uint32_t smallest = stream_header_size + 8 + stream_footer_size;
  while (length >= smallest + 4 && read_le32(s, length - 4) == 0) length -= 4;
  if (length < smallest || length % 4 != 0) return 0;

  const int check = stream_check_type(s);
  if (check < 0) return 0;
  const std::uint32_t footer = length - stream_footer_size;
  if (s[footer + 10] != 'Y' || s[footer + 11] != 'Z') return 0;
  if (s[footer + 8] != s[6] || s[footer + 9] != s[7]) return 0;
  if (lzma_crc32(s + footer + 4, 6, 0) != read_le32(s, footer)) return 0;  // the footer's CRC32 comes first
  const std::uint64_t index_size = (std::uint64_t{read_le32(s, footer + 4)} + 1) * 4;
  if (index_size > footer - stream_header_size) return 0;
  const std::uint64_t index_start = footer - index_size;
  return blocks_accepted(s, index_start, footer, static_cast<std::uint8_t>(check)) ? length : 0;
}

}  // namespace

bool decode_xz_section(std::uint32_t& position, std::uint32_t capacity, const std::uint8_t* section,
                       std::uint32_t length) {
  const std::uint32_t stream_length = accepted_stream_length(section, length);
  if (stream_length == 0) return false;
  std::uint64_t memory_limit = UINT64_MAX;
  std::size_t in_pos = 0;
  std::size_t out_pos = 0;
  const lzma_ret result = lzma_stream_buffer_decode(&memory_limit, 0, nullptr, section, &in_pos, stream_length,
                                                    platform::to_pointer(position), &out_pos, capacity);
  if (result != LZMA_OK) return false;
  position += static_cast<std::uint32_t>(out_pos);
  return true;
}
