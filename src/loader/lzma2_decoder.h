#pragma once
// LZMA2, the last filter of every block the runner accepts, decoded in one
// call straight into the output, which is also the dictionary: decoding needs
// no memory beyond the LZMA model on the stack. The data is a sequence of
// chunks ended by a 0x00 byte: uncompressed chunks (0x01 resetting the
// dictionary, 0x02 not) and LZMA chunks (0x80 to 0xFF, bits 5 and 6 the reset
// level: none, state, state and new properties, everything). The first chunk
// must reset the dictionary and the first LZMA chunk after a dictionary reset
// must bring new properties.

#include <cstddef>
#include <cstdint>
#include <optional>

// The dictionary size that an LZMA2 properties byte (0 to 40) stands for.
std::optional<std::uint32_t> lzma2_dictionary_size(std::uint8_t property);

// Decodes LZMA2 data that fills exactly `input_size` bytes, its end marker
// last, into at most `capacity` bytes at `output`. Returns the bytes produced,
// or nothing when the data is corrupt, ends early or late, or does not fit;
// bytes of `output` may have been written either way.
std::optional<std::size_t> decode_lzma2(const std::uint8_t* input, std::size_t input_size, std::uint8_t* output,
                                        std::size_t capacity, std::uint32_t dictionary_size);
