#include "lz_decoder.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform.h"
#include "vector_path.h"

namespace {

constexpr std::uint32_t ring_mask = 1023;
constexpr std::uint8_t stored_mode = 0x01;
constexpr std::uint32_t stored_chunk = 64;
constexpr std::size_t max_match = 66;
// The most a group can write, plus the slack of the fixed-count stores that
// finish a long match (at most 121 bytes from its start, see extend_match).
constexpr std::size_t fast_group_room = 8 * max_match + 64;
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

// Source and destination overlap for a match closer than sixteen bytes: the
// whole source is read before anything is stored, which one unaligned
// sixteen-byte load and store do. Inside the SSE2 path the compiler makes
// them exactly that; the portable path gets what the processor has.
inline void copy16(std::uint8_t* to, const std::uint8_t* from) {
  std::uint8_t chunk[16];
  std::memcpy(chunk, from, 16);
  std::memcpy(to, chunk, 16);
}

// The rest of a match longer than sixteen bytes or than its distance, once
// its first sixteen bytes are copied, with room for sixteen bytes beyond its
// end. A distant match takes a fixed four more copies, so that no loop
// depends on its length; a near one repeats with the period of the distance,
// and so with any multiple of it, so after the first multiple of at least
// sixteen bytes the rest goes in sixteen-byte steps.
inline void extend_match_scalar(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
  if (distance >= 16) {
    for (std::uint32_t i = 16; i < max_match; i += 16) copy16(out + i, out + i - distance);
    return;
  }
  const std::uint32_t period = (16 + distance - 1) / distance * distance;
  const std::uint8_t* const source = out - distance;
  std::uint32_t i = 0;
  for (; i < period && i < length; ++i) out[i] = source[i];
  for (; i < length; i += 16) copy16(out + i, out + i - period);
}

// A whole group with a kilobyte of window behind the output, room for its
// longest output and input enough that nothing needs checking. Each item is
// one sixteen-byte copy, from the input or from the window, the excess
// overwritten by what follows; the choice between them is arithmetic, not a
// branch, since literals and matches alternate unpredictably. Works on a
// local output pointer: stores through a byte pointer could alias the fields
// of SectionOutput and force them to be reloaded.
[[gnu::always_inline]] inline const std::uint8_t* decode_group_scalar(std::uint8_t*& output, const std::uint8_t* group) {
  const std::uint32_t control = group[0];
  const std::uint8_t* in = group + 1;
  std::uint8_t* out = output;
#pragma GCC unroll 8
  for (unsigned k = 0; k < 8; ++k) {
    const std::uint32_t is_match = control >> k & 1;
    const std::uintptr_t match_mask = 0 - static_cast<std::uintptr_t>(is_match);
    const std::uint8_t b = in[1];
    const std::uint32_t distance = match_distance(in[0], b);
    const std::uint32_t length = match_length(b);
    const auto from_input = reinterpret_cast<std::uintptr_t>(in);
    const auto from_window = reinterpret_cast<std::uintptr_t>(out - distance);
    copy16(out, reinterpret_cast<const std::uint8_t*>(from_input ^ ((from_input ^ from_window) & match_mask)));
    if ((is_match & static_cast<std::uint32_t>(length > std::min(distance, 16u))) != 0) [[unlikely]] {
      extend_match_scalar(out, distance, length);
    }
    out += 1 + (static_cast<std::uint32_t>(match_mask) & (length - 1));
    in += 1 + is_match;
  }
  output = out;
  return in;
}

#if defined(__i386__)
// 32-bit Windows only promises 4-byte stack alignment; the vector spills need 16.
#define LZ_SSE2_ENTRY __attribute__((target("sse2"), force_align_arg_pointer))
#define LZ_SSSE3_ENTRY __attribute__((target("ssse3"), force_align_arg_pointer))
#else
#define LZ_SSE2_ENTRY __attribute__((target("sse2")))
#define LZ_SSSE3_ENTRY __attribute__((target("ssse3")))
#endif
#define LZ_SSSE3_INNER __attribute__((target("ssse3"), always_inline)) inline

// For each control byte, a byte shuffle that puts item k's first two input
// bytes into 16-bit lane k (a literal's second byte is whatever follows it);
// per lane, what turns the second byte into the item's output size (a
// literal's is 1), the match mask, and a literal's offset in the input; and
// the input size of the whole group.
struct GroupShapes {
  alignas(16) std::uint8_t gather[256][16];
  alignas(16) std::uint16_t size_mask[256][8];
  alignas(16) std::uint16_t size_base[256][8];
  alignas(16) std::uint16_t is_match[256][8];
  alignas(16) std::uint16_t literal_source[256][8];
  std::uint8_t input_size[256];
};

constexpr GroupShapes make_group_shapes() {
  GroupShapes t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned offset = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const bool match = (c >> k & 1) != 0;
      t.gather[c][2 * k] = static_cast<std::uint8_t>(offset);
      t.gather[c][2 * k + 1] = static_cast<std::uint8_t>(offset + 1);
      t.size_mask[c][k] = match ? 0x3F : 0;
      t.size_base[c][k] = match ? 3 : 1;
      t.is_match[c][k] = match ? 0xFFFF : 0;
      t.literal_source[c][k] = match ? 0 : static_cast<std::uint16_t>(offset);
      offset += match ? 2 : 1;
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

// The rest of a match longer than sixteen bytes or than its distance, whose
// first sixteen bytes are written: a fixed number of stores covering the
// longest match, with room beyond them, so that no loop depends on the length.
LZ_SSSE3_INNER void extend_match(std::uint8_t* out, std::uint32_t distance) {
  if (distance >= 16) {
#pragma GCC unroll 4
    for (std::uint32_t i = 16; i < max_match; i += 16) copy16(out + i, out + i - distance);
    return;
  }
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(repeat_shapes.shuffle[distance]));
  const __m128i pattern = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(out - distance)), shuffle);
  const std::uint32_t step = repeat_shapes.step[distance];
#pragma GCC unroll 8
  for (std::uint32_t i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * step), pattern);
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

// One control byte's row of a group shape table.
template <typename Row>
LZ_SSSE3_INNER __m128i shape_row(const Row* table, std::uint32_t control) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table[control]));
}

// Returns where the next group begins.
LZ_SSSE3_INNER const std::uint8_t* plan_group(GroupPlan& plan, const std::uint8_t* group) {
  const std::uint32_t control = group[0];
  const std::uint8_t* const in = group + 1;
  const __m128i words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                         shape_row(group_shapes.gather, control));
  const __m128i one = _mm_set1_epi16(1);

  // A + 256 * (B >> 6), 0 standing for 1024; (B & 0x3F) + 3, or 1 for a literal.
  const __m128i raw_distance = _mm_or_si128(_mm_and_si128(words, _mm_set1_epi16(0x00FF)),
                                            _mm_and_si128(_mm_srli_epi16(words, 6), _mm_set1_epi16(0x0300)));
  const __m128i distance =
      _mm_add_epi16(_mm_and_si128(_mm_sub_epi16(raw_distance, one), _mm_set1_epi16(0x03FF)), one);
  const __m128i size = _mm_add_epi16(_mm_and_si128(_mm_srli_epi16(words, 8), shape_row(group_shapes.size_mask, control)),
                                     shape_row(group_shapes.size_base, control));
  // A literal's size, 1, never exceeds its reach.
  plan.long_items = _mm_movemask_epi8(_mm_cmpgt_epi16(size, _mm_min_epi16(distance, _mm_set1_epi16(16))));

  __m128i end = _mm_add_epi16(size, _mm_slli_si128(size, 2));
  end = _mm_add_epi16(end, _mm_slli_si128(end, 4));
  end = _mm_add_epi16(end, _mm_slli_si128(end, 8));
  const __m128i start = _mm_sub_epi16(end, size);
  const __m128i source = _mm_or_si128(_mm_and_si128(shape_row(group_shapes.is_match, control), _mm_sub_epi16(start, distance)),
                                      shape_row(group_shapes.literal_source, control));
  _mm_store_si128(reinterpret_cast<__m128i*>(plan.starts), start);
  _mm_store_si128(reinterpret_cast<__m128i*>(plan.sources), source);
  plan.items = in;
  plan.control = control;
  plan.produced = static_cast<std::uint32_t>(_mm_extract_epi16(end, 7));
  return in + group_shapes.input_size[control];
}

// Item k's first sixteen bytes, from the window (a match) or the input.
LZ_SSSE3_INNER void copy_item(const GroupPlan& plan, std::uint32_t control, const std::uint8_t* items,
                              std::uint8_t* out, unsigned k) {
  copy16(out + plan.starts[k], ((control >> k & 1) != 0 ? out : items) + plan.sources[k]);
}

// Most items are one sixteen-byte copy; a long match needs more. Most groups
// have no long match, and they take a path that does not ask for one item by
// item. The plan's fields are read once up front: the byte stores could alias
// them.
LZ_SSSE3_INNER void write_group(const GroupPlan& plan, std::uint8_t* out) {
  const std::uint32_t control = plan.control;
  const std::uint8_t* const items = plan.items;
  const int long_items = plan.long_items;
  if (long_items == 0) [[likely]] {
#pragma GCC unroll 8
    for (unsigned k = 0; k < 8; ++k) {
      copy_item(plan, control, items, out, k);
    }
    return;
  }
#pragma GCC unroll 8
  for (unsigned k = 0; k < 8; ++k) {
    copy_item(plan, control, items, out, k);
    if ((long_items >> (2 * k) & 1) != 0) {
      const std::uint8_t* match = items + group_shapes.gather[control][2 * k];
      extend_match(out + plan.starts[k], match_distance(match[0], match[1]));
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
    in = decode_group_scalar(out, in);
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
    GroupPlan first{}, second{};
    in = plan_group(first, in);
    while (write_and_plan_next(first, second, out, in, groups) &&
           write_and_plan_next(second, first, out, in, groups)) {
    }
  }
  output = out;
  return in;
}

[[gnu::always_inline]] inline const std::uint8_t* fast_groups_scalar(std::uint8_t*& output, const std::uint8_t* in,
                                                                    const std::uint8_t* end,
                                                                    const std::uint8_t* start,
                                                                    const std::uint8_t* limit) {
  std::uint8_t* out = output;
  if (static_cast<std::size_t>(out - start) < window) return in;
  for (std::size_t groups; (groups = groups_that_fit(in, end, out, limit)) > 0;) {
    do {
      in = decode_group_scalar(out, in);
    } while (--groups > 0);
  }
  output = out;
  return in;
}

const std::uint8_t* fast_groups_portable(std::uint8_t*& output, const std::uint8_t* in, const std::uint8_t* end,
                                         const std::uint8_t* start, const std::uint8_t* limit) {
  return fast_groups_scalar(output, in, end, start, limit);
}

// The same decoder compiled for SSE2, whose sixteen-byte copies become single
// unaligned vector loads and stores on a 32-bit build too.
LZ_SSE2_ENTRY const std::uint8_t* fast_groups_sse2(std::uint8_t*& output, const std::uint8_t* in,
                                                    const std::uint8_t* end, const std::uint8_t* start,
                                                    const std::uint8_t* limit) {
  return fast_groups_scalar(output, in, end, start, limit);
}

using FastGroups = decltype(&fast_groups_portable);

FastGroups fast_groups_for(VectorPath path) {
  switch (path) {
    case VectorPath::avx2:
    case VectorPath::ssse3: return fast_groups_ssse3;
    case VectorPath::sse2: return fast_groups_sse2;
    case VectorPath::portable: break;
  }
  return fast_groups_portable;
}

bool decode_groups(SectionOutput& o, const std::uint8_t* in, const std::uint8_t* end) {
  const FastGroups fast_groups = fast_groups_for(active_vector_path());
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
