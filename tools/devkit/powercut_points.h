#pragma once
// Which write events a power-cut sweep cuts before, out of the `events` of an
// uninterrupted run, numbered from 1: all of them; every K-th from the first,
// the last always included; or `sample` distinct ones drawn from `seed`, the
// same on every machine. Sorted, without repeats.

#include <cstdint>
#include <vector>

namespace devkit {

struct CutChoice {
  std::uint32_t every = 1;
  std::uint32_t sample = 0;  // 0: no sample
  std::uint64_t seed = 1;
};

std::vector<std::uint32_t> choose_cut_points(std::uint32_t events, const CutChoice& choice);

}  // namespace devkit
