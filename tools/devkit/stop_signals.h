#pragma once
// Ctrl-C (SIGINT) and SIGTERM while devkit runs programs of its own (runners,
// qemu, gdb): devkit ends them and removes its temporary folders, then exits
// with the conventional status, 128 + the signal's number.
//
// While a StopSignals lives, the handler of those signals only notes the
// signal and writes a byte into a pipe, all that a handler may safely do. The
// byte stays there, so that every wait of devkit's (pause_unless_stopped)
// wakes at once, on any thread, and throws Stopped; the unwinding ends the
// programs and removes the folders, and main turns Stopped into the status.

#include <signal.h>

#include <chrono>

namespace devkit {

struct Stopped {
  int signal = 0;
};

// Handles SIGINT and SIGTERM as above while it lives; only one lives at a
// time. At its end the dispositions before it come back, and a signal that
// came meanwhile but stopped nothing is raised again under them.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_interrupt_{}, old_terminate_{};
};

// Throws Stopped once a stop signal has come.
void throw_if_stopped();

// Takes back a stop that was heeded, for a command that still ends its
// work after it (devkit fuzz's report): the waits no longer wake for it, and
// the next stop signal stops that too.
void forget_stop();

// Waits for `pause`, or less when a stop signal comes (and throws Stopped
// then) or when the descriptor `wake` (none when negative) becomes readable.
void pause_unless_stopped(std::chrono::milliseconds pause, int wake = -1);

}  // namespace devkit
