/*
 * Makes the signature tests' fixtures on demand: random contents, then a digest of the signed
 * range, signed with the private key of the requested role. The seeds are fixed, so the contents
 * are the same in each run, and a case may name a signer whose key does not belong to that
 * signature.
 */
#include <random>

#include "key_set.h"
#include "sha256.h"
#include "signature_fixtures.h"

namespace signature_fixtures {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

devkit::KeyRole role_of(Signer signer) {
  switch (signer) {
    case Signer::certificate: return devkit::KeyRole::certificate;
    case Signer::spec: return devkit::KeyRole::spec;
    case Signer::firmware: return devkit::KeyRole::firmware;
  }
  return devkit::KeyRole::firmware;
}

void sign_into(std::uint8_t* out, Signer signer, const Sha256Digest& digest) {
  const auto signature = devkit::sign_digest(
      devkit::private_key_path(devkit::default_keys_dir(), role_of(signer)), digest.data());
  std::copy(signature.begin(), signature.end(), out);
}

}  // namespace

Bytes signed_fixed_part(FixedPartCase which) {
  Bytes part = random_bytes(272, 21);
  // Offset 0 here is container byte 256. This signature must be in place before the spec digest,
  // whose first 208 part bytes include it at 128..191.
  sign_into(part.data() + 128, which.certificate_signer, sha256(part.data() + 32, 96));
  const auto keys = devkit::load_key_set(devkit::default_keys_dir());
  Bytes spec(keys.spec_prefix.begin(), keys.spec_prefix.end());
  spec.insert(spec.end(), part.begin(), part.begin() + 208);
  sign_into(part.data() + 208, which.spec_signer, sha256(spec.data(), spec.size()));
  return part;
}

Bytes signed_image(ImageCase which) {
  Bytes image = random_bytes(which.length, which.length);
  // Needs a length of at least 65, where the digest covers no bytes. The byte before the 64-byte
  // signature is neither signed nor overwritten.
  sign_into(image.data() + which.length - 64, which.signer, sha256(image.data(), which.length - 65));
  return image;
}

}  // namespace signature_fixtures
