#pragma once
// devkit debug: gdb on the Linux runner, knowing the firmware's functions,
// variables and source lines at the addresses where the runner placed them.
//
// A runner started with -debug publishes its area bases in the state file,
// then waits (up to 120 s) for the IDE's "Debugger=Ready" before it calls the
// firmware, in every boot of its run: it links the firmware anew in each,
// where the areas lie then. devkit waits for that wait, links the symbol file
// beside the container at the published bases (symbol_link.h), makes sure
// that gdb holds the runner stopped, and only then answers Ready: when gdb
// lets the runner go on, its wait ends and the firmware starts under the
// breakpoints that gdb set meanwhile.
//
// The later boots: once the runner has taken an answer (Device=Running),
// devkit takes it back and empties the countdown, so that it sees the next
// boot's wait anew, links the symbols at that boot's bases and answers again.
// gdb holds two breakpoints of devkit's own in the runner, behind the user's:
// at the firmware's entry call it adds the boot's symbols (its breakpoints
// then resolve to the new addresses), and where the runner releases the
// device's memory it removes them, before the memory that held the
// breakpoints is released or loaded again.
//
// The symbol file must be the one of the image that each boot runs (its
// SHA-256 in the table, booted_image.h): the first boot of another image is
// refused, as gdb would stop at wrong addresses; a later one (a firmware
// update that boots a slot) runs without firmware symbols, with a line from
// devkit and one in gdb that say so.
//
// A runner that devkit starts runs in devkit's private temporary folder, as
// FOLDER/bin/RUNNER (a hard link or a copy) beside FOLDER/DEVICE, a symbolic
// link to the device folder: the runner's state file (PC_DEVICES.DAT, beside
// the device folders) is devkit's and goes with the folder, while the
// container and the reports stay where they are. The firmware's
// GetLibBasePath names that folder then.
//
// How gdb comes to hold the runner depends on the kernel:
// - one that runs 32-bit programs: the runner runs natively and gdb attaches
//   to it (ptrace); devkit answers once gdb is the runner's tracer;
// - one that refuses them: the runner runs under `qemu-i386 -g SOCKET`, whose
//   gdb stub listens on a Unix socket in devkit's private temporary folder
//   (reachable by no other user and no other host) and waits for gdb before
//   the first instruction. The runner can publish nothing until gdb has
//   connected and let it run, so gdb connects and continues at once (Debian
//   12's qemu-user 7.2 takes a socket's path for -g, as later ones do);
//   once the runner waits for the debugger, devkit
//   interrupts it with SIGINT, which qemu reports to gdb, and gdb stops the
//   runner there (without passing the signal on, as gdb does with SIGINT).
//
// Failures throw devkit::Refused; whatever devkit started is ended then.
// So it is on SIGTERM, and on Ctrl-C (SIGINT) until gdb starts, which throw
// Stopped (stop_signals.h); from gdb's start on, Ctrl-C is gdb's, which
// interrupts the runner with it.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

struct DebugRequest {
  std::string runner;  // the i386 Linux runner
  std::string device;  // its -fw folder; the symbol file is device.sym beside device.bin
  int attach_pid = 0;  // a runner already started with -debug, instead of starting one
  bool use_log_file = false;  // -uselogfile for a runner that devkit starts
  std::vector<std::string> breakpoints{"device_main"};  // set before the firmware starts
  std::vector<std::string> gdb_commands;  // run by gdb after that, in order
  bool batch = false;  // gdb -batch: gdb ends after the commands
  std::string qemu = "qemu-i386";  // runs the runner where the kernel refuses 32-bit programs
  std::uint32_t session_timeout_seconds = 0;  // 0: gdb may run for ever
};

// Runs the session; gdb's exit code. When gdb ends, a runner that devkit
// started is ended too (and its section removed); one that gdb attached to
// is left as gdb leaves it.
int debug_firmware(const DebugRequest& request);

}  // namespace devkit
