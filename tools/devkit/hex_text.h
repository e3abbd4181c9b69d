#pragma once
// Hexadecimal text as devkit's files carry it: key files, PKCS#11 URIs,
// signature requests, the digests in a symbol file, in inspect's and in a
// sweep's JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devkit {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(const std::uint8_t* bytes, std::size_t length);
// "0x" and lower-case hexadecimal without leading zeros: an offset or an
// address as devkit's messages give it.
std::string hex_number(std::uint64_t value);
// A number as C writes it: decimal, or hexadecimal after "0x" or "0X";
// nothing for any other text or a value above the type's range.
std::optional<std::uint64_t> c_number(std::string_view text);
// "0x" (or "0X") and hexadecimal digits that fit 32 bits, nothing else: an
// offset or address as devkit's and the runner's reports give it.
std::optional<std::uint32_t> hex_value(std::string_view text);
// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit(char c);

}  // namespace devkit
