#pragma once
// How many bytes an x86 instruction writes to memory in one store, read off
// its encoding, for watched writes that tear a store part-way. It knows the
// 32-bit instructions that store through a memory operand (moves, string
// stores, read-modify-write arithmetic, SSE and x87 stores); for any other
// it answers 0. It reads the instruction's bytes one by one up to its ModRM
// byte and no further, so it reads nothing that the processor has not
// fetched already; safe in a signal handler.

#include <cstdint>

namespace platform {

// `code` points at the instruction that faulted on its store.
std::uint32_t x86_store_width(const std::uint8_t* code);

}  // namespace platform
