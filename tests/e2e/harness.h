#pragma once
// Runs the runner under test (the linux-i386 runner, through the emulator where
// needed, devrunner.exe under 32-bit wine, or the win64-test runner under
// wine64) in a folder of its own per test. The command comes from the
// runner-command.txt file that each flavour's build writes: the launcher
// (possibly empty) on the first line, the runner on the second. The file is
// named by --runner-command=PATH on the command line, the host build's
// firmware manifest by --firmware-manifest=PATH.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct RunnerCommand {
  std::string launcher;  // empty: run the runner directly
  std::filesystem::path runner;
  bool windows = false;  // a Windows runner: paths it sees are drive paths
  bool is_32_bit = false;  // an i386 program: the only kind that runs firmware
};

// Set by main from --runner-command and --firmware-manifest.
extern std::filesystem::path runner_command_file;
extern std::filesystem::path firmware_manifest_file;

// The path that the firmware manifest gives for `key` ("container.scripted",
// "library.devtest-linux"); empty when the manifest has no such line.
std::filesystem::path firmware_result(const std::string& key);

// Sets an environment variable for the runners started while it lives.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int exit_code = -1;
  std::string standard_error;
  int process_id = 0;  // of the program started: the launcher when there is one
};

// A fresh folder per test: <folder>/Runner/ holds a copy of the runner, so its
// base folder (the parent of its own) is <folder>.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs the runner with these arguments, its working folder being folder().
  // `while_running`, when given, is called about every 20 ms meanwhile, so
  // that a test can watch or answer the runner.
  RunResult run(const std::vector<std::string>& arguments, const std::function<void()>& while_running = {});
  // The same with the file `input` as its standard input (otherwise /dev/null).
  RunResult run_with_input(const std::vector<std::string>& arguments, const std::filesystem::path& input,
                           const std::function<void()>& while_running = {});
  // The same without waiting: the process id (-1 when it could not start),
  // for finish() or for the test to stop; standard error goes to `error_file`.
  int start(const std::vector<std::string>& arguments, const std::filesystem::path& error_file,
            const std::filesystem::path& input = {});
  // The launcher (when there is one) and the runner's copy, as a command line begins.
  std::vector<std::string> runner_argv() const;
  // Waits for a started runner: its exit code, -1 when it was killed.
  int finish(int process_id);

  const std::filesystem::path& folder() const { return folder_; }
  bool windows() const { return command_.windows; }
  bool runs_firmware() const { return command_.is_32_bit; }
  const RunnerCommand& runner_command() const { return command_; }

  // Writes a file below folder(), making its folders.
  void place_file(const std::filesystem::path& relative, const std::vector<std::uint8_t>& bytes);
  void place_file(const std::filesystem::path& relative, std::size_t size, std::uint8_t fill);
  std::vector<std::uint8_t> read_file(const std::filesystem::path& relative) const;

  // The entries of the log file in `relative_folder`, time stamps removed; the
  // file must begin with a line break and hold no trailing one.
  std::vector<std::string> log_entries(const std::filesystem::path& relative_folder) const;

 private:
  RunnerCommand command_;
  std::filesystem::path folder_;
};

// A test that runs firmware: skipped, with the reason, for a runner that
// cannot run it; it needs the firmware manifest.
class FirmwareTest : public RunnerTest {
 protected:
  void SetUp() override;
};

}  // namespace e2e
