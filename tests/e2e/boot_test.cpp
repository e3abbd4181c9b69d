// devkit boot on the runner under test: how each way a real firmware's boot
// can end comes out of it, in its last line and its exit code, with the
// runner's own lines (its log, its crash report) before that line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "firmware_fixture.h"

namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using e2e::firmware_file;

struct DevkitRun {
  int exit_code = -1;
  std::string output;  // standard output, then standard error
  std::string last_line;  // of standard output
};

std::string read_text(const fs::path& file) {
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

std::string last_line_of(std::string text) {
  while (text.ends_with('\n')) text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

class DevkitBoot : public e2e::Firmware {
 protected:
  // devkit boot of `container`, a file below folder(), on this runner.
  DevkitRun devkit_boot(const std::string& container, std::vector<std::string> options = {}) {
    std::vector<std::string> command{DEVKIT_PROGRAM, "boot", (folder() / container).string(), "--runner",
                                     runner_command().runner.string()};
    if (!runner_command().launcher.empty()) command.insert(command.end(), {"--launcher", runner_command().launcher});
    command.insert(command.end(), options.begin(), options.end());
    devkit::ProgramSetup setup;
    setup.no_input = true;
    setup.output_file = (folder() / "devkit-output.txt").string();
    setup.error_file = (folder() / "devkit-errors.txt").string();
    DevkitRun run;
    run.exit_code = devkit::program_ended(devkit::start_program(command, setup), true).value_or(-1);
    const std::string output = read_text(setup.output_file);
    run.output = output + read_text(setup.error_file);
    run.last_line = last_line_of(output);
    return run;
  }
};

TEST_F(DevkitBoot, TellsEachEndOfABootInItsLastLineAndItsExitCode) {
  place_file("careful.bin", firmware_file("container.counter-careful"));
  place_file("careful.sym", firmware_file("symbols.counter-careful"));
  place_file("crash.bin", firmware_file("container.crash"));
  place_file("crash.sym", firmware_file("symbols.crash"));
  place_file("spins.bin", firmware_file("container.resolver-spins"));
  Bytes refused = firmware_file("container.counter-careful");
  refused.at(300) ^= 0xFF;  // in the device certificate
  place_file("refused.bin", refused);
  // The naive counter, counted once, then torn by hand: its next boot fails
  // its self-check.
  boot(firmware_file("container.counter-naive"));
  Bytes torn = container_now();
  torn.at(e2e::nvol_offset(torn) + 0x1000) ^= 0xFF;
  place_file("torn.bin", torn);

  const struct {
    std::string container;
    std::vector<std::string> options;
    int exit_code;
    std::string last_line;
    std::string also;  // a line of the runner's that the output holds
  } cases[] = {
      // The first boot asks for a reboot, which counts the boot.
      {"careful.bin", {"--check", "nvol+0x1000=1"}, 0, "devkit boot: boots", "device_log.txt: Terminate."},
      {"careful.bin", {"--check", "nvol+0x1000=2"}, 3, "devkit boot: check-failed: nvol+0x1000 is 0x1, not 0x2", ""},
      {"torn.bin", {}, 3, "devkit boot: check-failed: the firmware reports a failed self-check",
       "devrunner: the firmware reports a failed self-check"},
      {"crash.bin", {}, 3, "devkit boot: crash: Error in Main. Exit with exception.", "crash_inner"},
      {"spins.bin", {"--timeout", "1"}, 3, "devkit boot: timeout: Error: the firmware did not return within 1 s.",
       "call: the firmware resolver"},
      {"refused.bin", {}, 3, "devkit boot: refused: Error: HXT3 TAVO DEVICE device cert not ok.", ""},
  };
  for (const auto& c : cases) {
    const DevkitRun run = devkit_boot(c.container, c.options);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.container << ":\n" << run.output;
    EXPECT_EQ(run.last_line, c.last_line) << c.container << ":\n" << run.output;
    EXPECT_NE(run.output.find(c.also), std::string::npos) << c.container << ":\n" << run.output;
  }
  EXPECT_EQ(read_file("careful.bin"), firmware_file("container.counter-careful")) << "the container was booted in place";
}

TEST_F(DevkitBoot, RefusesAMissingContainerWithExitCode1) {
  const DevkitRun run = devkit_boot("missing.bin");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("missing.bin: no container there"), std::string::npos) << run.output;
}

}  // namespace
