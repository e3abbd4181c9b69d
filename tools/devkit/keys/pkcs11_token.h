#pragma once
// Keys held in a PKCS#11 token (a hardware security module, a smart card,
// SoftHSM), named by URIs in the form of RFC 7512:
// pkcs11:token=release;object=firmware-key?pin-source=file:/run/release.pin
//
// The module the user names is loaded for each operation and unloaded after
// it. A private key never leaves its token: signing is the token's own
// CKM_ECDSA over a digest devkit made.
//
// The user PIN comes from the URI's pin-source, else from DEVKIT_PKCS11_PIN,
// and is handled as the secret it is: a PIN file that group or others may
// read or write is refused (as ssh refuses such a private key), and so is one
// of more than pkcs11_pin_limit bytes, before more is read; every copy (the
// read buffer, the environment's value) is wiped when done. devkit's main()
// takes the variable out of the environment before anything else
// (take_environment_pin), and no program devkit starts is given it
// (external_tools.h) in any case.
//
// No message shows a PIN: failures throw devkit::Refused with one line that
// names the key by its URI without the query, and what a user wrote in the
// place of a URI is shown without anything that holds pin-value or
// pin-source text (shown_key_location).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "key_set.h"

namespace devkit {

inline constexpr char pkcs11_pin_variable[] = "DEVKIT_PKCS11_PIN";
inline constexpr char pkcs11_module_variable[] = "PKCS11_MODULE_PATH";
inline constexpr std::size_t pkcs11_pin_limit = 1024;  // bytes

struct Pkcs11Uri {
  std::string name;                               // the URI without its query, for messages
  std::map<std::string, std::string> attributes;  // path attributes, percent-decoded
  std::string pin_file;                           // from pin-source=file:PATH; empty: the environment's PIN
  std::string query;                              // as given, without the "?"
};

// DEVKIT_PKCS11_PIN moved out of the environment into memory of its own,
// once: its value there wiped, the variable removed, and the process no
// longer dumpable from then on, as it holds the PIN to its end (no core
// file, no debugger of the user's). Called by devkit's main() before any command, thread or program
// it starts; the first login without a pin-source calls it too.
void take_environment_pin();

// Whether `text` begins with the scheme pkcs11:, of any case.
bool is_pkcs11_uri(const std::string& text);
// Whether `text` holds pin-value or pin-source, of any case, percent-encoded
// or not.
bool holds_pin_text(const std::string& text);
// A URI, or what was given in the place of one, as a message may show it:
// every ;, & or ?-separated item that holds PIN text is left out, and so is
// what follows such an item up to the next name=value item.
std::string shown_key_location(const std::string& text);

// Path attributes token, manufacturer, model, serial, object, id and type;
// the query's pin-source, once. Anything else is refused rather than
// ignored, so that a misspelt attribute never widens the match, and so is
// PIN text anywhere but in the one pin-source. A relative pin-source=file:
// path counts from the key set's folder, as its PEM paths do.
Pkcs11Uri parse_pkcs11_uri(const std::string& text, const std::filesystem::path& key_set_folder);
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
// one of the labels already. `keep` is given their public halves, in the
// labels' order, while the session is still open; when making a pair or
// `keep` fails, every object made is destroyed again before the failure goes
// on, so that the token holds what it held before.
void pkcs11_generate_key_pairs(const std::string& module, const Pkcs11Uri& token,
                               const std::vector<std::string>& labels,
                               const std::function<void(const std::vector<PublicKey>&)>& keep);

}  // namespace devkit
