// The three container signature checks over fixtures signed with the
// configured key set's private keys.

#include "signatures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "signature_fixtures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using signature_fixtures::Signer;

// By default each part is signed by its own role; tests pass other signers to get well-formed
// signatures made with the wrong key.
Bytes signed_fixed_part(Signer certificate_signer = Signer::certificate,
                        Signer spec_signer = Signer::spec) {
  return signature_fixtures::signed_fixed_part({certificate_signer, spec_signer});
}

Bytes signed_image(std::uint32_t length, Signer signer = Signer::firmware) {
  return signature_fixtures::signed_image({length, signer});
}

TEST(Signatures, SignedFixedPartPassesBothChecks) {
  const Bytes part = signed_fixed_part();
  EXPECT_TRUE(verify_device_certificate(part.data()));
  EXPECT_TRUE(verify_device_spec(part.data()));
}

TEST(Signatures, EachChangedRegionFailsTheChecksThatCoverIt) {
  struct Region {
    const char* name;
    // Both ends are inclusive.
    std::size_t first, last;  // container offsets
    bool certificate_passes;
  };
  const Region regions[] = {
      {"spec head", 256, 287, true},
      {"certificate body", 288, 383, false},
      {"certificate signature", 384, 447, false},
      {"device sizes", 448, 463, true},
  };
  const Bytes part = signed_fixed_part();
  for (const auto& region : regions) {
    // First, middle and last byte of each region, so a hashed range that is off by one at either
    // end shows up: for the certificate body these are 288, 335 and 383.
    for (std::size_t offset : {region.first, (region.first + region.last) / 2, region.last}) {
      Bytes changed = part;
      // The fixture starts at container byte 256, hence the subtraction.
      changed[offset - 256] ^= 0x01;
      EXPECT_EQ(verify_device_certificate(changed.data()), region.certificate_passes)
          << region.name << ", byte " << offset;
      // The spec signature covers 256..463, which includes the certificate and its signature, so a
      // change in any of these regions has to break it.
      EXPECT_FALSE(verify_device_spec(changed.data())) << region.name << ", byte " << offset;
    }
  }
  Bytes changed = part;
  // The spec signature occupies 464..527. The certificate check does not look there and still
  // passes.
  changed[500 - 256] ^= 0x80;  // inside the device spec signature
  EXPECT_TRUE(verify_device_certificate(changed.data()));
  EXPECT_FALSE(verify_device_spec(changed.data()));
}

// A boot verifies the same bytes at every pass, and a check keeps what it
// last passed over: bytes equal to those pass again wherever they lie, and
// a byte changed since, a failure before or a length past what is there is
// judged afresh.
TEST(Signatures, AChecksPassHoldsOnlyForByteForByteTheSameBytes) {
  const Bytes image = signed_image(1000);
  const auto size = static_cast<std::uint32_t>(image.size());
  Bytes tampered = image;
  tampered[100] ^= 0x01;
  EXPECT_FALSE(verify_firmware_image(tampered.data(), size, size)) << "a failure first";
  EXPECT_TRUE(verify_firmware_image(image.data(), size, size));
  Bytes elsewhere = image;
  EXPECT_TRUE(verify_firmware_image(elsewhere.data(), size, size));
  elsewhere[100] ^= 0x01;
  EXPECT_FALSE(verify_firmware_image(elsewhere.data(), size, size)) << "changed since it passed";
  EXPECT_FALSE(verify_firmware_image(image.data(), size, size - 1)) << "longer than what is there";
  EXPECT_FALSE(verify_firmware_image(image.data(), size - 1, size)) << "another length";
  EXPECT_TRUE(verify_firmware_image(image.data(), size, size));

  const Bytes part = signed_fixed_part();
  EXPECT_TRUE(verify_device_certificate(part.data()));
  EXPECT_TRUE(verify_device_spec(part.data()));
  Bytes changed = part;
  changed[300 - 256] ^= 0x01;  // inside the certificate body
  EXPECT_FALSE(verify_device_certificate(changed.data()));
  EXPECT_FALSE(verify_device_spec(changed.data()));
  EXPECT_TRUE(verify_device_certificate(part.data()));
}

// Bytes that another writer of the file changes while they are checked: what
// a check keeps as passed must be what it verified, or bytes tampered after
// the digest read them pass every later check unverified. A round has the
// writer change a signed byte all through one check and leave it tampered.
TEST(Signatures, BytesChangedWhileCheckedAreNotKeptAsPassed) {
  // Lengths the precomputed signatures of the Windows flavour hold.
  const Bytes other = signed_image(500);
  Bytes image = signed_image(1000);
  const auto size = static_cast<std::uint32_t>(image.size());
  const std::size_t flipped = 600;
  const std::uint8_t signed_value = image[flipped];
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(verify_firmware_image(other.data(), 500, 500));
    std::atomic<bool> started{false}, stop{false};
    std::thread writer([&] {
      started = true;
      while (!stop.load()) {
        std::atomic_ref<std::uint8_t>(image[flipped]).fetch_xor(0x01);
        for (int pause = 0; pause < 64; ++pause) std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    });
    while (!started.load()) std::this_thread::yield();
    verify_firmware_image(image.data(), size, size);
    stop = true;
    writer.join();
    image[flipped] = signed_value ^ 0x01;
    ASSERT_FALSE(verify_firmware_image(image.data(), size, size)) << "round " << round;
    image[flipped] = signed_value;
  }
}

TEST(Signatures, EachCheckUsesItsOwnKey) {
  // Each signature is made with the other role's key, so a check that accepted either key would
  // pass here and fail the test.
  const Bytes swapped = signed_fixed_part(Signer::spec, Signer::certificate);
  EXPECT_FALSE(verify_device_certificate(swapped.data()));
  EXPECT_FALSE(verify_device_spec(swapped.data()));
  const Bytes image = signed_image(300, Signer::spec);
  EXPECT_FALSE(verify_firmware_image(image.data(), 300, 300));
}

TEST(Signatures, FirmwareImageCoversAllButItsTrailer) {
  const std::uint32_t length = 1000;
  const Bytes image = signed_image(length);
  EXPECT_TRUE(verify_firmware_image(image.data(), length, length));
  // More readable bytes than the image needs are fine, as only `length` bytes count.
  EXPECT_TRUE(verify_firmware_image(image.data(), length, length + 500));

  Bytes changed = image;
  changed[length - 65] ^= 0xFF;  // the unhashed byte before the signature
  EXPECT_TRUE(verify_firmware_image(changed.data(), length, length));
  // For length 1000 the hash covers 0..934, so 934 is the last hashed byte, while 936 and 999 are
  // the ends of the signature. Byte 935 between them is the one changed above.
  for (std::uint32_t offset : {0u, 24u, length - 66, length - 64, length - 1}) {
    changed = image;
    changed[offset] ^= 0x01;
    EXPECT_FALSE(verify_firmware_image(changed.data(), length, length)) << "byte " << offset;
  }
}

// ECDSA demands r and s within 1..n-1, so the values just outside that range, 0 and n, are put
// into each half of an otherwise good signature.
TEST(Signatures, FirmwareImageWithZeroOrOutOfRangeScalarsFails) {
  const std::uint32_t length = 200;
  const Bytes image = signed_image(length);
  const Bytes order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                       0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  const Bytes zero(32, 0);
  struct Case {
    const char* name;
    // Counted from the start of the 64-byte signature: r at 0, s at 32.
    std::size_t offset;
    const Bytes* value;
  };
  for (const Case& c : {Case{"r = 0", 0, &zero}, Case{"s = 0", 32, &zero}, Case{"r = n", 0, &order},
                        Case{"s = n", 32, &order}}) {
    Bytes changed = image;
    // The signature of this 200-byte image starts at 136, so s starts at 168.
    std::copy(c.value->begin(), c.value->end(), changed.begin() + (length - 64) + c.offset);
    EXPECT_FALSE(verify_firmware_image(changed.data(), length, length)) << c.name;
  }
}

TEST(Signatures, FirmwareImageLengthOutsideWhatIsThereFailsWithoutReading) {
  // Below the trailer's 65 bytes nothing may be read: a null image proves it.
  for (std::uint32_t length : {0u, 1u, 64u}) {
    EXPECT_FALSE(verify_firmware_image(nullptr, length, 1u << 20)) << "length " << length;
  }
  // A length that runs past the available bytes fails even though the
  // signature over that length would be good.
  const std::uint32_t length = 500;
  const Bytes image = signed_image(length);
  EXPECT_FALSE(verify_firmware_image(image.data(), length, length - 1));
  // The largest 32-bit length has to be refused by comparison alone, before any address is formed
  // from it.
  EXPECT_FALSE(verify_firmware_image(image.data(), 0xFFFFFFFFu, length));
  // The smallest image: an empty hashed range, the trailer alone.
  const Bytes smallest = signed_image(65);
  // With length 65 the hash runs over zero bytes, and the signature over that empty digest still
  // has to verify.
  EXPECT_TRUE(verify_firmware_image(smallest.data(), 65, 65));
}

}  // namespace
