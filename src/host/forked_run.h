#pragma once
// How a run forked from a snapshot for afl-fuzz ends, so that afl-fuzz
// counts it as what it was (snapshot_boot.h has the whole interface). A
// crash ends the process at once, killed by a signal: the fault's own for a
// fault the guard caught (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP), SIGABRT
// for the runner's error from a host service and, when it counts, for a
// failed self-check. No crash report is written: replaying the input does
// that. A firmware that the time limit stopped is a hang, which afl-fuzz
// tells by its own timeout alone: the process waits for it. Outside such a
// run none of this does anything.

#include "guard.h"

// This process is a run forked for afl-fuzz; `self_check_counts` makes a
// failed self-check a crash.
void become_forked_run(bool self_check_counts);
bool in_forked_run();

// After a guarded firmware call that did not come back; returns only
// outside a forked run, or for a time limit that could not be set up, which
// is the runner's failure rather than the firmware's.
void end_forked_run_after(const platform::GuardedFault& fault);
// After the firmware reported a failed self-check.
void end_forked_run_after_failed_self_check();
// A run's end with `status` once it has shut down: at once, without the
// exit handlers of the libraries (OpenSSL's clean-up alone costs a run more
// than a small firmware's boot).
void end_forked_run(int status);
