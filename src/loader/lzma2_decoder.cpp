#include "lzma2_decoder.h"

#include <cstring>

#include "lzma_decoder.h"

namespace {

constexpr std::uint8_t end_marker = 0x00;
constexpr std::uint8_t uncompressed_dictionary_reset = 0x01;
constexpr std::uint8_t uncompressed_no_reset = 0x02;
constexpr std::uint8_t first_lzma_control = 0x80;
constexpr std::uint8_t largest_dictionary_property = 40;

// LZMA chunk reset levels (bits 5 and 6 of the control byte), each including
// the ones below it.
constexpr unsigned reset_state = 1;
constexpr unsigned reset_properties = 2;
constexpr unsigned reset_dictionary = 3;

struct ChunkHeader {
  bool lzma;
  bool dictionary_reset;
  bool state_reset;
  bool new_properties;
  std::uint8_t properties;
  std::size_t uncompressed_size;
  std::size_t compressed_size;  // the stored bytes after the header
};

struct Lzma2Decoder {
  LzmaModel model;  // set by the first LZMA chunk, which must bring properties
  LzmaWindow window;
  bool need_dictionary_reset = true;
  bool need_properties = true;
};

std::size_t read_be16(const std::uint8_t* p) { return std::size_t{p[0]} << 8 | p[1]; }

// The header of the chunk at `at`, which is not the end marker; `at` moves
// past it. Nothing for a control byte that is no chunk or a header cut short.
std::optional<ChunkHeader> read_chunk_header(const std::uint8_t* input, std::size_t size, std::size_t& at) {
  const std::uint8_t control = input[at];
  if (control == uncompressed_dictionary_reset || control == uncompressed_no_reset) {
    if (size - at < 3) return std::nullopt;
    const std::size_t chunk_size = read_be16(input + at + 1) + 1;
    at += 3;
    return ChunkHeader{false, control == uncompressed_dictionary_reset, false, false, 0, chunk_size, chunk_size};
  }
  if (control < first_lzma_control) return std::nullopt;
  const unsigned reset = (control >> 5) & 3;
  const std::size_t header_size = reset >= reset_properties ? 6 : 5;
  if (size - at < header_size) return std::nullopt;
  ChunkHeader chunk{true,
                    reset == reset_dictionary,
                    reset >= reset_state,
                    reset >= reset_properties,
                    reset >= reset_properties ? input[at + 5] : std::uint8_t{0},
                    (std::size_t{control & 0x1Fu} << 16 | read_be16(input + at + 1)) + 1,
                    read_be16(input + at + 3) + 1};
  at += header_size;
  return chunk;
}

// Applies the chunk's resets, refusing a chunk that needs a reset an earlier
// one did not give: the first chunk must reset the dictionary, and after a
// dictionary reset the next LZMA chunk must bring new properties.
bool start_chunk(Lzma2Decoder& d, const ChunkHeader& chunk) {
  if (chunk.dictionary_reset) {
    d.window.dictionary_start = d.window.position;
    d.need_dictionary_reset = false;
    d.need_properties = true;
  } else if (d.need_dictionary_reset) {
    return false;
  }
  if (!chunk.lzma) return true;
  if (chunk.new_properties) {
    const std::optional<LzmaProperties> properties = lzma_properties(chunk.properties);
    if (!properties) return false;
    d.need_properties = false;
    lzma_reset(d.model, *properties);
  } else if (d.need_properties) {
    return false;
  } else if (chunk.state_reset) {
    lzma_reset(d.model, d.model.properties);
  }
  return true;
}

bool decode_chunk_body(Lzma2Decoder& d, const ChunkHeader& chunk, const std::uint8_t* body) {
  if (chunk.lzma) return decode_lzma_chunk(d.model, d.window, body, chunk.compressed_size, chunk.uncompressed_size);
  std::memcpy(d.window.position, body, chunk.uncompressed_size);
  d.window.position += chunk.uncompressed_size;
  return true;
}

}  // namespace

std::optional<std::uint32_t> lzma2_dictionary_size(std::uint8_t property) {
  if (property > largest_dictionary_property) return std::nullopt;
  if (property == largest_dictionary_property) return 0xFFFFFFFF;
  return (2u | (property & 1u)) << (property / 2 + 11);
}

std::optional<std::size_t> decode_lzma2(const std::uint8_t* input, std::size_t input_size, std::uint8_t* output,
                                        std::size_t capacity, std::uint32_t dictionary_size) {
  Lzma2Decoder d;
  d.window = {output, output, dictionary_size};
  std::uint8_t* const output_end = output + capacity;
  std::size_t at = 0;
  while (at < input_size) {
    if (input[at] == end_marker) {
      if (at + 1 != input_size) return std::nullopt;
      return static_cast<std::size_t>(d.window.position - output);
    }
    const std::optional<ChunkHeader> chunk = read_chunk_header(input, input_size, at);
    if (!chunk || !start_chunk(d, *chunk)) return std::nullopt;
    if (chunk->compressed_size > input_size - at) return std::nullopt;
    if (chunk->uncompressed_size > static_cast<std::size_t>(output_end - d.window.position)) return std::nullopt;
    if (!decode_chunk_body(d, *chunk, input + at)) return std::nullopt;
    at += chunk->compressed_size;
  }
  return std::nullopt;
}
