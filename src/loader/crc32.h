#pragma once
// CRC32 as .xz streams use it: the reflected polynomial 0xEDB88320, initial
// value and final XOR all ones. Passing the result of one call as `crc` to the
// next continues the checksum over the concatenated bytes.

#include <cstddef>
#include <cstdint>

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);
