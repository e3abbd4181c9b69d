#include "process_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "external_tools.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A /proc file's text; what was read so far when the process ends meanwhile.
// Not through a filebuf: its underflow throws on a read error (ESRCH from a
// process that has gone), and nothing between it and a stream iterator
// catches that.
std::string read_text(const fs::path& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return text;
}

// A folder's entries; fewer, or none, when it goes away meanwhile.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
}

// The process ids in /proc; a process may end while the caller looks at it.
std::vector<int> process_ids() {
  std::vector<int> ids;
  for (const fs::path& entry : entries_of("/proc")) {
    const std::string name = entry.filename().string();
    // Names such as "self" and "net" stop here, since std::stoi would throw on them.
    if (name.find_first_not_of("0123456789") == std::string::npos) ids.push_back(std::stoi(name));
  }
  return ids;
}

// The parent's id from /proc/PID/stat, whose second field, the command name
// in parentheses, may hold blanks and parentheses itself.
int parent_of(int pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the name: "12 (a) b) S 7" leaves " S 7", so the parent is 7.
  const std::size_t name_end = stat.rfind(')');
  // A process already gone reads as empty text; 0 is no caller's own id, so it counts as nobody's
  // child.
  if (name_end == std::string::npos) return 0;
  std::istringstream rest(stat.substr(name_end + 1));
  std::string state;
  int parent = 0;
  rest >> state >> parent;
  return parent;
}

// "socket:[INODE]" as the inode.
void add_socket(const std::string& link, std::set<std::uint64_t>& sockets) {
  const std::string prefix = "socket:[";
  // "socket:[123]" has 12 characters, of which 12 - 8 - 1 = 3 are the inode. An empty link fails
  // the prefix test, so back() is not reached.
  if (link.rfind(prefix, 0) == 0 && link.back() == ']') {
    sockets.insert(std::stoull(link.substr(prefix.size(), link.size() - prefix.size() - 1)));
  }
}

// The LISTEN rows (state 0A) of a /proc/net/tcp-style table: their inodes.
void add_listening(const fs::path& table, std::set<std::uint64_t>& sockets) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts;
    std::uint64_t inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    if (fields && state == "0A") sockets.insert(inode);
  }
}

}  // namespace

std::vector<int> processes_naming(const std::string& text) {
  std::vector<int> found;
  for (const int pid : process_ids()) {
    // The arguments in cmdline are separated by zero bytes, so a text that runs across two of them
    // is not found.
    if (read_text("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

std::vector<int> processes_working_in(const std::string& prefix) {
  std::vector<int> found;
  for (const int pid : process_ids()) {
    std::error_code gone;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", gone).string().starts_with(prefix)) {
      found.push_back(pid);
    }
  }
  return found;
}

bool opened_by_another_process(const fs::path& file) {
  std::error_code error;
  const fs::path wanted = fs::canonical(file, error);
  if (error) return false;
  for (const int pid : process_ids()) {
    if (pid == getpid()) continue;
    for (const fs::path& fd : entries_of("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code gone;
      if (fs::read_symlink(fd, gone) == wanted) return true;
    }
  }
  return false;
}

std::set<std::uint64_t> listening_tcp_sockets() {
  std::set<std::uint64_t> sockets;
  add_listening("/proc/net/tcp", sockets);
  add_listening("/proc/net/tcp6", sockets);
  return sockets;
}

std::set<std::uint64_t> sockets_of_children() {
  std::set<std::uint64_t> sockets;
  for (const int pid : process_ids()) {
    // Only direct children pass; a child's own children do not.
    if (parent_of(pid) != getpid()) continue;
    for (const fs::path& fd : entries_of("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code gone;
      add_socket(fs::read_symlink(fd, gone).string(), sockets);
    }
  }
  return sockets;
}

int start_devkit(const std::vector<std::string>& arguments, const fs::path& temporary, const fs::path& error_file) {
  std::vector<std::string> command{DEVKIT_PROGRAM};
  command.insert(command.end(), arguments.begin(), arguments.end());
  devkit::ProgramSetup setup;
  setup.no_input = true;
  setup.output_file = "/dev/null";
  setup.error_file = error_file.string();
  setup.environment_changes = {"TMPDIR=" + temporary.string()};
  return devkit::start_program(command, setup);
}

int exit_code_within(int pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto code = devkit::program_ended(pid, false)) return *code;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the limit the program is killed and then waited for; -1 is outside the range of exit
  // codes.
  kill(pid, SIGKILL);
  devkit::program_ended(pid, true);
  return -1;
}

}  // namespace e2e
