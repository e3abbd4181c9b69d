/*
 * Tests the judging by itself and then the whole boot. The BootVerdict tests give judge_boot_run
 * and log_entries made-up results and logs; the FakeRunnerBoot tests call run_boot with a shell
 * script as the runner. The first byte of the container chooses how the script ends, so a test
 * picks its case with place_container and reads the outcome from the BootResult or from the
 * message of the Refused. The script's own checks of arguments and environment show up as a boot
 * that does not pass.
 */
#include "boot_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "external_tools.h"
#include "file_bytes.h"
#include "refused.h"

namespace {

namespace fs = std::filesystem;
using devkit::BootOutcome;
using devkit::RunnerEnd;

TEST(BootVerdict, TheRunnersCodeAndItsLinesEachCount) {
  const std::string exception = "Error in Main. Exit with exception.\n";
  const std::string self_check = "devrunner: the firmware reports a failed self-check\n";
  const std::string timeout = "Error: the firmware did not return within 2 s.\n";
  const struct {
    // Filled in the order exit status, seconds after which the runner was killed (0 when it was
    // not), standard error: {137, 20, ""} is a runner killed after 20 s.
    RunnerEnd end;
    std::string failed_check;
    BootOutcome outcome;
    std::string detail;
  } cases[] = {
      {{0, 0, "devrunner: coverage: nothing to write\n"}, "", BootOutcome::boots, ""},
      {{0, 0, ""}, "nvol+0x10 is 0x0, not 0x1", BootOutcome::check_failed, "nvol+0x10 is 0x0, not 0x1"},
      // A runner without DEVRUNNER_CI_EXIT_CODES says it in its lines alone.
      {{0, 0, exception}, "", BootOutcome::crash, "Error in Main. Exit with exception."},
      {{0, 0, self_check}, "", BootOutcome::check_failed, "the firmware reports a failed self-check"},
      {{1, 0, timeout}, "", BootOutcome::timeout, "Error: the firmware did not return within 2 s."},
      // With them, the code tells it, the lines give the detail.
      {{3, 0, exception}, "", BootOutcome::crash, "Error in Main. Exit with exception."},
      {{4, 0, self_check}, "", BootOutcome::check_failed, "the firmware reports a failed self-check"},
      {{5, 0, timeout}, "", BootOutcome::timeout, "Error: the firmware did not return within 2 s."},
      {{3, 0, ""}, "", BootOutcome::crash, "the runner reports a firmware exception (exit code 3)"},
      {{4, 0, ""}, "", BootOutcome::check_failed, "the runner reports a failed self-check (exit code 4)"},
      {{5, 0, ""}, "", BootOutcome::timeout,
       "the runner reports that the time limit stopped the firmware (exit code 5)"},
      {{1, 0, "Error: fw sign not ok.\n"}, "", BootOutcome::refused, "Error: fw sign not ok."},
      {{137, 20, ""}, "", BootOutcome::timeout, "the runner did not end within 20 s and was killed"},
      {{139, 0, ""}, "", BootOutcome::crash, "the runner died of signal 11 (Segmentation fault)"},
      {{99, 0, ""}, "", BootOutcome::crash, "the runner ended with unexpected status 99"},
  };
  for (const auto& c : cases) {
    const devkit::BootVerdict verdict = devkit::judge_boot_run(c.end, c.failed_check);
    // Compares the names, so that a failure prints words instead of enum numbers; the std::string
    // on one side makes it a comparison of text, not of pointers.
    EXPECT_EQ(devkit::boot_outcome_name(verdict.outcome), std::string(devkit::boot_outcome_name(c.outcome)))
        << c.end.status << " " << c.end.errors;
    EXPECT_EQ(verdict.detail, c.detail) << c.end.status << " " << c.end.errors;
  }
}

TEST(BootVerdict, LogEntriesLoseTheirTimeStamps) {
  // The log opens with a line break and ends without one: the empty first line is dropped and the
  // last entry still counts.
  EXPECT_EQ(devkit::log_entries("\r\n04/01/2027 21:40:00 Started.\r\n04/01/2027 21:40:01 Error: x y\r\n"
                                "31/12/2026 23:59:59 Terminate."),
            (std::vector<std::string>{"Started.", "Error: x y", "Terminate."}));
  // The first line is shorter than a stamp; the second is long enough, but its day and month have
  // one digit each. Both must come back unchanged.
  EXPECT_EQ(devkit::log_entries("not an entry\n4/1/2027 21:40:00 short\n"),
            (std::vector<std::string>{"not an entry", "4/1/2027 21:40:00 short"}));
  EXPECT_TRUE(devkit::log_entries("").empty());
}

// Stands in for a runner in its device folder: checks how it was started,
// logs as the runner does, and ends as byte 0 of the container says: C
// crashes, S fails its self-check, T cannot set up its time limit, anything
// else boots. Every run
// stores 'B' at nvol+1 (the area starts at 0x40).
constexpr char fake_runner_script[] = R"sh(#!/bin/sh
dev="$(dirname "$0")/../dev"
[ "$*" = "-fw dev -timeout 1 -uselogfile" ] || { echo "unexpected arguments: $*" >&2; exit 2; }
[ "$DEVRUNNER_CI_EXIT_CODES" = 1 ] || { echo "no DEVRUNNER_CI_EXIT_CODES=1" >&2; exit 2; }
[ -z "${DEVRUNNER_POWER_CUT+set}" ] || { echo "DEVRUNNER_POWER_CUT is set" >&2; exit 2; }
log() { printf '\r\n04/01/2027 21:40:00 %s' "$1" >> "$dev/device_log.txt"; }
log Started.
printf B | dd of="$dev/device.bin" bs=1 seek=65 conv=notrunc 2>/dev/null
[ -f "$dev/device.sym" ] && echo "devrunner: symbols beside" >&2
case "$(dd if="$dev/device.bin" bs=1 count=1 2>/dev/null)" in
  C) log "Error in Main. Exit with exception."; echo "crash report" > "$dev/device_crash.txt"; exit 3 ;;
  S) echo "devrunner: the firmware reports a failed self-check" >&2; exit 4 ;;
  T) log "Error: the firmware's time limit could not be set up."; exit 1 ;;
esac
log Terminate.
exit 0
)sh";

// Gives each test a runner script, a container marked 'x', which boots, and a request for the two.
// The files lie in folder_, while run_boot works on a copy elsewhere.
class FakeRunnerBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    request_.runner = write_script("devrunner", fake_runner_script);
    request_.container = (folder_.path() / "device.bin").string();
    place_container('x');
    // The script insists on "-timeout 1", so this value and the script change together.
    request_.timeout_seconds = 1;
  }

  void place_container(char mark) {
    std::vector<std::uint8_t> container(0x60, 0);
    container[0] = static_cast<std::uint8_t>(mark);
    // Stored with the low byte first, so this byte alone makes the word 0x40. nvol+1 is then byte
    // 0x41, or 65, where the script writes its 'B'; nvol+2 is byte 66 and stays 0.
    container[36] = 0x40;  // the map's word 5: the non-volatile area
    devkit::write_file_bytes(request_.container, container);
  }

  std::string write_script(const std::string& name, const std::string& text) {
    const fs::path script = folder_.path() / name;
    // The temporary stream is closed at once; Linux refuses to execute a file that is still open
    // for writing.
    std::ofstream(script) << text;
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  devkit::TempFolder folder_;
  devkit::BootRequest request_;
};

TEST_F(FakeRunnerBoot, BootsAFreshCopyAndChecksItAfterTheRun) {
  // The script exits 2 when it sees this variable, so the boots below pass only if run_boot keeps
  // it from the runner. It is unset before the checks, so that later tests in this process do not
  // inherit it.
  setenv("DEVRUNNER_POWER_CUT", "2", 1);
  request_.checks = {{1, 'B'}};
  const std::vector<std::uint8_t> before = devkit::read_file_bytes(request_.container);
  const devkit::BootResult first = devkit::run_boot(request_);
  const devkit::BootResult second = devkit::run_boot(request_);
  unsetenv("DEVRUNNER_POWER_CUT");

  for (const devkit::BootResult* result : {&first, &second}) {
    EXPECT_EQ(result->verdict.outcome, BootOutcome::boots) << result->verdict.detail << result->errors;
    // The script appends to its log, so a second boot in a used folder would show four entries
    // here.
    EXPECT_EQ(devkit::log_entries(result->log), (std::vector<std::string>{"Started.", "Terminate."}));
    EXPECT_FALSE(result->crash_report);
  }
  // The script wrote its 'B' into the copy; the container given must not have changed.
  EXPECT_EQ(devkit::read_file_bytes(request_.container), before);

  // The first check still holds and the second does not, as nothing writes nvol+2; the detail must
  // name the one that failed.
  request_.checks = {{1, 'B'}, {2, 7}};
  const devkit::BootResult failed = devkit::run_boot(request_);
  EXPECT_EQ(failed.verdict.outcome, BootOutcome::check_failed);
  EXPECT_EQ(failed.verdict.detail, "nvol+0x2 is 0x0, not 0x7");
}

TEST_F(FakeRunnerBoot, ACrashBringsItsLogAndReportAndTheSymbolsLieBeside) {
  place_container('C');
  // Only the file's presence matters: the script reports device.sym when it lies beside the
  // container, and never reads it.
  request_.symbols = write_script("device.sym", "symbols");
  const devkit::BootResult result = devkit::run_boot(request_);
  EXPECT_EQ(result.verdict.outcome, BootOutcome::crash);
  EXPECT_EQ(result.verdict.detail, "Error in Main. Exit with exception.");
  // The runner's real code is kept here, although the judging works on a copy with the status set
  // to 0.
  EXPECT_EQ(result.status, 3);
  // The crash message went to the log alone, so this also shows that log entries are not mixed
  // into `errors`.
  EXPECT_EQ(result.errors, "devrunner: symbols beside\n");
  // An optional without a value equals no string, so a missing report fails here as well.
  EXPECT_EQ(result.crash_report, "crash report\n");
}

TEST_F(FakeRunnerBoot, AFailedSelfCheckFails) {
  place_container('S');
  EXPECT_EQ(devkit::run_boot(request_).verdict.outcome, BootOutcome::check_failed);
}

TEST_F(FakeRunnerBoot, RefusesWhatIsNotThereAndALauncherThatCannotStartTheRunner) {
  // Returns the refusal's message, or "not refused" when the boot was made, so that a missing
  // refusal shows up as a failed comparison.
  const auto refusal = [&](const devkit::BootRequest& request) -> std::string {
    try {
      devkit::run_boot(request);
    } catch (const devkit::Refused& refused) {
      return refused.what();
    }
    return "not refused";
  };
  // Each case starts again from the intact request, so that only one thing is wrong at a time.
  devkit::BootRequest request = request_;
  request.container = (folder_.path() / "missing.bin").string();
  EXPECT_NE(refusal(request).find("missing.bin: no container there"), std::string::npos);
  request = request_;
  request.runner = (folder_.path() / "missing-runner").string();
  EXPECT_NE(refusal(request).find("missing-runner: no runner there"), std::string::npos);
  request = request_;
  // This launcher never starts the runner. Its 125 is the lowest code taken as "not started", and
  // its line on standard error ends the refusal, without the line break.
  request.launcher = write_script("launcher", "#!/bin/sh\necho 'launcher: wine is missing' >&2\nexit 125\n");
  EXPECT_EQ(refusal(request), "the runner could not be started (exit code 125): launcher: wine is missing");
  // The runner's own failure is no verdict about the firmware.
  place_container('T');
  // The script logs this line and exits 1. That is first judged as refused, and then thrown
  // because the text is one that is_runners_own_failure knows.
  EXPECT_EQ(refusal(request_), "the runner could not make the boot: Error: the firmware's time limit could not be set up.");
}

}  // namespace

// The runner starts from its job's folder; a launcher given by a path from
// devkit's own folder (as scripts/wine32-run is) must still be found, and a
// bare name still comes from PATH.
TEST_F(FakeRunnerBoot, ALauncherGivenFromDevkitsFolderStartsTheRunner) {
  // Relative on purpose, as the test is about a path from the current folder; the process id keeps
  // test processes that share that folder apart.
  const fs::path here = "launcher-" + std::to_string(getpid());
  fs::create_directory(here);
  // Removes the folder at the end of the test, also when something throws: a shared_ptr made with
  // a deleter calls it even for a null pointer.
  const std::shared_ptr<void> removed(nullptr, [&](void*) { fs::remove_all(here); });
  // Replaces itself with the runner and its arguments, so the runner's exit code comes back
  // unchanged.
  std::ofstream(here / "launch") << "#!/bin/sh\nexec \"$@\"\n";
  fs::permissions(here / "launch", fs::perms::owner_all);
  // The first launcher has a slash and is found from devkit's folder. The second, env, is a bare
  // name from PATH and likewise runs the program it is given.
  for (const std::string& given : {(here / "launch").string(), std::string("env")}) {
    devkit::BootRequest request = request_;
    request.launcher = given;
    const devkit::BootResult result = devkit::run_boot(request);
    EXPECT_EQ(result.verdict.outcome, BootOutcome::boots) << given << ": " << result.verdict.detail << result.errors;
  }
}
