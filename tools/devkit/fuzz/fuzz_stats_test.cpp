#include "fuzz_stats.h"

#include <gtest/gtest.h>

namespace {

TEST(FuzzStats, ReadsBothGenerationsOfNamesAndPassesOverTheRest) {
  const devkit::FuzzProgress current = devkit::parse_fuzzer_stats(
      "start_time        : 1700000000\n"
      "run_time          : 35\n"
      "execs_done        : 120000\n"
      "execs_per_sec     : 3410.52\n"
      "corpus_count      : 12\n"
      "saved_crashes     : 1\n"
      "saved_hangs       : 0\n"
      "command_line      : afl-fuzz -i a:b -- x\n"
      "no colon here\n"
      "saved_hangs_extra : 9\n");
  EXPECT_EQ(current, (devkit::FuzzProgress{3410.52, 120000, 12, 1, 0, 35}));
  const devkit::FuzzProgress older =
      devkit::parse_fuzzer_stats("paths_total : 7\r\nunique_crashes : 2\r\nunique_hangs : 3\r\nexecs_done : x12\r\n");
  EXPECT_EQ(older, (devkit::FuzzProgress{0, 0, 7, 2, 3})) << "a value that is no number stays 0";
  EXPECT_EQ(devkit::parse_fuzzer_stats(""), devkit::FuzzProgress{});
  EXPECT_EQ(devkit::parse_fuzzer_stats("execs_per_sec : inf\nexecs_done : 8\n"), (devkit::FuzzProgress{0, 8, 0, 0, 0}));
}

TEST(FuzzStats, ProgressLineAddsTheInstancesUp) {
  const devkit::FuzzProgress total =
      devkit::total_progress({{1000.4, 50, 3, 1, 0, 60}, {2000.3, 70, 4, 0, 1, 0}});
  EXPECT_EQ(devkit::progress_line(total), "fuzz: 3001 inputs/s, 7 paths, 1 crash, 1 hang (120 inputs)");
  // afl-fuzz's first figures, as it starts: its rate is a guess from a few runs.
  EXPECT_EQ(devkit::progress_line({8000, 8, 13, 0, 0, 0}), "fuzz: inputs/s not counted yet, 13 paths, 0 crashes, 0 hangs");
}

}  // namespace
