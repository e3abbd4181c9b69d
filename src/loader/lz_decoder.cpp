#include "lz_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform.h"

namespace {

constexpr std::uint32_t ring_mask = 1023;
constexpr std::uint8_t stored_mode = 0x01;
constexpr std::uint32_t stored_chunk = 64;
constexpr std::size_t max_match = 66;
// The most a group can write, plus the slack of the eight-byte match copies.
constexpr std::size_t fast_group_room = 8 * max_match + 8;
// The most input a group's eight items can take.
constexpr std::size_t fast_group_input = 8 * 2;

std::uint32_t match_distance(std::uint8_t a, std::uint8_t b) {
  const std::uint32_t d = a + 256u * (b >> 6);
  return d == 0 ? 1024 : d;
}

std::uint32_t match_length(std::uint8_t b) { return (b & 0x3Fu) + 3; }

}  // namespace

void lz_start(LzDecoder& decoder, const std::uint8_t* section, std::uint32_t length) {
  decoder = LzDecoder{};
  decoder.remaining = static_cast<std::int32_t>(length - 1);
  decoder.input = section;
  if (length == 0) return;
  const std::uint8_t first = *decoder.input++;
  decoder.control = first == stored_mode ? stored_mode : 0xFF00u | first;
}

void lz_decode_group(LzDecoder& decoder) {
  LzDecoder& d = decoder;
  const auto put = [&d](std::uint8_t byte) {
    d.ring[d.write_index] = byte;
    d.write_index = (d.write_index + 1) & ring_mask;
  };
  if (d.control == stored_mode) {
    const auto n = std::min<std::int32_t>(d.remaining, stored_chunk);
    d.remaining -= n;
    for (std::int32_t i = 0; i < n; ++i) put(*d.input++);
    return;
  }
  if (d.control == 0x00FF) {
    d.control = 0xFF00u | *d.input++;
    if (--d.remaining == 0) return;
  }
  while (d.control & 0x100) {
    if (d.control & 1) {
      const std::uint8_t a = *d.input++;
      if (--d.remaining == 0) return;
      const std::uint8_t b = *d.input++;
      std::uint32_t source = (d.write_index - match_distance(a, b)) & ring_mask;
      for (std::uint32_t i = match_length(b); i > 0; --i) {
        put(d.ring[source]);
        source = (source + 1) & ring_mask;
      }
    } else {
      put(*d.input++);
    }
    if (--d.remaining == 0) return;
    d.control >>= 1;
  }
}

bool lz_read_byte(LzDecoder& decoder, std::uint8_t& byte) {
  while (decoder.read_index == decoder.write_index) {
    if (decoder.remaining <= 0) return false;
    lz_decode_group(decoder);
  }
  byte = decoder.ring[decoder.read_index];
  decoder.read_index = (decoder.read_index + 1) & ring_mask;
  return true;
}

namespace {

// The output of one section, written straight into the scratch region. The
// section's own earlier output is the window.
struct SectionOutput {
  ScratchRegion& region;
  std::uint8_t* start;
  std::uint8_t* out;
  std::uint8_t* limit;  // end of the committed prefix

  std::size_t room() const { return out < limit ? static_cast<std::size_t>(limit - out) : 0; }

  // Commits one page once the output has reached the committed end, as a
  // one-byte write_scratch would.
  bool make_room() {
    if (region.commit_end == 0 || !commit_next_scratch_page(region)) return false;
    limit = platform::to_pointer(region.commit_end);
    return out < limit;
  }

  bool put(std::uint8_t byte) {
    if (out >= limit && !make_room()) return false;
    *out++ = byte;
    return true;
  }

  // The byte `distance` behind output offset `offset`; zero before the start.
  std::uint8_t behind(std::size_t offset, std::uint32_t distance) const {
    return offset >= distance ? start[offset - distance] : 0;
  }
};

// Copies a match whose source lies wholly in this section's output, with at
// least eight bytes of committed room beyond its end.
void copy_match_fast(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t* source = out - distance;
  if (distance >= 8) {
    // Each eight-byte step reads only bytes that earlier steps have finished.
    for (std::uint32_t i = 0; i < length; i += 8) std::memcpy(out + i, source + i, 8);
  } else if (distance == 1) {
    std::memset(out, *source, length);
  } else {
    for (std::uint32_t i = 0; i < length; ++i) out[i] = source[i];
  }
}

// A whole group with enough input and room that neither needs checking.
const std::uint8_t* decode_group_fast(SectionOutput& o, std::uint8_t control, const std::uint8_t* in) {
  if (control == 0) {
    std::memcpy(o.out, in, 8);
    o.out += 8;
    return in + 8;
  }
  for (int item = 0; item < 8; ++item, control >>= 1) {
    if ((control & 1) == 0) {
      *o.out++ = *in++;
      continue;
    }
    const std::uint32_t distance = match_distance(in[0], in[1]);
    const std::uint32_t length = match_length(in[1]);
    in += 2;
    const auto produced = static_cast<std::size_t>(o.out - o.start);
    if (produced >= distance) {
      copy_match_fast(o.out, distance, length);
    } else {
      for (std::uint32_t i = 0; i < length; ++i) o.out[i] = o.behind(produced + i, distance);
    }
    o.out += length;
  }
  return in;
}

// A group near the end of the input or of the committed prefix, byte by byte.
// Returns null when a commit is refused.
const std::uint8_t* decode_group_at_edge(SectionOutput& o, std::uint8_t control, const std::uint8_t* in,
                                         const std::uint8_t* end) {
  for (int item = 0; item < 8 && in < end; ++item, control >>= 1) {
    if ((control & 1) == 0) {
      if (!o.put(*in++)) return nullptr;
      continue;
    }
    const std::uint8_t a = *in++;
    if (in == end) break;  // a match without its second byte is dropped
    const std::uint8_t b = *in++;
    const std::uint32_t distance = match_distance(a, b);
    for (std::uint32_t i = match_length(b); i > 0; --i) {
      if (!o.put(o.behind(static_cast<std::size_t>(o.out - o.start), distance))) return nullptr;
    }
  }
  return in;
}

bool copy_stored(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end) {
  while (in < end) {
    if (o.out >= o.limit && !o.make_room()) return false;
    const std::size_t n = std::min(static_cast<std::size_t>(end - in), o.room());
    std::memcpy(o.out, in, n);
    o.out += n;
    in += n;
  }
  return true;
}

bool decode_groups(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end) {
  while (in < end) {
    const std::uint8_t control = *in++;
    if (static_cast<std::size_t>(end - in) >= fast_group_input && o.room() >= fast_group_room) {
      in = decode_group_fast(o, control, in);
    } else {
      in = decode_group_at_edge(o, control, in, end);
      if (in == nullptr) return false;
    }
  }
  return true;
}

}  // namespace

bool decode_lz_section(ScratchRegion& region, std::uint32_t& position, const std::uint8_t* section,
                       std::uint32_t length) {
  if (length == 0) return true;
  std::uint8_t* const start = platform::to_pointer(position);
  SectionOutput output{region, start, start, platform::to_pointer(region.commit_end)};
  const std::uint8_t* const end = section + length;
  const bool ok = section[0] == stored_mode ? copy_stored(output, section + 1, end)
                                            : decode_groups(output, section, end);
  position += static_cast<std::uint32_t>(output.out - start);
  return ok;
}
