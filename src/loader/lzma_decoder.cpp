#include "lzma_decoder.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr std::uint16_t probability_half = 1 << 10;
constexpr unsigned probability_bits = 11;
constexpr unsigned adaptation_shift = 5;
constexpr std::uint32_t normalize_below = 1u << 24;
constexpr std::size_t range_coder_init_bytes = 5;
constexpr unsigned min_match_length = 2;
constexpr unsigned literal_states = 7;
constexpr unsigned literal_coder_size = 0x300;

// The most input one packet can take, a byte per bit at most: a match with
// the longest length and distance codes decodes 48 bits (is_match, is_rep,
// 10 for the length, 6 for the slot, 26 direct and 4 align bits).
constexpr std::size_t max_packet_input = 48;

// The range decoder over one chunk. Normalising reads without a bounds check:
// a packet starts only at or before `packet_limit`, at least
// max_packet_input bytes before the end of what `next` points into.
struct RangeDecoder {
  std::uint32_t range;
  std::uint32_t code;
  const std::uint8_t* next;
  const std::uint8_t* packet_limit;
};

[[gnu::always_inline]] inline void normalize(RangeDecoder& rc) {
  if (rc.range < normalize_below) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.next++;
  }
}

// The chunk's compressed bytes. Near their end the range decoder moves onto
// `tail`, a copy of the last ones followed by zeros, so that a chunk cut short
// decodes on as if zeros followed; what it then reads past its end shows in
// the count of bytes used, or stops the decoding once a packet could run past
// the copy.
struct ChunkInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t tail_offset;  // where in `data` the copy starts; `size` + 1 until it is made
  std::uint8_t tail[2 * max_packet_input];
};

bool in_tail(const ChunkInput& input) { return input.tail_offset <= input.size; }

void move_to_tail(RangeDecoder& rc, ChunkInput& input) {
  const auto offset = static_cast<std::size_t>(rc.next - input.data);
  const std::size_t left = input.size - offset;
  std::memcpy(input.tail, input.data + offset, left);
  std::memset(input.tail + left, 0, sizeof input.tail - left);
  input.tail_offset = offset;
  rc.next = input.tail;
  rc.packet_limit = input.tail + max_packet_input;
}

// Before each packet: false once the decoder has read so far past the chunk's
// end that the next packet could leave the zero-padded copy.
[[gnu::always_inline]] inline bool packet_input_in_reach(RangeDecoder& rc, ChunkInput& input) {
  if (rc.next <= rc.packet_limit) [[likely]] return true;
  if (in_tail(input)) return false;
  move_to_tail(rc, input);
  return true;
}

void start_range_decoder(RangeDecoder& rc, ChunkInput& input) {
  rc.next = input.data + range_coder_init_bytes;
  if (input.size >= range_coder_init_bytes + max_packet_input) {
    rc.packet_limit = input.data + (input.size - max_packet_input);
  } else {
    move_to_tail(rc, input);
  }
}

std::size_t input_used(const RangeDecoder& rc, const ChunkInput& input) {
  if (in_tail(input)) return input.tail_offset + static_cast<std::size_t>(rc.next - input.tail);
  return static_cast<std::size_t>(rc.next - input.data);
}

[[gnu::always_inline]] inline unsigned decode_bit(RangeDecoder& rc, std::uint16_t& probability) {
  const std::uint32_t bound = (rc.range >> probability_bits) * probability;
  unsigned bit;
  if (rc.code < bound) {
    rc.range = bound;
    probability = static_cast<std::uint16_t>(probability + (((1u << probability_bits) - probability) >> adaptation_shift));
    bit = 0;
  } else {
    rc.range -= bound;
    rc.code -= bound;
    probability = static_cast<std::uint16_t>(probability - (probability >> adaptation_shift));
    bit = 1;
  }
  normalize(rc);
  return bit;
}

// Bits of equal probability, most significant first.
[[gnu::always_inline]] inline std::uint32_t decode_direct_bits(RangeDecoder& rc, unsigned count) {
  std::uint32_t result = 0;
  for (; count > 0; --count) {
    rc.range >>= 1;
    rc.code -= rc.range;
    const std::uint32_t borrow = 0 - (rc.code >> 31);  // all ones when the bit is 0
    rc.code += rc.range & borrow;
    result = (result << 1) + (borrow + 1);
    normalize(rc);
  }
  return result;
}

// decode_bit without branches, for the bit trees (literals, lengths and
// distance slots), whose bits a branch predictor often guesses wrong: the bit
// becomes a mask that selects the new range, code and probability. For a 1 the probability
// loses a 32nd of itself; for a 0 it gains a 32nd of its distance to 2048,
// which is the same as losing (probability - 2017) / 32 rounded down.
[[gnu::always_inline]] inline unsigned decode_bit_without_branches(RangeDecoder& rc, std::uint16_t& probability) {
  constexpr std::int32_t zero_adjustment = (1 << adaptation_shift) - 1 - (1 << probability_bits);
  const std::uint32_t bound = (rc.range >> probability_bits) * probability;
  const std::uint32_t bit = rc.code >= bound;
  const std::uint32_t mask = 0u - bit;
  rc.range = bound + ((rc.range - 2 * bound) & mask);
  rc.code -= bound & mask;
  const std::int32_t adjustment = static_cast<std::int32_t>(~mask) & zero_adjustment;
  probability = static_cast<std::uint16_t>(probability - ((probability + adjustment) >> adaptation_shift));
  normalize(rc);
  return bit;
}

// A bit tree of `bits` levels, most significant bit first; node 1 is the root.
template <unsigned bits>
[[gnu::always_inline]] inline unsigned decode_tree(RangeDecoder& rc, std::uint16_t* probabilities) {
  unsigned node = 1;
#pragma GCC unroll 8
  for (unsigned i = 0; i < bits; ++i) node = (node << 1) | decode_bit_without_branches(rc, probabilities[node]);
  return node - (1u << bits);
}

// A bit tree read least significant bit first.
[[gnu::always_inline]] inline unsigned decode_reverse_tree(RangeDecoder& rc, std::uint16_t* probabilities,
                                                           unsigned bits) {
  unsigned node = 1;
  unsigned result = 0;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned bit = decode_bit(rc, probabilities[node]);
    node = (node << 1) | bit;
    result |= bit << i;
  }
  return result;
}

[[gnu::always_inline]] inline std::uint8_t decode_literal(RangeDecoder& rc, std::uint16_t* probabilities) {
  return static_cast<std::uint8_t>(decode_tree<8>(rc, probabilities));
}

// After a match the literal is coded against the byte at the last distance:
// while the decoded bits agree with that byte's bits, the probabilities of
// the 0x100 + (match bit << 8) half are used, after the first difference the
// plain ones. `offset` is 0x100 while they agree and 0 afterwards.
[[gnu::always_inline]] inline std::uint8_t decode_matched_literal(RangeDecoder& rc, std::uint16_t* probabilities,
                                                                  unsigned match_byte) {
  unsigned symbol = 1;
  unsigned offset = 0x100;
  do {
    match_byte <<= 1;
    const unsigned match_bit = match_byte & offset;
    const unsigned bit = decode_bit_without_branches(rc, probabilities[offset + match_bit + symbol]);
    symbol = (symbol << 1) | bit;
    offset &= bit ? match_bit : ~match_bit;
  } while (symbol < 0x100);
  return static_cast<std::uint8_t>(symbol);
}

[[gnu::always_inline]] inline unsigned decode_length(RangeDecoder& rc, LzmaLengthProbabilities& p,
                                                     unsigned position_state) {
  if (decode_bit(rc, p.choice) == 0) return min_match_length + decode_tree<3>(rc, p.low[position_state]);
  if (decode_bit(rc, p.choice2) == 0) return min_match_length + 8 + decode_tree<3>(rc, p.mid[position_state]);
  return min_match_length + 16 + decode_tree<8>(rc, p.high);
}

// The distance minus one. Slots 0 to 3 are the distance itself; above, the
// slot gives the top two bits and the count of the rest, which come from a
// reverse tree (slots below 14) or from direct bits and the four align bits.
[[gnu::always_inline]] inline std::uint32_t decode_distance(RangeDecoder& rc, LzmaProbabilities& p,
                                                            unsigned length) {
  const unsigned length_state = std::min(length - min_match_length, 3u);
  const unsigned slot = decode_tree<6>(rc, p.distance_slot[length_state]);
  if (slot < 4) return slot;
  const unsigned low_bits = (slot >> 1) - 1;
  const std::uint32_t distance = (2 | (slot & 1)) << low_bits;
  if (slot < 14) return distance + decode_reverse_tree(rc, p.distance_special + (distance - slot), low_bits);
  const std::uint32_t middle = decode_direct_bits(rc, low_bits - 4) << 4;
  return distance + middle + decode_reverse_tree(rc, p.distance_align, 4);
}

unsigned state_after_literal(unsigned state) { return state < 4 ? 0 : state < 10 ? state - 3 : state - 6; }
unsigned state_after_match(unsigned state) { return state < literal_states ? 7 : 10; }
unsigned state_after_rep(unsigned state) { return state < literal_states ? 8 : 11; }
unsigned state_after_short_rep(unsigned state) { return state < literal_states ? 9 : 11; }

// Everything the decoding loop touches, kept in one local so that the
// compiler can hold it in registers.
struct ChunkDecoder {
  RangeDecoder rc;
  LzmaProbabilities& p;
  std::uint8_t* out;
  std::uint8_t* end;
  const std::uint8_t* dictionary_start;
  std::uint32_t dictionary_size;
  unsigned state;
  std::uint32_t rep0, rep1, rep2, rep3;
  unsigned position_mask;
  unsigned literal_position_mask;
  unsigned literal_context_bits;
};

[[gnu::always_inline]] inline std::size_t dictionary_position(const ChunkDecoder& d) {
  return static_cast<std::size_t>(d.out - d.dictionary_start);
}

[[gnu::always_inline]] inline std::uint16_t* literal_probabilities(ChunkDecoder& d, unsigned previous_byte) {
  const unsigned context = ((dictionary_position(d) & d.literal_position_mask) << d.literal_context_bits) +
                           (previous_byte >> (8 - d.literal_context_bits));
  return d.p.literal + literal_coder_size * context;
}

// Copies [from, from + (end - to)) to `to` `block` bytes at a time, which
// reproduces overlapping sources as a byte loop would as long as the source
// lies at least a block back. The last block may run past `end`.
template <std::size_t block>
[[gnu::always_inline]] inline void copy_blocks(std::uint8_t* to, const std::uint8_t* from, const std::uint8_t* end) {
  for (; to < end; to += block, from += block) std::memcpy(to, from, block);
}

// Matches are checked here, once, whichever kind they are: the distance must
// stay within the bytes since the dictionary reset and within the
// dictionary's size, and the length within the chunk. Away from the chunk's
// end a match is copied in blocks as wide as its distance allows, whose last
// one may run into bytes the chunk writes later; a distance of one is a run
// of one byte. Sources less than `recent` bytes back go eight bytes at a
// time: they were mostly written just before by narrower stores, which a
// wide load waits for (measured faster on text).
[[gnu::always_inline]] inline bool copy_match(ChunkDecoder& d, unsigned length) {
  constexpr std::size_t widest_block = 16;
  constexpr std::uint32_t recent = 64;
  const std::uint32_t distance = d.rep0;
  if (distance >= dictionary_position(d) || distance >= d.dictionary_size) return false;
  const auto room = static_cast<std::size_t>(d.end - d.out);
  if (length > room) return false;
  const std::uint8_t* from = d.out - distance - 1;
  std::uint8_t* const match_end = d.out + length;
  if (distance >= recent - 1 && room >= length + widest_block) {
    copy_blocks<widest_block>(d.out, from, match_end);
  } else if (distance == 0) {
    std::memset(d.out, *from, length);
  } else if (distance >= 7 && room >= length + 8) {
    copy_blocks<8>(d.out, from, match_end);
  } else {
    for (std::uint8_t* to = d.out; to < match_end; ++to, ++from) *to = *from;
  }
  d.out = match_end;
  return true;
}

// A match packet (the caller decoded is_match as 1): a new distance, one of
// the four recent ones, or a single byte at rep0. Leaves the distance in rep0
// and returns the length.
[[gnu::always_inline]] inline unsigned decode_match(ChunkDecoder& d, unsigned position_state) {
  RangeDecoder& rc = d.rc;
  LzmaProbabilities& p = d.p;
  if (decode_bit(rc, p.is_rep[d.state]) == 0) {
    const unsigned length = decode_length(rc, p.match_length, position_state);
    d.rep3 = d.rep2;
    d.rep2 = d.rep1;
    d.rep1 = d.rep0;
    d.rep0 = decode_distance(rc, p, length);
    d.state = state_after_match(d.state);
    return length;
  }
  if (decode_bit(rc, p.is_rep0[d.state]) == 0) {
    if (decode_bit(rc, p.is_rep0_long[d.state][position_state]) == 0) {
      d.state = state_after_short_rep(d.state);
      return 1;
    }
  } else {
    std::uint32_t distance;
    if (decode_bit(rc, p.is_rep1[d.state]) == 0) {
      distance = d.rep1;
    } else {
      if (decode_bit(rc, p.is_rep2[d.state]) == 0) {
        distance = d.rep2;
      } else {
        distance = d.rep3;
        d.rep3 = d.rep2;
      }
      d.rep2 = d.rep1;
    }
    d.rep1 = d.rep0;
    d.rep0 = distance;
  }
  d.state = state_after_rep(d.state);
  return decode_length(rc, p.rep_length, position_state);
}

// A literal is a matched one only right after a match, whose distance rep0
// copy_match accepted. The dictionary only grows until its next reset, which
// also resets the state, so the byte at rep0 is still in the output.
[[gnu::always_inline]] inline void decode_literal_packet(ChunkDecoder& d, unsigned previous_byte) {
  std::uint16_t* probabilities = literal_probabilities(d, previous_byte);
  const std::uint8_t byte = d.state < literal_states
                                ? decode_literal(d.rc, probabilities)
                                : decode_matched_literal(d.rc, probabilities, *(d.out - d.rep0 - 1));
  *d.out++ = byte;
  d.state = state_after_literal(d.state);
}

[[gnu::always_inline]] inline bool decode_packets(ChunkDecoder& d, ChunkInput& input) {
  // Right after a dictionary reset there is nothing to match against and no
  // previous byte, which counts as zero. The range decoder starts in reach of
  // a whole packet.
  if (d.out == d.dictionary_start && d.out < d.end) {
    if (decode_bit(d.rc, d.p.is_match[d.state][0]) != 0) return false;
    decode_literal_packet(d, 0);
  }
  while (d.out < d.end) {
    if (!packet_input_in_reach(d.rc, input)) return false;
    const unsigned position_state = dictionary_position(d) & d.position_mask;
    if (decode_bit(d.rc, d.p.is_match[d.state][position_state]) == 0) {
      decode_literal_packet(d, d.out[-1]);
    } else if (!copy_match(d, decode_match(d, position_state))) {
      return false;
    }
  }
  return true;
}

template <typename Array>
void fill_probabilities(Array& probabilities) {
  std::fill(std::begin(probabilities), std::end(probabilities), probability_half);
}

void reset_lengths(LzmaLengthProbabilities& p) {
  p.choice = p.choice2 = probability_half;
  for (auto& tree : p.low) fill_probabilities(tree);
  for (auto& tree : p.mid) fill_probabilities(tree);
  fill_probabilities(p.high);
}

}  // namespace

std::optional<LzmaProperties> lzma_properties(std::uint8_t byte) {
  if (byte >= 9 * 5 * 5) return std::nullopt;
  const LzmaProperties properties{byte % 9u, byte / 9u % 5u, byte / 45u};
  if (properties.literal_context_bits + properties.literal_position_bits > 4) return std::nullopt;
  return properties;
}

void lzma_reset(LzmaModel& model, LzmaProperties properties) {
  LzmaProbabilities& p = model.probabilities;
  model.properties = properties;
  for (auto& row : p.is_match) fill_probabilities(row);
  for (auto& row : p.is_rep0_long) fill_probabilities(row);
  for (auto& tree : p.distance_slot) fill_probabilities(tree);
  fill_probabilities(p.is_rep);
  fill_probabilities(p.is_rep0);
  fill_probabilities(p.is_rep1);
  fill_probabilities(p.is_rep2);
  fill_probabilities(p.distance_special);
  fill_probabilities(p.distance_align);
  reset_lengths(p.match_length);
  reset_lengths(p.rep_length);
  const std::size_t literal_count =
      literal_coder_size << (properties.literal_context_bits + properties.literal_position_bits);
  std::fill_n(p.literal, literal_count, probability_half);
  model.state = 0;
  std::fill(std::begin(model.distances), std::end(model.distances), 0u);
}

bool decode_lzma_chunk(LzmaModel& model, LzmaWindow& window, const std::uint8_t* input, std::size_t input_size,
                       std::size_t output_size) {
  if (input_size < range_coder_init_bytes || input[0] != 0) return false;
  const std::uint32_t code = std::uint32_t{input[1]} << 24 | std::uint32_t{input[2]} << 16 |
                             std::uint32_t{input[3]} << 8 | input[4];
  const LzmaProperties& properties = model.properties;
  ChunkInput chunk_input{input, input_size, input_size + 1, {}};
  RangeDecoder rc{0xFFFFFFFF, code, nullptr, nullptr};
  start_range_decoder(rc, chunk_input);
  ChunkDecoder d{rc,
                 model.probabilities,
                 window.position,
                 window.position + output_size,
                 window.dictionary_start,
                 window.dictionary_size,
                 model.state,
                 model.distances[0],
                 model.distances[1],
                 model.distances[2],
                 model.distances[3],
                 (1u << properties.position_bits) - 1,
                 (1u << properties.literal_position_bits) - 1,
                 properties.literal_context_bits};
  const bool decoded = decode_packets(d, chunk_input);
  window.position = d.out;
  model.state = d.state;
  model.distances[0] = d.rep0;
  model.distances[1] = d.rep1;
  model.distances[2] = d.rep2;
  model.distances[3] = d.rep3;
  return decoded && input_used(d.rc, chunk_input) == input_size && d.rc.code == 0;
}
