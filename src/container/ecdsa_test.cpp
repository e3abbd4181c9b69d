// ECDSA P-256 verification against Project Wycheproof's vectors, which hold
// real signatures and the boundary cases (r or s zero, at or above the order,
// modified integers, edge-case keys). Runs with every backend.

#include "ecdsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct WycheproofCase {
  int id = 0;
  Bytes public_key;  // 04 || X || Y
  Bytes message;
  Bytes signature;
  std::vector<std::string> flags;
  bool valid = false;

  bool flagged(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
};

Bytes from_hex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The string value of `"name": "..."` on this line, if the line has it.
bool string_field(const std::string& line, const std::string& name, std::string& value) {
  const std::string marker = "\"" + name + "\": \"";
  const std::size_t start = line.find(marker);
  if (start == std::string::npos) return false;
  const std::size_t begin = start + marker.size();
  const std::size_t end = line.find('"', begin);
  if (end == std::string::npos) return false;
  value = line.substr(begin, end - begin);
  return true;
}

// The vector file is pretty-printed one field a line; that is all we rely on.
std::vector<WycheproofCase> load_wycheproof(const std::string& path) {
  std::ifstream in(path);
  std::vector<WycheproofCase> cases;
  Bytes public_key;
  WycheproofCase current;
  bool in_flags = false;
  for (std::string line, value; std::getline(in, line);) {
    if (in_flags) {
      const std::size_t open = line.find('"');
      if (open != std::string::npos) {
        current.flags.push_back(line.substr(open + 1, line.find('"', open + 1) - open - 1));
      }
      in_flags = line.find(']') == std::string::npos;
    } else if (line.find("\"flags\": [") != std::string::npos) {
      in_flags = line.find(']') == std::string::npos;
    } else if (string_field(line, "uncompressed", value)) {
      public_key = from_hex(value);
    } else if (line.find("\"tcId\":") != std::string::npos) {
      current = WycheproofCase{};
      current.id = std::atoi(line.c_str() + line.find(':') + 1);
      current.public_key = public_key;
    } else if (string_field(line, "msg", value)) {
      current.message = from_hex(value);
    } else if (string_field(line, "sig", value)) {
      current.signature = from_hex(value);
    } else if (string_field(line, "result", value)) {
      current.valid = value == "valid";
      cases.push_back(current);
    }
  }
  return cases;
}

std::string vectors_folder() {
  const char* source = std::getenv("DEVRUNNER_SOURCE_DIR");
  return source == nullptr ? std::string() : std::string(source) + "/../shared/vectors";
}

class EcdsaWycheproof : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string folder = vectors_folder();
    if (folder.empty()) GTEST_SKIP() << "DEVRUNNER_SOURCE_DIR is not set";
    cases_ = load_wycheproof(folder + "/wycheproof/ecdsa_secp256r1_sha256_p1363_test.json");
    if (cases_.empty()) GTEST_SKIP() << "no Wycheproof vectors under " << folder;
  }
  // A verification through the one-function interface; what cannot be handed
  // to it (a signature not 64 bytes long) counts as refused.
  static bool verify(const WycheproofCase& c) {
    if (c.signature.size() != 64 || c.public_key.size() != 65) return false;
    const Sha256Digest digest = sha256(c.message.data(), c.message.size());
    return ecdsa_p256_verify(c.public_key.data() + 1, digest.data(), c.signature.data());
  }
  const WycheproofCase& first_valid() const {
    for (const auto& c : cases_) {
      if (c.valid && c.signature.size() == 64) return c;
    }
    throw std::runtime_error("no valid case");
  }
  std::vector<WycheproofCase> cases_;
};

// Every invalid signature is refused. Every valid one is accepted, except that
// a backend may fail closed on a point duplication inside its own arithmetic
// (wine's CNG does on one vector); that is reported, not failed.
TEST_F(EcdsaWycheproof, EveryCaseGetsItsExpectedResult) {
  EXPECT_EQ(cases_.size(), 262u);
  int valid = 0;
  std::string refused_duplications;
  for (const auto& c : cases_) {
    const bool accepted = verify(c);
    valid += c.valid;
    if (c.valid && !accepted && c.flagged("PointDuplication")) {
      refused_duplications += " " + std::to_string(c.id);
      continue;
    }
    EXPECT_EQ(accepted, c.valid) << "tcId " << c.id;
  }
  EXPECT_EQ(valid, 173);
  if (!refused_duplications.empty()) {
    std::cout << "this backend refuses the valid point-duplication cases" << refused_duplications << "\n";
    RecordProperty("refused_point_duplication_cases", refused_duplications);
  }
}

TEST_F(EcdsaWycheproof, ZeroAndOutOfRangeScalarsAreRefused) {
  const WycheproofCase base = first_valid();
  ASSERT_TRUE(verify(base));
  const Bytes order = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  const Bytes zero(32, 0x00), all_ones(32, 0xff);
  for (int half : {0, 32}) {
    for (const Bytes* scalar : {&zero, &order, &all_ones}) {
      WycheproofCase changed = base;
      std::copy(scalar->begin(), scalar->end(), changed.signature.begin() + half);
      EXPECT_FALSE(verify(changed)) << (half == 0 ? "r" : "s") << " = " << std::hex << int((*scalar)[0]);
    }
  }
  // n - 1 is in range: the check is not off by one in the other direction.
  Bytes below = order;
  below[31] -= 1;
  EXPECT_TRUE(ecdsa_p256_scalar_in_range(below.data()));
  EXPECT_FALSE(ecdsa_p256_scalar_in_range(order.data()));
}

TEST_F(EcdsaWycheproof, ValidSignatureFailsForAnotherDigestOrKey) {
  const WycheproofCase base = first_valid();
  WycheproofCase other_message = base;
  other_message.message.push_back(0);
  EXPECT_FALSE(verify(other_message));
  for (const auto& c : cases_) {
    if (c.public_key != base.public_key) {
      WycheproofCase other_key = base;
      other_key.public_key = c.public_key;
      EXPECT_FALSE(verify(other_key)) << "key of tcId " << c.id;
      break;
    }
  }
}

}  // namespace
