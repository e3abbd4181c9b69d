#pragma once
// Whether a 32-bit export removes its own arguments, as the runner's stdcall
// callers expect: calls a two-argument function and measures the stack
// pointer across the call, restoring it whatever the callee did. x86-32 only.

#include <cstdint>

// Bytes that the call took off the stack: 8 for a stdcall function of two
// arguments, 0 for a cdecl one.
inline std::int32_t stack_bytes_removed(const void* function, std::uint32_t a, std::uint32_t b) {
  std::uint32_t before = 0;
  std::uint32_t after = 0;
  // The arguments travel in registers: memory operands could be addressed
  // relative to the stack pointer that the pushes move.
  __asm__ volatile(
      "movl %%esp, %0\n\t"
      "pushl %%edx\n\t"
      "pushl %%eax\n\t"
      "call *%4\n\t"
      "movl %%esp, %1\n\t"
      "movl %0, %%esp\n\t"
      : "=&S"(before), "=&D"(after), "+a"(a), "+d"(b)
      : "b"(function)
      : "ecx", "memory", "cc");
  return static_cast<std::int32_t>(after - (before - 8));
}
