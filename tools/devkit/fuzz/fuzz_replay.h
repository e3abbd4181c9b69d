#pragma once
// afl-fuzz's findings replayed on the Linux runner: each crashing or
// hanging input once, in its replay mode (DEVRUNNER_FUZZ without afl-fuzz),
// in a device folder of devkit's own below OUT, placed by the crash report it
// writes (fuzz_findings.h). Each group gets a folder that reproduces it
// without the fuzzer: the container with the input in its window (and the
// cut, if the input asks for one, as a note), the symbol file, the input,
// and the crash report that the runner writes when it boots that container
// as usual.

#include <filesystem>
#include <vector>

#include "fuzz_findings.h"
#include "fuzz_folder.h"

namespace devkit {

// The inputs in afl-fuzz's crashes/ and hangs/ folders of every instance, by
// name; one whose bytes an earlier one has is left out.
std::vector<Finding> finding_inputs(const FuzzFolder& folder);

// Replays the findings, groups them, writes the report (report.txt,
// report.json) and each group's reproducing folder (1, 2, ...) into
// OUT/report, which replaces the one before.
FuzzReport make_fuzz_report(const FuzzFolder& folder);

// One input, replayed, and its reproducing folder in `target`, which must
// be absent or empty.
FindingGroup reproduce_input(const FuzzFolder& folder, const std::filesystem::path& input,
                             const std::filesystem::path& target);

}  // namespace devkit
