#pragma once
// Key sets: one folder holding certificate.pem, spec.pem and firmware.pem (the
// P-256 private keys that sign) and runner-keys.txt (the public values built
// into a runner). Signing with PEM files for devkit commands and for test
// fixtures; signing_keys.h adds keys held elsewhere. Failures throw
// devkit::Refused naming the file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace devkit {

enum class KeyRole { certificate, spec, firmware };

struct KeySet {
  std::filesystem::path folder;
  std::array<std::uint8_t, 64> certificate_key{};  // X then Y, big-endian
  std::array<std::uint8_t, 64> spec_key{};
  std::array<std::uint8_t, 64> firmware_key{};
  std::array<std::uint8_t, 16> spec_prefix{};
  std::array<std::uint32_t, 7> side_key{};  // K0, K1, K2, K3, Y, Z, S
};

using Signature = std::array<std::uint8_t, 64>;  // r then s, big-endian
using PublicKey = std::array<std::uint8_t, 64>;  // X then Y, big-endian

inline constexpr KeyRole key_roles[] = {KeyRole::certificate, KeyRole::spec, KeyRole::firmware};

// "certificate", "spec" or "firmware": the role's name in key set files.
const char* role_name(KeyRole role);
const PublicKey& public_key(const KeySet& keys, KeyRole role);
PublicKey& public_key(KeySet& keys, KeyRole role);

// The key set this build's runner was configured with.
std::filesystem::path default_keys_dir();
std::filesystem::path private_key_path(const std::filesystem::path& folder, KeyRole role);

// Reads runner-keys.txt of `folder`.
KeySet load_key_set(const std::filesystem::path& folder);

// The name=value lines of a key set's text file; blank lines are skipped, a
// name given twice is refused.
std::map<std::string, std::string> read_name_values(const std::filesystem::path& file);

// A fresh spec prefix and side key for a new key set.
void choose_runner_constants(KeySet& keys);
// The text of runner-keys.txt, and writing it into keys.folder whole
// (file_bytes.h).
std::string runner_keys_text(const KeySet& keys);
void write_runner_keys(const KeySet& keys);

// The public half of the P-256 private key in a PEM file.
PublicKey public_key_of_pem(const std::filesystem::path& private_key_pem);

// Writes a new key set with fresh keys, a random spec prefix and random side-key
// words into `folder` (created if needed); refuses to overwrite any key file.
void write_new_key_set(const std::filesystem::path& folder);

// Signs a 32-byte digest with the PEM private key at `private_key_pem`.
Signature sign_digest(const std::filesystem::path& private_key_pem, const std::uint8_t digest[32]);

}  // namespace devkit
