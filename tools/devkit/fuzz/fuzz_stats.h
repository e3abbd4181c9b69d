#pragma once
// afl-fuzz's fuzzer_stats files ("name : value" a line, one file per
// instance of a run), summed over the instances for devkit fuzz's progress
// line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace devkit {

struct FuzzProgress {
  double inputs_per_second = 0;
  std::uint64_t inputs = 0;   // runs made
  std::uint64_t paths = 0;    // inputs in the corpus
  std::uint64_t crashes = 0;  // saved
  std::uint64_t hangs = 0;    // saved
  // afl-fuzz's run time when it last wrote its figures: it writes them once
  // as it starts, its rate then an estimate from its first few runs, and
  // then about once a minute.
  std::uint64_t run_seconds = 0;
  bool operator==(const FuzzProgress&) const = default;
};

// One instance's file; a line of another form, a value that is no number or
// a name it does not know are passed over. Takes the names of afl++ 4
// (corpus_count, saved_crashes, saved_hangs) and those before them
// (paths_total, unique_crashes, unique_hangs).
FuzzProgress parse_fuzzer_stats(std::string_view text);

// The instances' figures added up; the longest run time.
FuzzProgress total_progress(const std::vector<FuzzProgress>& instances);

// "fuzz: 3410 inputs/s, 12 paths, 1 crash, 0 hangs (120000 inputs)"; before
// afl-fuzz has counted a second of runs, "fuzz: inputs/s not counted yet,
// 12 paths, 0 crashes, 0 hangs".
std::string progress_line(const FuzzProgress& progress);

}  // namespace devkit
