/*
 * Carries out two-step signing: it writes the digest a signer needs, then reads the signature that
 * comes back, checks it and puts it into the file. Progress is not stored anywhere; next_unsigned
 * finds it each time by verifying the signatures in the file itself. attach_signatures repeats
 * that search after every signature it places, because in a container the certificate's signature
 * changes the digest the spec key signs. A signature that fails goes to refuse_signature, which
 * tries other keys and digests only to word the refusal.
 */
#include "signature_requests.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <map>
#include <memory>

#include "ecdsa.h"
#include "file_bytes.h"
#include "hex_text.h"
#include "refused.h"
#include "signed_parts.h"

namespace devkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `signature` must point to 64 readable bytes, r then s, either in a Signature or at a signature
// field inside a file.
bool verifies(const KeySet& keys, KeyRole role, const Sha256Digest& digest, const std::uint8_t* signature) {
  return ecdsa_p256_verify(public_key(keys, role).data(), digest.data(), signature);
}

// The digest a request in DIR asked for, when there is a readable one.
std::optional<Sha256Digest> requested_digest(const std::filesystem::path& dir, KeyRole role) {
  const std::filesystem::path file = request_path(dir, role);
  if (!std::filesystem::exists(file)) return std::nullopt;
  const std::map<std::string, std::string> values = read_name_values(file);
  const auto it = values.find("sha256");
  // Two hex digits a byte, so 64 for SHA-256. Any other length yields nothing rather than an
  // error, since the digest serves only to explain a refusal.
  if (it == values.end() || it->second.size() != 64) return std::nullopt;
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_digit(it->second[2 * i]);
    const int low = hex_digit(it->second[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

// Why `signature` is not `part`'s: checked against each thing it could be
// instead. Each reason names the key set whose public keys checked it.
[[noreturn]] void refuse_signature(const Bytes& file, const SignedPart& part, const Signature& signature,
                                   const KeySet& keys, const std::filesystem::path& dir) {
  // Reached only after the signature failed with the part's own key and digest. The guesses run
  // from another key over the right digest, through the right key over the requested digest, to
  // the right key over another part of the file; the first that verifies names the mistake.
  const std::string name = signature_path(dir, part.role).string();
  const std::string role = role_name(part.role);
  const std::string checked = " (checked with the key set " + keys.folder.string() + ")";
  for (const KeyRole other : key_roles) {
    if (other != part.role && verifies(keys, other, part.digest, signature.data())) {
      throw Refused(name + ": made with key \"" + std::string(role_name(other)) + "\", not key \"" + role + "\"" +
                    checked);
    }
  }
  const std::optional<Sha256Digest> requested = requested_digest(dir, part.role);
  // A request digest equal to the part's could explain nothing, as that check has already failed;
  // a different one that verifies means the file changed after the request or the request belongs
  // to another file.
  if (requested && *requested != part.digest && verifies(keys, part.role, *requested, signature.data())) {
    throw Refused(name + ": covers other bytes: the digest of " + request_path(dir, part.role).string() +
                  ", which was made for other contents than this file" + checked);
  }
  for (const KeyRole other : signing_order(file)) {
    if (other == part.role) continue;
    const SignedPart other_part = signed_part(file, other, keys);
    if (verifies(keys, part.role, other_part.digest, signature.data())) {
      throw Refused(name + ": covers the " + std::string(role_name(other)) + " digest, not the " + role + " digest" +
                    checked);
    }
  }
  throw Refused(name + ": does not verify with the " + role + " key over " + part.covers +
                ": made with another key or over other bytes" + checked);
}

}  // namespace

std::filesystem::path request_path(const std::filesystem::path& dir, KeyRole role) {
  return dir / (std::string(role_name(role)) + ".digest");
}

std::filesystem::path signature_path(const std::filesystem::path& dir, KeyRole role) {
  return dir / (std::string(role_name(role)) + ".sig");
}

// signing_order refuses a file that is neither a container nor an image, so the signature offsets
// used below lie inside the file. A field still zero counts as unsigned, because ECDSA takes no r
// or s of zero.
std::optional<KeyRole> next_unsigned(const Bytes& file, const KeySet& keys) {
  for (const KeyRole role : signing_order(file)) {
    const SignedPart part = signed_part(file, role, keys);
    if (!verifies(keys, role, part.digest, file.data() + part.signature_offset)) return role;
  }
  return std::nullopt;
}

void write_signature_request(const Bytes& file, KeyRole role, const KeySet& keys, const std::filesystem::path& dir,
                             const std::string& file_name) {
  // The digest is taken from the file as it stands, so a request for the spec key is of use only
  // once the certificate's signature is in place.
  const SignedPart part = signed_part(file, role, keys);
  const std::string text = std::string("key=") + role_name(role) + "\nfile=" + file_name +
                           "\nsha256=" + to_hex(part.digest.data(), part.digest.size()) + "\ncovers=" + part.covers +
                           "\n";
  // A folder that is already there is not an error.
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) throw Refused(dir.string() + ": cannot create the folder: " + error.message());
  write_file_bytes(request_path(dir, role).string(), Bytes(text.begin(), text.end()));
}

// DER first: a DER signature that happens to be 64 bytes long would otherwise
// be taken for r||s.
Signature parse_signature(const Bytes& bytes, const std::string& name) {
  Signature raw{};
  const unsigned char* cursor = bytes.data();
  // d2i_ECDSA_SIG allocates the result, and the unique_ptr frees it on each way out, exceptions
  // included.
  const std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> der(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(bytes.size())), &ECDSA_SIG_free);
  // d2i moves the cursor past what it read, so comparing it with the end turns down DER with bytes
  // after it. BN_bn2binpad fills up with zeros on the left, so a 31-byte r still takes 32 bytes,
  // and it fails on a number too long for 32.
  if (der && cursor == bytes.data() + bytes.size() &&
      BN_bn2binpad(ECDSA_SIG_get0_r(der.get()), raw.data(), 32) == 32 &&
      BN_bn2binpad(ECDSA_SIG_get0_s(der.get()), raw.data() + 32, 32) == 32) {
    return raw;
  }
  if (bytes.size() != raw.size()) throw Refused(name + ": neither a 64-byte r||s signature nor a DER one");
  // Overwrites all 64 bytes, including an r that the DER attempt may have left in `raw` before its
  // s did not fit.
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return raw;
}

AttachResult attach_signatures(Bytes file, const KeySet& keys, const std::filesystem::path& dir) {
  AttachResult result;
  // Ends because each pass either stops or places a signature that has just verified, so
  // next_unsigned moves on to a later role. Signatures already valid in the file are passed over
  // and their .sig files are not read.
  while (const std::optional<KeyRole> role = next_unsigned(file, keys)) {
    const std::filesystem::path path = signature_path(dir, *role);
    if (!std::filesystem::exists(path)) {
      result.pending = role;
      break;
    }
    const Signature signature = parse_signature(read_file_bytes(path.string()), path.string());
    // Computed anew on each pass, after the earlier signatures have been copied into the file.
    const SignedPart part = signed_part(file, *role, keys);
    if (!verifies(keys, *role, part.digest, signature.data())) refuse_signature(file, part, signature, keys, dir);
    std::copy(signature.begin(), signature.end(), file.begin() + part.signature_offset);
    result.attached.push_back(*role);
  }
  // `file` is the function's own copy, so a refusal half-way leaves the caller's bytes as they
  // were.
  result.file = std::move(file);
  return result;
}

}  // namespace devkit
