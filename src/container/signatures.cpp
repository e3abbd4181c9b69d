#include "signatures.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "ecdsa.h"
#include "runner_keys.h"
#include "sha256.h"

namespace {
// Offsets from container byte 256, where the checks are handed the fixed part.
constexpr std::uint32_t certificate_body = certificate_body_offset - device_spec_offset;
constexpr std::uint32_t certificate_signature = certificate_signature_offset - device_spec_offset;
constexpr std::uint32_t spec_signature = device_spec_signature_offset - device_spec_offset;
constexpr std::uint32_t spec_prefix_size = 16;
constexpr std::uint32_t fixed_part_checked = device_spec_signature_offset + signature_size - device_spec_offset;

// What a check with the built-in keys last passed over: a copy, never a
// view of the mapping, so that bytes changed since are verified afresh.
struct LastPass {
  std::mutex lock;
  std::vector<std::uint8_t> bytes;
  bool held = false;
};
LastPass certificate_pass, spec_pass, image_pass;
// Larger images are verified every time rather than copied: a 32-bit
// runner keeps its address space for the firmware.
constexpr std::size_t largest_kept = 16u << 20;

// A boot verifies the same bytes at every pass (after the first boot's
// extension, at each reboot); a check over byte for byte what it last passed
// over passes again without its digest and curve arithmetic. What is kept is
// the copy the check ran over, never the bytes read again after it: another
// writer of the file may change them in between. A failure is never kept.
template <typename Check>
bool passes(LastPass& last, const std::uint8_t* bytes, std::size_t length, const Check& check) {
  {
    const std::lock_guard guard(last.lock);
    if (last.held && last.bytes.size() == length && std::equal(bytes, bytes + length, last.bytes.begin())) return true;
  }
  if (length > largest_kept) return check(bytes);
  std::vector<std::uint8_t> copy;
  try {
    copy.assign(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return check(bytes);
  }
  if (!check(copy.data())) return false;
  const std::lock_guard guard(last.lock);
  last.bytes.swap(copy);
  last.held = true;
  return true;
}
}  // namespace

bool verify_device_certificate_with(const std::uint8_t* public_key, const std::uint8_t* fixed_part) {
  const Sha256Digest digest = sha256(fixed_part + certificate_body, certificate_body_size);
  return ecdsa_p256_verify(public_key, digest.data(), fixed_part + certificate_signature);
}

bool verify_device_spec_with(const std::uint8_t* public_key, const std::uint8_t* spec_prefix,
                             const std::uint8_t* fixed_part) {
  Sha256Context context;
  sha256_init(context);
  // The prefix is not stored next to the spec, so it is absorbed separately; the signature covers
  // 16 + 208 bytes in this order.
  sha256_absorb(context, spec_prefix, spec_prefix_size);
  sha256_absorb(context, fixed_part, device_spec_size);
  Sha256Digest digest;
  sha256_final(context, digest.data());
  return ecdsa_p256_verify(public_key, digest.data(), fixed_part + spec_signature);
}

bool verify_firmware_image_with(const std::uint8_t* public_key, const std::uint8_t* image, std::uint32_t length,
                                std::uint32_t available) {
  // This has to precede the subtraction, which is unsigned: 64 - 65 would wrap to 0xFFFFFFFF.
  if (length < image_trailer_size || length > available) return false;
  const Sha256Digest digest = sha256(image, length - image_trailer_size);
  return ecdsa_p256_verify(public_key, digest.data(), image + length - signature_size);
}

bool verify_device_certificate(const std::uint8_t* fixed_part) {
  return passes(certificate_pass, fixed_part, fixed_part_checked,
                [](const std::uint8_t* checked) { return verify_device_certificate_with(runner_keys::certificate_key, checked); });
}

bool verify_device_spec(const std::uint8_t* fixed_part) {
  static_assert(sizeof runner_keys::spec_prefix == spec_prefix_size);
  return passes(spec_pass, fixed_part, fixed_part_checked, [](const std::uint8_t* checked) {
    return verify_device_spec_with(runner_keys::spec_key, runner_keys::spec_prefix, checked);
  });
}

bool verify_firmware_image(const std::uint8_t* image, std::uint32_t length, std::uint32_t available) {
  if (length < image_trailer_size || length > available) return false;
  return passes(image_pass, image, length, [length, available](const std::uint8_t* checked) {
    return verify_firmware_image_with(runner_keys::firmware_key, checked, length, available);
  });
}
