#include "forked_run.h"

#include "snapshot.h"

namespace {

struct ForkedRun {
  bool on = false;
  bool self_check_counts = false;
};
ForkedRun forked;

}  // namespace

void become_forked_run(bool self_check_counts) { forked = {true, self_check_counts}; }
bool in_forked_run() { return forked.on; }

void end_forked_run_after(const platform::GuardedFault& fault) {
  if (!forked.on) return;
  switch (fault.kind) {
    case platform::FaultKind::none:
    case platform::FaultKind::timer_refused:
      return;
    case platform::FaultKind::timed_out:
      platform::wait_to_be_ended();
    case platform::FaultKind::runner_error:
      platform::end_process_as_crash(0);
    default:
      platform::end_process_as_crash(fault.code);
  }
}

void end_forked_run_after_failed_self_check() {
  if (forked.on && forked.self_check_counts) platform::end_process_as_crash(0);
}

void end_forked_run(int status) {
  if (forked.on) platform::end_process_at_once({}, status);
}
