// devkit debug with the Linux runner: gdb, in batch mode, stops in the
// firmware at breakpoints set before the firmware started, in every boot of
// the run, and names the firmware's functions and lines, natively or under
// qemu-i386 as the kernel decides; a fault seen by gdb still reaches the
// runner's crash report. A symbol file of another image is refused. The
// runner's state file stays in devkit's own folder, the session opens no
// TCP port, and SIGTERM ends everything it started.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "debug_session.h"
#include "external_tools.h"
#include "firmware_fixture.h"
#include "process_watch.h"
#include "refused.h"

namespace {

namespace fs = std::filesystem;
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
  // The runner that request() names, as devkit's programs name it.
  fs::path runner_copy() const { return request().runner; }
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
  EXPECT_FALSE(fs::exists(folder() / "PC_DEVICES.DAT")) << "the runner's state file beside the device folders";
  EXPECT_FALSE(fs::exists(folder() / "Runner" / "PC_DEVICES.DAT"));
}

// How often `text` occurs in `output`.
std::size_t occurrences(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
  return count;
}

// The runner links the firmware anew in every boot, where the areas lie
// then: gdb's breakpoints hit in each, and the backtrace names the
// firmware's frames there too.
TEST_F(Debug, BreaksInEveryBootOfARun) {
  constexpr int boots = 4;
  std::vector<DeviceStep> steps;
  for (int boot = 1; boot < boots; ++boot) {
    steps.insert(steps.end(), {e2e::step(DEVICE_OP_BOOT_ACTION, 1), e2e::step(DEVICE_OP_END_BOOT)});
  }
  place_file("Dev1/device.bin", e2e::scripted(steps));
  place_file("Dev1/device.sym", firmware_file("symbols.scripted"));
  devkit::DebugRequest session = request();
  for (int boot = 0; boot < boots; ++boot) {
    for (const char* command : {"continue", "bt 1"}) session.gdb_commands.push_back(command);
  }
  session.gdb_commands.push_back("continue");
  EXPECT_EQ(devkit::debug_firmware(session), 0);
  const std::string output = gdb_output();
  EXPECT_EQ(occurrences(output, "Breakpoint 1, device_main"), static_cast<std::size_t>(boots)) << output;
  EXPECT_EQ(occurrences(output, "#0  device_main"), static_cast<std::size_t>(boots)) << output;
  expect_in_order(output, {"devkit: boot 2:", "Breakpoint 1, device_main", "devkit: boot 4:",
                           "Breakpoint 1, device_main", "exited normally"});
  EXPECT_EQ(log(), e2e::clean_run);
  EXPECT_EQ(e2e::read_report(container_now()).header.boots, static_cast<std::uint32_t>(boots));
}

// A symbol file made for another image would have gdb stop at wrong
// addresses: refused before the firmware starts, naming both.
TEST_F(Debug, ASymbolFileOfAnotherImageIsRefused) {
  place_file("Dev1/device.bin", firmware_file("container.scripted"));
  place_file("Dev1/device.sym", firmware_file("symbols.crash"));
  try {
    devkit::debug_firmware(request());
    FAIL() << "debugged with the symbols of another image";
  } catch (const devkit::Refused& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("device.sym does not match the firmware: it runs the base image of "), std::string::npos)
        << message;
    EXPECT_NE(message.find("device.bin, which "), std::string::npos) << message;
  }
  EXPECT_EQ(e2e::processes_naming(runner_copy().string()), std::vector<int>{}) << "the runner is left";
}

// A later boot that runs an image the symbol file was not made for (here a
// firmware update into slot 1) runs without symbols, and gdb says so; the
// boots of the symbol file's image keep theirs.
TEST_F(Debug, ABootOfAnotherImageRunsWithoutSymbols) {
  const e2e::Bytes container = e2e::scripted({e2e::step(DEVICE_OP_NVOL_WRITE, 0, 0x81), e2e::step(DEVICE_OP_NVOL_WRITE, 1, 1),
                                   e2e::step(DEVICE_OP_BOOT_ACTION, 1), e2e::step(DEVICE_OP_END_BOOT),
                                   e2e::step(DEVICE_OP_END_BOOT)},
                                  "container.scripted-slots");
  place_file("Dev1/device.bin", container);
  place_file("Dev1/device.sym", firmware_file("symbols.scripted"));
  devkit::DebugRequest session = request();
  for (const char* command : {"continue", "continue"}) session.gdb_commands.push_back(command);
  testing::internal::CaptureStderr();
  const int gdb_exit = devkit::debug_firmware(session);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(gdb_exit, 0);
  const std::string output = gdb_output();
  EXPECT_EQ(occurrences(output, "Breakpoint 1, device_main"), 1u) << output;
  expect_in_order(output, {"Breakpoint 1, device_main",
                           "devkit: boot 2: its image is not the symbol file's: no firmware symbols in this boot",
                           "exited normally"});
  EXPECT_NE(errors.find("devkit: boot 2: it runs slot 1 of "), std::string::npos) << errors;
  EXPECT_EQ(e2e::read_report(container_now()).header.boots, 2u);
}

// --device takes -fw's value as the IDE writes it, escapes and all, and
// finds the runner's section where the runner keeps it.
TEST_F(Debug, ADeviceFolderWithEscapesIsTheOneTheRunnerDecodes) {
  place_file("Proj A/Dev1/device.bin", firmware_file("container.crash"));
  place_file("Proj A/Dev1/device.sym", firmware_file("symbols.crash"));
  devkit::DebugRequest session = request();
  session.device = "Proj%20A/Dev%31";
  for (const char* command : {"continue", "continue"}) session.gdb_commands.push_back(command);
  EXPECT_EQ(devkit::debug_firmware(session), 0);
  expect_in_order(gdb_output(), {"Breakpoint 1, device_main"});
}

// Every line of `output` from the one that begins with `first` up to the one
// that contains `last`, that one included.
std::vector<std::string> lines_between(const std::string& output, const std::string& first, const std::string& last) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (lines.empty() && !line.starts_with(first)) continue;
    lines.push_back(line);
    if (line.find(last) != std::string::npos) break;
  }
  return lines;
}

// The firmware's frame, the entry thunk's, then the runner's frames down to
// main, each named, with no frame that gdb could not place between them.
TEST_F(Debug, TheBacktraceGoesFromTheFirmwareThroughTheEntryThunkIntoTheRunner) {
  place_file("Dev1/device.bin", firmware_file("container.scripted"));
  place_file("Dev1/device.sym", firmware_file("symbols.scripted"));
  devkit::DebugRequest session = request();
  for (const char* command : {"continue", "bt", "continue", "continue"}) session.gdb_commands.push_back(command);
  EXPECT_EQ(devkit::debug_firmware(session), 0);
  const std::vector<std::string> frames = lines_between(gdb_output(), "#0  device_main", " in main (");
  ASSERT_GT(frames.size(), 2u) << gdb_output();
  EXPECT_NE(frames[1].find(" in devrunner_firmware_call ()"), std::string::npos) << frames[1];
  std::string backtrace;
  for (const std::string& frame : frames) backtrace += frame + "\n";
  expect_in_order(backtrace, {"devrunner_firmware_call", "call_entry", "run_guarded", "call_firmware_entry", " main ("});
  EXPECT_EQ(backtrace.find("??"), std::string::npos) << backtrace;
  EXPECT_EQ(gdb_output().find("Backtrace stopped"), std::string::npos) << gdb_output();
}

// qemu's gdb stub listens on a socket in devkit's private folder: no TCP
// socket that qemu or gdb holds listens at any time of the session.
TEST_F(Debug, OpensNoTcpPort) {
  place_file("Dev1/device.bin", firmware_file("container.scripted"));
  place_file("Dev1/device.sym", firmware_file("symbols.scripted"));
  devkit::DebugRequest session = request();
  // The container's first boot asks for a second one.
  for (const char* command : {"continue", "continue", "continue"}) session.gdb_commands.push_back(command);
  const std::set<std::uint64_t> before = e2e::listening_tcp_sockets();
  std::set<std::uint64_t> opened;
  // A jthread, so that a session that throws still stops and joins the watcher.
  std::jthread watcher([&](std::stop_token ended) {
    while (!ended.stop_requested()) {
      const std::set<std::uint64_t> held = e2e::sockets_of_children();
      for (const std::uint64_t socket : e2e::listening_tcp_sockets()) {
        if (!before.contains(socket) && held.contains(socket)) opened.insert(socket);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const int gdb_exit = devkit::debug_firmware(session);
  watcher.request_stop();
  watcher.join();
  EXPECT_EQ(gdb_exit, 0);
  EXPECT_TRUE(opened.empty()) << opened.size() << " TCP sockets listened, the first with inode " << *opened.begin();
  expect_in_order(gdb_output(), {"Breakpoint 1, device_main", "exited normally"});
}

// SIGTERM to devkit while gdb runs the firmware: gdb, the runner (and qemu),
// the temporary folders and the state file's lock go, and devkit ends with
// 128 + SIGTERM.
TEST_F(Debug, SigtermEndsTheSessionWithEverythingItStarted) {
  place_file("Dev1/device.bin", e2e::scripted({e2e::step(DEVICE_OP_FAULT, DEVICE_FAULT_HANG)}));
  place_file("Dev1/device.sym", firmware_file("symbols.scripted"));
  const devkit::DebugRequest session = request();
  std::vector<std::string> arguments{"debug", "--runner", session.runner, "--device", "Dev1", "--qemu", session.qemu,
                                     "--batch"};
  for (const std::string& command : session.gdb_commands) arguments.insert(arguments.end(), {"--gdb-command", command});
  for (const char* command : {"continue", "continue"}) arguments.insert(arguments.end(), {"--gdb-command", command});
  // Short enough for the socket's path; the runner's lock files go there too.
  const devkit::TempFolder temporary;
  const int devkit_pid = e2e::start_devkit(arguments, temporary.path(), folder() / "devkit-errors.txt");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (gdb_output().find("Breakpoint 1, device_main") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(gdb_output().find("Breakpoint 1, device_main"), std::string::npos) << gdb_output();
  kill(devkit_pid, SIGTERM);
  EXPECT_EQ(e2e::exit_code_within(devkit_pid, std::chrono::seconds(15)), 128 + SIGTERM);
  EXPECT_EQ(e2e::processes_naming(runner_copy().string()), std::vector<int>{}) << "gdb, qemu or the runner is left";
  for (const fs::directory_entry& entry : fs::directory_iterator(temporary.path())) {
    ADD_FAILURE() << entry.path() << " is left";
  }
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
