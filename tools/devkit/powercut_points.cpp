#include "powercut_points.h"

#include <random>
#include <set>

namespace devkit {
namespace {

std::vector<std::uint32_t> every_kth(std::uint32_t events, std::uint32_t k) {
  std::vector<std::uint32_t> points;
  // With 10 events and k = 4 this gives 1, 5, 9, and the next line adds 10. The 64-bit counter
  // cannot wrap near the 32-bit limit; k must not be 0, or it never advances.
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
  // A repeated draw is replaced by top, which cannot be chosen yet because earlier draws stayed
  // below it, so exactly count points result. Needs count < events, which the caller ensures.
  for (std::uint64_t top = events - count + 1; top <= events; ++top) {
    const auto drawn = static_cast<std::uint32_t>(1 + random() % top);
    if (!chosen.insert(drawn).second) chosen.insert(static_cast<std::uint32_t>(top));
  }
  return {chosen.begin(), chosen.end()};
}

}  // namespace

std::vector<std::uint32_t> choose_cut_points(std::uint32_t events, const CutChoice& choice) {
  if (choice.sample != 0 && choice.sample < events) return sampled(events, choice.sample, choice.seed);
  if (choice.sample != 0) return every_kth(events, 1);
  return every_kth(events, choice.every);
}

}  // namespace devkit
