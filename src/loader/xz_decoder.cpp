#include "xz_decoder.h"

#include <cstddef>
#include <optional>

#include "bcj_filter.h"
#include "byte_order.h"
#include "crc32.h"
#include "lzma2_decoder.h"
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
  return crc32(data + start, static_cast<std::size_t>(size)) == read_le32(data, static_cast<std::uint32_t>(start + size));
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

struct BlockHeader {
  std::uint64_t size;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::uint64_t> uncompressed_size;
  std::uint64_t bcj_filter;  // filter_arm, filter_arm_thumb, or 0 for LZMA2 alone
  std::uint32_t dictionary_size;
};

// Block header at `offset`, which must fit before `block_end`: its CRC32, no
// reserved flag bits, and a filter chain of LZMA2 alone or one ARM or
// ARM-Thumb filter without properties (so without a start offset) before LZMA2.
std::optional<BlockHeader> read_block_header(const std::uint8_t* s, std::uint64_t offset, std::uint64_t block_end) {
  BlockHeader header{(std::uint64_t{s[offset]} + 1) * 4, std::nullopt, std::nullopt, 0, 0};
  if (s[offset] == 0 || header.size > block_end - offset) return std::nullopt;
  const std::uint64_t crc_at = offset + header.size - 4;
  if (!crc32_matches(s, offset, header.size - 4)) return std::nullopt;

  Reader r{s, offset + 1, crc_at};
  const std::uint8_t flags = r.byte();
  if (flags & 0x3C) return std::nullopt;
  if (flags & 0x40) header.compressed_size = r.vli();
  if (flags & 0x80) header.uncompressed_size = r.vli();
  const int filter_count = (flags & 0x03) + 1;
  if (filter_count > 2) return std::nullopt;
  std::uint64_t ids[2] = {};
  std::uint64_t property_sizes[2] = {};
  std::uint64_t properties_at[2] = {};
  for (int i = 0; i < filter_count; ++i) {
    ids[i] = r.vli();
    property_sizes[i] = r.vli();
    properties_at[i] = r.pos;
    r.skip(property_sizes[i]);
  }
  if (!r.zeros_until(crc_at)) return std::nullopt;

  const int last = filter_count - 1;
  if (ids[last] != filter_lzma2 || property_sizes[last] != 1) return std::nullopt;
  const std::optional<std::uint32_t> dictionary_size = lzma2_dictionary_size(s[properties_at[last]]);
  if (!dictionary_size) return std::nullopt;
  header.dictionary_size = *dictionary_size;
  if (filter_count == 1) return header;
  if ((ids[0] != filter_arm && ids[0] != filter_arm_thumb) || property_sizes[0] != 0) return std::nullopt;
  header.bcj_filter = ids[0];
  return header;
}

void apply_bcj_filter(std::uint64_t filter, std::uint8_t* data, std::size_t size) {
  if (filter == filter_arm) bcj_arm_decode(data, size);
  if (filter == filter_arm_thumb) bcj_arm_thumb_decode(data, size);
}

struct IndexRecord {
  std::uint64_t unpadded_size;  // header, compressed data and check, without the padding
  std::uint64_t uncompressed_size;
};

// Where the decoded blocks go: `produced` bytes at `start` so far.
struct Output {
  std::uint8_t* start;
  std::uint64_t capacity;
  std::uint64_t produced;
};

// The block at `offset`, described by `record`, decoded at the end of the
// output: its header's sizes agree with the record, the LZMA2 data fills the
// space before the padding exactly and decodes to the record's size, the
// padding is zeros and the check matches the filtered bytes.
bool decode_block(const std::uint8_t* s, std::uint64_t offset, const IndexRecord& record, std::uint8_t check,
                  Output& out) {
  const std::uint64_t data_end = offset + record.unpadded_size - check_size(check);
  const std::optional<BlockHeader> header = read_block_header(s, offset, data_end);
  if (!header) return false;
  const std::uint64_t compressed_size = data_end - offset - header->size;
  if (header->compressed_size && *header->compressed_size != compressed_size) return false;
  if (header->uncompressed_size && *header->uncompressed_size != record.uncompressed_size) return false;
  if (record.uncompressed_size > out.capacity - out.produced) return false;

  std::uint8_t* data = out.start + out.produced;
  const auto size = static_cast<std::size_t>(record.uncompressed_size);
  const std::optional<std::size_t> produced =
      decode_lzma2(s + offset + header->size, static_cast<std::size_t>(compressed_size), data, size,
                   header->dictionary_size);
  if (produced != size) return false;
  const std::uint64_t check_at = round_up_4(data_end);
  Reader padding{s, data_end, check_at};
  if (!padding.zeros_until(check_at)) return false;
  apply_bcj_filter(header->bcj_filter, data, size);
  if (check == check_crc32 && crc32(data, size) != read_le32(s, static_cast<std::uint32_t>(check_at))) return false;
  out.produced += size;
  return true;
}

// Where the stream's index lies, and the stream's check type.
struct StreamLayout {
  std::uint8_t check;
  std::uint64_t index_start;
  std::uint64_t index_end;
};

// The section is exactly one .xz stream, optionally followed by stream padding
// (groups of four zero bytes), with an intact header and footer that agree.
std::optional<StreamLayout> read_stream_layout(const std::uint8_t* s, std::uint32_t length) {
  constexpr std::uint32_t smallest = stream_header_size + 8 + stream_footer_size;
  while (length >= smallest + 4 && read_le32(s, length - 4) == 0) length -= 4;
  if (length < smallest || length % 4 != 0) return std::nullopt;

  const int check = stream_check_type(s);
  if (check < 0) return std::nullopt;
  const std::uint32_t footer = length - stream_footer_size;
  if (s[footer + 10] != 'Y' || s[footer + 11] != 'Z') return std::nullopt;
  if (s[footer + 8] != s[6] || s[footer + 9] != s[7]) return std::nullopt;
  if (crc32(s + footer + 4, 6) != read_le32(s, footer)) return std::nullopt;  // the footer's CRC32 comes first
  const std::uint64_t index_size = (std::uint64_t{read_le32(s, footer + 4)} + 1) * 4;
  if (index_size > footer - stream_header_size) return std::nullopt;
  return StreamLayout{static_cast<std::uint8_t>(check), footer - index_size, footer};
}

// The index, read record by record, each record's block decoded as it comes;
// the blocks must fill the space between the stream header and the index
// exactly.
bool decode_blocks(const std::uint8_t* s, const StreamLayout& stream, Output& out) {
  const std::uint64_t index_start = stream.index_start;
  const std::uint64_t index_end = stream.index_end;
  if (index_end - index_start < 8 || !crc32_matches(s, index_start, index_end - index_start - 4)) return false;
  Reader r{s, index_start, index_end - 4};
  if (r.byte() != 0x00) return false;
  const std::uint64_t records = r.vli();
  std::uint64_t block = stream_header_size;
  for (std::uint64_t i = 0; i < records && r.ok; ++i) {
    IndexRecord record;
    record.unpadded_size = r.vli();
    record.uncompressed_size = r.vli();
    const std::uint64_t total = round_up_4(record.unpadded_size);
    if (!r.ok || record.unpadded_size <= check_size(stream.check) || total > index_start - block) return false;
    if (!decode_block(s, block, record, stream.check, out)) return false;
    block += total;
  }
  if (!r.ok || block != index_start) return false;
  return r.zeros_until(round_up_4(r.pos)) && r.pos == index_end - 4;
}

}  // namespace

bool decode_xz_section(std::uint32_t& position, std::uint32_t capacity, const std::uint8_t* section,
                       std::uint32_t length) {
  const std::optional<StreamLayout> stream = read_stream_layout(section, length);
  if (!stream) return false;
  Output out{platform::to_pointer(position), capacity, 0};
  if (!decode_blocks(section, *stream, out)) return false;
  position += static_cast<std::uint32_t>(out.produced);
  return true;
}
