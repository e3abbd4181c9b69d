/*
 * Runs SHA-256 and a keyed side tag over the same bytes in one context; sha256_absorb does the
 * block work, and the code here only loads the side key and finishes the tag.
 */
#include "keyed_digest.h"

#include "byte_order.h"
#include "runner_keys.h"

namespace {
constexpr std::uint32_t kStep = 0x9E3779B9;
constexpr int kFinalRounds = 32;
}  // namespace

void keyed_digest_init(KeyedDigest& context) {
  sha256_init(context);
  const auto& k = runner_keys::side_key;
  // The fields run Y, Z, K0..K3, S, step, so key words 4 and 5 come first.
  context.side = Sha256SideState{k[4], k[5], k[0], k[1], k[2], k[3], k[6], kStep};
}

void keyed_digest_set_key(KeyedDigest& context, const std::uint8_t key[64]) {
  // Loading the words before this would let the key block's own mixing change Y, Z and S.
  keyed_digest_absorb(context, key, 64);
  Sha256SideState& side = context.side;
  side.k0 = read_be32(key, 0);
  side.k1 = read_be32(key, 4);
  side.k2 = read_be32(key, 8);
  side.k3 = read_be32(key, 12);
  side.y = read_be32(key, 16);
  side.z = read_be32(key, 20);
  side.s = read_be32(key, 24);
}

void keyed_digest_absorb(KeyedDigest& context, const std::uint8_t* bytes, std::size_t length) {
  sha256_absorb(context, bytes, length);
}

void keyed_digest_final(KeyedDigest& context, std::uint8_t out[40]) {
  for (int i = 0; i < 8; ++i) write_be32(out, 4 * i, context.h[i]);
  // The rounds work on a copy, so the context keeps its running tag.
  Sha256SideState tag = context.side;
  for (int round = 0; round < kFinalRounds; ++round) {
    tag.s += tag.d;
    tag.y += ((tag.z << 4) + tag.k0) ^ (tag.z + tag.s) ^ ((tag.z >> 5) + tag.k1);
    tag.z += ((tag.y << 4) + tag.k2) ^ (tag.y + tag.s) ^ ((tag.y >> 5) + tag.k3);
  }
  write_be32(out, 32, tag.y);
  write_be32(out, 36, tag.z);
}
