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
  bool operator==(const FuzzProgress&) const = default;
};

// One instance's file; a line of another form, a value that is no number or
// a name it does not know are passed over. Takes the names of afl++ 4
// (corpus_count, saved_crashes, saved_hangs) and those before them
// (paths_total, unique_crashes, unique_hangs).
FuzzProgress parse_fuzzer_stats(std::string_view text);

// The instances' figures added up.

FuzzProgress total_progress(const std::vector<FuzzProgress>& instances);

// "fuzz: 3410 inputs/s, 12 paths, 1 crash, 0 hangs (120000 inputs)"
std::string progress_line(const FuzzProgress& progress);

}  // namespace devkit
