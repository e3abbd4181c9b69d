#pragma once
// The three signature checks of a device container, run over the mapped bytes
// in place. Each returns true only when the ECDSA P-256 signature verifies with
// the runner's built-in public key for that role; the `_with` forms take the
// keys instead, for tools that check against another key set. A check with
// the built-in keys keeps a copy of the bytes it last passed over (an image
// of up to 16 MiB), and passes bytes equal to them again without the digest
// and curve arithmetic, as every pass of a boot checks the same bytes.

#include <cstdint>

// Where the signed parts lie: container offsets, and an image's trailer (one
// unhashed byte, then the 64-byte signature r||s).
inline constexpr std::uint32_t certificate_body_offset = 288;
inline constexpr std::uint32_t certificate_body_size = 96;
inline constexpr std::uint32_t certificate_signature_offset = 384;
inline constexpr std::uint32_t device_spec_offset = 256;
inline constexpr std::uint32_t device_spec_size = 208;  // the signed bytes 256..463
inline constexpr std::uint32_t device_spec_signature_offset = 464;
inline constexpr std::uint32_t image_trailer_size = 65;
inline constexpr std::uint32_t signature_size = 64;

// `fixed_part` points at container byte 256 (the device spec head); 272 bytes follow.
bool verify_device_certificate(const std::uint8_t* fixed_part);
bool verify_device_spec(const std::uint8_t* fixed_part);

// `image` points at a firmware image of `length` bytes (its image_length), of
// which `available` bytes are readable. Fails without reading outside them when
// the length is below 65 or runs past what is available.
bool verify_firmware_image(const std::uint8_t* image, std::uint32_t length, std::uint32_t available);

// Public keys are 64 bytes (X then Y, big-endian); spec prefixes 16 bytes.
bool verify_device_certificate_with(const std::uint8_t* public_key, const std::uint8_t* fixed_part);
bool verify_device_spec_with(const std::uint8_t* public_key, const std::uint8_t* spec_prefix,
                             const std::uint8_t* fixed_part);
bool verify_firmware_image_with(const std::uint8_t* public_key, const std::uint8_t* image, std::uint32_t length,
                                std::uint32_t available);
