/*
 * Finds where each private key lives, has it sign, and checks the result before it reaches a file.
 * A location stays text, a path or a pkcs11: URI, and is_pkcs11_uri picks the route at each use.
 * URIs are parsed again when used, with the same folder, so a relative pin-source leads to the
 * same file each time.
 */
#include "signing_keys.h"

#include <algorithm>
#include <map>

#include "ecdsa.h"
#include "pkcs11_token.h"
#include "refused.h"
#include "signed_parts.h"

namespace devkit {

std::array<std::string, 3> private_key_locations(const std::filesystem::path& folder) {
  std::array<std::string, 3> locations;
  for (const KeyRole role : key_roles) {
    // Defaults go in first, indexed by the role's number, and the lines of signing-keys.txt then
    // replace them one by one.
    locations[static_cast<std::size_t>(role)] = private_key_path(folder, role).string();
  }
  const std::filesystem::path file = folder / signing_keys_file;
  if (!std::filesystem::exists(file)) return locations;
  for (const auto& line : read_name_values(file)) {
    const std::string& name = line.first;
    const std::string& value = line.second;
    const auto role = std::find_if(std::begin(key_roles), std::end(key_roles),
                                   [&](KeyRole r) { return name == role_name(r); });
    if (role == std::end(key_roles)) throw Refused(file.string() + ": " + name + " is not certificate, spec or firmware");
    if (value.empty()) throw Refused(file.string() + ": " + name + " names no key");
    const bool in_token = is_pkcs11_uri(value);
    // The result is dropped; the call is made for its refusals.
    if (in_token) parse_pkcs11_uri(value, folder);  // refused now rather than half-way through signing
    // A PEM file's path is shown in messages: one with PIN text is a URI mistyped.
    if (!in_token && holds_pin_text(value)) {
      throw Refused(file.string() + ": " + name + " holds pin-value or pin-source text but is not a pkcs11: URI");
    }
    // path's operator/ drops the folder when the value is absolute: with /keys, firmware.pem
    // becomes /keys/firmware.pem, while /secure/firmware.pem stays as it is.
    locations[static_cast<std::size_t>(*role)] = in_token ? value : (folder / value).string();
  }
  return locations;
}

SigningKeys load_signing_keys(const std::filesystem::path& folder, const std::string& pkcs11_module) {
  // leave_unsigned keeps its default, false; a caller that wants two-step signing sets it
  // afterwards.
  SigningKeys keys;
  keys.public_values = load_key_set(folder);
  keys.private_keys = private_key_locations(folder);
  keys.pkcs11_module = pkcs11_module;
  return keys;
}

PublicKey public_half(const std::string& location, const std::filesystem::path& folder,
                      const std::string& pkcs11_module) {
  // A PEM location is used as given, without `folder` or a module, so it must already be resolved,
  // as private_key_locations does.
  if (!is_pkcs11_uri(location)) return public_key_of_pem(location);
  return pkcs11_public_key(pkcs11_module_path(pkcs11_module), parse_pkcs11_uri(location, folder));
}

Signature sign_checked(const SigningKeys& keys, KeyRole role, const std::uint8_t digest[32]) {
  const std::string& location = keys.private_keys[static_cast<std::size_t>(role)];
  const bool in_token = is_pkcs11_uri(location);
  const std::filesystem::path& folder = keys.public_values.folder;
  const Signature signature = in_token ? pkcs11_sign(pkcs11_module_path(keys.pkcs11_module),
                                                     parse_pkcs11_uri(location, folder), digest)
                                       : sign_digest(location, digest);
  // Catches a private key that does not match the key set, such as a PEM file copied from another
  // folder.
  if (!ecdsa_p256_verify(public_key(keys.public_values, role).data(), digest, signature.data())) {
    // The URI's name leaves out its query, and so the pin-source.
    const std::string name = in_token ? parse_pkcs11_uri(location, folder).name : location;
    throw Refused(name + ": its signature does not verify with the " + role_name(role) + "_key of " +
                  (keys.public_values.folder / "runner-keys.txt").string() + ": the key belongs to another key set");
  }
  return signature;
}

void sign_part(std::vector<std::uint8_t>& file, KeyRole role, const SigningKeys& keys) {
  // The roles of a container must be signed in signing_order's order, since this digest covers the
  // file as it is now.
  const SignedPart part = signed_part(file, role, keys.public_values);
  // leave_unsigned calls on no private key and writes 64 zero bytes, which also clears an older
  // signature. If signing throws, the file has not been touched yet.
  const Signature signature = keys.leave_unsigned ? Signature{} : sign_checked(keys, role, part.digest.data());
  std::copy(signature.begin(), signature.end(), file.begin() + part.signature_offset);
}

}  // namespace devkit
