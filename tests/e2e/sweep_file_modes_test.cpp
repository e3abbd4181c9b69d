// What a power-cut sweep creates (job folders, runner copies, device files,
// coverage files) is created within the user's umask, with eight jobs at
// once: devkit's threads never change the umask that they and the runners
// they start share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr mode_t user_umask = 027;

class SweepFileModes : public e2e::Firmware {
 protected:
  // A launcher that records the umask each runner starts with and the modes
  // of its job's tree, one file per run, then starts the runner as the real
  // launcher would.
  fs::path recording_launcher() {
    const fs::path script = folder() / "record-modes";
    fs::create_directories(folder() / "modes");
    std::ofstream(script) << "#!/bin/sh\n"
                          << "job=$(dirname \"$(dirname \"$1\")\")\n"
                          << "{ echo \"umask $(umask)\"; find \"$job\" -printf '%m %y%n %p\\n'; } > '"
                          << (folder() / "modes").string() << "/run-$$'\n"
                          << "exec " << runner_command().launcher << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // Every recorded umask and mode, and every coverage file's: what has a
  // bit that the user's umask takes away.
  std::vector<std::string> too_open(const fs::path& coverage) const {
    std::vector<std::string> found;
    std::size_t runs = 0;
    for (const auto& run : fs::directory_iterator(folder() / "modes")) {
      ++runs;
      std::ifstream in(run.path());
      for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string first;
        std::string second;
        fields >> first >> second;
        if (first == "umask") {
          if (std::stoul(second, nullptr, 8) != user_umask) found.push_back(line);
          continue;
        }
        // A file of more than one name is the runner's hard link, which has
        // the runner's own mode.
        const bool hard_link = second.rfind('f', 0) == 0 && second != "f1";
        if (!hard_link && (std::stoul(first, nullptr, 8) & user_umask) != 0) found.push_back(line);
      }
    }
    if (runs == 0) found.push_back("no run was recorded");
    for (const auto& entry : fs::recursive_directory_iterator(coverage)) {
      const auto mode = static_cast<mode_t>(entry.symlink_status().permissions());
      if ((mode & user_umask) != 0) found.push_back(entry.path().string());
    }
    return found;
  }
};

TEST_F(SweepFileModes, EightJobsWithCoverageCreateNothingWiderThanTheUmask) {
  if (windows()) GTEST_SKIP() << "wine's server creates devrunner.exe's files, with a umask of its own";
  const fs::path launcher = recording_launcher();
  const fs::path coverage = folder() / "coverage";
  const std::string command =
      "cd '" + folder().string() + "' && umask 027 && " + DEVKIT_PROGRAM + " powercut '" +
      e2e::firmware_result("container.counter-careful-coverage").string() + "' --runner '" +
      runner_command().runner.string() + "' --launcher '" + launcher.string() + "' --jobs 8 --torn --coverage '" +
      coverage.string() + "' --symbols '" + e2e::firmware_result("symbols.counter-careful-coverage").string() +
      "' >sweep.txt 2>&1";
  for (int sweep = 0; sweep < 10; ++sweep) {
    ASSERT_EQ(std::system(command.c_str()), 0) << std::ifstream(folder() / "sweep.txt").rdbuf();
    for (const std::string& wide : too_open(coverage)) ADD_FAILURE() << "sweep " << sweep << ": " << wide;
  }
}

}  // namespace
