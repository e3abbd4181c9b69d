#pragma once
// devkit fuzz itself: OUT prepared (fuzz_folder.h) or an earlier run there
// taken up, afl-fuzz run on it (one main instance, -M main, with the
// deterministic stage that finds checks made byte by byte, and jobs - 1
// secondaries, -S s2 ...), until afl-fuzz's own time (-V) is up, an
// instance ends, or a stop signal comes, and then the report
// (fuzz_replay.h).
//
// Every refusal comes before OUT is written: OUT is prepared in a folder
// beside it, which takes its place once the container has booted, the
// window fits the booted container and the runner has replayed the seed in
// its snapshot mode. afl-fuzz is given what it would otherwise ask of the
// machine through its own variables (AFL_SKIP_CPUFREQ,
// AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES, AFL_NO_AFFINITY; AFL_SKIP_BIN_CHECK
// where qemu-i386 starts the runner), so that the machine's settings stay
// as they are; the caller's own AFL_ variables pass through to it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_findings.h"
#include "fuzz_stats.h"
#include "fuzz_window.h"

namespace devkit {

struct FuzzRequest {
  std::string container;
  std::string symbols;  // the container's symbol file; empty: the .sym beside it, when there is one
  std::string out;
  std::string runner;   // the Linux runner; empty: the one beside devkit
  std::string qemu = "qemu-i386";
  FuzzWindow window;
  bool power_cut = false;
  bool self_check = false;
  std::uint32_t timeout_ms = 1000;
  unsigned jobs = 1;
  std::optional<std::uint32_t> seconds;  // afl-fuzz's -V; none: until a stop signal
  bool screen = true;                    // afl-fuzz's own screen for the main instance
  std::vector<std::string> afl_options;
};

// Told once, before afl-fuzz starts: the blind firmware's line.
using FuzzNotice = std::function<void(const std::string& line)>;
// Called every few seconds while afl-fuzz runs without its screen.
using FuzzProgressSink = std::function<void(const FuzzProgress& progress)>;

struct FuzzOutcome {
  FuzzReport report;
  int stop_signal = 0;  // the stop signal that ended it; 0 when none did
};

// Refused (Refused) for bad input, a missing afl-fuzz, a runner that cannot
// snapshot, an OUT that is no fuzz folder of ours, or an afl-fuzz that ends
// by itself with a failure.
FuzzOutcome run_fuzz(const FuzzRequest& request, const FuzzNotice& notice, const FuzzProgressSink& progress);

// The progress of the run in OUT's afl-fuzz instances, as their
// fuzzer_stats files tell it.
FuzzProgress read_progress(const std::string& out);

// The Linux runner beside this devkit, as the kit installs them.
std::string runner_beside_devkit();

}  // namespace devkit
