// -timeout against firmware that does not come back, wherever it is: in a
// library call (holding the C library's locks now and then), in a call that
// never returns, in its resolver, or faulting at about the deadline. Every
// run ends within the limit and five seconds, with the timeout's message and
// exit code 1, or as the fault it met; never as a crash of the runner.
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "firmware_fixture.h"

namespace {

using e2e::Bytes;
using e2e::Strings;
using Clock = std::chrono::steady_clock;

constexpr int limit_seconds = 2;
const std::string timeout_message = "Error: the firmware did not return within 2 s.";

class Timeout : public e2e::Firmware {
 protected:
  struct TimedRun {
    e2e::RunResult result;
    double seconds = 0;
  };

  TimedRun boot_with_limit(const Bytes& container) {
    const auto start = Clock::now();
    TimedRun run;
    run.result = boot(container, {"-timeout", std::to_string(limit_seconds)});
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
  }
  Bytes library_call(std::uint32_t what, std::uint32_t arg = 0) const {
    return e2e::library_call(e2e::library_call_container(windows()), {what, arg});
  }
  std::string crash_report() const {
    const Bytes bytes = read_file("Dev1/device_crash.txt");
    return {bytes.begin(), bytes.end()};
  }
};

// Each loop is mostly inside the C library (its heap lock, the scheduler),
// where the runner must never stop it; it is stopped as it comes back.
TEST_F(Timeout, StopsAFirmwareSpinningInLibraryCallsEveryTime) {
  place_test_library();
  for (const std::uint32_t what : {DEVICE_LIBRARY_SPIN_ALLOCATING, DEVICE_LIBRARY_SPIN_YIELDING}) {
    for (int attempt = 1; attempt <= 20; ++attempt) {
      SCOPED_TRACE("request " + std::to_string(what) + ", run " + std::to_string(attempt));
      const TimedRun run = boot_with_limit(library_call(what));
      EXPECT_EQ(run.result.exit_code, 1) << run.result.standard_error;
      EXPECT_EQ(log(), (Strings{"Started.", timeout_message}));
      EXPECT_LT(run.seconds, limit_seconds + 5.0);
      EXPECT_NE(crash_report().find("what: the firmware did not return within 2 s"), std::string::npos)
          << crash_report();
      if (HasFailure()) return;
      std::filesystem::remove(folder() / "Dev1" / "device_log.txt");
    }
  }
}

// A call that never comes back into the firmware cannot be stopped safely:
// the run ends at once, saying so, without waiting on what the call holds.
TEST_F(Timeout, EndsARunWhoseFirmwareNeverComesBackFromALibrary) {
  place_test_library();
  const TimedRun run = boot_with_limit(library_call(DEVICE_LIBRARY_BLOCK));
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_NE(run.result.standard_error.find(timeout_message), std::string::npos) << run.result.standard_error;
  EXPECT_NE(run.result.standard_error.find("without its shut-down"), std::string::npos) << run.result.standard_error;
  EXPECT_LT(run.seconds, limit_seconds + 5.0);
}

// A fault and the deadline racing: either is a fine ending, told as what it
// was; anything else (a crash, a report of neither) is not.
TEST_F(Timeout, AFaultAtTheDeadlineIsEitherTheFaultOrTheTimeout) {
  place_test_library();
  for (std::uint32_t milliseconds = 1900; milliseconds <= 2100; milliseconds += 25) {
    SCOPED_TRACE(std::to_string(milliseconds) + " ms");
    const TimedRun run = boot_with_limit(library_call(DEVICE_LIBRARY_FAULT_AFTER, milliseconds));
    const std::string report = crash_report();
    if (run.result.exit_code == 0) {
      EXPECT_EQ(log(), e2e::exception_run);
      EXPECT_NE(report.find("what: access violation writing address 0x00000000"), std::string::npos) << report;
    } else {
      EXPECT_EQ(run.result.exit_code, 1) << run.result.standard_error;
      EXPECT_EQ(log(), (Strings{"Started.", timeout_message}));
      EXPECT_NE(report.find("what: the firmware did not return within 2 s"), std::string::npos) << report;
    }
    EXPECT_EQ(run.result.standard_error.find("unhandled"), std::string::npos) << run.result.standard_error;
    if (HasFailure()) return;
    std::filesystem::remove(folder() / "Dev1" / "device_log.txt");
  }
}

TEST_F(Timeout, StopsAResolverThatNeverReturns) {
  const TimedRun run = boot_with_limit(e2e::firmware_file("container.resolver-spins"));
  EXPECT_EQ(run.result.exit_code, 1);
  EXPECT_EQ(log(), (Strings{"Started.", timeout_message}));
  EXPECT_TRUE(report_now().boots().empty()) << "the entry must not run";
  EXPECT_NE(crash_report().find("what: the firmware did not return within 2 s"), std::string::npos) << crash_report();
}

// With no fixed stack limit the system reports the stack as reaching far
// below what is mapped; a fault with the stack pointer down there is still
// reported, its stack copied only where it can be read.
TEST_F(Timeout, AFaultFarBelowAStackWithNoLimitIsReported) {
  if (windows()) {
    GTEST_SKIP() << "Windows hands an exception to the faulting thread on its own stack: with the stack pointer "
                    "off the stack there is nowhere to handle it, with or without the runner";
  }
  rlimit old{};
  getrlimit(RLIMIT_STACK, &old);
  rlimit unlimited = old;
  unlimited.rlim_cur = unlimited.rlim_max;
  setrlimit(RLIMIT_STACK, &unlimited);
  const auto result = boot(e2e::scripted({e2e::step(DEVICE_OP_FAULT, DEVICE_FAULT_FAR_STACK)}));
  setrlimit(RLIMIT_STACK, &old);
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(log(), e2e::exception_run);
  const std::string report = crash_report();
  const bool named = report.find("what: access violation") != std::string::npos ||
                     report.find("what: illegal instruction") != std::string::npos;
  EXPECT_TRUE(named) << report;
}

}  // namespace
