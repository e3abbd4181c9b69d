// devkit as a script sees it: its version, and the one exit-code table that
// every command's --help shows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devkit_program.h"
#include "exit_codes.h"

namespace {

// The whole output is compared, so nothing else may go to standard output.
TEST(DevkitProgram, TellsItsVersion) {
  const devkit::ProgramRun run = devkit::run_devkit({"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.output, "devkit " DEVKIT_VERSION "\n");
}

TEST(DevkitProgram, InspectsJsonTellsTheVersion) {
  const devkit::TempFolder folder;
  const std::string file = (folder.path() / "device.bin").string();
  // 600 zero bytes stand for a file that is no real container: inspect must still exit 0 and write
  // JSON.
  devkit::write_file_bytes(file, std::vector<std::uint8_t>(600, 0));
  const devkit::ProgramRun run = devkit::run_devkit({"inspect", file, "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.errors;
  // The default "" makes a missing member fail the comparison instead of throwing.
  EXPECT_EQ(nlohmann::json::parse(run.output).value("devkit_version", ""), DEVKIT_VERSION) << run.output;
}

TEST(DevkitProgram, EveryCommandsHelpEndsWithTheExitCodeTable) {
  // Covers the program itself, a command and a command nested in another. The footer reaches the
  // nested one by CLI11's inheritance, which works only for subcommands added after the footer was
  // set.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"--help"}, {"powercut", "--help"}, {"powercut", "merge", "--help"}, {"image", "--help"}}) {
    const devkit::ProgramRun run = devkit::run_devkit(command);
    EXPECT_EQ(run.exit_code, 0) << command.front();
    EXPECT_NE(run.output.find(devkit::exit_code_table), std::string::npos) << command.front() << ":\n" << run.output;
  }
}

// CLI11 has exit codes of its own for parse errors; run_command maps each that is not 0 to
// exit_usage. The cases are no command, an unknown command, a command without its arguments and an
// unknown option.
TEST(DevkitProgram, AUsageErrorIsTwo) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, {"no-such-command"}, {"powercut", "merge"}, {"image", "--no-such-option"}}) {
    EXPECT_EQ(devkit::run_devkit(command).exit_code, devkit::exit_usage) << command.size();
  }
}

}  // namespace
