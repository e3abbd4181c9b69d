#pragma once
// Snapshot boots: the Linux runner as afl-fuzz's target, for fuzzing the
// states a device's non-volatile area may hold, and as the server of a
// power-cut sweep's boots (an IDE never sets either). The command line stays
// as always; the environment chooses the mode:
//
//   DEVRUNNER_SWEEP=1   serves devkit powercut (sweep_server.h has the
//       protocol, on standard input and output, and what may boot from the
//       snapshot). The runner starts as it always does, the device held in
//       memory (held_device.h), and stops at the first boot pass's entry
//       call; each boot that devkit asks for then runs in a child forked
//       from there, on the device file devkit put in place, as a start of
//       its own would run it: its reports on its standard error, -timeout,
//       the exit codes (DEVRUNNER_CI_EXIT_CODES read at the server's start),
//       a crash report beside the device, and the firmware's writes into
//       that file. (0 or unset: off; any other value is refused.) Refused,
//       with one line on standard error and exit code 1: beside
//       DEVRUNNER_FUZZ, DEVRUNNER_POWER_CUT or DEVRUNNER_COVERAGE (a sweep
//       with coverage boots each point on its own), with -debug, -vistal or
//       -uselogfile, and on a system that cannot fork (devrunner.exe, which
//       a sweep starts once per boot).
//
// For afl-fuzz:
//
//   DEVRUNNER_FUZZ=nvol+OFFSET:LENGTH   the window that an input fills: LENGTH
//       bytes from OFFSET in the non-volatile area (decimal, or hexadecimal
//       after 0x; LENGTH from 1). It may not overlap the boot control block
//       (the area's first 32 bytes), which the runner has read before the
//       entry, nor reach past the area.
//   DEVRUNNER_FUZZ_POWER_CUT=1          an input also chooses a power cut (below).
//   DEVRUNNER_FUZZ_SELF_CHECK=1         a failed self-check (ReportSelfCheck(0)) is a crash.
//   (0 or unset: off; any other value is refused.)
//
// The runner starts as it always does (command line, the open step,
// validation, reservation, decompression, link), but on a copy of the
// container held in memory (held_device.h): nothing it or the firmware writes
// reaches device.bin or the files beside it, and reports go to standard
// error as single lines instead of device_log.txt. It stops at the first
// boot pass's entry call. That state is the snapshot. Then:
//
// - Started by afl-fuzz (descriptors 198 and 199 open; fork_server.h has the
//   protocol), it serves runs forked from the snapshot until afl-fuzz goes.
//   Each run takes its input (afl-fuzz's test case: from its shared memory
//   where afl-fuzz offers that, else from standard input), writes it into
//   the window, calls the entry, and boots on as the firmware asks
//   (reboots, master resets), each run on its own copy of the device, which
//   is the snapshot's at its start. The firmware's coverage goes into
//   afl-fuzz's map (coverage_map.h); a firmware built without it is fuzzed
//   blind. A run ends (forked_run.h):
//     - killed by the fault's signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
//       SIGTRAP) when a firmware call faulted, SIGABRT for the runner's error
//       from a host service and, with DEVRUNNER_FUZZ_SELF_CHECK=1, for a
//       failed self-check: afl-fuzz counts a crash. No crash report is
//       written; replay the input for it.
//     - waiting to be killed when -timeout stopped the firmware: a hang, which
//       afl-fuzz tells by its own timeout (-t). A firmware that never returns
//       is the same hang; give afl-fuzz's -t rather than -timeout.
//     - by exiting with the runner's exit code otherwise (the entry returned,
//       a refused container in a later pass, memory run out): no crash.
// - Otherwise it replays one input, read from standard input, once, in its
//   own process: the same run, with the runner's reports, crash report
//   (device_crash.txt beside the log) and exit code as without the variable.
//   An afl tool that runs its target once without the fork server
//   (afl-showmap) finds the coverage in its map (__AFL_SHM_ID) all the same.
//
// An input: its bytes replace the window's first bytes; a shorter input
// leaves the rest of the window as the snapshot holds it, a longer one's
// extra bytes are left out. With DEVRUNNER_FUZZ_POWER_CUT=1 it begins with
// three bytes of its own: a write event N (16 bits, little-endian; 0 for no
// cut) and J, as DEVRUNNER_POWER_CUT=N (J = 0) or N:J would cut (power_cut.h),
// the window's bytes behind them; the events are counted from the
// snapshot's entry call. A run with a cut is made in a process of
// its own, which ends at the cut (or wherever its run ends; then that is the
// run's end); the device it leaves, half-written stores and unfinished
// passes of the runner's own included, is then booted again as a new start
// of the runner would boot it.
//
// Refused, with one line on standard error, exit code 1 and nothing written:
// a value that cannot be used, a window outside the area or over the boot
// control block, DEVRUNNER_POWER_CUT beside DEVRUNNER_FUZZ, DEVRUNNER_COVERAGE
// under afl-fuzz (every run would write its counters), -debug and -vistal,
// and a system that cannot fork (devrunner.exe: Windows has no fork).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command_line.h"
#include "container.h"
#include "platform.h"
#include "power_cut.h"

inline constexpr char fuzz_variable[] = "DEVRUNNER_FUZZ";
inline constexpr char fuzz_power_cut_variable[] = "DEVRUNNER_FUZZ_POWER_CUT";
inline constexpr char fuzz_self_check_variable[] = "DEVRUNNER_FUZZ_SELF_CHECK";
inline constexpr char sweep_variable[] = "DEVRUNNER_SWEEP";

// Offset from the non-volatile area's start.
struct FuzzWindow {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const FuzzWindow&) const = default;
};
std::optional<FuzzWindow> parse_fuzz_window(std::string_view text);
// The line that refuses `window` in a non-volatile area of `area_length`
// bytes; empty when it fits.
std::string fuzz_window_refusal(const FuzzWindow& window, std::uint32_t area_length);

// The bytes before the window's in an input with a power cut.
inline constexpr std::size_t cut_head_size = 3;
struct FuzzInput {
  std::optional<PowerCutSetting> cut;
  std::span<const std::uint8_t> window_bytes;
};
FuzzInput split_fuzz_input(std::span<const std::uint8_t> input, bool with_power_cut);
// The DEVRUNNER_POWER_CUT value for `cut`.
std::string power_cut_value(const PowerCutSetting& cut);

// Reads the variables at the process's start; false after the line that
// refuses them. A replay reads its input at the snapshot, once the window is
// known to fit the area.
bool start_snapshot_boots();
bool snapshot_boots();

// At the start, once the command line is read: refuses the IDE's options,
// and reports go to standard error.
void take_snapshot_options(RunOptions& options);

// Where a boot pass is about to call its entry.
struct EntryScene {
  const std::u16string& container_path;
  const platform::Mapping& device;  // the container as this pass sees it
  std::uint32_t nvol_base = 0;      // its non-volatile area
  BootPassMode mode = BootPassMode::Normal;  // the mode the pass ran in
  const std::uint8_t* image = nullptr;       // the image it booted, inside `device`; none when it loaded none
  std::uint32_t image_length = 0;
  bool master_reset = false;  // the command line's -master_reset
  // The pass counted from 1; a sweep's boot makes it the pass that a start
  // of its own would be in.
  std::uint32_t& pass;
};

// Outside snapshot boots, and after the first call, it returns true at once.
// The first call is the snapshot: it returns true in each run that is to call
// the entry now, and false where the entry is not to be called: in the
// server once afl-fuzz or devkit has gone (the run then shuts down), and
// after a power cut, when the boot action it leaves is a new start's.
bool snapshot_entry(const EntryScene& scene);
