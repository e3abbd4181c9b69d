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
// The most a group can write, plus the slack of the sixteen-byte copies.
constexpr std::size_t fast_group_room = 8 * max_match + 16;
// The most input a group's eight items can take, plus the slack of the
// eight-byte literal copies.
constexpr std::size_t fast_group_input = 8 * 2 + 8;

// 0 stands for 1024, computed without a branch.
std::uint32_t match_distance(std::uint8_t a, std::uint8_t b) {
  return ((a + 256u * (b >> 6) + 1023) & ring_mask) + 1;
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

void copy8(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, 8); }

void copy16(std::uint8_t* to, const std::uint8_t* from) { std::memcpy(to, from, 16); }

// Copies a match of distance 8 or more whose source lies wholly in this
// section's output, with at least sixteen bytes of room beyond its end. Each
// step reads only bytes that earlier steps have finished; the first steps run
// unconditionally, since most matches are short.
void copy_match_fast(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  const std::uint8_t* source = out - distance;
  if (distance >= 16) {
    copy16(out, source);
    for (std::uint32_t i = 16; i < length; i += 16) copy16(out + i, source + i);
    return;
  }
  copy8(out, source);
  copy8(out + 8, source + 8);
  for (std::uint32_t i = 16; i < length; i += 8) copy8(out + i, source + i);
}

// A match closer than eight bytes, with at least eight bytes of room beyond
// its end: its output repeats with the period of the distance, and so with any
// multiple of it, so after the first multiple of at least eight bytes the rest
// goes in eight-byte steps.
void copy_match_near(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  const std::uint32_t period = (8 + distance - 1) / distance * distance;
  const std::uint8_t* source = out - distance;
  std::uint32_t i = 0;
  for (; i < period && i < length; ++i) out[i] = source[i];
  for (; i < length; i += 8) copy8(out + i, out + i - period);
}

// A match reaching back before the start of the section.
void copy_match_bytewise(std::uint8_t* out, const std::uint8_t* start, std::uint32_t distance,
                         std::uint32_t length) {
  const auto produced = static_cast<std::size_t>(out - start);
  for (std::uint32_t i = 0; i < length; ++i) out[i] = produced + i >= distance ? start[produced + i - distance] : 0;
}

// For each control byte, the input offset of each item after the control
// byte, and at index 8 the input size of the whole group: one byte a literal,
// two a match.
struct ItemOffsets {
  std::uint8_t of[256][9];
};

constexpr ItemOffsets make_item_offsets() {
  ItemOffsets t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned offset = 0;
    for (unsigned k = 0; k < 8; ++k) {
      t.of[c][k] = static_cast<std::uint8_t>(offset);
      offset += 1 + ((c >> k) & 1);
    }
    t.of[c][8] = static_cast<std::uint8_t>(offset);
  }
  return t;
}

constexpr ItemOffsets item_offsets = make_item_offsets();

// A whole group with enough input and room that neither needs checking. Each
// item's input position comes from the table, so reading one match does not
// wait for the ones before it; the literals between matches are copied as one
// run (eight bytes at a time, the excess overwritten by what follows). Works
// on a local output pointer: stores through a byte pointer could alias the
// fields of SectionOutput and force them to be reloaded.
const std::uint8_t* decode_group_fast(std::uint8_t*& output, const std::uint8_t* start, std::uint8_t control,
                                      const std::uint8_t* in) {
  const std::uint8_t* offset = item_offsets.of[control];
  std::uint8_t* out = output;
  unsigned next_item = 0;
  for (unsigned matches = control; matches != 0; matches &= matches - 1) {
    const auto item = static_cast<unsigned>(__builtin_ctz(matches));
    copy8(out, in + offset[next_item]);
    out += item - next_item;
    next_item = item + 1;
    const std::uint8_t* match = in + offset[item];
    const std::uint32_t distance = match_distance(match[0], match[1]);
    const std::uint32_t length = match_length(match[1]);
    if (static_cast<std::size_t>(out - start) < distance) {
      copy_match_bytewise(out, start, distance, length);
    } else if (distance >= 8) {
      copy_match_fast(out, distance, length);
    } else {
      copy_match_near(out, distance, length);
    }
    out += length;
  }
  copy8(out, in + offset[next_item]);
  out += 8 - next_item;
  output = out;
  return in + offset[8];
}

bool copy_stored(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end);

// A group near the end of the committed prefix, with input enough for the fast
// decoder: decoded whole into a staging buffer that holds the window behind
// it, then written out with the page-by-page commits. Returns null when a
// commit is refused, the output then ending where the refused byte would go.
const std::uint8_t* decode_group_staged(SectionOutput& o, std::uint8_t control, const std::uint8_t* in) {
  constexpr std::size_t window = ring_mask + 1;
  alignas(16) std::uint8_t staging[window + fast_group_room];
  const std::size_t kept = std::min(static_cast<std::size_t>(o.out - o.start), window);
  std::memcpy(staging + window - kept, o.out - kept, kept);
  std::uint8_t* const group = staging + window;
  std::uint8_t* out = group;
  in = decode_group_fast(out, group - kept, control, in);
  return copy_stored(o, group, out) ? in : nullptr;
}

// A group near the end of the input, byte by byte.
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
    std::uint8_t* out = o.out;
    const std::uint8_t* const limit = o.limit;
    while (static_cast<std::size_t>(end - in) > fast_group_input && out < limit &&
           static_cast<std::size_t>(limit - out) >= fast_group_room) {
      const std::uint8_t control = *in++;
      in = decode_group_fast(out, o.start, control, in);
    }
    o.out = out;
    if (in == end) break;
    const std::uint8_t control = *in++;
    in = static_cast<std::size_t>(end - in) >= fast_group_input ? decode_group_staged(o, control, in)
                                                                 : decode_group_at_edge(o, control, in, end);
    if (in == nullptr) return false;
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
