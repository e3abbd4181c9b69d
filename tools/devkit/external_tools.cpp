#include "external_tools.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

void run_program(std::vector<std::string> args, const std::string& failure) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) throw Refused("cannot run " + args[0] + ": " + std::string(std::strerror(spawned)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Refused("cannot wait for " + args[0] + ": " + std::string(std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Refused(failure);
}

}  // namespace devkit
