#include "signatures.h"

#include "ecdsa.h"
#include "runner_keys.h"
#include "sha256.h"

namespace {
// Offsets from container byte 256.
constexpr std::uint32_t kCertificateBody = 32;
constexpr std::uint32_t kCertificateBodyLength = 96;
constexpr std::uint32_t kCertificateSignature = 128;
constexpr std::uint32_t kSpecLength = 208;
constexpr std::uint32_t kSpecSignature = 208;
// An image ends in one unhashed byte and its 64-byte signature.
constexpr std::uint32_t kImageTrailer = 65;
constexpr std::uint32_t kSignatureLength = 64;
}  // namespace

bool verify_device_certificate(const std::uint8_t* fixed_part) {
  const Sha256Digest digest = sha256(fixed_part + kCertificateBody, kCertificateBodyLength);
  return ecdsa_p256_verify(runner_keys::certificate_key, digest.data(),
                           fixed_part + kCertificateSignature);
}

bool verify_device_spec(const std::uint8_t* fixed_part) {
  Sha256Context context;
  sha256_init(context);
  sha256_absorb(context, runner_keys::spec_prefix, sizeof runner_keys::spec_prefix);
  sha256_absorb(context, fixed_part, kSpecLength);
  Sha256Digest digest;
  sha256_final(context, digest.data());
  return ecdsa_p256_verify(runner_keys::spec_key, digest.data(), fixed_part + kSpecSignature);
}

bool verify_firmware_image(const std::uint8_t* image, std::uint32_t length, std::uint32_t available) {
  if (length < kImageTrailer || length > available) return false;
  const Sha256Digest digest = sha256(image, length - kImageTrailer);
  return ecdsa_p256_verify(runner_keys::firmware_key, digest.data(),
                           image + length - kSignatureLength);
}
