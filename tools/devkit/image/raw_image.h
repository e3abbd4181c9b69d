#pragma once
// Assembles a firmware image from section bytes that are already in their
// stored form: the header with its three checksums, the sections one after
// another, and the 65-byte trailer whose signature covers everything before
// its first byte. Tests and `devkit container` use it to make images whose
// sections need not hold real firmware.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "signatures.h"
#include "signing_keys.h"

namespace devkit {

using Bytes = std::vector<std::uint8_t>;

struct RawImageParts {
  Bytes code;       // stored code section
  Bytes data;       // stored data section
  Bytes nvol_init;  // stored non-volatile initial contents
  std::uint8_t header_kind = 0;
  std::uint16_t header_version = 5;
  std::uint32_t entry_cell_offset = 0;
  std::uint32_t scratch_hint = 0;
  std::uint32_t code_ref1_offset = 0;
  std::uint32_t code_ref2_offset = 0;
  std::uint32_t data_ref_offset = 0;
  std::uint32_t nvol_ref_offset = 0;
  std::uint32_t resolver_cell_offset = 0;
};

// Bytes from the start of the image covered by the header checksum; the
// sections follow.
inline constexpr std::uint16_t raw_image_header_length = 256;
// Where the header keeps its own checksum (low byte first, so that the
// header's words sum to 0xFFFF).
inline constexpr std::uint32_t header_checksum_offset = 6;

// The image, checksummed and signed with the firmware key of `key_dir`.
Bytes build_raw_image(const RawImageParts& parts, const std::filesystem::path& key_dir);
Bytes build_raw_image(const RawImageParts& parts, const SigningKeys& keys);

// Recomputes the header's own checksum over its header_length bytes, after a
// header field was changed on purpose.
void seal_image_header(Bytes& image);
// Recomputes the stored checksum field of the section at `offset`/`length`;
// `field` is the header offset of its big-endian checksum.
void seal_section_checksum(Bytes& image, std::uint32_t field, std::uint32_t offset, std::uint32_t length);
// Signs the image again (its whole length is its image_length).
void sign_image(Bytes& image, const std::filesystem::path& key_dir);

}  // namespace devkit
