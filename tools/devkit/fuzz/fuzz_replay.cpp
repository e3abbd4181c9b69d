#include "fuzz_replay.h"

#include <algorithm>
#include <set>

#include "file_bytes.h"
#include "json_text.h"
#include "platform.h"
#include "refused.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;

// The runner's exit codes under DEVRUNNER_CI_EXIT_CODES=1 that tell a replay's end.
constexpr int ci_firmware_exception = 3;
constexpr int ci_failed_self_check = 4;
constexpr int ci_timeout = 5;
constexpr int power_cut_exit = 99;

std::string read_text(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(file.string());
  return {bytes.begin(), bytes.end()};
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::uint32_t runner_timeout_seconds(const FuzzSettings& settings) {
  return std::max<std::uint32_t>(1, (settings.timeout_ms + 999) / 1000);
}

// A device folder of devkit's own below OUT, where the runner writes its
// crash reports.
class ReplayBench {
 public:
  explicit ReplayBench(const FuzzFolder& folder)
      : folder_(folder), staging_(folder.out / "replay"), table_(read_symbol_file(platform::from_utf8(symbols().string()))) {
    if (fs::exists(symbols())) copy_to_new_file(symbols().string(), (staging_.path() / "device.sym").string());
  }

  FindingPlace replay(const fs::path& input) {
    copy_device(folder_.device() / "device.bin");
    RunnerCall call = base_call();
    call.environment = fuzz_variables(folder_.settings);
    call.input = input;
    return place_of(run_runner(folder_, call));
  }

  // Boots `container` as usual (after the cut, when one is given) and gives
  // the crash report it leaves, if any.
  std::optional<std::string> boot(const fs::path& container, const std::optional<InputPowerCut>& cut) {
    copy_device(container);
    if (cut) {
      RunnerCall call = base_call();
      call.environment = {"DEVRUNNER_POWER_CUT=" + power_cut_value(*cut)};
      const RunnerOutcome outcome = run_runner(folder_, call);
      if (outcome.status != power_cut_exit) return std::nullopt;
    }
    run_runner(folder_, base_call());
    const fs::path report = staging_.path() / "device_crash.txt";
    if (!fs::exists(report)) return std::nullopt;
    return read_text(report);
  }

  const SymbolTable* table() const { return table_ ? &*table_ : nullptr; }

 private:
  fs::path symbols() const { return folder_.device() / "device.sym"; }

  RunnerCall base_call() const {
    RunnerCall call;
    call.device_folder = staging_.path().filename().string();
    call.timeout_seconds = runner_timeout_seconds(folder_.settings);
    return call;
  }

  void copy_device(const fs::path& container) {
    std::error_code ignored;
    fs::remove(staging_.path() / "device_crash.txt", ignored);
    write_file_bytes((staging_.path() / "device.bin").string(), read_file_bytes(container.string()));
  }

  FindingPlace place_of(const RunnerOutcome& outcome) const {
    const fs::path report = staging_.path() / "device_crash.txt";
    if ((outcome.status == ci_firmware_exception || outcome.status == ci_timeout) && fs::exists(report)) {
      FindingPlace place = crash_report_place(read_text(report), table());
      place.source = source_line(place.file, place.line);
      return place;
    }
    FindingPlace place;
    switch (outcome.status) {
      case ci_failed_self_check: place.what = "a failed self-check (ReportSelfCheck(0))"; break;
      case 0: place.what = "no crash when replayed once"; break;
      default:
        place.what = "the replay ended with exit code " + std::to_string(outcome.status) +
                     (outcome.errors.empty() ? "" : ": " + first_line(outcome.errors));
    }
    return place;
  }

  const FuzzFolder& folder_;
  StagingFolder staging_;
  std::optional<SymbolTable> table_;
};

bool is_finding(const fs::directory_entry& entry) {
  return entry.is_regular_file() && entry.path().filename().string().starts_with("id:");
}

// The reproducing folder of `input` in `target`, a new folder.
void write_reproduction(const FuzzFolder& folder, ReplayBench& bench, const fs::path& input, const fs::path& target,
                        FindingGroup& group) {
  const ReplayContainer replay = replay_container(read_file_bytes((folder.device() / "device.bin").string()),
                                                  folder.settings.window, read_file_bytes(input.string()),
                                                  folder.settings.power_cut);
  fs::create_directories(target);
  write_file_bytes((target / "device.bin").string(), replay.container);
  write_file_bytes((target / "input").string(), read_file_bytes(input.string()));
  const fs::path symbols = folder.device() / "device.sym";
  if (fs::exists(symbols)) copy_to_new_file(symbols.string(), (target / "device.sym").string());
  const std::optional<std::string> report = bench.boot(target / "device.bin", replay.cut);
  if (report) write_file_bytes((target / "device_crash.txt").string(), {report->begin(), report->end()});
  if (replay.cut) {
    group.reproduction_note = "with DEVRUNNER_POWER_CUT=" + power_cut_value(*replay.cut) + ", then booted again";
  }
}

}  // namespace

std::vector<Finding> finding_inputs(const FuzzFolder& folder) {
  std::vector<Finding> found;
  std::error_code error;
  if (!fs::is_directory(folder.findings(), error)) return found;
  std::vector<fs::path> instances;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder.findings())) {
    if (entry.is_directory()) instances.push_back(entry.path());
  }
  std::sort(instances.begin(), instances.end());
  std::set<std::vector<std::uint8_t>> seen;
  for (const fs::path& instance : instances) {
    for (const auto& [kind, name] : {std::pair{FindingKind::crash, "crashes"}, std::pair{FindingKind::hang, "hangs"}}) {
      if (!fs::is_directory(instance / name, error)) continue;
      std::vector<fs::path> inputs;
      for (const fs::directory_entry& entry : fs::directory_iterator(instance / name)) {
        if (is_finding(entry)) inputs.push_back(entry.path());
      }
      std::sort(inputs.begin(), inputs.end());
      for (const fs::path& input : inputs) {
        if (seen.insert(read_file_bytes(input.string())).second) found.push_back({input.string(), kind, {}});
      }
    }
  }
  return found;
}

FuzzReport make_fuzz_report(const FuzzFolder& folder) {
  std::vector<Finding> findings = finding_inputs(folder);
  ReplayBench bench(folder);
  for (Finding& finding : findings) finding.place = bench.replay(finding.input);
  FuzzReport report{folder.out.string(), folder.settings.blind, group_findings(findings)};

  const fs::path target = folder.out / "report";
  StagingFolder staging(target);
  for (std::size_t i = 0; i < report.groups.size(); ++i) {
    FindingGroup& group = report.groups[i];
    const std::string name = std::to_string(i + 1);
    write_reproduction(folder, bench, group.findings.front().input, staging.path() / name, group);
    group.reproduction = (target / name).string();
  }
  const std::string text = report_text(report);
  write_file_bytes((staging.path() / "report.txt").string(), {text.begin(), text.end()});
  const std::string json = json_text(report_json(report), 2) + "\n";
  write_file_bytes((staging.path() / "report.json").string(), {json.begin(), json.end()});
  staging.publish(target, true);
  return report;
}

FindingGroup reproduce_input(const FuzzFolder& folder, const fs::path& input, const fs::path& target) {
  if (!fs::is_regular_file(input)) throw Refused(input.string() + ": no input file there");
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error)) && !(fs::is_directory(target) && fs::is_empty(target))) {
    throw Refused(target.string() + " is there already: give an absent or empty folder");
  }
  ReplayBench bench(folder);
  const FindingKind kind = input.parent_path().filename() == "hangs" ? FindingKind::hang : FindingKind::crash;
  FindingGroup group{bench.replay(input), {{input.string(), kind, {}}}, target.string(), ""};
  group.findings.front().place = group.place;
  fs::create_directories(fs::absolute(target).parent_path());
  StagingFolder staging(target);
  write_reproduction(folder, bench, input, staging.path(), group);
  staging.publish(target, false);
  return group;
}

}  // namespace devkit
