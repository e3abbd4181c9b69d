#pragma once
// How many bytes an x86 instruction writes to memory in one store, read off
// its encoding, for watched writes that tear a store part-way. It knows the
// 32-bit instructions that store through their memory operand or, as the
// string stores do, through es:[edi]: moves, read-modify-write arithmetic,
// exchanges, x87, MMX and SSE stores, extracts, movbe, and the VEX and EVEX
// forms that firmware compiled for AVX, AVX2 or AVX-512 uses. It answers 0
// for any other instruction, and for a store whose bytes its encoding alone
// does not tell: under an AVX-512 opmask or a vector's mask, a scatter,
// xsave and its kin. The stack's stores (push, call) are none of its
// concern. It reads the instruction's bytes up to its ModRM byte and no
// further (an instruction without one: its opcode), so it reads nothing
// that the processor has not fetched already; safe in a signal handler.

#include <cstdint>

namespace platform {

// The widest store it sizes: fxsave's.
inline constexpr std::uint32_t x86_widest_store = 512;

// `code` points at the instruction that faulted on its store.
std::uint32_t x86_store_width(const std::uint8_t* code);

}  // namespace platform
