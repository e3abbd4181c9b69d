#include "fuzz_stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace devkit {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

template <typename Number>
void take(std::string_view text, Number& into) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc{} && end == text.data() + text.size()) into = value;
}

std::string counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

FuzzProgress parse_fuzzer_stats(std::string_view text) {
  FuzzProgress progress;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "execs_per_sec") take(value, progress.inputs_per_second);
    // afl-fuzz writes inf before its first second has passed.
    if (!std::isfinite(progress.inputs_per_second)) progress.inputs_per_second = 0;
    if (name == "execs_done") take(value, progress.inputs);
    if (name == "corpus_count" || name == "paths_total") take(value, progress.paths);
    if (name == "saved_crashes" || name == "unique_crashes") take(value, progress.crashes);
    if (name == "saved_hangs" || name == "unique_hangs") take(value, progress.hangs);
    if (name == "run_time") take(value, progress.run_seconds);
  }
  return progress;
}

FuzzProgress total_progress(const std::vector<FuzzProgress>& instances) {
  FuzzProgress total;
  for (const FuzzProgress& one : instances) {
    total.inputs_per_second += one.inputs_per_second;
    total.inputs += one.inputs;
    total.paths += one.paths;
    total.crashes += one.crashes;
    total.hangs += one.hangs;
    total.run_seconds = std::max(total.run_seconds, one.run_seconds);
  }
  return total;
}

std::string progress_line(const FuzzProgress& progress) {
  const std::string found = counted(progress.paths, "path", "paths") + ", " +
                            counted(progress.crashes, "crash", "crashes") + ", " +
                            counted(progress.hangs, "hang", "hangs");
  if (progress.run_seconds == 0) return "fuzz: inputs/s not counted yet, " + found;
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f", progress.inputs_per_second);
  return std::string("fuzz: ") + rate + " inputs/s, " + found + " (" + counted(progress.inputs, "input", "inputs") + ")";
}

}  // namespace devkit
