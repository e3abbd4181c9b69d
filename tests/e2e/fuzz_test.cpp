// Snapshot boots against each runner: afl-fuzz (Debian's, as it is) drives
// the Linux runner directly and finds the planted fault of the fuzz demo
// through the firmware's coverage, and with power cuts the naive counter's
// torn record; no run changes device.bin or the folder beside it, and every
// run starts from the snapshot's device. One input replayed outside afl-fuzz
// gives the runner's own reports and crash report. devrunner.exe, which
// cannot fork, refuses the mode, and boots firmware built for fuzzing like
// any other.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "afl_fuzz.h"
#include "device_host.h"
#include "firmware_fixture.h"
#include "sha256.h"
#include "snapshot_boot.h"

namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using e2e::firmware_file;
using e2e::RunResult;
using e2e::step;

// The fuzz demo's record, its planted fault, and where the tests look for it.
constexpr char demo_window[] = "nvol+0x100:64";
const Bytes demo_record{'F', 'Z', 'R', 'C', 2, 1, 'h', 'i'};
const Bytes demo_fault{'F', 'Z', 'R', 'C', 3, 0x7F};
// Bytes that the counters and the boot count never read.
constexpr char unread_window[] = "nvol+0x2000:16";
// The boot count firmware's record.
constexpr std::uint32_t boot_count_offset = 0x1000;

using Environment = std::vector<std::pair<std::string, std::string>>;

// The files of a folder and the SHA-256 of their bytes, in hexadecimal.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const Sha256Digest digest = sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::string text;
    for (const std::uint8_t byte : digest) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 0xF];
    }
    files[entry.path().filename()] = text;
  }
  return files;
}

int lines_in(const std::string& text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// Runs with the fuzzing variables set for the runner alone.
class FuzzRunner : public e2e::Firmware {
 protected:
  RunResult replay(const Environment& environment, const Bytes& input, const std::vector<std::string>& extra = {}) {
    place_file("input.bin", input);
    std::vector<std::unique_ptr<e2e::ScopedEnvironment>> set;
    for (const auto& [name, value] : environment) set.push_back(std::make_unique<e2e::ScopedEnvironment>(name.c_str(), value));
    std::vector<std::string> arguments{"-fw", "Dev1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run_with_input(arguments, folder() / "input.bin");
  }
  std::map<std::string, std::string> device_folder() const { return files_in(folder() / "Dev1"); }
};

class Fuzz : public FuzzRunner {
 protected:
  void SetUp() override {
    FuzzRunner::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (windows()) GTEST_SKIP() << "snapshot boots are the Linux runner's (FuzzUnavailable tests devrunner.exe)";
  }

  // Dev1 with the container `key`, booted once, so that the snapshot is of
  // a Normal boot pass.
  void place_booted(const std::string& key) {
    place_file("Dev1/device.bin", firmware_file(key));
    const RunResult booted = run({"-fw", "Dev1"});
    ASSERT_EQ(booted.exit_code, 0) << booted.standard_error;
  }

  support::AflFuzzResult fuzz(const Environment& environment, const Bytes& seed, int seconds,
                              std::uint64_t executions = 0, bool until_first_crash = false) {
    support::AflFuzzRequest request;
    request.folder = folder();
    request.target = runner_argv();
    request.target.insert(request.target.end(), {"-fw", "Dev1"});
    request.seeds = {seed};
    request.environment = environment;
    request.seconds = seconds;
    request.executions = executions;
    request.deterministic = true;
    request.until_first_crash = until_first_crash;
    request.skip_binary_check = !runner_command().launcher.empty();
    support::AflFuzzResult result = support::run_afl_fuzz(request);
    std::cout << "afl-fuzz: " << result.number("execs_done") << " runs, " << result.stats["execs_per_sec"]
              << " runs/s, " << result.crashes.size() << " crashes, " << result.hangs.size() << " hangs\n";
    RecordProperty("execs_per_sec", result.stats["execs_per_sec"]);
    return result;
  }

  Bytes read_input(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    return {bytes.begin(), bytes.end()};
  }
};

TEST_F(Fuzz, AflFindsThePlantedFaultThroughTheFirmwaresCoverage) {
  place_booted("container.fuzz-demo");
  const auto before = device_folder();
  const support::AflFuzzResult found = fuzz({{fuzz_variable, demo_window}}, demo_record, 120, 0, true);
  EXPECT_EQ(found.exit_code, 0) << found.output;
  ASSERT_FALSE(found.crashes.empty()) << found.output;
  EXPECT_GT(found.number("corpus_count"), 1u) << "coverage led afl-fuzz to new paths";
  EXPECT_EQ(device_folder(), before) << "no run changed device.bin or wrote beside it";

  // The crash, replayed, is the planted fault, with its crash report.
  const RunResult replayed = replay({{fuzz_variable, demo_window}}, read_input(found.crashes.front()));
  EXPECT_EQ(replayed.exit_code, 0) << "a firmware exception is no fatal failure";
  EXPECT_NE(replayed.standard_error.find("Error in Main. Exit with exception."), std::string::npos)
      << replayed.standard_error;
  EXPECT_TRUE(fs::exists(folder() / "Dev1" / "device_crash.txt"));
  const std::string crash = found.crashes.front().filename();
  EXPECT_NE(crash.find("sig:11"), std::string::npos) << crash << ": killed by the fault's own SIGSEGV";
}

TEST_F(Fuzz, NoRunChangesTheDeviceNorSeesAnotherRunsWrites) {
  // Each boot counts on from the count it expects, and faults when it
  // finds another: the next normal boot of a device whose count a boot has
  // moved faults.
  place_booted("container.boot-count");
  Bytes device = read_file("Dev1/device.bin");
  const std::uint32_t record = e2e::nvol_offset(device) + boot_count_offset;
  const std::uint32_t count = e2e::take<std::uint32_t>(device, record);
  EXPECT_EQ(count, 1u);
  std::memcpy(device.data() + record + 4, &count, 4);
  place_file("Dev1/device.bin", device);
  const auto before = device_folder();

  const support::AflFuzzResult fuzzed = fuzz({{fuzz_variable, unread_window}}, Bytes{1, 2, 3, 4}, 60, 3000);
  EXPECT_EQ(fuzzed.exit_code, 0) << fuzzed.output;
  EXPECT_GE(fuzzed.number("execs_done"), 1000u) << fuzzed.output;
  EXPECT_TRUE(fuzzed.crashes.empty()) << "a run found a count other than the snapshot's";
  EXPECT_EQ(device_folder(), before) << "device.bin's digest and the folder are as before";

  EXPECT_EQ(run({"-fw", "Dev1"}).exit_code, 0);
  const RunResult moved_on = run({"-fw", "Dev1", "-uselogfile"});
  EXPECT_EQ(log(), e2e::exception_run) << "the firmware tells a device whose count moved";
  EXPECT_EQ(moved_on.exit_code, 0);
}

TEST_F(Fuzz, PowerCutsFindWhatOnlyACutAndARebootReach) {
  place_booted("container.counter-naive");
  const auto before = device_folder();
  const Environment cut{{fuzz_variable, unread_window}, {fuzz_power_cut_variable, "1"},
                        {fuzz_self_check_variable, "1"}};
  const Bytes seed{0, 0, 0, 'A', 'A'};
  const support::AflFuzzResult found = fuzz(cut, seed, 60, 0, true);
  ASSERT_FALSE(found.crashes.empty()) << found.output;
  EXPECT_NE(found.crashes.front().filename().string().find("sig:06"), std::string::npos)
      << "the failed self-check is SIGABRT";
  EXPECT_EQ(device_folder(), before);

  // The input cuts the naive counter between its two writes (or tears the
  // first), and the boot after the cut finds the record torn.
  const Bytes torn = read_input(found.crashes.front());
  const RunResult replayed = replay(cut, torn);
  EXPECT_EQ(replayed.exit_code, 0) << replayed.standard_error;
  EXPECT_NE(replayed.standard_error.find("devrunner: power cut "), std::string::npos) << replayed.standard_error;
  EXPECT_NE(replayed.standard_error.find("the firmware reports a failed self-check"), std::string::npos);
  EXPECT_EQ(device_folder(), before);

  // Without the cut no input reaches it: the window holds nothing the
  // firmware reads.
  const support::AflFuzzResult uncut =
      fuzz({{fuzz_variable, unread_window}, {fuzz_self_check_variable, "1"}}, seed, 60, 2000);
  EXPECT_TRUE(uncut.crashes.empty());
  EXPECT_GE(uncut.number("execs_done"), 1000u) << uncut.output << "\nfirmware without coverage is fuzzed blind";
  const RunResult not_cut = replay({{fuzz_variable, unread_window}, {fuzz_self_check_variable, "1"}}, torn);
  EXPECT_EQ(not_cut.standard_error.find("self-check"), std::string::npos) << not_cut.standard_error;
}

TEST_F(Fuzz, ReplayRunsOneInputWithTheRunnersReports) {
  // A delivered container: the first boot's extension and erasure are made
  // in memory.
  place_file("Dev1/device.bin", firmware_file("container.fuzz-demo"));
  const auto delivered = device_folder();
  RunResult replayed = replay({{fuzz_variable, demo_window}}, demo_record, {"-uselogfile"});
  EXPECT_EQ(replayed.exit_code, 0) << replayed.standard_error;
  EXPECT_EQ(replayed.standard_error, "");
  EXPECT_EQ(device_folder(), delivered) << "no extension, no marker, no log";

  replayed = replay({{fuzz_variable, demo_window}}, demo_fault, {"-uselogfile"});
  EXPECT_EQ(replayed.exit_code, 0);
  EXPECT_EQ(replayed.standard_error, "Error in Main. Exit with exception.\n") << "reported as a line, not logged";
  auto after = device_folder();
  EXPECT_EQ(after.erase("device_crash.txt"), 1u) << "the crash report";
  EXPECT_EQ(after, delivered);

  // A master reset that the firmware asks for, and cuts among its writes,
  // stay in memory too: the boot after such a cut finishes the reset from
  // the marker held in memory.
  const Bytes resetting = e2e::scripted({step(DEVICE_OP_BOOT_ACTION, DEVICE_BOOT_MASTER_RESET)});
  place_file("Dev1/device.bin", resetting);
  const auto scripted = device_folder();
  replayed = replay({{fuzz_variable, unread_window}}, Bytes{});
  EXPECT_EQ(replayed.exit_code, 0) << replayed.standard_error;
  std::vector<std::uint8_t> resets_writes;
  {
    place_file("Dev1/device.bin", resetting);
    const e2e::ScopedEnvironment listed(power_cut_variable, "list");
    const RunResult listing = run({"-fw", "Dev1"});
    std::istringstream lines(listing.standard_error);
    for (std::string line; std::getline(lines, line);) {
      unsigned event = 0;
      if (std::sscanf(line.c_str(), "write event %u: the runner's first write", &event) == 1 && event < 256 &&
          line.find("the runner's first write") != std::string::npos) {
        resets_writes.push_back(static_cast<std::uint8_t>(event));
      }
    }
    place_file("Dev1/device.bin", resetting);
  }
  ASSERT_GE(resets_writes.size(), 2u) << "the master reset erases page by page";
  for (const std::uint8_t event : resets_writes) {
    replayed = replay({{fuzz_variable, unread_window}, {fuzz_power_cut_variable, "1"}}, Bytes{event, 0, 0});
    EXPECT_EQ(replayed.exit_code, 0) << int(event) << ": " << replayed.standard_error;
    EXPECT_NE(replayed.standard_error.find("power cut before write event " + std::to_string(event) +
                                           " (the runner's first write"),
              std::string::npos)
        << replayed.standard_error;
  }
  EXPECT_EQ(device_folder(), scripted) << "no marker and no write reached the folder";
}

TEST_F(Fuzz, RefusalsAreOneLineAndWriteNothing) {
  place_booted("container.fuzz-demo");
  const auto before = device_folder();
  struct Case {
    Environment environment;
    std::vector<std::string> extra;
    std::string line;
  };
  const Case cases[] = {
      {{{fuzz_variable, "nvol+0x10:0x20"}}, {},
       "devrunner: the fuzzing window nvol+0x10:0x20 overlaps the boot control block (nvol+0x0 to nvol+0x20), which "
       "the runner reads before the entry\n"},
      {{{fuzz_variable, "nvol+0x3ff0:0x20"}}, {},
       "devrunner: the fuzzing window nvol+0x3ff0:0x20 reaches past the non-volatile area's 0x4000 bytes\n"},
      {{{fuzz_variable, "nvol+0x100"}}, {},
       "devrunner: DEVRUNNER_FUZZ must be nvol+OFFSET:LENGTH (decimal, or hexadecimal after 0x; LENGTH from 1)\n"},
      {{{fuzz_variable, demo_window}, {fuzz_power_cut_variable, "yes"}}, {},
       "devrunner: DEVRUNNER_FUZZ_POWER_CUT must be 1 or 0\n"},
      {{{fuzz_variable, demo_window}, {power_cut_variable, "3"}}, {},
       "devrunner: DEVRUNNER_POWER_CUT cannot be combined with DEVRUNNER_FUZZ, whose runs DEVRUNNER_FUZZ_POWER_CUT=1 "
       "cuts\n"},
      {{{fuzz_variable, demo_window}}, {"-uselogfile", "-debug"},
       "devrunner: DEVRUNNER_FUZZ does not take -debug or -vistal: its runs are no IDE's\n"},
  };
  for (const Case& c : cases) {
    const RunResult refused = replay(c.environment, demo_record, c.extra);
    EXPECT_EQ(refused.exit_code, 1) << c.line;
    EXPECT_EQ(refused.standard_error, c.line);
    EXPECT_EQ(device_folder(), before) << c.line;
  }
}

// devrunner.exe keeps one boot per run: Windows has no fork.
class FuzzUnavailable : public FuzzRunner {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!windows()) GTEST_SKIP() << "the Linux runner forks";
  }
};

TEST_F(FuzzUnavailable, WhereTheSystemCannotFork) {
  place_file("Dev1/device.bin", 600, 0x5A);
  const auto before = device_folder();
  const RunResult refused = replay({{fuzz_variable, demo_window}}, demo_record, {"-uselogfile"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.standard_error,
            "devrunner: snapshot boots need fork, which this system does not have: DEVRUNNER_FUZZ is the Linux "
            "runner's\n");
  EXPECT_EQ(lines_in(refused.standard_error), 1);
  EXPECT_EQ(device_folder(), before);
}

// Firmware built with FUZZ calls the coverage service at every block: with
// no fuzzer it costs nothing and changes nothing.
TEST_F(FuzzRunner, FirmwareBuiltForFuzzingBootsAsAnyOther) {
  Bytes device = firmware_file("container.fuzz-demo");
  EXPECT_EQ(boot(device).exit_code, 0);
  EXPECT_EQ(log(), e2e::clean_run);
  device = container_now();
  std::copy(demo_fault.begin(), demo_fault.end(), device.begin() + e2e::nvol_offset(device) + 0x100);
  EXPECT_EQ(boot(device).exit_code, 0);
  EXPECT_EQ(log(), (e2e::Strings{"Started.", "Terminate.", "Started.", "Error in Main. Exit with exception.",
                                 "Terminate."}));
  EXPECT_TRUE(fs::exists(folder() / "Dev1" / "device_crash.txt"));
}

}  // namespace
