#include <memory>

#include "commands.h"
#include "debug_session.h"

namespace {

void debug(const devkit::DebugRequest& request) {
  const int gdb_exit = devkit::debug_firmware(request);
  if (gdb_exit != 0) throw devkit::Refused("gdb ended with exit code " + std::to_string(gdb_exit));
}

}  // namespace

void add_debug_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "debug",
      "Debug a device's firmware in gdb on the Linux runner, with the functions and source lines of its symbol file "
      "(device.sym beside device.bin, refused when made for another image): starts the runner with -debug "
      "(natively, or under qemu-i386 where the kernel runs no 32-bit programs), places the symbols where the runner "
      "put the firmware, sets the breakpoints and answers the runner's debugger wait, so that the firmware starts "
      "when gdb lets the runner go on; so again in every boot of the run");
  auto request = std::make_shared<devkit::DebugRequest>();
  command->add_option("--runner", request->runner, "The i386 Linux runner (devrunner); its base folder is the "
                                                   "parent of its folder")
      ->required();
  command->add_option("--device", request->device, "The device folder, as the runner's -fw")->required();
  command->add_option("--attach", request->attach_pid,
                      "Attach to this runner, already started with -fw DEVICE -debug, instead of starting one (where "
                      "the kernel runs 32-bit programs)")
      ->check(CLI::PositiveNumber);
  command->add_flag("--uselogfile", request->use_log_file, "Start the runner with -uselogfile");
  command->add_option("--break", request->breakpoints, "Where gdb breaks (repeatable)")->capture_default_str();
  command->add_option("--gdb-command", request->gdb_commands, "A gdb command to run after that (repeatable)");
  command->add_flag("--batch", request->batch, "End gdb after the commands (gdb -batch), for scripts");
  command->add_option("--qemu", request->qemu, "qemu-i386 to run the runner with, where the kernel needs one")
      ->capture_default_str();
  command->add_option("--session-timeout", request->session_timeout_seconds,
                      "End gdb and the runner after this many seconds (0: never)")
      ->capture_default_str();
  command->callback([request] { debug(*request); });
}
