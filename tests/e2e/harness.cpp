#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

fs::path runner_command_file;
fs::path firmware_manifest_file;

namespace {

// Wine's first start in a prefix is slow; nothing else comes near this.
constexpr auto run_timeout = std::chrono::seconds(180);

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, so callers cannot tell a missing file from
  // an empty one.
  return {std::istreambuf_iterator<char>(in), {}};
}

// From the program's own header: ELF class 1, or a PE file for the i386.
bool is_32_bit_program(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  std::string bytes(4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Reads past the end give 0, so a truncated file, or one whose header offset points beyond the
  // 4096 bytes read, fails the checks below.
  const auto byte = [&](std::size_t at) { return at < bytes.size() ? static_cast<std::uint8_t>(bytes[at]) : 0u; };
  // The literal is split because the E would otherwise be taken as another digit of the hex
  // escape.
  if (bytes.rfind("\x7f" "ELF", 0) == 0) return byte(4) == 1;
  if (bytes.rfind("MZ", 0) != 0) return false;
  // The PE header's offset is stored little-endian at 0x3C: bytes 80 00 00 00 give 0x80.
  const std::size_t pe = byte(0x3C) | byte(0x3D) << 8 | byte(0x3E) << 16 | static_cast<std::size_t>(byte(0x3F)) << 24;
  // compare throws when its start lies beyond the string, hence the clamp; starting at the very
  // end merely compares unequal. The explicit length 4 keeps the signature's two null bytes. The
  // machine field follows it, 4C 01 for the i386.
  return bytes.compare(pe < bytes.size() ? pe : bytes.size(), 4, std::string("PE\0\0", 4)) == 0 &&
         (byte(pe + 4) | byte(pe + 5) << 8) == 0x14C;
}

RunnerCommand read_runner_command() {
  std::ifstream in(runner_command_file);
  RunnerCommand command;
  std::string runner;
  // An empty first line still counts as read, meaning no launcher. With either line missing the
  // result has an empty runner, which SetUp reports.
  if (!std::getline(in, command.launcher) || !std::getline(in, runner)) return {};
  command.runner = runner;
  command.windows = command.runner.extension() == ".exe";
  command.is_32_bit = is_32_bit_program(command.runner);
  return command;
}

// The started program's process id, or -1 when it could not start. Its
// standard input is `input_file`, /dev/null when that is empty.
int spawn(const std::vector<std::string>& argv, const fs::path& folder, const fs::path& error_file,
          const fs::path& input_file) {
  std::vector<char*> raw;
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const fs::path input = input_file.empty() ? fs::path("/dev/null") : input_file;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit code once the program has ended; -1 when it was killed or had to
// be stopped. `while_running` is called about every 20 ms until then.
int wait_for_exit(int pid, const std::function<void()>& while_running) {
  const auto deadline = std::chrono::steady_clock::now() + run_timeout;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, which leaves room for the callback
  // and the deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    if (while_running) while_running();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

fs::path firmware_result(const std::string& key) {
  std::ifstream in(firmware_manifest_file);
  // Including the "=" stops a key from matching a longer one: "library.vistal" does not match
  // "library.vistal-linux=". The first matching line wins.
  const std::string prefix = key + "=";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

void RunnerTest::SetUp() {
  command_ = read_runner_command();
  ASSERT_FALSE(command_.runner.empty()) << "no runner command in " << runner_command_file
                                        << ": build the linux-i386, win32 and win64-test presets first";
  ASSERT_TRUE(fs::exists(command_.runner)) << command_.runner;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The name of the folder holding the command file keeps different builds apart. Parameterised
  // tests have slashes in their names, so they get nested folders.
  folder_ = fs::temp_directory_path() / "devrunner-e2e" / runner_command_file.parent_path().filename() /
            (std::string(info->test_suite_name()) + "." + info->name());
  // Files from an earlier run could pass for this run's output; a leftover vistal_calls.txt would
  // look like a loaded plug-in.
  fs::remove_all(folder_);
  fs::create_directories(folder_ / "Runner");
  fs::copy_file(command_.runner, folder_ / "Runner" / command_.runner.filename());
}

void FirmwareTest::SetUp() {
  RunnerTest::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so its outcome must be
  // checked here.
  if (IsSkipped() || HasFatalFailure()) return;
  if (!runs_firmware()) GTEST_SKIP() << "firmware runs only in the 32-bit runners";
  ASSERT_FALSE(firmware_manifest_file.empty()) << "no --firmware-manifest=PATH given";
}

RunResult RunnerTest::run(const std::vector<std::string>& arguments, const std::function<void()>& while_running) {
  return run_with_input(arguments, {}, while_running);
}

RunResult RunnerTest::run_with_input(const std::vector<std::string>& arguments, const fs::path& input,
                                     const std::function<void()>& while_running) {
  const fs::path error_file = folder_ / "stderr.txt";
  RunResult result;
  result.process_id = start(arguments, error_file, input);
  if (result.process_id > 0) result.exit_code = wait_for_exit(result.process_id, while_running);
  result.standard_error = read_text(error_file);
  return result;
}

int RunnerTest::start(const std::vector<std::string>& arguments, const fs::path& error_file, const fs::path& input) {
  std::vector<std::string> argv = runner_argv();
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return spawn(argv, folder_, error_file, input);
}

std::vector<std::string> RunnerTest::runner_argv() const {
  std::vector<std::string> argv;
  if (!command_.launcher.empty()) argv.push_back(command_.launcher);
  argv.push_back((folder_ / "Runner" / command_.runner.filename()).string());
  return argv;
}

int RunnerTest::finish(int process_id) { return wait_for_exit(process_id, {}); }

void RunnerTest::place_file(const fs::path& relative, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories((folder_ / relative).parent_path());
  std::ofstream out(folder_ / relative, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void RunnerTest::place_file(const fs::path& relative, std::size_t size, std::uint8_t fill) {
  place_file(relative, std::vector<std::uint8_t>(size, fill));
}

std::vector<std::uint8_t> RunnerTest::read_file(const fs::path& relative) const {
  const std::string text = read_text(folder_ / relative);
  return {text.begin(), text.end()};
}

std::vector<std::string> RunnerTest::log_entries(const fs::path& relative_folder) const {
  const std::string log = read_text(folder_ / relative_folder / "device_log.txt");
  static const std::regex entry("\r\n\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d ([^\r\n]*)");
  std::vector<std::string> entries;
  std::size_t consumed = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), entry), end; it != end; ++it) {
    // Entries must follow each other without a gap. Each match includes its leading line break, so
    // "Started." consumes 2 + 10 + 1 + 8 + 1 + 8 = 30 characters.
    if (static_cast<std::size_t>(it->position()) != consumed) break;
    entries.push_back((*it)[1]);
    consumed += static_cast<std::size_t>(it->length());
  }
  // Stray text or a trailing line break leaves consumed short of the size. The test fails but
  // continues with the entries found so far; a missing log gives none and passes this check.
  EXPECT_EQ(consumed, log.size()) << "malformed log file:\n" << log;
  return entries;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
  // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
  // old_ without a value, so the destructor can tell it from one set to empty.
  if (const char* old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

}  // namespace e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string runner_flag = "--runner-command=";
  const std::string manifest_flag = "--firmware-manifest=";
  // GoogleTest has already removed its own flags from argv. A repeated flag overrides the earlier
  // one, and other arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(runner_flag, 0) == 0) e2e::runner_command_file = arg.substr(runner_flag.size());
    if (arg.rfind(manifest_flag, 0) == 0) e2e::firmware_manifest_file = arg.substr(manifest_flag.size());
  }
  return RUN_ALL_TESTS();
}
