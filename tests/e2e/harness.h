#pragma once
// Runs the runner under test (the linux-i386 runner, through the emulator where
// needed, or the win64-test runner under wine64) in a folder of its own per
// test. The command comes from the runner-command.txt file that each flavour's
// build writes: the launcher (possibly empty) on the first line, the runner on
// the second. The file is named by --runner-command=PATH on the command line.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

struct RunnerCommand {
  std::string launcher;  // empty: run the runner directly
  std::filesystem::path runner;
  bool windows = false;  // a Windows runner: paths it sees are drive paths
};

// Set by main from --runner-command.
extern std::filesystem::path runner_command_file;

struct RunResult {
  int exit_code = -1;
  std::string standard_error;
};

// A fresh folder per test: <folder>/Runner/ holds a copy of the runner, so its
// base folder (the parent of its own) is <folder>.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs the runner with these arguments, its working folder being folder().
  RunResult run(const std::vector<std::string>& arguments);

  const std::filesystem::path& folder() const { return folder_; }
  bool windows() const { return command_.windows; }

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

}  // namespace e2e
