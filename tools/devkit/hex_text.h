#pragma once
// Hexadecimal text as devkit's files carry it: key files, PKCS#11 URIs,
// signature requests, the digests in a symbol file, in inspect's and in a
// sweep's JSON.

#include <cstddef>
#include <cstdint>
#include <string>

namespace devkit {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(const std::uint8_t* bytes, std::size_t length);
// "0x" and lower-case hexadecimal without leading zeros: an offset or an
// address as devkit's messages give it.
std::string hex_number(std::uint32_t value);
// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit(char c);

}  // namespace devkit
