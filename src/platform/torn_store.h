#pragma once
// Shared by the two implementations of watched writes (watched_writes.h); not
// for other callers. The bytes of a torn store that must not reach the
// mapping: saved before the store's single step, put back after it, while
// the store's pages are still writable. Safe in a signal handler.

#include <cstdint>
#include <cstring>

namespace platform {

struct TornRest {
  std::uintptr_t address = 0;
  std::uint32_t length = 0;  // 0: the store is not torn
  std::uint8_t bytes[16] = {};
};

// The store of `width` bytes at `address` keeps its first `kept`; what lies
// beyond the mapping's end is no part of it.
inline TornRest save_torn_rest(std::uintptr_t address, std::uint32_t width, std::uint32_t kept,
                               std::uintptr_t mapping_end) {
  TornRest rest;
  if (kept >= width || width > sizeof rest.bytes || address + kept >= mapping_end) return rest;
  rest.address = address + kept;
  rest.length = static_cast<std::uint32_t>(
      address + width <= mapping_end ? width - kept : mapping_end - rest.address);
  std::memcpy(rest.bytes, reinterpret_cast<const void*>(rest.address), rest.length);
  return rest;
}

inline void put_back(const TornRest& rest) {
  std::memcpy(reinterpret_cast<void*>(rest.address), rest.bytes, rest.length);
}

}  // namespace platform
