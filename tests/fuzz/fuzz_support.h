#pragma once
// What the harnesses share: a check that stops the run as a finding (libFuzzer
// saves the input) and device-style areas surrounded by guard pages, reserved
// but never committed, so that a stray write faults at once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform.h"

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);   \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

// The input read from its front: a few little-endian parameters (zero once the
// input is used up), then the rest as the data under test. The seed maker
// writes its seeds in the same order.
struct FuzzInput {
  const std::uint8_t* next;
  std::size_t left;

  std::uint32_t take(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes && left > 0; ++i, ++next, --left) value |= std::uint32_t{*next} << (8 * i);
    return value;
  }
  // A value in [low, high].
  std::uint32_t take_in(int bytes, std::uint32_t low, std::uint32_t high) {
    return low + take(bytes) % (high - low + 1);
  }
  std::vector<std::uint8_t> rest() {
    std::vector<std::uint8_t> bytes(next, next + left);
    next += left;
    left = 0;
    return bytes;
  }
};

// One reservation of `pages` pages plus a guard page on each side; nothing of
// it is committed. Released when it goes out of scope.
struct GuardedReservation {
  std::uint32_t page = platform::page_size();
  std::uint32_t base = 0;  // first page inside the guards

  explicit GuardedReservation(std::uint32_t pages) {
    const std::uint32_t whole = platform::reserve((pages + 2) * page);
    FUZZ_CHECK(whole != 0);
    base = whole + page;
  }
  ~GuardedReservation() { FUZZ_CHECK(platform::release(base - page)); }
  GuardedReservation(const GuardedReservation&) = delete;
  GuardedReservation& operator=(const GuardedReservation&) = delete;
};

