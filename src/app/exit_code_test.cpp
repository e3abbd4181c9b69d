#include "exit_code.h"

#include <gtest/gtest.h>

#include "platform.h"

namespace {

struct CodeRow {
  const char* what;
  RunOutcome outcome;
  int ide;
  int ci;
};

// The first row of the table that applies decides; the default keeps only
// "fatal or not".
const CodeRow code_rows[] = {
    {"clean", {}, 0, 0},
    {"timeout", {.fatal = true, .timed_out = true}, 1, 5},
    {"timeout after a failed self-check", {.fatal = true, .timed_out = true, .failed_self_check = true}, 1, 5},
    {"firmware exception", {.firmware_exception = true}, 0, 3},
    {"exception after a failed self-check and a failure",
     {.firmware_exception = true, .failure_reported = true, .failed_self_check = true}, 0, 3},
    {"fatal failure", {.fatal = true}, 1, 1},
    {"fatal failure after a failed self-check", {.fatal = true, .failed_self_check = true}, 1, 1},
    {"failure the run went on after", {.failure_reported = true}, 0, 1},
    {"failed self-check", {.failed_self_check = true}, 0, 4},
};

TEST(ExitCode, TheDefaultTellsFatalOrNotAndCiCodesTellWhatHappened) {
  for (const CodeRow& row : code_rows) {
    EXPECT_EQ(exit_code(row.outcome, ExitCodes::ide), row.ide) << row.what;
    EXPECT_EQ(exit_code(row.outcome, ExitCodes::ci), row.ci) << row.what;
  }
}

TEST(ExitCode, OnlyTheValueOneAsksForCiCodes) {
  EXPECT_EQ(exit_codes_of(u"1"), ExitCodes::ci);
  EXPECT_EQ(exit_codes_of(std::nullopt), ExitCodes::ide);
  for (const char16_t* value : {u"", u"0", u"yes", u" 1", u"1 ", u"01"}) {
    EXPECT_EQ(exit_codes_of(value), ExitCodes::ide) << platform::to_utf8(value);
  }
}

}  // namespace
