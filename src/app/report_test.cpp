/*
 * Checks the log file as it lands on disk. Each test gets a temporary folder of its own, points
 * the process folders at it, reports through report_message in log mode and reads device_log.txt
 * back. The process folders and the remembered log path outlive a test, so the fixture resets both
 * before and after each one.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "command_line.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("report_test_" + std::string(test_name()));
    // The log is only ever appended to, so entries left by an earlier run would break the exact
    // match.
    fs::remove_all(folder_);
    // Opening the log creates the file but not its folder, so Dev1 must exist beforehand.
    fs::create_directories(folder_ / "Dev1");
    forget_log_path();
    process_folders() = Folders{};
  }
  void TearDown() override {
    process_folders() = Folders{};
    forget_log_path();
  }

  static const char* test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Adds the closing separator that a FolderText must have; the log path is joined without
  // inserting one.
  std::u16string folder_text(const fs::path& path) const { return path.u16string() + platform::folder_separator(); }

  // Binary, so that the CR LF pairs arrive unchanged; a missing file reads as an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path folder_;
};

TEST_F(LogFile, EntriesAreTimeStampedLinesEachAfterALineBreak) {
  process_folders().exe_folder = folder_text(folder_);
  report_message(true, u"Started.");
  report_message(true, u"Error: can't find device.bin");
  // regex_match must cover the whole file, so nothing may stand before the first line break or
  // after the last entry.
  const std::regex expected(
      "\r\n\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d Started\\."
      "\r\n\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d Error: can't find device\\.bin");
  const std::string log = read(folder_ / "device_log.txt");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogFile, GoesToTheDeviceFolderWithFw) {
  // In the order executable, base, device. The non-empty device folder makes the base, not Runner,
  // the start of the log path.
  process_folders() = {folder_text(folder_ / "Runner"), folder_text(folder_), folder_text("Dev1")};
  report_message(true, u"Started.");
  EXPECT_NE(read(folder_ / "Dev1" / "device_log.txt").find("Started."), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "Runner" / "device_log.txt"));
}

TEST_F(LogFile, EmptyMessageWritesNothing) {
  process_folders().exe_folder = folder_text(folder_);
  report_message(true, u"");
  EXPECT_FALSE(fs::exists(folder_ / "device_log.txt"));
}

TEST_F(LogFile, PathTooLongForTheBufferDropsTheLineQuietly) {
  // The 250 characters and the temporary folder before them exceed the 256-byte path buffer.
  process_folders().exe_folder = folder_text(folder_ / std::string(250, 'x'));
  EXPECT_EQ(report_message(true, u"Started."), 1);
  // No forget_log_path is needed here: a failed build leaves the path empty, and an empty path is
  // built again at the next line.
  process_folders().exe_folder = folder_text(folder_);
  report_message(true, u"Terminate.");
  const std::string log = read(folder_ / "device_log.txt");
  EXPECT_EQ(log.find("Started."), std::string::npos);
  EXPECT_NE(log.find("Terminate."), std::string::npos) << "the path is tried again at the next report";
}

}  // namespace
