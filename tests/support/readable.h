#pragma once
// Test probe: whether memory can be read, asked through the platform's guard.

#include <cstdint>

#include "guard.h"
#include "platform.h"

// Whether the byte at `address` can be read: its page is committed. A read of
// a page that is only reserved faults, which the guard catches.
inline bool readable(std::uint32_t address) {
  struct Probe {
    std::uint32_t address;
    static void read(void* context) {
      const volatile std::uint8_t* byte = platform::to_pointer(static_cast<Probe*>(context)->address);
      (void)*byte;
    }
  } probe{address};
  return platform::run_guarded(Probe::read, &probe);
}
