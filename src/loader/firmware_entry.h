#pragma once
// Calling into the firmware: its resolver while the streams are linked, and
// (later in the pass) its entry. Both run natively on the main thread inside
// the platform's guard, so a processor fault in the firmware, or the runner's
// error raised by a host service, comes back here as a failed call instead of
// ending the process.

#include <cstdint>

#include "device_memory.h"
#include "firmware_header.h"
#include "guard.h"

// Sizes of the records handed to the resolver, laid out byte for byte.
inline constexpr std::uint32_t resolver_request_size = 1024;
inline constexpr std::uint32_t resolver_message_size = 21;
inline constexpr std::uint32_t resolver_context_size = 20;

struct ResolverAnswer {
  std::uint32_t value = 0;  // 0 when no value was obtained
  bool faulted = false;     // the resolver did not return
};

// The firmware resolver's value for `id` and `selector`: 0 without a resolver
// cell or with a cell holding 0, 0 when the resolver's 16-bit status is not 0,
// else what it stored in the request's result slot. The caller has checked
// that the cell lies in committed code.
ResolverAnswer call_firmware_resolver(const EntryTable& entries, std::uint16_t id, std::uint8_t selector,
                                      const platform::GuardTimer& timer = {});

// How many times this process has called a firmware resolver: firmware code
// that ran before the entry, and may have read any byte of the device.
std::uint32_t firmware_resolver_calls();

// Calls the firmware entry at `entry` with `boot_state` zero-extended as its
// one argument. False when the entry did not return: an exception in the
// firmware, the runner's error raised by a host service, or, with a timer,
// an entry still running after that long, or a timer that could not be set
// up (platform::last_guarded_fault() says which).
bool call_firmware_entry(std::uint32_t entry, std::uint8_t boot_state, const platform::GuardTimer& timer = {});

// `timer` for a call into the firmware as its areas stand now: the code
// committed from the area's start, where the timer may stop it.
platform::GuardTimer firmware_timer(const DeviceMemory& memory, platform::GuardTimer timer);
