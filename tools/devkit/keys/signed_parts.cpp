/*
 * Maps a role to the bytes its key signs and the place its signature goes, for both kinds of file.
 * signing_order tells the kinds apart and gives the roles in order; signed_part then hashes the
 * file's current bytes, so its result is out of date once a covered byte changes.
 */
#include "signed_parts.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "container.h"
#include "firmware_header.h"
#include "refused.h"
#include "signatures.h"

namespace devkit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both size checks come before the read, so the length field is not read past the end of a short
// file.
bool is_image(const Bytes& file) {
  return file.size() >= image_trailer_size && file.size() >= header_field::image_length + 4 &&
         read_be32(file.data(), header_field::image_length) == file.size();
}

SignedPart image_part(const Bytes& image) {
  if (image.size() < image_trailer_size) throw Refused("an image needs at least its 65-byte trailer");
  const auto hashed = static_cast<std::uint32_t>(image.size() - image_trailer_size);
  // The signature fills the end of the trailer. An image of 1000 bytes has 935 hashed, and its
  // signature starts at 1000 - 64 = 936, leaving byte 935 neither hashed nor part of the
  // signature.
  return {KeyRole::firmware, hashed + image_trailer_size - signature_size, sha256(image.data(), hashed),
          "SHA-256 of bytes 0 to " + std::to_string(hashed) +
              " (exclusive) of the image: all of it but its 65-byte trailer"};
}

SignedPart certificate_part(const Bytes& container) {
  return {KeyRole::certificate, certificate_signature_offset,
          sha256(container.data() + certificate_body_offset, certificate_body_size),
          "SHA-256 of bytes 288 to 384 (exclusive) of the container: the device certificate body"};
}

SignedPart spec_part(const Bytes& container, const KeySet& keys) {
  // Hashes 16 + 208 = 224 bytes; the prefix comes from the key set and is not in the container, so
  // the same container gives another digest under a key set with another prefix.
  Bytes spec(keys.spec_prefix.begin(), keys.spec_prefix.end());
  spec.insert(spec.end(), container.begin() + device_spec_offset,
              container.begin() + device_spec_offset + device_spec_size);
  return {KeyRole::spec, device_spec_signature_offset, sha256(spec.data(), spec.size()),
          "SHA-256 of the 16-byte spec_prefix of runner-keys.txt followed by bytes 256 to 464 (exclusive) of the "
          "container: the device specification, the certificate's signature included"};
}

}  // namespace

bool is_container(const Bytes& file) {
  return file.size() >= fixed_part_size && std::memcmp(file.data(), container_magic, sizeof container_magic) == 0;
}

std::vector<KeyRole> signing_order(const Bytes& file) {
  // The certificate comes first because the spec digest covers its signature; the other way round,
  // placing the certificate's signature would break the spec's.
  if (is_container(file)) return {KeyRole::certificate, KeyRole::spec};
  if (is_image(file)) return {KeyRole::firmware};
  throw Refused("neither a device container nor a firmware image");
}

SignedPart signed_part(const Bytes& file, KeyRole role, const KeySet& keys) {
  if (role == KeyRole::firmware) return image_part(file);
  // Only the length is checked here, which keeps the fixed offsets inside the file; telling the
  // kind of file is signing_order's work.
  if (file.size() < fixed_part_size) throw Refused("a container needs its 528-byte fixed part");
  return role == KeyRole::certificate ? certificate_part(file) : spec_part(file, keys);
}

}  // namespace devkit
