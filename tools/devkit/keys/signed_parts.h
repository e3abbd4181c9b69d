#pragma once
// What each signature of a firmware image or a device container covers: the
// digest its key signs and where the signature goes. In a container, the
// device specification's signature (key "spec") covers the certificate's
// signature, so its digest is known only once the certificate is signed.

#include <cstdint>
#include <string>
#include <vector>

#include "key_set.h"
#include "sha256.h"

namespace devkit {

struct SignedPart {
  KeyRole role = KeyRole::firmware;
  std::uint32_t signature_offset = 0;
  Sha256Digest digest{};
  std::string covers;  // one line: which bytes the digest is taken over
};

// A container by its magic, else an image whose header's image_length is the
// file's length; refuses anything else.
bool is_container(const std::vector<std::uint8_t>& file);
// The roles that sign `file`, in the order they must sign.
std::vector<KeyRole> signing_order(const std::vector<std::uint8_t>& file);
// The part `role` signs in `file`, as the file stands now.
SignedPart signed_part(const std::vector<std::uint8_t>& file, KeyRole role, const KeySet& keys);

}  // namespace devkit
