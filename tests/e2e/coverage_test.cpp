// Coverage of firmware built with coverage (DEVRUNNER_COVERAGE): the lines
// that gcov counts after runs on the runner, up to a fault; the careful
// counter's recovery, which only a power cut reaches; nothing for firmware
// built without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "coverage.h"
#include "fifo_watch.h"
#include "firmware_fixture.h"
#include "powercut_sweep.h"
#include "process_watch.h"

namespace {

namespace fs = std::filesystem;
using e2e::firmware_file;
using e2e::RunResult;

// The file named `name` below `folder`; empty when there is none.
fs::path found_below(const fs::path& folder, const std::string& name) {
  fs::path found;
  if (!fs::is_directory(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == name) found = entry.path();
  }
  return found;
}

// What gcov says of each line of `source` (a file name such as "coverage.c")
// from the .gcda file that the runs left below `coverage`: the count column
// ("2", "#####" for a line that never ran), by the line's text; and of each
// function that gcov lists, the times it was called, by "function NAME".
std::map<std::string, std::string> gcov_counts(const fs::path& coverage, const std::string& source) {
  const std::string gcda_name = fs::path(source).replace_extension(".gcda").string();
  const fs::path gcda = found_below(coverage, gcda_name);
  if (gcda.empty()) {
    ADD_FAILURE() << "no " << gcda_name << " below " << coverage;
    return {};
  }
  // The .gcda file lies at the whole path the compiler gave it, below the
  // folder; gcov wants the compiler's notes beside it.
  const fs::path notes = "/" / fs::relative(gcda, coverage).replace_extension(".gcno");
  fs::copy_file(notes, fs::path(gcda).replace_extension(".gcno"), fs::copy_options::overwrite_existing);
  const std::string command = "cd '" + gcda.parent_path().string() + "' && gcov -b -o . " + source + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::string, std::string> counts;
  std::ifstream in(gcda.parent_path() / (source + ".gcov"));
  for (std::string line; std::getline(in, line);) {
    static const std::regex function("^function (\\S+) called (\\d+) .*");
    if (std::smatch match; std::regex_match(line, match, function)) counts["function " + match.str(1)] = match.str(2);
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string count = line.substr(0, first);
    count.erase(0, count.find_first_not_of(' '));
    counts[line.substr(second + 1)] = count;
  }
  return counts;
}

// The count of the one line whose text holds `text`.
std::string count_of(const std::map<std::string, std::string>& counts, const std::string& text) {
  for (const auto& [line, count] : counts) {
    if (line.find(text) != std::string::npos) return count;
  }
  ADD_FAILURE() << "no line holds " << text;
  return {};
}

class Coverage : public e2e::Firmware {
 protected:
  void place_firmware(const std::string& name) {
    place_file("Dev1/device.bin", firmware_file("container." + name));
    place_file("Dev1/device.sym", firmware_file("symbols." + name));
  }
  RunResult run_covered(std::vector<std::string> arguments, const std::function<void()>& while_running = {}) {
    const e2e::ScopedEnvironment variable(coverage_variable, "cov");
    arguments.insert(arguments.begin(), {"-fw", "Dev1", "-uselogfile"});
    return run(arguments, while_running);
  }
};

TEST_F(Coverage, CountsEachLineAsOftenAsItRanUpToAFault) {
  place_firmware("coverage");
  EXPECT_EQ(run_covered({}).standard_error, "");
  const RunResult faulted = run_covered({"-master_reset"});
  EXPECT_TRUE(fs::exists(folder() / "Dev1" / "device_crash.txt")) << faulted.standard_error;

  const auto counts = gcov_counts(folder() / "cov", "coverage.c");
  EXPECT_EQ(count_of(counts, "coverage: every boot"), "2");
  EXPECT_EQ(count_of(counts, "coverage: plain boot"), "1");
  EXPECT_EQ(count_of(counts, "coverage: before the fault"), "1");
  EXPECT_EQ(count_of(counts, "coverage: after the fault"), "#####");
  EXPECT_EQ(count_of(counts, "coverage: never"), "#####");
}

// As the source has them: a line as often as it ran, and every function,
// though the compiler would inline one that is called from one place only.
TEST_F(Coverage, CountsLinesAndFunctionsAsTheSourceHasThem) {
  place_firmware("coverage");
  EXPECT_EQ(run_covered({}).standard_error, "");
  const auto counts = gcov_counts(folder() / "cov", "coverage.c");
  EXPECT_EQ(count_of(counts, "coverage: each step"), "256");
  EXPECT_EQ(counts.count("function step") ? counts.at("function step") : "not listed", "256");
  EXPECT_EQ(counts.count("function device_main") ? counts.at("function device_main") : "not listed", "1");
}

TEST_F(Coverage, FirmwareBuiltWithoutItWritesNothing) {
  place_firmware("counter-careful");
  const RunResult result = run_covered({});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_FALSE(fs::exists(folder() / "cov"));
}

// DEVRUNNER_COVERAGE=/ puts each file beside its object, where gcov looks
// first; devrunner.exe too, for which "/" is the root of the drive that wine
// maps the whole file system to. The file beside the object may hold other
// runs' counts as well (every flavour's case writes it), so the case reads a
// copy of it and asks only that the lines ran.
TEST_F(Coverage, TheRootFolderWritesEachFileBesideItsObject) {
  place_firmware("coverage");
  RunResult beside;
  {
    const e2e::ScopedEnvironment variable(coverage_variable, "/");
    beside = run({"-fw", "Dev1", "-uselogfile"});
  }
  EXPECT_EQ(beside.exit_code, 0);
  EXPECT_EQ(beside.standard_error, "");
  ASSERT_EQ(run_covered({}).standard_error, "");
  std::size_t objects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder() / "cov")) {
    if (entry.path().extension() != ".gcda") continue;
    ++objects;
    const fs::path relative = fs::relative(entry.path(), folder() / "cov");
    const fs::path at_object = "/" / relative;
    ASSERT_TRUE(fs::exists(at_object)) << at_object;
    const fs::path copy = folder() / "copy" / relative;
    fs::create_directories(copy.parent_path());
    fs::copy_file(at_object, copy);
  }
  EXPECT_GT(objects, 0u);
  EXPECT_NE(count_of(gcov_counts(folder() / "copy", "coverage.c"), "coverage: every boot"), "#####");
}

std::string word(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// A file of this compilation's stamps whose records do not hold together
// (here 48 bytes that claim 2 GiB of counters) is replaced, with a line.
TEST_F(Coverage, AFileThatIsNoneOfThisCompilationsIsReplacedWithALine) {
  place_firmware("coverage");
  ASSERT_EQ(run_covered({}).standard_error, "");
  const fs::path gcda = found_below(folder() / "cov", "coverage.gcda");
  ASSERT_FALSE(gcda.empty());
  std::string header(16, '\0');
  std::ifstream(gcda, std::ios::binary).read(header.data(), 16);
  const std::string damaged = header + word(0x01000000) + word(12) + std::string(12, '\0') + word(0x01a10000) +
                              word(0x80000000) + word(0);
  std::ofstream(gcda, std::ios::binary | std::ios::trunc) << damaged;

  const RunResult result = run_covered({});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_NE(result.standard_error.find("devrunner: coverage replaces a .gcda file that is none of this compilation's"),
            std::string::npos)
      << result.standard_error;
  EXPECT_EQ(count_of(gcov_counts(folder() / "cov", "coverage.c"), "coverage: every boot"), "1");
}

// A file past the 64 MiB that a runner reads is none that a runner wrote:
// replaced, with a line, as a damaged one is.
TEST_F(Coverage, AFileLargerThanARunnerReadsIsReplacedWithALine) {
  place_firmware("coverage");
  ASSERT_EQ(run_covered({}).standard_error, "");
  const fs::path gcda = found_below(folder() / "cov", "coverage.gcda");
  ASSERT_FALSE(gcda.empty());
  fs::resize_file(gcda, (64u << 20) + 1);

  const RunResult result = run_covered({});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_NE(result.standard_error.find("devrunner: coverage replaces a .gcda file larger than the 64 MiB that a "
                                       "runner reads: "),
            std::string::npos)
      << result.standard_error;
  EXPECT_LT(fs::file_size(gcda), 1u << 20);
  EXPECT_EQ(count_of(gcov_counts(folder() / "cov", "coverage.c"), "coverage: every boot"), "1");
}

// Something other than a file where the .gcda file goes (here a FIFO) is
// neither read, nor written into, nor replaced: a line names it.
TEST_F(Coverage, WhatIsNoFileInTheGcdaFilesPlaceIsLeftWithALine) {
  place_firmware("coverage");
  ASSERT_EQ(run_covered({}).standard_error, "");
  const fs::path gcda = found_below(folder() / "cov", "coverage.gcda");
  ASSERT_FALSE(gcda.empty());
  fs::remove(gcda);
  e2e::FifoWatch fifo(gcda, std::chrono::seconds(10));
  ASSERT_TRUE(fifo.made());

  const RunResult result = run_covered({}, std::ref(fifo));
  EXPECT_FALSE(fifo.held_up_the_runner());
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_NE(result.standard_error.find("devrunner: coverage skips a .gcda path that holds no regular file: "),
            std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(fs::is_fifo(gcda));
  for (const auto& entry : fs::directory_iterator(gcda.parent_path())) {
    EXPECT_EQ(entry.path().extension(), gcda.extension()) << "left behind: " << entry.path();
  }
}

// aux.gcda would be the device AUX on Windows: neither runner writes it.
TEST_F(Coverage, AnObjectNamedLikeAWindowsDeviceIsSkippedWithALine) {
  place_firmware("coverage-device-named");
  const RunResult result = run_covered({});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_NE(result.standard_error.find("devrunner: coverage skips a .gcda name that names a Windows device: "),
            std::string::npos)
      << result.standard_error;
  EXPECT_NE(result.standard_error.find("/aux.gcda"), std::string::npos) << result.standard_error;
  EXPECT_TRUE(found_below(folder() / "cov", "aux.gcda").empty());
  EXPECT_EQ(count_of(gcov_counts(folder() / "cov", "coverage.c"), "coverage: every boot"), "1");
}

// One kind of lock on the folder's lock file, as another runner holds it.
struct HeldLock {
  const char* holder;
  bool flock_whole;  // otherwise a record lock on the first byte
  int record_command;  // F_OFD_SETLK (a Linux runner's) or F_SETLK (wine's server's)
  short record_type;
  bool linux_runners_only;  // a Windows runner never meets it alone
};

// Takes `lock` on `fd`; false when it could not be taken.
bool hold(int fd, const HeldLock& lock) {
  if (lock.flock_whole) return flock(fd, LOCK_EX) == 0;
  struct flock first_byte {};
  first_byte.l_type = lock.record_type;
  first_byte.l_whence = SEEK_SET;
  first_byte.l_len = 1;
  return fcntl(fd, lock.record_command, &first_byte) == 0;
}

// Runners take turns on a lock file in the folder they write to, whatever
// their temporary folders: each lock that another runner may hold there,
// held by the test alone, keeps a runner of another temporary folder
// waiting once it has opened the lock file, and the runner writes once it
// is let go.
TEST_F(Coverage, RunnersTakeTurnsOnTheLockFileInTheFolder) {
  const HeldLock locks[] = {
      {"a Linux runner's flock, all that one holds exclusively on a file it may only read", true, 0, 0, true},
      {"a Linux runner's exclusive lock on the first byte", false, F_OFD_SETLK, F_WRLCK, false},
      {"a Linux runner's shared lock on the first byte of a file it may only read", false, F_OFD_SETLK, F_RDLCK,
       false},
      {"wine's server's exclusive lock on the first byte, for a runner that may write the file", false, F_SETLK, F_WRLCK,
       false},
      {"wine's server's shared lock on the first byte, for a runner that may only read the file", false, F_SETLK,
       F_RDLCK, false},
  };
  place_firmware("coverage");
  fs::create_directories(folder() / "own-tmp");
  const e2e::ScopedEnvironment own_tmp("TMPDIR", (folder() / "own-tmp").string());
  for (const HeldLock& lock : locks) {
    if (lock.linux_runners_only && windows()) continue;
    SCOPED_TRACE(lock.holder);
    fs::remove_all(folder() / "cov");
    fs::create_directories(folder() / "cov");
    const fs::path lock_file = folder() / "cov" / ".devrunner-coverage.lock";
    const int held = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(hold(held, lock));

    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> opened;
    bool released = false;
    bool written_while_held = false;
    const RunResult result = run_covered({}, [&] {
      if (released) return;
      written_while_held = written_while_held || !found_below(folder() / "cov", "coverage.gcda").empty();
      const auto now = std::chrono::steady_clock::now();
      if (!opened && e2e::opened_by_another_process(lock_file)) opened = now;
      if ((opened && now - *opened > std::chrono::milliseconds(1000)) || now - started > std::chrono::seconds(30)) {
        ::close(held);
        released = true;
      }
    });
    const bool ended_while_held = !released;
    if (ended_while_held) ::close(held);
    EXPECT_FALSE(written_while_held || ended_while_held) << "the runner did not wait for the lock";
    EXPECT_TRUE(opened) << "the runner never opened the lock file while it was held";
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(count_of(gcov_counts(folder() / "cov", "coverage.c"), "coverage: every boot"), "1");
  }
}

// A lock file that the runner cannot open (one that another user left
// unreadable; here a folder) is a line that names it, and nothing is written.
TEST_F(Coverage, ALockFileThatCannotBeOpenedIsALine) {
  place_firmware("coverage");
  fs::create_directories(folder() / "cov" / ".devrunner-coverage.lock");
  const RunResult result = run_covered({});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_NE(result.standard_error.find("devrunner: coverage not written: the lock file "), std::string::npos)
      << result.standard_error;
  EXPECT_NE(result.standard_error.find(".devrunner-coverage.lock cannot be opened"), std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(found_below(folder() / "cov", "coverage.gcda").empty());
}

// A plain boot of a counter that has counted once reads both records whole;
// only a cut in the middle of a record's writes leaves the older one alone
// valid, which the next boot must recover from.
TEST_F(Coverage, ASweepReachesTheCarefulCountersRecoveryAndAPlainBootDoesNot) {
  const std::string recovery = "return b ? 1 : -1;";
  place_firmware("counter-careful-coverage");
  ASSERT_EQ(run({"-fw", "Dev1", "-uselogfile"}).exit_code, 0);
  const fs::path counted_once = folder() / "counted-once.bin";
  fs::copy_file(folder() / "Dev1" / "device.bin", counted_once);
  ASSERT_EQ(run_covered({}).exit_code, 0);
  EXPECT_EQ(count_of(gcov_counts(folder() / "cov", "careful.c"), recovery), "#####");

  devkit::SweepRequest request;
  request.runner = runner_command().runner.string();
  request.launcher = runner_command().launcher;
  request.container = counted_once.string();
  request.coverage = (folder() / "swept").string();
  request.symbols = e2e::firmware_result("symbols.counter-careful-coverage").string();
  const devkit::SweepReport report = devkit::run_sweep(request, {});
  EXPECT_FALSE(devkit::bricks_device(report)) << devkit::sweep_table(report);
  const std::string swept = count_of(gcov_counts(folder() / "swept", "careful.c"), recovery);
  EXPECT_NE(swept, "#####");
  EXPECT_NE(swept, "");
}

}  // namespace
