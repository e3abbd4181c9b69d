#include "exit_code.h"

ExitCodes exit_codes_of(const std::optional<std::u16string>& value) {
  return value == u"1" ? ExitCodes::ci : ExitCodes::ide;
}

int exit_code(const RunOutcome& outcome, ExitCodes codes) {
  if (codes == ExitCodes::ide) return outcome.fatal ? 1 : 0;
  if (outcome.timed_out) return 5;
  if (outcome.firmware_exception) return 3;
  if (outcome.fatal || outcome.failure_reported) return 1;
  if (outcome.failed_self_check) return 4;
  return 0;
}
