#pragma once
// The widest vector instructions that the hot loops of the load (the LZ
// decoder's copies, the link stream's marker scan, the CRC32 of .xz blocks,
// with carry-less multiplication where the processor has it besides) may use,
// chosen once from the processor (CPUID): a 32-bit runner cannot assume SSE2
// the way an x86-64 build can. Each loop keeps its portable path, and tests force every path
// the processor allows in turn. A loop without code of its own for a level
// takes the widest one below it (the LZ decoder has none for AVX2).

#include <cstdint>

enum class VectorPath : std::uint8_t { portable, sse2, ssse3, avx2 };

// The widest path this processor runs.
VectorPath processor_vector_path();
// What the loops use: the processor's, unless a test forced a narrower one.
VectorPath active_vector_path();
// For tests: false, changing nothing, when the processor cannot run `path`.
bool force_vector_path(VectorPath path);
// Whether the active path may use carry-less multiplication: SSE2 or wider,
// on a processor that has it.
bool clmul_active();
