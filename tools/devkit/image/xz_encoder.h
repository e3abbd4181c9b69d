#pragma once
// XZ sections for firmware images, encoded with liblzma: one stream with a
// CRC32 check and one block of LZMA2, optionally behind an ARM or ARM-Thumb
// BCJ filter (which the runner accepts; the tests use it to reach that path).

#include <cstdint>
#include <vector>

namespace devkit {

enum class XzFilter { none, arm, armthumb };

// Throws devkit::Refused when liblzma fails.
std::vector<std::uint8_t> xz_compress(const std::vector<std::uint8_t>& data, XzFilter filter);

}  // namespace devkit
