#include "runner_start.h"

#include "external_tools.h"
#include "file_bytes.h"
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

std::filesystem::path place_runner(const std::filesystem::path& runner, const std::filesystem::path& folder) {
  const std::filesystem::path placed = folder / runner.filename();
  // A hard link to a symbolic link would still name its target relative to
  // the link's own folder, which it no longer lies in.
  std::error_code missing;
  const std::filesystem::path target = std::filesystem::canonical(runner, missing);
  if (missing) throw Refused(runner.string() + ": no runner there (" + missing.message() + ")");
  std::filesystem::create_directories(folder);
  std::error_code not_linked;
  std::filesystem::create_hard_link(target, placed, not_linked);
  if (not_linked) copy_to_new_file(target.string(), placed.string());
  return placed;
}

}  // namespace devkit
