// devkit fuzz against the runner under test: on the fuzz demo it finds the
// planted fault in a bounded time on one core, its report names the
// planted function's line, and the container it leaves for the group, like
// devkit fuzz repro's, makes the runner write a crash report naming it.
// Bad input is one line, its own exit code, and nothing written; a firmware
// without coverage is fuzzed blind with a line that says so; devrunner.exe,
// which cannot fork, is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "firmware_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::firmware_file;

struct DevkitRun {
  int exit_code = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

std::string read_text(const fs::path& file) {
  std::ostringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

int lines_in(const std::string& text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The files below a folder, by path.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    paths.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The line of the fuzz demo's source that writes through the null pointer.
std::string planted_line() {
  std::ifstream source(std::string(DEVRUNNER_FIRMWARE_SOURCE_DIR) + "/fuzz-demo/fuzz_demo.c");
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (line.find("static void broken_handler(") != std::string::npos) return "fuzz_demo.c:" + std::to_string(number);
  }
  return "no broken_handler in fuzz_demo.c";
}

class DevkitFuzzTest : public e2e::Firmware {
 protected:
  DevkitRun devkit(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> command{DEVKIT_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    devkit::ProgramSetup setup;
    setup.no_input = true;
    setup.output_file = (folder() / "devkit-output.txt").string();
    setup.error_file = (folder() / "devkit-errors.txt").string();
    setup.environment_changes = environment;
    DevkitRun run;
    run.exit_code = devkit::program_ended(devkit::start_program(command, setup), true).value_or(-1);
    run.output = read_text(setup.output_file);
    run.errors = read_text(setup.error_file);
    fs::remove(setup.output_file);
    fs::remove(setup.error_file);
    return run;
  }

  std::vector<std::string> fuzz_command(const std::string& container, const std::string& window,
                                        const std::string& out) {
    return {"fuzz", (folder() / container).string(), "--window", window, (folder() / out).string(),
            "--runner", runner_command().runner.string(), "--quiet"};
  }
};

class DevkitFuzz : public DevkitFuzzTest {
 protected:
  void SetUp() override {
    DevkitFuzzTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (windows()) GTEST_SKIP() << "fuzzing is the Linux runner's (DevkitFuzzUnavailable tests devrunner.exe)";
  }
};

TEST_F(DevkitFuzz, FindsThePlantedFaultAndLeavesAContainerThatReproducesIt) {
  place_file("fuzz-demo.bin", firmware_file("container.fuzz-demo"));
  place_file("fuzz-demo.sym", firmware_file("symbols.fuzz-demo"));
  const e2e::Bytes given = read_file("fuzz-demo.bin");
  std::vector<std::string> command = fuzz_command("fuzz-demo.bin", "nvol+0x100:64", "out");
  command.insert(command.end(), {"--time", "240"});
  // afl-fuzz's own variable ends the run at its first crash: the bound is
  // a functional one, the time is what the finding takes.
  const DevkitRun fuzzed = devkit(command, {"AFL_BENCH_UNTIL_CRASH=1"});
  std::cout << fuzzed.errors << fuzzed.output;
  ASSERT_EQ(fuzzed.exit_code, 3) << fuzzed.errors << fuzzed.output;
  EXPECT_NE(fuzzed.output.find("1. crash: "), std::string::npos) << fuzzed.output;
  EXPECT_NE(fuzzed.output.find(planted_line() + " (code+0x"), std::string::npos) << fuzzed.output;
  EXPECT_NE(fuzzed.output.find("source: static void broken_handler("), std::string::npos) << fuzzed.output;
  EXPECT_NE(fuzzed.errors.find("fuzz: "), std::string::npos) << "the progress lines";
  EXPECT_EQ(fuzzed.errors.find("blind"), std::string::npos) << "the demo is built with coverage";
  EXPECT_EQ(read_file("fuzz-demo.bin"), given) << "the container given is left as it is";

  // The group's container makes the runner write a crash report naming the place.
  const fs::path group = folder() / "out" / "report" / "1";
  EXPECT_NE(read_text(group / "device_crash.txt").find(planted_line()), std::string::npos);
  place_file("Dev1/device.bin", read_file("out/report/1/device.bin"));
  place_file("Dev1/device.sym", read_file("out/report/1/device.sym"));
  const e2e::RunResult booted = run({"-fw", "Dev1"});
  EXPECT_EQ(booted.exit_code, 0) << booted.standard_error;
  EXPECT_NE(read_text(folder() / "Dev1" / "device_crash.txt").find("where: code+0x"), std::string::npos);
  EXPECT_NE(read_text(folder() / "Dev1" / "device_crash.txt").find(planted_line()), std::string::npos);

  // devkit fuzz repro gives the same for one input; devkit fuzz report the same groups.
  std::vector<fs::path> crashes;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder() / "out" / "findings" / "main" / "crashes")) {
    if (entry.path().filename().string().starts_with("id:")) crashes.push_back(entry.path());
  }
  ASSERT_FALSE(crashes.empty());
  const DevkitRun repro = devkit({"fuzz", "repro", crashes.front().string(), "-o", (folder() / "repro").string()});
  EXPECT_EQ(repro.exit_code, 3) << repro.errors << repro.output;
  EXPECT_NE(repro.output.find(planted_line()), std::string::npos) << repro.output;
  EXPECT_NE(read_text(folder() / "repro" / "device_crash.txt").find(planted_line()), std::string::npos);
  EXPECT_EQ(read_file("repro/device.bin"), read_file("out/report/1/device.bin"));

  const DevkitRun report = devkit({"fuzz", "report", (folder() / "out").string(), "--json"});
  EXPECT_EQ(report.exit_code, 3) << report.errors;
  const nlohmann::json json = nlohmann::json::parse(report.output, nullptr, false);
  ASSERT_TRUE(json.is_object()) << report.output;
  ASSERT_EQ(json["groups"].size(), 1u);
  EXPECT_EQ("fuzz_demo.c:" + std::to_string(json["groups"][0]["place"]["line"].get<int>()), planted_line());
}

TEST_F(DevkitFuzz, BadInputIsOneLineItsExitCodeAndNothingWritten) {
  place_file("fuzz-demo.bin", firmware_file("container.fuzz-demo"));
  place_file("not-a-runner", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  place_file("theirs/notes.txt", {'m', 'i', 'n', 'e'});
  const std::string runner = runner_command().runner.string();
  const std::string out = (folder() / "out").string();
  const std::string demo = (folder() / "fuzz-demo.bin").string();
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> environment;
    int exit_code;
    std::string says;  // in its one line
  };
  const Case cases[] = {
      {{"fuzz", demo, "--window", "nvol+0x10:0x20", out, "--runner", runner}, {}, 1,
       "devkit: the window nvol+0x10:0x20 overlaps the boot control block"},
      {{"fuzz", demo, "--window", "nvol+0x3ff0:0x20", out, "--runner", runner}, {}, 1,
       "devkit: the window nvol+0x3ff0:0x20 reaches past the non-volatile area's 0x4000 bytes"},
      {{"fuzz", demo, "--window", "nvol+0x100:64", out, "--runner", runner}, {"PATH=/nonexistent"}, 1,
       "devkit: afl-fuzz is not on the PATH"},
      {{"fuzz", demo, "--window", "nvol+0x100:64", out, "--runner", (folder() / "not-a-runner").string()}, {}, 1,
       "is no runner program"},
      {{"fuzz", demo, "--window", "nvol+0x100:64", (folder() / "theirs").string(), "--runner", runner}, {}, 1,
       "holds files that are not a devkit fuzz run's"},
      {{"fuzz", (folder() / "absent.bin").string(), "--window", "nvol+0x100:64", out, "--runner", runner}, {}, 1,
       "absent.bin"},
      {{"fuzz", demo, "--window", "nvol+0x100", out, "--runner", runner}, {}, 2, "is not nvol+OFFSET:LENGTH"},
      {{"fuzz", "report", out}, {}, 1, "no devkit fuzz run there"},
  };
  const std::vector<std::string> before = tree(folder());
  for (const Case& c : cases) {
    const DevkitRun refused = devkit(c.command, c.environment);
    EXPECT_EQ(refused.exit_code, c.exit_code) << c.says << ": " << refused.errors;
    EXPECT_NE(refused.errors.find(c.says), std::string::npos) << refused.errors;
    if (c.exit_code == 1) {
      EXPECT_EQ(lines_in(refused.errors), 1) << refused.errors;
    }
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(tree(folder()), before) << c.says << ": nothing in OUT, nothing beside it";
  }
}

TEST_F(DevkitFuzz, FirmwareWithoutCoverageIsFuzzedBlindAndSaysSo) {
  place_file("careful.bin", firmware_file("container.counter-careful"));
  std::vector<std::string> command = fuzz_command("careful.bin", "nvol+0x2000:16", "out");
  command.insert(command.end(), {"--time", "2"});
  const DevkitRun fuzzed = devkit(command);
  EXPECT_EQ(fuzzed.exit_code, 0) << fuzzed.errors << fuzzed.output;
  EXPECT_NE(fuzzed.errors.find("devkit fuzz: the firmware imports no __sanitizer_cov_trace_pc, so afl-fuzz fuzzes "
                               "it blind"),
            std::string::npos)
      << fuzzed.errors;
  EXPECT_NE(fuzzed.output.find("devkit fuzz: 0 crashes, 0 hangs"), std::string::npos) << fuzzed.output;
  EXPECT_NE(fuzzed.output.find("fuzzed blind"), std::string::npos) << fuzzed.output;

  // The folder is ours now: a second run goes on in it, its -t the folder's
  // from then on; another window, or another runner, is refused.
  command.insert(command.end(), {"--timeout", "3000"});
  const DevkitRun again = devkit(command);
  EXPECT_EQ(again.exit_code, 0) << again.errors;
  EXPECT_NE(read_text(folder() / "out" / "devkit-fuzz.json").find("\"timeout_ms\": 3000"), std::string::npos);
  const fs::path other_runner = folder() / "other" / runner_command().runner.filename();
  fs::create_directories(other_runner.parent_path());
  fs::copy_file(runner_command().runner, other_runner);
  std::ofstream(other_runner, std::ios::app) << "x";
  fs::permissions(other_runner, fs::perms::owner_all);
  std::vector<std::string> on_another = fuzz_command("careful.bin", "nvol+0x2000:16", "out");
  on_another[std::find(on_another.begin(), on_another.end(), "--runner") - on_another.begin() + 1] =
      other_runner.string();
  on_another.insert(on_another.end(), {"--time", "2"});
  const DevkitRun elsewhere = devkit(on_another);
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_NE(elsewhere.errors.find("was fuzzed on another runner"), std::string::npos) << elsewhere.errors;
  const DevkitRun other = devkit(fuzz_command("careful.bin", "nvol+0x2000:32", "out"));
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.errors.find("holds a fuzz run of another container, window or mode"), std::string::npos)
      << other.errors;
}

// The runner finds its options anywhere in its command line, its own path
// included: OUT's folder names must not reach it.
TEST_F(DevkitFuzz, OutMayLieInAFolderNamedLikeTheRunnersOptions) {
  place_file("careful.bin", firmware_file("container.counter-careful"));
  fs::create_directories(folder() / "acme-fw -debug");
  std::vector<std::string> command = fuzz_command("careful.bin", "nvol+0x2000:16", "acme-fw -debug/out");
  command.insert(command.end(), {"--time", "2"});
  const DevkitRun fuzzed = devkit(command);
  EXPECT_EQ(fuzzed.exit_code, 0) << fuzzed.errors << fuzzed.output;
  EXPECT_NE(fuzzed.output.find("devkit fuzz: 0 crashes, 0 hangs"), std::string::npos) << fuzzed.output;
}

TEST_F(DevkitFuzz, SigtermEndsTheRunWithTheReportAnd143) {
  place_file("careful.bin", firmware_file("container.counter-careful"));
  std::vector<std::string> command{DEVKIT_PROGRAM};
  const std::vector<std::string> fuzz = fuzz_command("careful.bin", "nvol+0x2000:16", "out");
  command.insert(command.end(), fuzz.begin(), fuzz.end());
  devkit::ProgramSetup setup;
  setup.no_input = true;
  setup.output_file = (folder() / "devkit-output.txt").string();
  setup.error_file = (folder() / "devkit-errors.txt").string();
  const int pid = devkit::start_program(command, setup);
  const fs::path queue = folder() / "out" / "findings" / "main" / "queue";
  for (int i = 0; i < 600 && !fs::exists(queue); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(queue)) << "afl-fuzz started";
  ::kill(pid, SIGTERM);
  EXPECT_EQ(devkit::program_ended(pid, true), 143) << read_text(setup.error_file);
  EXPECT_NE(read_text(setup.output_file).find("devkit fuzz: 0 crashes, 0 hangs"), std::string::npos)
      << read_text(setup.output_file) << read_text(setup.error_file);
  EXPECT_TRUE(fs::exists(folder() / "out" / "report" / "report.txt"));
}

// Ctrl-C during the report's replays ends the runner replaying and devkit
// with it, and leaves the report before as it was.
TEST_F(DevkitFuzz, CtrlCEndsTheReportWithTheRunnerItReplaysOn) {
  place_file("careful.bin", firmware_file("container.counter-careful"));
  std::vector<std::string> command = fuzz_command("careful.bin", "nvol+0x2000:16", "out");
  command.insert(command.end(), {"--time", "1"});
  ASSERT_EQ(devkit(command).exit_code, 0);
  const std::string report_before = read_text(folder() / "out" / "report" / "report.txt");
  place_file("out/findings/main/crashes/id:000000,sig:11", {'F', 'Z'});
  // A runner that replays for ever, and tells where it runs.
  const fs::path runner = folder() / "out" / "bin" / "devrunner";
  const std::string slow = "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n";
  fs::remove(runner);
  place_file("out/bin/devrunner", {slow.begin(), slow.end()});
  fs::permissions(runner, fs::perms::owner_all);

  std::vector<std::string> report{DEVKIT_PROGRAM, "fuzz", "report", (folder() / "out").string()};
  devkit::ProgramSetup setup;
  setup.no_input = true;
  setup.output_file = (folder() / "devkit-output.txt").string();
  setup.error_file = (folder() / "devkit-errors.txt").string();
  const int pid = devkit::start_program(report, setup);
  const fs::path pid_file = runner.string() + ".pid";
  std::error_code absent;
  for (int i = 0; i < 600 && (fs::file_size(pid_file, absent) == 0 || absent); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(devkit::program_ended(pid, true), 130) << read_text(setup.error_file);
  EXPECT_EQ(read_text(setup.output_file), "") << "no report of an interrupted replay";
  EXPECT_EQ(read_text(folder() / "out" / "report" / "report.txt"), report_before);
  const int replaying = std::atoi(read_text(pid_file).c_str());
  ASSERT_GT(replaying, 0);
  EXPECT_NE(::kill(replaying, 0), 0) << "the replaying runner is ended";
  for (const std::string& name : tree(folder() / "out")) {
    EXPECT_EQ(name.find(".devkit-"), std::string::npos) << name << ": a staging folder left";
  }
}

// devrunner.exe keeps one boot per run: Windows has no fork.
class DevkitFuzzUnavailable : public DevkitFuzzTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!windows()) GTEST_SKIP() << "the Linux runner forks";
  }
};

TEST_F(DevkitFuzzUnavailable, RefusesTheWindowsRunner) {
  place_file("fuzz-demo.bin", 600, 0x5A);
  const std::vector<std::string> before = tree(folder());
  const DevkitRun refused = devkit(fuzz_command("fuzz-demo.bin", "nvol+0x100:64", "out"));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.errors.find("is a Windows runner, which cannot fuzz: snapshot boots need fork"),
            std::string::npos)
      << refused.errors;
  EXPECT_EQ(lines_in(refused.errors), 1);
  EXPECT_EQ(tree(folder()), before);
}

}  // namespace
