#pragma once
// Keys held in a PKCS#11 token (a hardware security module, a smart card,
// SoftHSM), named by URIs in the form of RFC 7512:
// pkcs11:token=release;object=firmware-key?pin-source=file:/run/release.pin
//
// The module the user names is loaded for each operation and unloaded after
// it. A private key never leaves its token: signing is the token's own
// CKM_ECDSA over a digest devkit made. The user PIN comes from the URI's
// pin-source, else from DEVKIT_PKCS11_PIN, and appears in no message.
// Failures throw devkit::Refused with one line that names the key by its URI
// without the query.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "key_set.h"

namespace devkit {

inline constexpr char pkcs11_pin_variable[] = "DEVKIT_PKCS11_PIN";
inline constexpr char pkcs11_module_variable[] = "PKCS11_MODULE_PATH";

struct Pkcs11Uri {
  std::string name;                               // the URI without its query, for messages
  std::map<std::string, std::string> attributes;  // path attributes, percent-decoded
  std::string pin_file;                           // from pin-source=file:PATH; empty: the environment's PIN
  std::string query;                              // as given, without the "?"
};

bool is_pkcs11_uri(const std::string& text);
// Path attributes token, manufacturer, model, serial, object, id and type;
// the query's pin-source. Anything else is refused rather than ignored, so
// that a misspelt attribute never widens the match.
Pkcs11Uri parse_pkcs11_uri(const std::string& text);
// The URI of the object `label` in the token that `token` names, with its
// query kept.
std::string pkcs11_object_uri(const Pkcs11Uri& token, const std::string& label);

// `option` (--pkcs11-module) when given, else PKCS11_MODULE_PATH.
std::string pkcs11_module_path(const std::string& option);

Signature pkcs11_sign(const std::string& module, const Pkcs11Uri& key, const std::uint8_t digest[32]);
// The public half of a P-256 key: the token's public-key object with the
// URI's label and id.
PublicKey pkcs11_public_key(const std::string& module, const Pkcs11Uri& key);
// Makes a P-256 key pair for each label in the token that `token` names, each
// private half sensitive, never extractable and for signing only; a label's
// bytes are also its id. Refuses, before it makes any, when the token holds
// one of the labels already.
std::vector<PublicKey> pkcs11_generate_key_pairs(const std::string& module, const Pkcs11Uri& token,
                                                 const std::vector<std::string>& labels);

}  // namespace devkit
