/*
 * Finds the fixtures in a table of bytes signed beforehand, so no key is needed when the tests
 * run. A lookup compares every field of the case and returns a copy of the entry's bytes; a case
 * that the table lacks throws, rather than passing an empty fixture on to a test.
 */
#include <stdexcept>
#include <string>

#include "signature_fixtures.h"
#include "signature_fixtures_table.h"

namespace signature_fixtures {

std::vector<std::uint8_t> signed_fixed_part(FixedPartCase which) {
  for (const auto& entry : table::fixed_parts) {
    if (entry.which.certificate_signer == which.certificate_signer &&
        entry.which.spec_signer == which.spec_signer) {
      return std::vector<std::uint8_t>(entry.bytes, entry.bytes + entry.size);
    }
  }
  throw std::logic_error("no signed fixed part for this case: add it to kFixedPartCases");
}

std::vector<std::uint8_t> signed_image(ImageCase which) {
  for (const auto& entry : table::images) {
    if (entry.which.length == which.length && entry.which.signer == which.signer) {
      return std::vector<std::uint8_t>(entry.bytes, entry.bytes + entry.size);
    }
  }
  throw std::logic_error("no signed image of length " + std::to_string(which.length) +
                         " for this signer: add it to kImageCases");
}

}  // namespace signature_fixtures
