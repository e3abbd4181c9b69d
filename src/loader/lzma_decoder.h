#pragma once
// The LZMA decoder under LZMA2's chunks. It writes straight into the output,
// whose bytes before the current position are the dictionary, and decodes one
// whole chunk per call from memory, so nothing in it needs to be resumable.
// The model (properties, probabilities, state and recent distances) carries
// over from one chunk to the next until LZMA2 resets it. Every input read stays
// within the chunk's compressed bytes and every write within its output size;
// a match may reach back only into the dictionary.

#include <cstddef>
#include <cstdint>
#include <optional>

// lc, lp and pb; LZMA2 allows lc + lp <= 4.
struct LzmaProperties {
  unsigned literal_context_bits;
  unsigned literal_position_bits;
  unsigned position_bits;
};

constexpr unsigned lzma_states = 12;
constexpr unsigned lzma_max_position_states = 16;

struct LzmaLengthProbabilities {
  std::uint16_t choice;
  std::uint16_t choice2;
  std::uint16_t low[lzma_max_position_states][8];
  std::uint16_t mid[lzma_max_position_states][8];
  std::uint16_t high[256];
};

struct LzmaProbabilities {
  std::uint16_t is_match[lzma_states][lzma_max_position_states];
  std::uint16_t is_rep[lzma_states];
  std::uint16_t is_rep0[lzma_states];
  std::uint16_t is_rep1[lzma_states];
  std::uint16_t is_rep2[lzma_states];
  std::uint16_t is_rep0_long[lzma_states][lzma_max_position_states];
  std::uint16_t distance_slot[4][64];
  std::uint16_t distance_special[115];  // reverse trees of slots 4 to 13; index 0 unused
  std::uint16_t distance_align[16];
  LzmaLengthProbabilities match_length;
  LzmaLengthProbabilities rep_length;
  std::uint16_t literal[0x300 << 4];  // 0x300 per literal context, at most 2^(lc + lp) contexts
};

struct LzmaModel {
  LzmaProperties properties;
  LzmaProbabilities probabilities;
  unsigned state;
  std::uint32_t distances[4];  // the four most recent match distances, minus one
};

// The output seen as the dictionary: matches may reach back to
// `dictionary_start` (the last dictionary reset) and at most
// `dictionary_size` bytes.
struct LzmaWindow {
  std::uint8_t* dictionary_start;
  std::uint8_t* position;
  std::uint32_t dictionary_size;
};

// The properties byte (pb * 5 + lp) * 9 + lc, or nothing when it is out of
// range or lc + lp > 4.
std::optional<LzmaProperties> lzma_properties(std::uint8_t byte);

// A state reset: probabilities to one half, state 0, distances 0.
void lzma_reset(LzmaModel& model, LzmaProperties properties);

// Decodes one chunk of exactly `input_size` compressed bytes into exactly
// `output_size` bytes at the window's position, which the caller has room for,
// and advances the position. False when the data is corrupt: a match outside
// the dictionary or past the chunk's end, input too short, or input left over
// or a range coder not finished when the output is complete. The window's
// bytes may have been written either way.
bool decode_lzma_chunk(LzmaModel& model, LzmaWindow& window, const std::uint8_t* input, std::size_t input_size,
                       std::size_t output_size);
