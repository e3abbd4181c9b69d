#pragma once
// The header at the start of every firmware image: where the stored sections
// lie, their 16-bit Internet checksums, and the offsets from which the
// firmware addresses of a boot pass (the EntryTable) are derived. All fields
// are big-endian.

#include <cstdint>

struct FirmwareHeader {
  std::uint8_t header_kind = 0;
  std::uint16_t header_length = 0;
  std::uint16_t header_version = 0;
  std::uint32_t image_length = 0;
  std::uint32_t code_offset = 0;
  std::uint32_t code_length = 0;
  std::uint16_t code_checksum = 0;
  std::uint32_t entry_cell_offset = 0;
  std::uint32_t nvol_init_offset = 0;
  std::uint32_t nvol_init_length = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t data_length = 0;
  std::uint16_t data_checksum = 0;
  std::uint32_t scratch_hint = 0;
  std::uint32_t code_ref1_offset = 0;
  std::uint32_t code_ref2_offset = 0;
  std::uint32_t data_ref_offset = 0;
  std::uint32_t nvol_ref_offset = 0;
  std::uint32_t resolver_cell_offset = 0;
};

// Field offsets inside the header, shared by the reader and the image builder.
namespace header_field {
inline constexpr std::uint32_t header_kind = 0;
inline constexpr std::uint32_t header_length = 2;
inline constexpr std::uint32_t header_version = 4;
inline constexpr std::uint32_t image_length = 24;
inline constexpr std::uint32_t code_offset = 28;
inline constexpr std::uint32_t code_length = 36;
inline constexpr std::uint32_t code_checksum = 40;
inline constexpr std::uint32_t entry_cell_offset = 48;
inline constexpr std::uint32_t nvol_init_offset = 122;
inline constexpr std::uint32_t nvol_init_length = 130;
inline constexpr std::uint32_t data_offset = 136;
inline constexpr std::uint32_t data_length = 144;
inline constexpr std::uint32_t data_checksum = 148;
inline constexpr std::uint32_t scratch_hint = 154;
inline constexpr std::uint32_t code_ref1_offset = 174;
inline constexpr std::uint32_t code_ref2_offset = 178;
inline constexpr std::uint32_t data_ref_offset = 182;
inline constexpr std::uint32_t nvol_ref_offset = 186;
inline constexpr std::uint32_t resolver_cell_offset = 190;
}  // namespace header_field

// Bytes an image needs before every field the runner reads is inside it.
inline constexpr std::uint32_t firmware_header_size = 194;
inline constexpr std::uint8_t accepted_header_kind = 0;
inline constexpr std::uint16_t accepted_header_version = 5;

// Reads the header fields; false (and nothing read) when `available` bytes
// do not hold them all.
bool read_firmware_header(const std::uint8_t* image, std::uint32_t available, FirmwareHeader& header);

// One's complement 16-bit sum of `length` bytes taken as little-endian words
// (an odd last byte added alone), started from `seed`, returned inverted. A
// region whose stored checksum is folded in through `seed` passes when the
// result is 0.
std::uint16_t checksum16(const std::uint8_t* bytes, std::uint32_t length, std::uint16_t seed);

// True when [offset, offset + length) lies inside an image of `image_length`
// bytes, computed without wrapping; an empty section always fits.
bool section_fits(std::uint32_t offset, std::uint32_t length, std::uint32_t image_length);

enum class HeaderVerdict { pass, skip, fail };

struct HeaderCheck {
  HeaderVerdict verdict = HeaderVerdict::skip;
  // Set only for fail: the text the caller reports (UTF-16).
  const char16_t* message = nullptr;
};

inline constexpr char16_t firmware_checksum_message[] = u"Error firmware checksum not ok.";

// Checks the chosen image's header before anything of it is loaded: kind,
// version, header checksum and code checksum failing mean skip (the firmware
// silently does not start); a failing data checksum means fail. `length` is
// the image's length, already known to lie inside the mapping: a header or
// code range past it is skipped, a data range past it fails.
HeaderCheck check_firmware_header(const std::uint8_t* image, std::uint32_t length);

// The firmware addresses of one boot pass, derived from the header and the
// device area bases; all sums modulo 2^32.
struct EntryTable {
  std::uint32_t code_ref1 = 0;
  std::uint32_t code_ref2 = 0;
  std::uint32_t data_ref = 0;
  std::uint32_t nvol_ref = 0;
  std::uint32_t entry_cell = 0;  // 0: do not start the firmware
  std::uint32_t resolver_cell = 0;
};

EntryTable compute_entry_table(const FirmwareHeader& header, std::uint32_t code_base, std::uint32_t data_base,
                               std::uint32_t nvol_base);
