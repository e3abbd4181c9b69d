/*
 * Starts other programs through posix_spawnp, collects their exit codes and manages temporary
 * folders. start_program builds the argument and environment arrays, queues the stream changes as
 * file actions and returns a process id, which the caller hands to program_ended or
 * kill_process_group for reaping; ProgramEndWatch only observes the end. A process can be reaped
 * once, so after either has returned its exit code the id must not be used again.
 */
#include "external_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "refused.h"

extern char** environ;

namespace devkit {

TempFolder::TempFolder() {
  // mkdtemp overwrites the six X's in this string with the name it chose, so the buffer must be
  // writable.
  std::string pattern = (std::filesystem::temp_directory_path() / "devkit-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw Refused("cannot make a temporary folder: " + std::string(std::strerror(errno)));
  }
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string file_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

namespace {

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool is_secret(std::string_view name) {
  return std::any_of(std::begin(secret_variables), std::end(secret_variables),
                     [&](const char* secret) { return name == secret; });
}

// devkit's environment with `changes` applied, without its secrets.
std::vector<std::string> program_environment(const std::vector<std::string>& changes) {
  // With A=1 inherited, the change A=2 drops the inherited entry here and is appended below, while
  // a bare A is only dropped, having no '='.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
      return variable_name(change) == variable_name(*entry);
    });
    if (!changed && !is_secret(variable_name(*entry))) entries.emplace_back(*entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos && !is_secret(variable_name(change))) entries.push_back(change);
  }
  return entries;
}

// The pointers lead into the strings themselves, so texts must outlive them and stay unmodified;
// the closing null marks the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void redirect(posix_spawn_file_actions_t& actions, int stream, const std::string& file) {
  if (!file.empty()) posix_spawn_file_actions_addopen(&actions, stream, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

}  // namespace

int start_program(std::vector<std::string> args, const ProgramSetup& setup) {
  const std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> environment = program_environment(setup.environment_changes);
  const std::vector<char*> envp = pointers_to(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.no_input) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else if (!setup.input_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, setup.input_file.c_str(), O_RDONLY, 0);
  } else if (setup.input_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.input_descriptor, STDIN_FILENO);
  }
  if (setup.output_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.output_descriptor, STDOUT_FILENO);
  } else {
    redirect(actions, STDOUT_FILENO, setup.output_file);
  }
  redirect(actions, STDERR_FILENO, setup.error_file);
  // File actions run in the order added, so the folder changes after the opens and relative stream
  // names still resolve from devkit's folder.
  if (!setup.working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.working_folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec, so both are put back explicitly.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // No group id is set, and its default of 0 makes the child's own id the group's, which
  // kill_process_group relies on.
  if (setup.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) throw Refused("cannot run " + args[0] + ": " + std::string(std::strerror(spawned)));
  return pid;
}

namespace {

// An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::optional<int> program_ended(int pid, bool block) {
  int status = 0;
  pid_t waited = 0;
  // With WNOHANG, waitpid gives 0 while the program still runs; an interrupted wait is repeated.
  while ((waited = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0) {
    if (errno != EINTR) throw Refused("cannot wait for process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  if (waited == 0) return std::nullopt;
  return exit_code(status);
}

ProgramEndWatch::ProgramEndWatch(int pid) : descriptor_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

ProgramEndWatch::~ProgramEndWatch() {
  if (descriptor_ >= 0) close(descriptor_);
}

int kill_process_group(int pid) {
  // The negative id addresses the whole group; only its leader is waited for below.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code(status);
}

void run_program(std::vector<std::string> args, const std::string& failure) {
  const int pid = start_program(args);
  if (program_ended(pid, true) != 0) throw Refused(failure);
}

}  // namespace devkit
