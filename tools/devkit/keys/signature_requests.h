#pragma once
// Two-step signing, for keys that devkit cannot reach (a signing server, an
// offline HSM). A file is written with its signature fields zero and, for the
// next signature it needs, a request DIR/<key>.digest:
//   key=spec
//   file=device.bin
//   sha256=<the digest to sign, 64 hex digits>
//   covers=<which bytes the digest is taken over>
// The signer puts its ECDSA signature of that digest beside it as
// DIR/<key>.sig, raw r||s (64 bytes) or DER. In a container, the signature
// of key "spec" (the device specification's) covers the certificate's
// signature, so its request follows once the certificate's is attached.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "key_set.h"

namespace devkit {

std::filesystem::path request_path(const std::filesystem::path& dir, KeyRole role);
std::filesystem::path signature_path(const std::filesystem::path& dir, KeyRole role);

// The first role whose signature in `file` does not verify, in signing order;
// nothing when the file is signed throughout.
std::optional<KeyRole> next_unsigned(const std::vector<std::uint8_t>& file, const KeySet& keys);
// Writes DIR/<role>.digest for `role`'s signature of `file`, named `file_name`.
void write_signature_request(const std::vector<std::uint8_t>& file, KeyRole role, const KeySet& keys,
                             const std::filesystem::path& dir, const std::string& file_name);

// A signature as a signer returns it: 64 bytes r||s, or DER.
Signature parse_signature(const std::vector<std::uint8_t>& bytes, const std::string& name);

struct AttachResult {
  std::vector<std::uint8_t> file;
  std::vector<KeyRole> attached;
  std::optional<KeyRole> pending;  // the next signature still to make
};

// Attaches DIR/<role>.sig to each signature `file` lacks, in signing order,
// until one has no .sig. A signature that does not verify is refused with
// what it is instead: another key's, or over other bytes.
AttachResult attach_signatures(std::vector<std::uint8_t> file, const KeySet& keys, const std::filesystem::path& dir);

}  // namespace devkit
