/*
 * Chooses the write events to cut before, widens them to cut points inside torn stores, and
 * divides the result into shards. It is arithmetic on the arguments alone, so separate machines
 * that run the shards of one sweep arrive at the same list. chosen_count and shard_size give
 * lengths without building lists, and have to stay in step with choose_cut_points and shard_of.
 */
#include "powercut_points.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <string>

#include "refused.h"

namespace devkit {
namespace {

std::vector<std::uint32_t> every_kth(std::uint32_t events, std::uint32_t k) {
  std::vector<std::uint32_t> points;
  // The counter has 64 bits because point + k can pass the 32-bit range, where it would wrap and
  // the loop might not end. For 10 events and k = 4 this gives 1, 5, 9, and the next line adds 10.
  for (std::uint64_t point = 1; point <= events; point += k) points.push_back(static_cast<std::uint32_t>(point));
  if (!points.empty() && points.back() != events) points.push_back(events);
  return points;
}

// Floyd's selection: one draw per point, so the points depend on the seed
// alone. mt19937_64's output is fixed by the standard; the reduction is ours,
// since the standard distributions differ between libraries.
std::vector<std::uint32_t> sampled(std::uint32_t events, std::uint32_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::set<std::uint32_t> chosen;
  // Needs 0 < count < events. For 3 of 10 events, top runs over 8, 9, 10. When the draw is already
  // chosen, top itself goes in: it is new, as earlier rounds chose nothing above top - 1.
  for (std::uint64_t top = events - count + 1; top <= events; ++top) {
    const auto drawn = static_cast<std::uint32_t>(1 + random() % top);
    if (!chosen.insert(drawn).second) chosen.insert(static_cast<std::uint32_t>(top));
  }
  return {chosen.begin(), chosen.end()};
}

// All of `text` as a decimal number, no sign, no spaces.
bool parse_decimal(std::string_view text, std::uint32_t& number) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, number);
  // Both tests are needed: from_chars reports an empty text or an overflow as an error, but stops
  // without one at trailing characters, as in "3x".
  return error == std::errc() && stop == end;
}

}  // namespace

std::vector<std::uint32_t> choose_cut_points(std::uint32_t events, const CutChoice& choice) {
  if (choice.sample != 0 && choice.sample < events) return sampled(events, choice.sample, choice.seed);
  if (choice.sample != 0) return every_kth(events, 1);
  return every_kth(events, choice.every);
}

std::size_t chosen_count(std::uint32_t events, const CutChoice& choice) {
  if (choice.sample != 0) return std::min(choice.sample, events);
  if (events == 0) return 0;
  // For 10 events and every = 4, after_first is 9: 9 / 4 + 1 = 3 regular points, and the remainder
  // 1 adds the last event, 4 in all. For 9 events the remainder is 0, as event 9 is regular
  // already.
  const std::size_t after_first = events - 1;
  return after_first / choice.every + 1 + (after_first % choice.every != 0 ? 1 : 0);
}

std::string cut_point_name(const CutPoint& point) {
  const std::string event = std::to_string(point.event);
  return point.written == 0 ? event : event + ":" + std::to_string(point.written);
}

std::vector<CutPoint> cut_points_of(const std::vector<std::uint32_t>& events,
                                    const std::vector<std::uint32_t>& store_widths, bool torn) {
  std::vector<CutPoint> points;
  for (const std::uint32_t event : events) {
    points.push_back({event, 0});
    // Events beyond the end of store_widths count as width 0. A width of 0 or 1 gives no torn
    // points; a width of 4 gives K, K:1, K:2, K:3.
    const std::uint32_t width = torn && event - 1 < store_widths.size() ? store_widths[event - 1] : 0;
    for (std::uint32_t written = 1; written < width; ++written) points.push_back({event, written});
  }
  return points;
}

Shard parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  Shard shard;
  if (slash == std::string_view::npos || !parse_decimal(text.substr(0, slash), shard.index) ||
      !parse_decimal(text.substr(slash + 1), shard.count)) {
    throw Refused("shard \"" + std::string(text) + "\": not I/N, two decimal numbers");
  }
  if (shard.count == 0) throw Refused("shard \"" + std::string(text) + "\": no sweep has 0 shards");
  if (shard.index >= shard.count) {
    throw Refused("shard \"" + std::string(text) + "\": the shards of " + std::to_string(shard.count) + " are 0/" +
                  std::to_string(shard.count) + " to " + std::to_string(shard.count - 1) + "/" +
                  std::to_string(shard.count));
  }
  return shard;
}

std::size_t shard_size(std::size_t chosen, const Shard& shard) {
  // Of 10 points, shard 1 of 3 takes positions 1, 4 and 7: (10 - 1 - 1) / 3 + 1 = 3. The test
  // before it keeps the subtraction from wrapping when there are fewer points than shards.
  return chosen > shard.index ? (chosen - shard.index - 1) / shard.count + 1 : 0;
}

}  // namespace devkit
