#include "lz_decoder.h"

#include <cpuid.h>
#include <immintrin.h>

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
// sixteen-byte literal copies.
constexpr std::size_t fast_group_input = 8 * 2 + 16;
// The window a match can reach into.
constexpr std::size_t window = ring_mask + 1;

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

// Source and destination overlap for a match closer than sixteen bytes: the
// whole source is read before anything is stored, which one unaligned
// sixteen-byte load and store do.
void copy16(std::uint8_t* to, const std::uint8_t* from) {
  std::uint8_t chunk[16];
  std::memcpy(chunk, from, 16);
  std::memcpy(to, chunk, 16);
}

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

// A match longer than sixteen bytes, or one that overlaps its own first
// sixteen bytes: the rare case of the group decoder.
void copy_long_match(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  if (distance >= 8) {
    copy_match_fast(out, distance, length);
  } else {
    copy_match_near(out, distance, length);
  }
}

// One item of a group, with at least a kilobyte of window behind `out`, room
// enough beyond it and input enough. A literal and a match are both one
// sixteen-byte copy, from the input or from the window, the excess
// overwritten by what follows; only a match longer than sixteen bytes or than
// its distance needs more.
inline void decode_item(std::uint8_t*& out, const std::uint8_t*& in, std::uint32_t is_match) {
  const std::uint8_t b = in[1];
  const std::uint32_t distance = match_distance(in[0], b);
  const std::uint32_t length = match_length(b);
  const std::uint8_t* const source = is_match != 0 ? out - distance : in;
  const std::uint32_t produced = is_match != 0 ? length : 1;
  if (is_match != 0 && length > std::min(distance, 16u)) [[unlikely]] {
    copy_long_match(out, distance, length);
  } else {
    copy16(out, source);
  }
  out += produced;
  in += 1 + is_match;
}

// A whole group with a kilobyte of window behind the output, room for its
// longest output and input enough that nothing needs checking. Works on a
// local output pointer: stores through a byte pointer could alias the fields
// of SectionOutput and force them to be reloaded.
const std::uint8_t* decode_group_fast(std::uint8_t*& output, std::uint32_t control, const std::uint8_t* in) {
  std::uint8_t* out = output;
  for (unsigned k = 0; k < 8; ++k) decode_item(out, in, control >> k & 1);
  output = out;
  return in;
}

#if defined(__i386__)
// 32-bit Windows only promises 4-byte stack alignment; the vector spills need 16.
#define LZ_SSSE3_ENTRY __attribute__((target("ssse3"), force_align_arg_pointer))
#else
#define LZ_SSSE3_ENTRY __attribute__((target("ssse3")))
#endif
#define LZ_SSSE3_INNER __attribute__((target("ssse3"), always_inline)) inline

// For each control byte, a byte shuffle that puts item k's first two input
// bytes into 16-bit lane k (a literal's second byte is whatever follows it),
// and the input size of the whole group.
struct GroupShapes {
  alignas(16) std::uint8_t gather[256][16];
  alignas(16) std::uint16_t is_match[256][8];
  std::uint8_t input_size[256];
};

constexpr GroupShapes make_group_shapes() {
  GroupShapes t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned offset = 0;
    for (unsigned k = 0; k < 8; ++k) {
      t.gather[c][2 * k] = static_cast<std::uint8_t>(offset);
      t.gather[c][2 * k + 1] = static_cast<std::uint8_t>(offset + 1);
      t.is_match[c][k] = (c >> k & 1) != 0 ? 0xFFFF : 0;
      offset += 1 + ((c >> k) & 1);
    }
    t.input_size[c] = static_cast<std::uint8_t>(offset);
  }
  return t;
}

constexpr GroupShapes group_shapes = make_group_shapes();

// For each distance below sixteen, the shuffle that repeats a match's first
// `distance` source bytes across sixteen, and the largest multiple of the
// distance that fits in sixteen: stores of that pattern that far apart
// continue the repetition.
struct RepeatShapes {
  alignas(16) std::uint8_t shuffle[16][16];
  std::uint8_t step[16];
};

constexpr RepeatShapes make_repeat_shapes() {
  RepeatShapes t{};
  for (unsigned distance = 1; distance < 16; ++distance) {
    for (unsigned i = 0; i < 16; ++i) t.shuffle[distance][i] = static_cast<std::uint8_t>(i % distance);
    t.step[distance] = static_cast<std::uint8_t>(16 - 16 % distance);
  }
  return t;
}

constexpr RepeatShapes repeat_shapes = make_repeat_shapes();

// A match longer than sixteen bytes or than its distance, with room for
// sixteen bytes beyond its end.
LZ_SSSE3_INNER void copy_long_match_vector(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  if (distance >= 16) {
    for (std::uint32_t i = 0; i < length; i += 16) copy16(out + i, out + i - distance);
    return;
  }
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(repeat_shapes.shuffle[distance]));
  const __m128i pattern = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out - distance)), shuffle);
  const std::uint32_t step = repeat_shapes.step[distance];
  for (std::uint32_t i = 0; i < length; i += step) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pattern);
}

// A group worked out ahead of writing it: the eight items' output offsets,
// and their sources as offsets from the output (a match) or from the items
// (a literal), computed side by side in one vector.
struct GroupPlan {
  alignas(16) std::uint16_t starts[8];
  alignas(16) std::int16_t sources[8];
  const std::uint8_t* items;
  std::uint32_t control;
  std::uint32_t produced;
  int long_items;  // two mask bits per item: a match longer than sixteen bytes or than its distance
};

// Returns where the next group begins.
LZ_SSSE3_INNER const std::uint8_t* plan_group(GroupPlan& plan, const std::uint8_t* group) {
  const std::uint32_t control = group[0];
  const std::uint8_t* const in = group + 1;
  const __m128i pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(group_shapes.gather[control]));
  const __m128i words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), pattern);
  const __m128i is_match = _mm_load_si128(reinterpret_cast<const __m128i*>(group_shapes.is_match[control]));
  const __m128i one = _mm_set1_epi16(1);

  // A + 256 * (B >> 6), 0 standing for 1024; (B & 0x3F) + 3.
  const __m128i raw_distance = _mm_or_si128(_mm_and_si128(words, _mm_set1_epi16(0x00FF)),
                                            _mm_and_si128(_mm_srli_epi16(words, 6), _mm_set1_epi16(0x0300)));
  const __m128i distance =
      _mm_add_epi16(_mm_and_si128(_mm_sub_epi16(raw_distance, one), _mm_set1_epi16(0x03FF)), one);
  const __m128i length = _mm_add_epi16(_mm_and_si128(_mm_srli_epi16(words, 8), _mm_set1_epi16(0x3F)),
                                       _mm_set1_epi16(3));
  const __m128i size = _mm_or_si128(_mm_and_si128(is_match, length), _mm_andnot_si128(is_match, one));

  const __m128i reach = _mm_min_epi16(distance, _mm_set1_epi16(16));
  plan.long_items = _mm_movemask_epi8(_mm_and_si128(is_match, _mm_cmpgt_epi16(size, reach)));

  __m128i end = _mm_add_epi16(size, _mm_slli_si128(size, 2));
  end = _mm_add_epi16(end, _mm_slli_si128(end, 4));
  end = _mm_add_epi16(end, _mm_slli_si128(end, 8));
  const __m128i start = _mm_sub_epi16(end, size);
  const __m128i input_offset = _mm_and_si128(pattern, _mm_set1_epi16(0x00FF));
  const __m128i source = _mm_or_si128(_mm_and_si128(is_match, _mm_sub_epi16(start, distance)),
                                      _mm_andnot_si128(is_match, input_offset));
  _mm_store_si128(reinterpret_cast<__m128i*>(plan.starts), start);
  _mm_store_si128(reinterpret_cast<__m128i*>(plan.sources), source);
  plan.items = in;
  plan.control = control;
  plan.produced = static_cast<std::uint32_t>(_mm_extract_epi16(end, 7));
  return in + group_shapes.input_size[control];
}

// Most items are one sixteen-byte copy; a long match needs more. The plan's
// fields are read once up front: the byte stores could alias them.
LZ_SSSE3_INNER void write_group(const GroupPlan& plan, std::uint8_t* out) {
  const std::uint32_t control = plan.control;
  const std::uint8_t* const items = plan.items;
  const int long_items = plan.long_items;
  const std::uint8_t* const item_offset = group_shapes.gather[control];
  if (long_items == 0) [[likely]] {
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) {
      const std::uint8_t* base = (control >> k & 1) != 0 ? out : items;
      copy16(out + plan.starts[k], base + plan.sources[k]);
    }
    return;
  }
  for (unsigned k = 0; k < 8; ++k) {
    const std::uint8_t* base = (control >> k & 1) != 0 ? out : items;
    copy16(out + plan.starts[k], base + plan.sources[k]);
    if ((long_items >> (2 * k) & 1) != 0) {
      const std::uint8_t* match = items + item_offset[2 * k];
      copy_long_match_vector(out + plan.starts[k], match_distance(match[0], match[1]), match_length(match[1]));
    }
  }
}

bool copy_stored(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end);

// Groups in the first kilobyte of the output or near the end of the committed
// prefix, while the input suffices for the fast decoder: decoded into a
// staging buffer that holds the window behind them (zeros before the start of
// the section) until they pass both, then written out with the page-by-page
// commits. Returns null when a commit is refused, the output then ending where
// the refused byte would go.
const std::uint8_t* decode_groups_staged(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end) {
  // Up to a kilobyte wanted, and one more group with its slack.
  alignas(16) std::uint8_t staging[window + window + fast_group_room];
  const auto produced = static_cast<std::size_t>(o.out - o.start);
  const std::size_t kept = std::min(produced, window);
  std::memset(staging, 0, window - kept);
  std::memcpy(staging + window - kept, o.out - kept, kept);
  const std::size_t to_fill_window = produced < window ? window - produced : 0;
  const std::size_t to_pass_committed_end = o.room() < fast_group_room ? o.room() + 1 : 0;
  const std::size_t wanted = std::max(to_fill_window, to_pass_committed_end);
  std::uint8_t* const first = staging + window;
  std::uint8_t* out = first;
  do {
    const std::uint8_t control = *in++;
    in = decode_group_fast(out, control, in);
  } while (static_cast<std::size_t>(out - first) < wanted && static_cast<std::size_t>(end - in) > fast_group_input);
  return copy_stored(o, first, out) ? in : nullptr;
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

// Writes the group `current` and, while `groups` remain after it, plans the
// next one, which begins at `in`, into `next`; false once none remain. The
// input position goes from plan to plan in a register, not through the plans,
// since it is what each plan waits for.
LZ_SSSE3_INNER bool write_and_plan_next(const GroupPlan& current, GroupPlan& next, std::uint8_t*& out,
                                        const std::uint8_t*& in, std::size_t& groups) {
  if (--groups > 0) in = plan_group(next, in);
  write_group(current, out);
  out += current.produced;
  return groups > 0;
}

// How many groups surely have room for their longest output and input enough
// that the fast decoders need no checks.
std::size_t groups_that_fit(const std::uint8_t* in, const std::uint8_t* end, const std::uint8_t* out,
                            const std::uint8_t* limit) {
  constexpr std::size_t most_input = 1 + 8 * 2;
  constexpr std::size_t most_output = 8 * max_match;
  const auto input = static_cast<std::size_t>(end - in);
  const std::size_t room = out < limit ? static_cast<std::size_t>(limit - out) : 0;
  if (input <= fast_group_input + 1 || room < fast_group_room) return 0;
  return std::min((input - fast_group_input - 1) / most_input + 1, (room - fast_group_room) / most_output + 1);
}

// Decode whole groups for as long as they fit and have a kilobyte of window
// behind them; return where the input stopped.
LZ_SSSE3_ENTRY const std::uint8_t* fast_groups_ssse3(std::uint8_t*& output, const std::uint8_t* in,
                                                      const std::uint8_t* end, const std::uint8_t* start,
                                                      const std::uint8_t* limit) {
  std::uint8_t* out = output;
  if (static_cast<std::size_t>(out - start) < window) return in;
  // Each group is planned while the one before it is written, so that the
  // addresses of its copies are known long before they issue.
  for (std::size_t groups; (groups = groups_that_fit(in, end, out, limit)) > 0;) {
    GroupPlan first, second;
    in = plan_group(first, in);
    while (write_and_plan_next(first, second, out, in, groups) &&
           write_and_plan_next(second, first, out, in, groups)) {
    }
  }
  output = out;
  return in;
}

const std::uint8_t* fast_groups_portable(std::uint8_t*& output, const std::uint8_t* in, const std::uint8_t* end,
                                         const std::uint8_t* start, const std::uint8_t* limit) {
  std::uint8_t* out = output;
  if (static_cast<std::size_t>(out - start) < window) return in;
  for (std::size_t groups; (groups = groups_that_fit(in, end, out, limit)) > 0;) {
    do {
      const std::uint32_t control = *in++;
      in = decode_group_fast(out, control, in);
    } while (--groups > 0);
  }
  output = out;
  return in;
}

using FastGroups = decltype(&fast_groups_portable);

FastGroups fast_groups_for_this_processor() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool ssse3 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0;
  return ssse3 ? fast_groups_ssse3 : fast_groups_portable;
}

bool decode_groups(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end) {
  static const FastGroups fast_groups = fast_groups_for_this_processor();
  while (in < end) {
    in = fast_groups(o.out, in, end, o.start, o.limit);
    if (in == end) break;
    if (static_cast<std::size_t>(end - in) > fast_group_input) {
      in = decode_groups_staged(o, in, end);
    } else {
      const std::uint8_t control = *in++;
      in = decode_group_at_edge(o, control, in, end);
    }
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
