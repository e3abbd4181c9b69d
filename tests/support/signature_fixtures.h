#pragma once
// Container fixed parts (bytes 256..527) and firmware images signed with the
// configured key set, for the signature tests. Where OpenSSL is at hand they
// are signed on the fly (signature_fixtures_live.cpp); the Windows tests take
// them from a table that the build host signed (signature_fixtures_table.cpp),
// which holds exactly the cases listed here.

#include <cstdint>
#include <vector>

namespace signature_fixtures {

enum class Signer { certificate, spec, firmware };

struct FixedPartCase {
  Signer certificate_signer;
  Signer spec_signer;
};
struct ImageCase {
  std::uint32_t length;
  Signer signer;
};

inline constexpr FixedPartCase kFixedPartCases[] = {
    {Signer::certificate, Signer::spec},
    {Signer::spec, Signer::certificate},
};
inline constexpr ImageCase kImageCases[] = {
    {65, Signer::firmware},   {200, Signer::firmware},  {300, Signer::spec},
    {500, Signer::firmware},  {1000, Signer::firmware},
};

// Random contents with the certificate and spec signatures in place.
std::vector<std::uint8_t> signed_fixed_part(FixedPartCase which);
// Random contents, the trailer's signature over all but the last 65 bytes.
std::vector<std::uint8_t> signed_image(ImageCase which);

}  // namespace signature_fixtures
