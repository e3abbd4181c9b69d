#include "runner_start.h"

#include "external_tools.h"
#include "refused.h"

namespace devkit {

bool kernel_runs_i386() {
  ProgramSetup quiet;
  quiet.no_input = true;
  quiet.output_file = "/dev/null";
  quiet.error_file = "/dev/null";
  try {
    return program_ended(start_program({"/lib/ld-linux.so.2", "--help"}, quiet), true) == 0;
  } catch (const Refused&) {
    return false;  // no i386 loader, or one that the kernel cannot run
  }
}

}  // namespace devkit
