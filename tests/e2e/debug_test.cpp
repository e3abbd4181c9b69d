// devkit debug with the Linux runner: gdb, in batch mode, stops in the
// firmware at breakpoints set before the firmware started and names the
// firmware's functions and lines, natively or under qemu-i386 as the kernel
// decides; a fault seen by gdb still reaches the runner's crash report.
#include <filesystem>
#include <fstream>

#include "debug_session.h"
#include "firmware_fixture.h"
#include "refused.h"

namespace {

using e2e::firmware_file;

class Debug : public e2e::Firmware {
 protected:
  void SetUp() override {
    Firmware::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (windows()) GTEST_SKIP() << "devkit debug runs gdb on the Linux runner; devrunner.exe is not debugged this way";
  }

  // The runner copy of this test, the launcher as qemu, gdb's output logged
  // to a file, and a bound on the whole session.
  devkit::DebugRequest request() const {
    std::ifstream in(e2e::runner_command_file);
    std::string launcher, runner;
    std::getline(in, launcher);
    std::getline(in, runner);
    devkit::DebugRequest request;
    request.runner = (folder() / "Runner" / std::filesystem::path(runner).filename()).string();
    request.device = "Dev1";
    request.use_log_file = true;
    if (!launcher.empty()) request.qemu = launcher;
    request.batch = true;
    request.session_timeout_seconds = 120;
    request.gdb_commands = {"set logging file " + gdb_log().string(), "set logging overwrite on",
                            "set logging enabled on"};
    return request;
  }
  std::filesystem::path gdb_log() const { return folder() / "gdb.txt"; }
  std::string gdb_output() const {
    std::ifstream in(gdb_log());
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Each text found in `output`, each after the one before.
void expect_in_order(const std::string& output, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = output.find(text, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << text << "\" after offset " << at << " in:\n" << output;
    at = found + text.size();
  }
}

TEST_F(Debug, BreaksInTheFirmwareAndNamesItsFunctionsAndLines) {
  place_file("Dev1/device.bin", firmware_file("container.crash"));
  place_file("Dev1/device.sym", firmware_file("symbols.crash"));
  devkit::DebugRequest session = request();
  session.breakpoints = {"device_main", "crash_inner"};
  for (const char* command : {"continue", "bt", "list", "continue", "bt", "continue", "continue"}) {
    session.gdb_commands.push_back(command);
  }
  EXPECT_EQ(devkit::debug_firmware(session), 0);
  const std::string output = gdb_output();
  expect_in_order(output, {"Breakpoint 1, device_main", "crash.c:", "#0  device_main", "crash_outer(boot_state);",
                           "Breakpoint 2, crash_inner", "#0  crash_inner", "#1  ", "crash_middle", "#2  ",
                           "crash_outer", "#3  ", "device_main", "SIGSEGV", "exited normally"});
  EXPECT_TRUE(std::filesystem::exists(folder() / "Dev1" / "device_crash.txt"))
      << "the fault that gdb passed on reaches the runner's crash report";
  EXPECT_EQ(log(), e2e::exception_run);
}

TEST_F(Debug, ARunnerThatEndsBeforeItWaitsIsReported) {
  place_file("Dev1/device.sym", firmware_file("symbols.crash"));
  try {
    devkit::debug_firmware(request());
    FAIL() << "a runner without a container was debugged";
  } catch (const devkit::Refused& e) {
    EXPECT_NE(std::string(e.what()).find("waited for the debugger"), std::string::npos) << e.what();
  }
}

}  // namespace
