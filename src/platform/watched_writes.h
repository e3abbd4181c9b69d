#pragma once
// Watched writes, for tests that cut the power: while a mapping is watched
// its pages are read-only, and every write into it is told to the observer
// just before it happens. A write inside a guarded call, or on a thread other
// than the one that started the watch, is the firmware's: each store is told
// on its own (a store across two pages once), and its pages are read-only
// again right after it. A write of the watching thread outside a guarded call
// is the runner's: its page stays writable until the next
// protect_watched_mapping, which every guarded call also makes at its start.
// The observer runs in a signal handler: it may count, and end the process
// with end_process_at_once. It may also tear a firmware store: let only its
// first bytes reach the mapping, after which the store's single step puts the
// rest back as they were and ends the process through `after_torn_store`,
// also where the kept bytes reach the file's end. The bytes past the file's
// end inside the mapping's last page are no part of the file: a firmware
// store there lands untold, as it does unwatched, and a torn store's rest
// there is not put back. Stores that the system makes for the program (a
// read() into the mapping) fail instead of being told. One mapping at a time.
// Firmware threads may store, one store at a time: a page's protection is
// the process's, so while one thread's store is stepped its pages are
// writable for every thread. A watch that sees another thread write
// meanwhile ends the process at once, with status 1 and the line
// "devrunner: power cut watching needs the firmware's stores into the
// container on one thread at a time", rather than let a write land untold:
// a watched write of another thread while a store is stepped, or bytes of
// the stepped pages beside the store's own that changed by its step's end.
// (A store of unknown width is not compared; another thread's store into
// the very bytes of the store being stepped cannot be told from it.)
// On POSIX these share the guard's handlers and its ordering rules (guard.h).

#include <cstdint>

#include "guard.h"
#include "platform.h"

namespace platform {

enum class WriteKind : std::uint8_t { firmware_store, runner_write };
// Told the offset of the write's first byte in the mapping and, for a
// firmware store, its width in bytes (x86_store.h; 0 where unknown, and for
// the runner's writes) and where the storing instruction lies in the
// device's code (running_code_offset of guard.h: not_in_running_code for a
// store from elsewhere, a library say, and for the runner's writes). Returns
// how many of the store's bytes may reach the mapping: fewer than `width`
// tears it.
using WriteObserver = std::uint32_t (*)(WriteKind kind, std::uint32_t offset, std::uint32_t width,
                                        std::uint32_t code_offset);
// Called once a torn store's kept bytes are in place; must not return.
using TornStoreEnd = void (*)();
bool watch_writes(const Mapping& mapping, WriteObserver observer, TornStoreEnd after_torn_store);
void protect_watched_mapping();
void stop_watching_writes();

}  // namespace platform
