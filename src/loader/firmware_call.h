#pragma once
// Native calls into 32-bit x86 firmware, made only inside platform::run_guarded:
// the eight general registers are saved, the stack pointer is kept in one
// process-wide slot, the direction flag is cleared, up to four 32-bit
// arguments are pushed right to left onto a 16-byte aligned stack, and after
// the call the stack pointer comes back from the slot, so a callee may remove
// its arguments or not, and may even return with the stack unbalanced. Not
// reentrant. Where the runner is not a 32-bit x86 program, a call leaves the
// guarded body as a fault in the firmware would.

#include <cstdint>

#include "guard.h"

inline constexpr std::uint32_t firmware_call_max_arguments = 4;

// The thunk itself, which trusts its count: one symbol name for every object
// format (no leading underscore on Windows), so that the assembly needs no
// variants.
extern "C" std::uint32_t firmware_call_thunk(std::uint32_t function, const std::uint32_t* arguments,
                                             std::uint32_t count) __asm__("devrunner_firmware_call");

// The thunk's room for arguments ends where the registers it saved begin: a
// call with more arguments than it takes is the runner's own error.
inline std::uint32_t firmware_call(std::uint32_t function, const std::uint32_t* arguments, std::uint32_t count) {
  if (count > firmware_call_max_arguments) platform::leave_guarded();
  return firmware_call_thunk(function, arguments, count);
}
