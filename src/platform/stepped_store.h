#pragma once
// Shared by the two implementations of watched writes (watched_writes.h); not
// for other callers. The one firmware store of the process that is being
// single-stepped. A page's protection belongs to the process, not to a
// thread: while one store's pages are writable, a store of another thread
// into them lands without a fault, untold. So one store is stepped at a
// time, and a watch that sees another thread's write meanwhile ends the
// process rather than leave a write event untold: a watched write of another
// thread while a store is stepped, and a change to the stepped pages beside
// the store's own bytes when its step ends (a store of unknown width is not
// compared). Safe in a signal handler: no allocation, no lock.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform.h"
#include "torn_store.h"

namespace platform {

struct SteppedStore {
  std::atomic<std::uint32_t> thread{0};  // the stepping thread's id; 0 while none steps
  std::uintptr_t pages[2] = {};
  int page_count = 0;
  std::uintptr_t first_byte = 0;  // the lowest address that its faults named
  std::uint32_t width = 0;        // 0: unknown
  TornRest torn_rest;
  // Room for two pages, made by watch_writes: the stepped pages as they were
  // before the store.
  std::uint8_t* pages_before = nullptr;
};

// Takes the step for `thread`; false while another thread's store is stepped.
inline bool claim_step(SteppedStore& store, std::uint32_t thread) {
  std::uint32_t none = 0;
  return store.thread.compare_exchange_strong(none, thread);
}

inline bool steps_here(const SteppedStore& store, std::uint32_t thread) { return store.thread.load() == thread; }

// Keeps the page's bytes before the store may change them, while it is
// still read-only.
inline void keep_page(SteppedStore& store, std::uintptr_t page, std::uintptr_t page_size) {
  std::memcpy(store.pages_before + store.page_count * page_size, reinterpret_cast<const void*>(page), page_size);
  store.pages[store.page_count++] = page;
}

// Whether a byte of the stepped pages beside the store's own has changed
// since keep_page: another thread wrote there while the pages were writable.
inline bool changed_beside_store(const SteppedStore& store, std::uintptr_t page_size) {
  if (store.width == 0) return false;
  for (int i = 0; i < store.page_count; ++i) {
    const std::uintptr_t page = store.pages[i];
    const std::uint8_t* before = store.pages_before + i * page_size;
    // The page's bytes below the store's and above them.
    const std::uintptr_t low_end = store.first_byte < page ? 0 : store.first_byte - page;
    const std::uintptr_t high_begin = store.first_byte + store.width < page ? 0 : store.first_byte + store.width - page;
    const std::uintptr_t low = low_end < page_size ? low_end : page_size;
    const std::uintptr_t high = high_begin < page_size ? high_begin : page_size;
    if (std::memcmp(reinterpret_cast<const void*>(page), before, low) != 0 ||
        std::memcmp(reinterpret_cast<const void*>(page + high), before + high, page_size - high) != 0) {
      return true;
    }
  }
  return false;
}

inline void release_step(SteppedStore& store) {
  store.page_count = 0;
  store.width = 0;
  store.torn_rest = TornRest{};
  store.thread.store(0);
}

// One line, however many threads find it at once: the first ends the
// process, the others wait for it.
[[noreturn]] inline void end_for_concurrent_stores() {
  static constexpr char line[] =
      "devrunner: power cut watching needs the firmware's stores into the container on one thread at a time\n";
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) sleep_ms(1);
  }
  end_process_at_once({line, sizeof line - 1}, 1);
}

}  // namespace platform
