#pragma once
// ECDSA P-256 verification of a 32-byte digest with a raw public key (X then Y,
// 32 bytes each, big-endian, no prefix byte) and a raw signature (r then s, 32
// bytes each, big-endian). One function, two backends: OpenSSL's libcrypto on
// Linux (ecdsa_openssl.cpp), the system's CNG on Windows (ecdsa_cng.cpp).
// Signing is not the runner's business.

#include <cstdint>

bool ecdsa_p256_verify(const std::uint8_t public_key[64], const std::uint8_t digest[32],
                       const std::uint8_t signature[64]);

// True when the 32-byte big-endian scalar is neither zero nor at or above the
// group order n: both r and s must be, whatever a backend would let through.
inline bool ecdsa_p256_scalar_in_range(const std::uint8_t scalar[32]) {
  static constexpr std::uint8_t kOrder[32] = {
      0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  bool all_zero = true;
  for (int i = 0; i < 32; ++i) all_zero = all_zero && scalar[i] == 0;
  if (all_zero) return false;
  for (int i = 0; i < 32; ++i) {
    if (scalar[i] != kOrder[i]) return scalar[i] < kOrder[i];
  }
  return false;
}
