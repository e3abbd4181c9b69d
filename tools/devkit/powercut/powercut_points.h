#pragma once
// Which write events a power-cut sweep cuts before, out of the `events` of an
// uninterrupted run, numbered from 1: all of them; every K-th from the first,
// the last always included; or `sample` distinct ones drawn from `seed`, the
// same on every machine. Sorted, without repeats. With `torn`, each chosen
// firmware store of W bytes is also cut W - 1 times in its middle, after
// its first 1, 2, ... W - 1 bytes: flash that loses power during a program
// operation leaves a store half written.
//
// A sweep spread over machines runs one shard of those points on each: shard
// I of N takes the points at positions I, I+N, I+2N, ... of the chosen list,
// so that the N shards partition it whatever machine runs them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devkit {

struct CutChoice {
  std::uint32_t every = 1;
  std::uint32_t sample = 0;  // 0: no sample
  std::uint64_t seed = 1;
  bool torn = false;
};

std::vector<std::uint32_t> choose_cut_points(std::uint32_t events, const CutChoice& choice);

// How many events choose_cut_points chooses, counted without choosing them.
std::size_t chosen_count(std::uint32_t events, const CutChoice& choice);

// Before write event `event`, or, with `written` from 1, in the middle of
// that event's firmware store, once its first `written` bytes are written.
struct CutPoint {
  std::uint32_t event = 0;
  std::uint32_t written = 0;
  bool operator==(const CutPoint&) const = default;
};

// "K", or "K:J" for a torn store: the cut point in a table, and the value of
// the runner's DEVRUNNER_POWER_CUT that cuts there.
std::string cut_point_name(const CutPoint& point);

// The chosen events as cut points, each followed, with `torn`, by the torn
// points of its store: `store_widths[event - 1]` is event's width in bytes,
// 0 for anything but a firmware store of known width.
std::vector<CutPoint> cut_points_of(const std::vector<std::uint32_t>& events,
                                    const std::vector<std::uint32_t>& store_widths, bool torn);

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
