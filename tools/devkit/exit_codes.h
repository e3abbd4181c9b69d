#pragma once
// devkit's exit codes, one table for every command: a verdict about the
// firmware never shares a code with a refusal or a usage error, so that a
// script tells "the device bricks" from "devkit could not run".

namespace devkit {

inline constexpr int exit_done = 0;      // done; a verdict command: the firmware passed
inline constexpr int exit_refused = 1;   // refused, or could not run
inline constexpr int exit_usage = 2;     // the command line is wrong
inline constexpr int exit_failed = 3;    // verdict: the firmware failed
inline constexpr int exit_inconclusive = 4;  // verdict: the runs could not tell
// A stop signal (SIGINT, SIGTERM) ends devkit with 128 + its number.

// The table as `devkit --help` shows it below every command's options.
inline constexpr char exit_code_table[] =
    "Exit codes (every command):\n"
    "  0         done; for a verdict (powercut, powercut merge, boot, fuzz): the firmware passed, every cut\n"
    "            point boots, the boot ended cleanly, fuzzing found no crash or hang\n"
    "  1         refused or could not run: bad input, a file that cannot be read or written, a runner that\n"
    "            cannot start, a missing shard, memory run out\n"
    "  2         usage error: the command line is wrong\n"
    "  3         verdict: the firmware failed (powercut: some cut point bricks the device; boot: the boot did\n"
    "            not end cleanly or a --check does not hold; fuzz, fuzz report, fuzz repro: crashes or hangs\n"
    "            found)\n"
    "  4         verdict: inconclusive (powercut: some cut points were not reached, none bricks the device)\n"
    "  130, 143  ended by SIGINT or SIGTERM (128 + the signal): what devkit started is ended, its folders\n"
    "            removed (fuzz reports what it found first)\n"
    "A shard (powercut --shard) exits with 0 once it has run, whatever it found: its merge tells the verdict.";

}  // namespace devkit
