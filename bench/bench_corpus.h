#pragma once
// Realistic bytes for the benchmarks: x86 machine code taken from the .text
// section of an installed x86-64 program (cmake or ctest, else the benchmark
// itself), repeated until it reaches the size asked for.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

Bytes x86_code(std::size_t size);

}  // namespace bench
