#pragma once
// The fixture of the tests that boot real firmware in the runner: one device
// folder Dev1 beside the runner, run in log mode, and the test firmware's
// report read back out of its container.

#include <string>
#include <vector>

#include "firmware_report.h"
#include "harness.h"

namespace e2e {

using Strings = std::vector<std::string>;

inline const Strings clean_run{"Started.", "Terminate."};
inline const Strings exception_run{"Started.", "Error in Main. Exit with exception.", "Terminate."};

// The library-call firmware's full container for this runner's platform.
inline std::string library_call_container(bool windows) {
  return windows ? "container.library-call-windows-full" : "container.library-call-linux-full";
}

class Firmware : public FirmwareTest {
 protected:
  // "demo" or "import" in the form for this runner's platform.
  std::string for_platform(const std::string& name) const { return name + (windows() ? "-windows" : "-linux"); }
  // The folder separator in the texts that the runner hands to the firmware.
  std::string separator() const { return windows() ? "\\" : "/"; }

  RunResult boot(const Bytes& container, const std::vector<std::string>& extra = {}) {
    place_file("Dev1/device.bin", container);
    std::vector<std::string> arguments{"-fw", "Dev1", "-uselogfile"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }
  Bytes container_now() const { return read_file("Dev1/device.bin"); }
  Report report_now() const { return read_report(container_now()); }
  Strings log() const { return log_entries("Dev1"); }
  // Where the test library's import finds it: beside devrunner.exe, or in
  // the working folder for the Linux runner's "./libdevtest.so".
  void place_test_library() {
    if (windows()) {
      place_file("Runner/devtest.dll", firmware_file("library.devtest-windows"));
    } else {
      place_file("libdevtest.so", firmware_file("library.devtest-linux"));
    }
  }

  // Runs a script that must end in the catch-all: the runner reports the
  // exception once, does not reboot and shuts down normally.
  void expect_exception_ends_the_run(const std::vector<DeviceStep>& steps) {
    const auto result = boot(scripted(steps));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(log(), exception_run);
    const Report report = report_now();
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report.header.boots, 1u) << "no reboot after the exception";
    const auto steps_seen = report.steps();
    ASSERT_EQ(steps_seen.size(), steps.size());
    EXPECT_EQ(steps_seen.back().step.status, DEVICE_STEP_PENDING) << "the faulting step never returned";
  }
};

}  // namespace e2e
