#pragma once
// Where a key set's three private keys are: each a PEM file or a key in a
// PKCS#11 token (pkcs11_token.h). A key set folder may hold signing-keys.txt,
// one name=value line a key:
//   certificate=pkcs11:token=release;object=certificate-key
//   spec=pkcs11:token=release;object=spec-key
//   firmware=/secure/firmware.pem        (relative paths: from the folder)
// and a relative pin-source=file: of a URI counts from the folder too. A
// value that is no URI but holds PIN text is refused: it is shown as a path.
// A key it does not name is the folder's <role>.pem, so a folder of PEM files
// needs no such file. Every signature is checked against the public key of
// the folder's runner-keys.txt before it is used, so that nothing a runner
// of that set would refuse is ever written.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "key_set.h"

namespace devkit {

inline constexpr char signing_keys_file[] = "signing-keys.txt";

struct SigningKeys {
  KeySet public_values;                     // runner-keys.txt
  std::array<std::string, 3> private_keys;  // by KeyRole: a PEM file or a pkcs11: URI
  std::string pkcs11_module;                // --pkcs11-module; empty: PKCS11_MODULE_PATH
  bool leave_unsigned = false;              // two-step signing: signature fields stay zero
};

// Reads runner-keys.txt and, when there is one, signing-keys.txt of `folder`.
SigningKeys load_signing_keys(const std::filesystem::path& folder, const std::string& pkcs11_module = {});
// Reads signing-keys.txt (or the PEM defaults) alone, for a folder whose
// runner-keys.txt is still to be written.
std::array<std::string, 3> private_key_locations(const std::filesystem::path& folder);

// The role's signature over `digest`, made where its key lives and checked.
Signature sign_checked(const SigningKeys& keys, KeyRole role, const std::uint8_t digest[32]);
// The public half of the private key at `location` (a PEM file or a URI of
// the key set in `folder`).
PublicKey public_half(const std::string& location, const std::filesystem::path& folder,
                      const std::string& pkcs11_module);

// Signs, or with leave_unsigned zeroes, the signature of `role` in `file`.
void sign_part(std::vector<std::uint8_t>& file, KeyRole role, const SigningKeys& keys);

}  // namespace devkit
