#pragma once
// The runner's exit code. By default it is what the IDEs expect: 1 after a
// fatal failure (the timeout included), else 0, a firmware exception included.
// With DEVRUNNER_CI_EXIT_CODES=1, which no IDE sets, it tells a script what
// happened, the first that applies:
//   5  the time limit stopped a firmware call (the entry or the resolver)
//   3  a firmware call did not come back (a fault, a breakpoint, a raised
//      exception, the runner's error from a host service)
//   1  any other failure: a fatal one, or one reported in a pass that went on
//      (a firmware that could not be loaded, memory not given back)
//   4  the firmware reported a failed self-check in some pass
//   0  every pass ended cleanly
// A power cut's 99 is the power cut's own (power_cut.h).

#include <optional>
#include <string>

inline constexpr char ci_exit_codes_variable[] = "DEVRUNNER_CI_EXIT_CODES";

enum class ExitCodes { ide, ci };

// ci for the variable's value "1" exactly; anything else, or no variable, keeps the default.
ExitCodes exit_codes_of(const std::optional<std::u16string>& value);

// What a run ended with, as far as its exit code tells it.
struct RunOutcome {
  bool fatal = false;               // a fatal failure ended the run
  bool timed_out = false;           // the time limit stopped a firmware call (fatal too)
  bool firmware_exception = false;  // a firmware call did not come back for another reason
  bool failure_reported = false;    // a failure that did not end the run was reported
  bool failed_self_check = false;   // ReportSelfCheck(0) in some pass
};

int exit_code(const RunOutcome& outcome, ExitCodes codes);
