// DEVRUNNER_CI_EXIT_CODES=1, for scripts and CI jobs: both runners end a run
// with a code that tells what happened (0 clean, 1 refused, 3 a firmware
// exception, 4 a failed self-check, 5 the timeout). Without it, or with any
// other value, the codes are those the IDEs expect: a crash and a failed
// self-check end with 0, the timeout with 1. The variable changes nothing
// but the code: the log and standard error say the same either way.
#include <functional>
#include <memory>
#include <string>

#include "firmware_fixture.h"

namespace {

using e2e::Bytes;
using e2e::firmware_file;
using e2e::RunResult;
using e2e::scripted;
using e2e::step;
using e2e::Strings;

constexpr char ci_exit_codes[] = "DEVRUNNER_CI_EXIT_CODES";

class CiExitCodes : public e2e::Firmware {
 public:
  // For the cases' set-up.
  using e2e::Firmware::container_now;
  using e2e::Firmware::place_test_library;
  using e2e::Firmware::windows;

  // One run on the device as given, the variable set to `value` (unset: null).
  RunResult run_on(const Bytes& device, const Strings& options, const char* value) {
    std::filesystem::remove(folder() / "Dev1" / "device_log.txt");
    std::filesystem::remove(folder() / "Dev1" / "device_crash.txt");
    std::unique_ptr<e2e::ScopedEnvironment> variable;
    if (value != nullptr) variable = std::make_unique<e2e::ScopedEnvironment>(ci_exit_codes, value);
    return boot(device, options);
  }
};

struct CodeCase {
  const char* name;
  // The container as the runs find it; the test may boot it first.
  std::function<Bytes(CiExitCodes&)> device;
  Strings options;
  int default_code;
  int ci_code;
};

const CodeCase code_cases[] = {
    {"clean", [](CiExitCodes&) { return scripted({step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_END_BOOT)}); },
     {}, 0, 0},
    {"refused", [](CiExitCodes&) {
       Bytes c = scripted({step(DEVICE_OP_END_BOOT)});
       c[300] ^= 1;  // in the device certificate
       return c;
     },
     {}, 1, 1},
    {"crash", [](CiExitCodes&) { return firmware_file("container.crash"); }, {}, 0, 3},
    // The naive counter finds its record erased by the master reset.
    {"failed_self_check",
     [](CiExitCodes& test) {
       EXPECT_EQ(test.run_on(firmware_file("container.counter-naive"), {}, nullptr).exit_code, 0);
       return test.container_now();
     },
     {"-master_reset"}, 0, 4},
    {"timeout", [](CiExitCodes&) { return scripted({step(DEVICE_OP_FAULT, DEVICE_FAULT_HANG)}); },
     {"-timeout", "2"}, 1, 5},
    // Blocked in a library the firmware cannot be stopped: the process ends at once.
    {"timeout_without_shut_down",
     [](CiExitCodes& test) {
       test.place_test_library();
       return e2e::library_call(e2e::library_call_container(test.windows()), {DEVICE_LIBRARY_BLOCK, 0});
     },
     {"-timeout", "2"}, 1, 5},
};

void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

class CiExitCode : public CiExitCodes, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(CiExitCode, TellsWhatHappened) {
  const CodeCase& c = GetParam();
  const Bytes device = c.device(*this);
  const RunResult plain = run_on(device, c.options, nullptr);
  const Strings plain_log = log();
  const RunResult ci = run_on(device, c.options, "1");
  EXPECT_EQ(plain.exit_code, c.default_code) << plain.standard_error;
  EXPECT_EQ(ci.exit_code, c.ci_code) << ci.standard_error;
  EXPECT_EQ(log(), plain_log);
  EXPECT_EQ(ci.standard_error, plain.standard_error);
}

INSTANTIATE_TEST_SUITE_P(Cases, CiExitCode, ::testing::ValuesIn(code_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CiExitCodes, AnyOtherValueKeepsTheDefault) {
  for (const char* value : {"", "0", "yes", "01", "1 "}) {
    EXPECT_EQ(run_on(firmware_file("container.crash"), {}, value).exit_code, 0) << '"' << value << '"';
  }
}

}  // namespace
