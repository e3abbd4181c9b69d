#pragma once
// The runner's 40-byte keyed digest over loaded code: SHA-256 chaining values
// (no padding, no length) plus a tag (Y, Z) mixed from each compressed block's
// words under a side key. Order: init; set_key at most once, directly after
// init; any number of absorb steps; one final. Bytes after the last whole
// 64-byte block take no part. It cannot fail.

#include <cstddef>
#include <cstdint>

#include "sha256.h"

using KeyedDigest = Sha256Context;

// SHA-256 initial state, the built-in side key, step 0x9E3779B9.
void keyed_digest_init(KeyedDigest& context);
// Compresses the 64-byte key block (under the side key in force), then takes
// K0..K3, Y, Z and S from its bytes 0..27 (big-endian words).
void keyed_digest_set_key(KeyedDigest& context, const std::uint8_t key[64]);
void keyed_digest_absorb(KeyedDigest& context, const std::uint8_t* bytes, std::size_t length);
// out: H0..H7 as they stand (big-endian), then the finished Y and Z (big-endian).
void keyed_digest_final(KeyedDigest& context, std::uint8_t out[40]);
