// CNG backend: the raw point goes into a BCRYPT_ECCKEY_BLOB, and
// BCryptVerifySignature takes r || s exactly as the container holds it.

#include <windows.h>

#include <bcrypt.h>

#include <cstring>

#include "ecdsa.h"

namespace {

// The import reads header and point as one contiguous buffer of sizeof blob bytes. The header is
// two 32-bit fields, so no padding separates it from X and Y: 8 + 64 = 72 bytes.
struct PublicKeyBlob {
  BCRYPT_ECCKEY_BLOB header;
  std::uint8_t point[64];
};

}  // namespace

bool ecdsa_p256_verify(const std::uint8_t public_key[64], const std::uint8_t digest[32],
                       const std::uint8_t signature[64]) {
  if (!ecdsa_p256_scalar_in_range(signature) || !ecdsa_p256_scalar_in_range(signature + 32)) {
    return false;
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  PublicKeyBlob blob;
  blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  // This is the length of one coordinate, not of the whole 64-byte point.
  blob.header.cbKey = 32;
  std::memcpy(blob.point, public_key, 64);
  BCRYPT_KEY_HANDLE key = nullptr;
  bool valid = false;
  // A key that cannot be imported leaves valid false, and there is then no key handle to destroy.
  if (BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                         reinterpret_cast<PUCHAR>(&blob), sizeof blob, 0))) {
    valid = BCRYPT_SUCCESS(BCryptVerifySignature(key, nullptr, const_cast<PUCHAR>(digest), 32,
                                                 const_cast<PUCHAR>(signature), 64, 0));
    BCryptDestroyKey(key);
  }
  // The provider is closed last, after the key that was created from it.
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return valid;
}
