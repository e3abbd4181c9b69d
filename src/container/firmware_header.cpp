#include "firmware_header.h"

#include <bit>
#include <cstring>

#include "byte_order.h"

bool read_firmware_header(const std::uint8_t* image, std::uint32_t available, FirmwareHeader& header) {
  if (available < firmware_header_size) return false;
  namespace f = header_field;
  header.header_kind = read_u8(image, f::header_kind);
  header.header_length = read_be16(image, f::header_length);
  header.header_version = read_be16(image, f::header_version);
  header.image_length = read_be32(image, f::image_length);
  header.code_offset = read_be32(image, f::code_offset);
  header.code_length = read_be32(image, f::code_length);
  header.code_checksum = read_be16(image, f::code_checksum);
  header.entry_cell_offset = read_be32(image, f::entry_cell_offset);
  header.nvol_init_offset = read_be32(image, f::nvol_init_offset);
  header.nvol_init_length = read_be32(image, f::nvol_init_length);
  header.data_offset = read_be32(image, f::data_offset);
  header.data_length = read_be32(image, f::data_length);
  header.data_checksum = read_be16(image, f::data_checksum);
  header.scratch_hint = read_be32(image, f::scratch_hint);
  header.code_ref1_offset = read_be32(image, f::code_ref1_offset);
  header.code_ref2_offset = read_be32(image, f::code_ref2_offset);
  header.data_ref_offset = read_be32(image, f::data_ref_offset);
  header.nvol_ref_offset = read_be32(image, f::nvol_ref_offset);
  header.resolver_cell_offset = read_be32(image, f::resolver_cell_offset);
  return true;
}

namespace {

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

// Folding once at the end gives the same value as folding after every
// addition: both are the one's complement sum, and neither turns a non-zero
// sum into 0. As 2^16 = 1 modulo 0xFFFF, adding little-endian 32-bit words
// gives that sum too, with a quarter of the additions; the 64-bit accumulator
// cannot overflow for a 32-bit length.
std::uint16_t checksum16(const std::uint8_t* bytes, std::uint32_t length, std::uint16_t seed) {
  std::uint64_t sum = seed;
  std::uint32_t i = 0;
  for (; length - i >= 8; i += 8) {
    const std::uint64_t eight = load_le64(bytes + i);
    sum += (eight & 0xFFFFFFFF) + (eight >> 32);
  }
  for (; length - i >= 2; i += 2) sum += std::uint32_t{bytes[i]} | std::uint32_t{bytes[i + 1]} << 8;
  if (i < length) sum += bytes[i];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An empty section reads nothing, so where its offset points does not matter.
bool section_fits(std::uint32_t offset, std::uint32_t length, std::uint32_t image_length) {
  return length == 0 || std::uint64_t{offset} + length <= image_length;
}

namespace {

// A section passes when its bytes and its stored field (taken with its two
// bytes exchanged) sum to 0xFFFF.
bool section_checksum_ok(const std::uint8_t* image, std::uint32_t offset, std::uint32_t length,
                         std::uint16_t stored) {
  const std::uint8_t* section = length == 0 ? image : image + offset;
  return checksum16(section, length, swap16(stored)) == 0;
}

}  // namespace

HeaderCheck check_firmware_header(const std::uint8_t* image, std::uint32_t length) {
  FirmwareHeader h;
  if (!read_firmware_header(image, length, h)) return {HeaderVerdict::skip};
  if (h.header_kind != accepted_header_kind) return {HeaderVerdict::skip};
  if (h.header_version != accepted_header_version) return {HeaderVerdict::skip};
  if (h.header_length > length || checksum16(image, h.header_length, 0) != 0) return {HeaderVerdict::skip};
  if (!section_fits(h.code_offset, h.code_length, length) ||
      !section_checksum_ok(image, h.code_offset, h.code_length, h.code_checksum)) {
    return {HeaderVerdict::skip};
  }
  if (!section_fits(h.data_offset, h.data_length, length) ||
      !section_checksum_ok(image, h.data_offset, h.data_length, h.data_checksum)) {
    return {HeaderVerdict::fail, firmware_checksum_message};
  }
  return {HeaderVerdict::pass};
}

EntryTable compute_entry_table(const FirmwareHeader& header, std::uint32_t code_base, std::uint32_t data_base,
                               std::uint32_t nvol_base) {
  EntryTable table;
  table.code_ref1 = code_base + header.code_ref1_offset;
  table.code_ref2 = code_base + header.code_ref2_offset;
  table.data_ref = data_base + header.data_ref_offset;
  table.nvol_ref = nvol_base + header.nvol_ref_offset;
  table.entry_cell = code_base + header.entry_cell_offset;
  table.resolver_cell = code_base + header.resolver_cell_offset;
  return table;
}
