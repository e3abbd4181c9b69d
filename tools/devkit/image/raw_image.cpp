#include "raw_image.h"

#include <algorithm>

#include "byte_order.h"
#include "firmware_header.h"

namespace devkit {

namespace {

std::uint32_t size32(const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); }

// Appends a section and returns its offset.
std::uint32_t append(Bytes& image, const Bytes& section) {
  const std::uint32_t offset = size32(image);
  image.insert(image.end(), section.begin(), section.end());
  return offset;
}

}  // namespace

void seal_image_header(Bytes& image) {
  const std::uint16_t length = read_be16(image.data(), header_field::header_length);
  image[header_checksum_offset] = 0;
  image[header_checksum_offset + 1] = 0;
  const std::uint16_t sum = checksum16(image.data(), std::min<std::uint32_t>(length, size32(image)), 0);
  image[header_checksum_offset] = static_cast<std::uint8_t>(sum);
  image[header_checksum_offset + 1] = static_cast<std::uint8_t>(sum >> 8);
}

void seal_section_checksum(Bytes& image, std::uint32_t field, std::uint32_t offset, std::uint32_t length) {
  write_be16(image.data(), field, swap16(checksum16(image.data() + offset, length, 0)));
}

void sign_image(Bytes& image, const std::filesystem::path& key_dir) {
  sign_part(image, KeyRole::firmware, load_signing_keys(key_dir));
}

Bytes build_raw_image(const RawImageParts& parts, const std::filesystem::path& key_dir) {
  return build_raw_image(parts, load_signing_keys(key_dir));
}

Bytes build_raw_image(const RawImageParts& parts, const SigningKeys& keys) {
  namespace f = header_field;
  Bytes image(raw_image_header_length, 0);
  const std::uint32_t code_at = append(image, parts.code);
  const std::uint32_t data_at = append(image, parts.data);
  const std::uint32_t nvol_at = append(image, parts.nvol_init);
  image.resize(image.size() + image_trailer_size, 0);

  std::uint8_t* h = image.data();
  h[f::header_kind] = parts.header_kind;
  write_be16(h, f::header_length, raw_image_header_length);
  write_be16(h, f::header_version, parts.header_version);
  write_be32(h, f::image_length, size32(image));
  write_be32(h, f::code_offset, code_at);
  write_be32(h, f::code_length, size32(parts.code));
  write_be32(h, f::entry_cell_offset, parts.entry_cell_offset);
  write_be32(h, f::nvol_init_offset, nvol_at);
  write_be32(h, f::nvol_init_length, size32(parts.nvol_init));
  write_be32(h, f::data_offset, data_at);
  write_be32(h, f::data_length, size32(parts.data));
  write_be32(h, f::scratch_hint, parts.scratch_hint);
  write_be32(h, f::code_ref1_offset, parts.code_ref1_offset);
  write_be32(h, f::code_ref2_offset, parts.code_ref2_offset);
  write_be32(h, f::data_ref_offset, parts.data_ref_offset);
  write_be32(h, f::nvol_ref_offset, parts.nvol_ref_offset);
  write_be32(h, f::resolver_cell_offset, parts.resolver_cell_offset);
  seal_section_checksum(image, f::code_checksum, code_at, size32(parts.code));
  seal_section_checksum(image, f::data_checksum, data_at, size32(parts.data));
  seal_image_header(image);
  sign_part(image, KeyRole::firmware, keys);
  return image;
}

}  // namespace devkit
