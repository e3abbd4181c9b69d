// Our SHA-256 against OpenSSL's EVP SHA-256 over the same buffers, and the
// keyed digest, which shares the block compression, over them too.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "keyed_digest.h"
#include "sha256.h"

namespace {

// Every benchmark here reads this one buffer, so all hash the same bytes at a given length. It is
// filled on the first request for a larger size, before the caller's timed loop starts, and a
// shorter request later reads a prefix of it.
const std::vector<std::uint8_t>& buffer_of(std::size_t length) {
  static std::vector<std::uint8_t> buffer;
  if (buffer.size() < length) {
    std::mt19937 generator(1);
    buffer.resize(length);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(generator());
  }
  return buffer;
}

void sha256_own(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const auto& data = buffer_of(length);
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data.data(), length));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sha256_openssl(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const auto& data = buffer_of(length);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  for (auto _ : state) {
    // The one-shot call sets up and finishes its own digest context, so that cost is part of each
    // iteration.
    EVP_Digest(data.data(), length, digest, &digest_length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void keyed_digest(benchmark::State& state) {
  const std::size_t length = static_cast<std::size_t>(state.range(0));
  const auto& data = buffer_of(length);
  std::uint8_t out[40];
  for (auto _ : state) {
    // A finished context is not reused: each iteration starts a new one, so init and final are
    // timed along with the absorb.
    KeyedDigest context;
    keyed_digest_init(context);
    keyed_digest_absorb(context, data.data(), length);
    keyed_digest_final(context, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// The sizes are 1 MiB and 64 MiB; at these lengths the per-call setup weighs little against the
// hashing itself.
BENCHMARK(sha256_own)->Arg(1048576)->Arg(67108864)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_openssl)->Arg(1048576)->Arg(67108864)->Unit(benchmark::kMillisecond);
BENCHMARK(keyed_digest)->Arg(1048576)->Arg(67108864)->Unit(benchmark::kMillisecond);
