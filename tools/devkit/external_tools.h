#pragma once
// What devkit needs of the system's tools (ld, gdb, the runner): a private
// temporary folder and programs run directly, without a shell, so that file
// names pass as they are.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace devkit {

// A folder of our own under the system's temporary folder, removed with
// everything in it when it goes out of scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file name as a program's argument: one that would be taken for an option
// gets a "./" in front.
std::string file_argument(const std::string& path);

// Variables that hold secrets (a token's user PIN, keys/pkcs11_token.h):
// no program that devkit starts is given them, whatever its environment
// holds.
inline constexpr const char* secret_variables[] = {"DEVKIT_PKCS11_PIN"};

// How start_program sets up the program: by default it shares devkit's
// standard streams, environment (secret_variables aside) and process group.
struct ProgramSetup {
  bool no_input = false;           // standard input from /dev/null
  std::string input_file;          // or from this file (a replayed input)
  int input_descriptor = -1;       // or from this descriptor of devkit's (a pipe's end)
  int output_descriptor = -1;      // standard output into this descriptor of devkit's, instead of output_file
  std::string output_file;         // standard output into this file, created or emptied ("/dev/null" drops it)
  std::string error_file;          // standard error likewise
  bool own_process_group = false;  // out of reach of the terminal's Ctrl-C
  // The folder the program starts in, once the streams above are opened
  // (their names are devkit's); empty: devkit's own.
  std::string working_folder;
  std::vector<std::string> environment_changes;  // "NAME=VALUE" sets NAME, a bare "NAME" removes it
};

// Starts args[0], found on the PATH (a name with a '/' from the working
// folder), with the rest as its arguments, with
// SIGINT and SIGQUIT at their defaults whatever devkit does with them; its
// process id. Refused when it cannot be started.
int start_program(std::vector<std::string> args, const ProgramSetup& setup = {});

// The exit code of a program that start_program started, once it has ended
// (128 + the signal's number when a signal ended it), reaping it; nothing
// while it runs, unless `block` waits for its end.
std::optional<int> program_ended(int pid, bool block);

// A descriptor that becomes readable once the program that start_program
// started has ended, so that a wait can watch for its end beside other
// things instead of polling; -1 where the system gives none. The program is
// still reaped with program_ended.
class ProgramEndWatch {
 public:
  explicit ProgramEndWatch(int pid);
  ~ProgramEndWatch();
  ProgramEndWatch(const ProgramEndWatch&) = delete;
  ProgramEndWatch& operator=(const ProgramEndWatch&) = delete;
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

// Kills the process group of a program that start_program started in a
// group of its own, with the programs that it started, and reaps the
// program; its exit code (-1 when it was no longer there to reap). Throws
// nothing, for clean-up code.
int kill_process_group(int pid);

// Runs args[0], found on the PATH, with the rest as its arguments, and waits
// for it; anything but exit code 0 is refused with `failure`.
void run_program(std::vector<std::string> args, const std::string& failure);

}  // namespace devkit
