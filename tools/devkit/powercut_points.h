#pragma once
// Which write events a power-cut sweep cuts before, out of the `events` of an
// uninterrupted run, numbered from 1: all of them; every K-th from the first,
// the last always included; or `sample` distinct ones drawn from `seed`, the
// same on every machine. Sorted, without repeats.
//
// A sweep spread over machines runs one shard of those points on each: shard
// I of N takes the points at positions I, I+N, I+2N, ... of the chosen list,
// so that the N shards partition it whatever machine runs them.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace devkit {

struct CutChoice {
  std::uint32_t every = 1;
  std::uint32_t sample = 0;  // 0: no sample
  std::uint64_t seed = 1;
};

std::vector<std::uint32_t> choose_cut_points(std::uint32_t events, const CutChoice& choice);

struct Shard {
  std::uint32_t index = 0;
  std::uint32_t count = 1;
};

// "I/N", both decimal, with 0 <= I < N; refused, saying why, otherwise.
Shard parse_shard(std::string_view text);

// How many of `chosen` points shard `shard` takes.
std::size_t shard_size(std::size_t chosen, const Shard& shard);

template <typename Point>
std::vector<Point> shard_of(const std::vector<Point>& chosen, const Shard& shard) {
  std::vector<Point> share;
  share.reserve(shard_size(chosen.size(), shard));
  for (std::size_t at = shard.index; at < chosen.size(); at += shard.count) share.push_back(chosen[at]);
  return share;
}

}  // namespace devkit
