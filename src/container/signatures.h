#pragma once
// The three signature checks of a device container, run over the mapped bytes
// in place. Each returns true only when the ECDSA P-256 signature verifies with
// the runner's built-in public key for that role.

#include <cstdint>

// `fixed_part` points at container byte 256 (the device spec head); 272 bytes follow.
bool verify_device_certificate(const std::uint8_t* fixed_part);
bool verify_device_spec(const std::uint8_t* fixed_part);

// `image` points at a firmware image of `length` bytes (its image_length), of
// which `available` bytes are readable. Fails without reading outside them when
// the length is below 65 or runs past what is available.
bool verify_firmware_image(const std::uint8_t* image, std::uint32_t length, std::uint32_t available);
