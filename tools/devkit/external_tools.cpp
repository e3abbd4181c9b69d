#include "external_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "refused.h"

extern char** environ;

namespace devkit {

TempFolder::TempFolder() {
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

int start_program(std::vector<std::string> args, const ProgramSetup& setup) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.no_input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (setup.no_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (setup.own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw Refused("cannot run " + args[0] + ": " + std::string(std::strerror(spawned)));
  return pid;
}

std::optional<int> program_ended(int pid, bool block) {
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0) {
    if (errno != EINTR) throw Refused("cannot wait for process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  if (waited == 0) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_program(std::vector<std::string> args, const std::string& failure) {
  const int pid = start_program(args);
  if (program_ended(pid, true) != 0) throw Refused(failure);
}

}  // namespace devkit
