#pragma once
// Shared by the two implementations of watched writes (watched_writes.h); not
// for other callers. The bytes of a torn store that must not reach the file:
// saved before the store's single step, put back after it, while the store's
// pages are still writable. Safe in a signal handler.

#include <cstdint>
#include <cstring>

#include "x86_store.h"

namespace platform {

struct TornRest {
  bool torn = false;  // the store keeps fewer bytes than it writes
  std::uintptr_t address = 0;
  std::uint32_t length = 0;  // 0 where the kept bytes reach the file's end
  std::uint8_t bytes[x86_widest_store] = {};
};

// The store of `width` bytes at `address` keeps its first `kept`; what lies
// beyond the file's end (inside the mapping's last page) is no part of it.
// Saved in place: a signal handler's stack has no room to spare.
inline void save_torn_rest(TornRest& rest, std::uintptr_t address, std::uint32_t width, std::uint32_t kept,
                           std::uintptr_t file_end) {
  rest.torn = kept < width;
  rest.address = address + kept;
  rest.length = 0;
  if (!rest.torn || rest.address >= file_end) return;
  std::uintptr_t length = width - kept;
  if (length > file_end - rest.address) length = file_end - rest.address;
  if (length > sizeof rest.bytes) length = sizeof rest.bytes;
  rest.length = static_cast<std::uint32_t>(length);
  std::memcpy(rest.bytes, reinterpret_cast<const void*>(rest.address), rest.length);
}

// Puts back only what lies in `writable_begin`..`writable_end`, the pages
// that the store itself made writable: the store wrote nothing elsewhere.
inline void put_back(const TornRest& rest, std::uintptr_t writable_begin, std::uintptr_t writable_end) {
  const std::uintptr_t begin = rest.address < writable_begin ? writable_begin : rest.address;
  std::uintptr_t end = rest.address + rest.length;
  if (end > writable_end) end = writable_end;
  if (begin >= end) return;
  std::memcpy(reinterpret_cast<void*>(begin), rest.bytes + (begin - rest.address), end - begin);
}

}  // namespace platform
