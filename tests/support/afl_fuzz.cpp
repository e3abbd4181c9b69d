#include "afl_fuzz.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace support {

namespace fs = std::filesystem;

namespace {

// Past its own time limit, afl-fuzz gets this long to end.
constexpr auto grace = std::chrono::seconds(120);

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::map<std::string, std::string> read_stats(const fs::path& path) {
  std::map<std::string, std::string> stats;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(' ') + 1);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    stats[key] = value;
  }
  return stats;
}

std::vector<fs::path> findings(const fs::path& folder) {
  std::vector<fs::path> found;
  if (!fs::is_directory(folder)) return found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("id:")) found.push_back(entry.path());
  }
  return found;
}

std::vector<std::string> arguments(const AflFuzzRequest& request, const fs::path& seeds, const fs::path& findings) {
  std::vector<std::string> argv{"afl-fuzz", "-i", seeds.string(), "-o", findings.string(), "-t", "1000",
                                "-V", std::to_string(request.seconds)};
  if (request.executions != 0) {
    argv.push_back("-E");
    argv.push_back(std::to_string(request.executions));
  }
  if (request.deterministic) argv.push_back("-D");
  argv.push_back("--");
  argv.insert(argv.end(), request.target.begin(), request.target.end());
  return argv;
}

// In the child only: the test's own environment stays as it is.
[[noreturn]] void exec_afl_fuzz(const AflFuzzRequest& request, const std::vector<std::string>& argv,
                                const fs::path& log) {
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int none = open("/dev/null", O_RDONLY);
  if (out < 0 || none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
      dup2(out, STDERR_FILENO) < 0 || chdir(request.folder.c_str()) != 0) {
    _exit(127);
  }
  setenv("AFL_NO_UI", "1", 1);
  setenv("AFL_SKIP_CPUFREQ", "1", 1);
  setenv("AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES", "1", 1);
  setenv("AFL_NO_AFFINITY", "1", 1);
  if (request.until_first_crash) setenv("AFL_BENCH_UNTIL_CRASH", "1", 1);
  if (request.skip_binary_check) setenv("AFL_SKIP_BIN_CHECK", "1", 1);
  for (const auto& [name, value] : request.environment) setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  execvp(raw[0], raw.data());
  _exit(127);
}

// afl-fuzz's exit code; past the deadline it is stopped as Ctrl-C would stop
// it (it then ends its fork server and the run), and killed if it lingers.
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  bool asked = false;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline + std::chrono::seconds(10)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    if (now > deadline && !asked) {
      kill(pid, SIGINT);
      asked = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) && !asked ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::uint64_t AflFuzzResult::number(const std::string& stat) const {
  const auto found = stats.find(stat);
  return found == stats.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

AflFuzzResult run_afl_fuzz(const AflFuzzRequest& request) {
  AflFuzzResult result;
  if (request.folder.empty() || !fs::is_directory(request.folder) || request.target.empty() ||
      request.seeds.empty()) {
    result.output = "run_afl_fuzz: an existing folder, a target and a seed are needed";
    return result;
  }
  const fs::path seeds = request.folder / "afl-seeds";
  const fs::path found = request.folder / "afl-findings";
  const fs::path log = request.folder / "afl-output.txt";
  fs::remove_all(seeds);
  fs::remove_all(found);
  fs::create_directories(seeds);
  for (std::size_t i = 0; i < request.seeds.size(); ++i) {
    std::ofstream(seeds / ("seed-" + std::to_string(i)), std::ios::binary)
        .write(reinterpret_cast<const char*>(request.seeds[i].data()),
               static_cast<std::streamsize>(request.seeds[i].size()));
  }
  const std::vector<std::string> argv = arguments(request, seeds, found);
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) exec_afl_fuzz(request, argv, log);
  result.exit_code = wait_for(pid, std::chrono::steady_clock::now() + std::chrono::seconds(request.seconds) + grace);
  result.output = read_text(log);
  result.stats = read_stats(found / "default" / "fuzzer_stats");
  result.crashes = findings(found / "default" / "crashes");
  result.hangs = findings(found / "default" / "hangs");
  return result;
}

}  // namespace support
