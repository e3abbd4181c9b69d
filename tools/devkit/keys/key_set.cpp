/*
 * Makes, reads and writes key sets, and signs digests with their PEM keys through OpenSSL.
 * write_new_key_set generates a key per role, stores it as PEM and gathers the public halves in a
 * KeySet; write_runner_keys then writes these with the random constants as runner-keys.txt, which
 * load_key_set parses back. Coordinates, signature halves and side-key words are big-endian
 * throughout, so the text form, the arrays and OpenSSL's output have to keep that order together.
 */
#include "key_set.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "file_bytes.h"
#include "hex_text.h"
#include "refused.h"

namespace devkit {
namespace {

constexpr const char* kRunnerKeysFile = "runner-keys.txt";

// One overload per handle type lets a single Owned alias serve them all, and a refusal thrown
// midway still releases them. unique_ptr does not call the deleter for null, which matters for
// fclose.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(std::FILE* p) const { std::fclose(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Being noreturn, it may end a branch of a function that returns a value, as in public_key_of_pem.
[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& what) {
  throw Refused(file.string() + ": " + what);
}

template <std::size_t N>
std::array<std::uint8_t, N> parse_hex(const std::filesystem::path& file, const std::string& name,
                                      const std::string& text) {
  // The length is checked first so that the indexing below stays inside the text: a 64-byte key
  // needs exactly 128 digits.
  if (text.size() != 2 * N) refuse(file, name + " must be " + std::to_string(2 * N) + " hex digits");
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) refuse(file, name + " is not hex");
    // Two digits make a byte, the high one first: "1f" gives 1 << 4 | 15 = 0x1f.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

std::array<std::uint32_t, 7> parse_side_key(const std::filesystem::path& file, const std::string& text) {
  std::array<std::uint32_t, 7> words{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t end = text.find(',', start);
    const bool last = i + 1 == words.size();
    // A comma must follow each word but the last. With six words the search fails at i = 5, where
    // last is still false; with eight it finds a comma at i = 6, where last is true. Both are
    // refused.
    if (last != (end == std::string::npos)) refuse(file, "side_key must be 7 comma-separated words");
    const auto bytes = parse_hex<4>(file, "side_key word", text.substr(start, end - start));
    words[i] = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
               std::uint32_t{bytes[2]} << 8 | bytes[3];
    // After the last word end is npos and this wraps to 0, but the loop is over and start is not
    // used again.
    start = end + 1;
  }
  return words;
}

PublicKey raw_public_key(EVP_PKEY* key) {
  // An uncompressed P-256 point is one form byte, then 32 bytes of X and 32 of Y. The form byte is
  // checked and dropped, leaving the 64 bytes of a PublicKey. A P-384 point would need 97 bytes
  // and does not fit, so the query itself fails.
  std::uint8_t point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65 || point[0] != POINT_CONVERSION_UNCOMPRESSED) {
    throw Refused("not a P-256 public key");
  }
  PublicKey raw{};
  std::copy(point + 1, point + 65, raw.begin());
  return raw;
}

Owned<EVP_PKEY> read_private_key(const std::filesystem::path& private_key_pem) {
  Owned<std::FILE> in(std::fopen(private_key_pem.string().c_str(), "r"));
  if (!in) refuse(private_key_pem, "cannot open");
  Owned<EVP_PKEY> key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) refuse(private_key_pem, "not an EC private key in PEM form");
  return key;
}

// Created for its owner alone, never wider for a moment (a chmod after the
// creation would leave a moment in which others may open it), and complete
// or absent.
void write_private_key(const std::filesystem::path& file, EVP_PKEY* key) {
  // O_EXCL makes an existing file an error instead of truncating it, even one that appeared after
  // write_new_key_set had looked.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) refuse(file, std::string("cannot create (") + std::strerror(errno) + ")");
  std::FILE* out = fdopen(fd, "w");
  if (out == nullptr) {
    // A failed fdopen leaves the descriptor with this function; once it succeeds, fclose closes
    // both.
    close(fd);
    std::remove(file.c_str());
    refuse(file, "cannot write the private key");
  }
  const bool written = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose stands first so that it runs whether or not the PEM was written. Its result counts too,
  // because buffered bytes may fail to reach the file only at this flush.
  if (std::fclose(out) != 0 || !written) {
    std::remove(file.c_str());
    refuse(file, "cannot write the private key");
  }
}

// Keys is deduced as const or not, and auto& keeps that, so both public_key overloads share this
// one switch.
template <typename Keys>
auto& key_of(Keys& keys, KeyRole role) {
  switch (role) {
    case KeyRole::certificate: return keys.certificate_key;
    case KeyRole::spec: return keys.spec_key;
    case KeyRole::firmware: break;
  }
  return keys.firmware_key;
}

}  // namespace

const char* role_name(KeyRole role) {
  switch (role) {
    case KeyRole::certificate: return "certificate";
    case KeyRole::spec: return "spec";
    case KeyRole::firmware: return "firmware";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

const PublicKey& public_key(const KeySet& keys, KeyRole role) { return key_of(keys, role); }
PublicKey& public_key(KeySet& keys, KeyRole role) { return key_of(keys, role); }

std::filesystem::path default_keys_dir() { return DEVKIT_DEFAULT_KEYS_DIR; }

std::filesystem::path private_key_path(const std::filesystem::path& folder, KeyRole role) {
  return folder / (std::string(role_name(role)) + ".pem");
}

std::map<std::string, std::string> read_name_values(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) refuse(file, "cannot open");
  std::map<std::string, std::string> values;
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are counted as well, so the number in a message matches the file.
    ++number;
    // Lets a file with CRLF line ends read the same; a line holding only the CR then counts as
    // blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // By its number: a line of signing-keys.txt may hold a PIN.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) refuse(file, "line " + std::to_string(number) + " is not name=value");
    // The split is at the first equals sign and later ones stay in the value: spec=pkcs11:object=a
    // gives the name spec and the value pkcs11:object=a.
    if (!values.emplace(line.substr(0, equals), line.substr(equals + 1)).second) {
      refuse(file, line.substr(0, equals) + " is given twice");
    }
  }
  return values;
}

KeySet load_key_set(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kRunnerKeysFile;
  const std::map<std::string, std::string> values = read_name_values(file);
  // Returns a reference into values, which lives until the function ends. Names that are not asked
  // for below are ignored.
  const auto value = [&](const std::string& name) -> const std::string& {
    const auto it = values.find(name);
    if (it == values.end()) refuse(file, name + " is missing");
    return it->second;
  };
  KeySet keys;
  keys.folder = folder;
  keys.certificate_key = parse_hex<64>(file, "certificate_key", value("certificate_key"));
  keys.spec_key = parse_hex<64>(file, "spec_key", value("spec_key"));
  keys.firmware_key = parse_hex<64>(file, "firmware_key", value("firmware_key"));
  keys.spec_prefix = parse_hex<16>(file, "spec_prefix", value("spec_prefix"));
  keys.side_key = parse_side_key(file, value("side_key"));
  return keys;
}

// Sets only the spec prefix and the side key; the public keys in the set stay as they are.
void choose_runner_constants(KeySet& keys) {
  std::uint8_t side[7 * 4];
  if (RAND_bytes(keys.spec_prefix.data(), static_cast<int>(keys.spec_prefix.size())) != 1 ||
      RAND_bytes(side, sizeof side) != 1) {
    throw Refused("no random bytes available");
  }
  for (std::size_t i = 0; i < keys.side_key.size(); ++i) {
    keys.side_key[i] = std::uint32_t{side[4 * i]} << 24 | std::uint32_t{side[4 * i + 1]} << 16 |
                       std::uint32_t{side[4 * i + 2]} << 8 | side[4 * i + 3];
  }
}

std::string runner_keys_text(const KeySet& keys) {
  std::ostringstream text;
  text << "certificate_key=" << to_hex(keys.certificate_key.data(), 64) << "\n"
       << "spec_key=" << to_hex(keys.spec_key.data(), 64) << "\n"
       << "firmware_key=" << to_hex(keys.firmware_key.data(), 64) << "\n"
       << "spec_prefix=" << to_hex(keys.spec_prefix.data(), keys.spec_prefix.size()) << "\n"
       << "side_key=";
  for (std::size_t i = 0; i < keys.side_key.size(); ++i) {
    const std::uint32_t word = keys.side_key[i];
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                                   static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    // The comma goes before each word but the first, giving the six commas that parse_side_key
    // expects for seven words.
    text << (i == 0 ? "" : ",") << to_hex(bytes, 4);
  }
  text << "\n";
  return text.str();
}

void write_runner_keys(const KeySet& keys) {
  const std::string text = runner_keys_text(keys);
  write_file_bytes((keys.folder / kRunnerKeysFile).string(), std::vector<std::uint8_t>(text.begin(), text.end()));
}

void write_new_key_set(const std::filesystem::path& folder) {
  // All four files are looked at before anything is created, so a refusal here leaves the folder
  // as it was.
  for (const auto& file : {private_key_path(folder, KeyRole::certificate), private_key_path(folder, KeyRole::spec),
                           private_key_path(folder, KeyRole::firmware), folder / kRunnerKeysFile}) {
    std::error_code unseen;
    // exists() returns false on an error too; the check of unseen below keeps a file that could
    // not be looked at from passing as absent.
    if (std::filesystem::exists(file, unseen)) refuse(file, "exists already; a key set is never overwritten");
    if (unseen) refuse(file, "cannot be looked at (" + unseen.message() + ")");
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) refuse(folder, "cannot create the folder: " + error.message());

  KeySet keys;
  keys.folder = folder;
  for (const KeyRole role : key_roles) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) throw Refused("cannot generate a P-256 key");
    write_private_key(private_key_path(folder, role), key.get());
    public_key(keys, role) = raw_public_key(key.get());
  }
  choose_runner_constants(keys);
  // Written last, from the halves gathered in the loop, so the file holds no public key whose PEM
  // file was not written.
  write_runner_keys(keys);
}

PublicKey public_key_of_pem(const std::filesystem::path& private_key_pem) {
  const Owned<EVP_PKEY> key = read_private_key(private_key_pem);
  // raw_public_key does not know the file, so its refusal is caught and thrown again with the path
  // in front.
  try {
    return raw_public_key(key.get());
  } catch (const Refused& e) {
    refuse(private_key_pem, e.what());
  }
}

// The 32 bytes are signed as they are, without being hashed here, so the caller must pass the
// finished digest. OpenSSL returns DER, which is then unpacked into the fixed r and s halves.
Signature sign_digest(const std::filesystem::path& private_key_pem, const std::uint8_t digest[32]) {
  const Owned<EVP_PKEY> key = read_private_key(private_key_pem);
  Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  // A P-256 signature in DER takes at most 72 bytes: 2 for the sequence header and twice 2 + 33
  // for the integers.
  unsigned char der[80];
  std::size_t der_length = sizeof der;
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_sign(context.get(), der, &der_length, digest, 32) <= 0) {
    refuse(private_key_pem, "signing failed");
  }
  const unsigned char* cursor = der;
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_length)));
  Signature raw{};
  // Pads on the left with zeros, so an r of 31 bytes is stored as 00 and then those 31. A number
  // too long for 32 bytes gives -1 and is refused.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32) != 32) {
    refuse(private_key_pem, "signature is not a P-256 signature");
  }
  return raw;
}

}  // namespace devkit
