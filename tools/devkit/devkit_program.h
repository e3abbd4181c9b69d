#pragma once
// For tests of devkit as a whole: runs the devkit program of this build
// (DEVKIT_PROGRAM) with a command line and gives what a script sees of it.

#include <string>
#include <vector>

#include "external_tools.h"
#include "file_bytes.h"

namespace devkit {

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

inline ProgramRun run_devkit(const std::vector<std::string>& arguments) {
  const TempFolder folder;
  std::vector<std::string> command{DEVKIT_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProgramSetup setup;
  setup.no_input = true;
  setup.output_file = (folder.path() / "output").string();
  setup.error_file = (folder.path() / "errors").string();
  const int pid = start_program(command, setup);
  ProgramRun run;
  run.exit_code = program_ended(pid, true).value_or(-1);
  const auto text = [](const std::string& file) {
    const std::vector<std::uint8_t> bytes = read_file_bytes(file);
    return std::string(bytes.begin(), bytes.end());
  };
  run.output = text(setup.output_file);
  run.errors = text(setup.error_file);
  return run;
}

}  // namespace devkit
