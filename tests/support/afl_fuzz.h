#pragma once
// afl-fuzz as it is (Debian's afl++, installed by scripts/setup.sh), run by a
// test against a target in a folder of the test's own: its seeds, findings
// and output below that folder, for a bounded time, and stopped with
// everything it started when that is over. What afl-fuzz would otherwise ask
// of the machine (a core_pattern that does not pipe, the CPU frequency
// governor, a free core of its own) is waived for afl-fuzz alone through its
// own variables; the machine's settings stay as they are.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct AflFuzzRequest {
  std::filesystem::path folder;                // must exist; afl-fuzz works below it
  std::vector<std::string> target;             // the target's command line
  std::vector<std::vector<std::uint8_t>> seeds;
  // For afl-fuzz, and through it for the target.
  std::vector<std::pair<std::string, std::string>> environment;
  int seconds = 10;                 // afl-fuzz's -V
  std::uint64_t executions = 0;     // -E when not 0: about that many runs, then it ends
  bool deterministic = false;       // -D
  bool until_first_crash = false;   // ends at the first crash found
  bool skip_binary_check = false;   // a launcher starts the target: afl-fuzz cannot see the runner's program
};

struct AflFuzzResult {
  int exit_code = -1;  // -1: killed, or it could not start
  std::string output;
  std::map<std::string, std::string> stats;  // afl-fuzz's fuzzer_stats
  std::vector<std::filesystem::path> crashes;
  std::vector<std::filesystem::path> hangs;

  std::uint64_t number(const std::string& stat) const;
};

AflFuzzResult run_afl_fuzz(const AflFuzzRequest& request);

}  // namespace support
