#include "crash_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The guard's copy of a firmware stack, as a frame-pointer chain leaves it:
// the caller's saved frame pointer, then the return address. Only the copy
// is read: its address is where the stack lay, not where the bytes are.
class FakeStack : public ::testing::Test {
 protected:
  static constexpr std::uint32_t base = 0x00aef000;
  static constexpr std::uint32_t size = 512;

  void frame(std::uint32_t at, std::uint32_t saved_frame, std::uint32_t return_address) {
    const std::uint32_t words[2] = {saved_frame, return_address};
    std::memcpy(bytes + (at - base), words, sizeof words);
  }
  void word(std::uint32_t at, std::uint32_t value) { std::memcpy(bytes + (at - base), &value, sizeof value); }
  platform::StackCopy copy() const { return {base, bytes, size}; }

  std::uint8_t bytes[size] = {};
};

TEST_F(FakeStack, TheWalkFollowsTheChainAndStopsWhereItBreaks) {
  frame(base + 0x10, base + 0x40, 0x1111);
  frame(base + 0x40, base + 0x80, 0x2222);
  frame(base + 0x80, base + 0x20, 0x3333);  // a link back down the stack: broken
  EXPECT_EQ(walk_frames(base + 0x10, copy()), (std::vector<std::uint32_t>{0x1111, 0x2222, 0x3333}));

  struct Case {
    const char* what;
    std::uint32_t link;
  };
  const Case broken[] = {
      {"out of the copy", base + size + 0x100},
      {"misaligned", base + 0x42},
      {"into the last word", base + size - 4},
      {"to address 0", 0},
      {"to the top of the address space", 0xFFFFFFFC},
  };
  for (const Case& c : broken) {
    frame(base + 0x80, c.link, 0x3333);
    const auto returns = walk_frames(base + 0x10, copy());
    EXPECT_LE(returns.size(), 3u) << c.what;
    EXPECT_EQ(returns.front(), 0x1111u) << c.what;
  }
  EXPECT_TRUE(walk_frames(base - 8, copy()).empty()) << "a frame pointer below the copy is not read";
  EXPECT_TRUE(walk_frames(base + 0x10, platform::StackCopy{}).empty()) << "no copy";
}

TEST_F(FakeStack, TheWalkEndsAfterThirtyTwoFrames) {
  for (std::uint32_t i = 0; i < size / 8 - 1; ++i) frame(base + 8 * i, base + 8 * (i + 1), 0x1000 + i);
  EXPECT_EQ(walk_frames(base, copy()).size(), backtrace_limit);
}

SymbolTable three_functions() {
  SymbolTable table;
  table.symbols = {{SymbolKind::function, DeviceArea::code, 0x10, 0x10, "outer"},
                   {SymbolKind::function, DeviceArea::code, 0x20, 0x10, "middle"},
                   {SymbolKind::function, DeviceArea::code, 0x30, 0x10, "inner"}};
  table.files = {"fw.c"};
  table.lines = {{DeviceArea::code, 0x10, 1, 5},  {DeviceArea::code, 0x1c, 1, 6}, {DeviceArea::code, 0x20, 1, 10},
                 {DeviceArea::code, 0x2c, 1, 11}, {DeviceArea::code, 0x30, 1, 20}, {DeviceArea::code, 0x34, 1, 21},
                 {DeviceArea::code, 0x40, 1, 0}};
  return table;
}

// The code of the three functions: outer calls middle at 0x19, middle calls
// inner at 0x29, each with a 5-byte near call, as compiled code does.
class FakeFirmware : public FakeStack {
 protected:
  void SetUp() override {
    code = platform::reserve(platform::page_size());
    ASSERT_NE(code, 0u);
    ASSERT_TRUE(platform::commit(code, platform::page_size(), platform::Access::read_write));
    for (const std::uint32_t call : {0x19u, 0x29u}) platform::to_pointer(code + call)[0] = 0xE8;
  }
  void TearDown() override { platform::release(code); }

  CrashFacts facts_of_a_fault_in_inner(const SymbolTable& symbols) const {
    CrashFacts facts;
    facts.time_stamp = "2026-12-17 10:00:00";
    facts.pass = 2;
    facts.mode = BootPassMode::MasterReset;
    facts.fault.kind = platform::FaultKind::access_violation;
    facts.fault.access = platform::MemoryAccess::write;
    facts.fault.has_registers = true;
    facts.fault.registers.eip = code + 0x36;
    facts.fault.stack = copy();
    facts.areas = {code, code + 0x1000, code + platform::page_size(), 0x20000000, 0x20001000, 0x30000000, 0x30004000};
    facts.last_call = {"CommitAddr", {code + 0x1000, 0x1000, 0}, 3, code + 0x1e};
    facts.symbols_state = SymbolsState::matching;
    facts.symbol_file = "device.sym";
    facts.symbols = &symbols;
    return facts;
  }

  std::uint32_t code = 0;
};

TEST_F(FakeFirmware, TheReportNamesTheFaultThePlaceAndEveryCaller) {
  // inner (at 0x30) set up a frame: the chain holds every caller.
  frame(base + 0x10, base + 0x40, code + 0x2e);
  frame(base + 0x40, base + 0x80, code + 0x1e);
  const SymbolTable symbols = three_functions();
  CrashFacts facts = facts_of_a_fault_in_inner(symbols);
  facts.fault.registers.ebp = base + 0x10;
  facts.fault.registers.esp = base + 0x08;

  const std::string text = crash_report_text(facts);
  const std::string expected[] = {
      "pass: 2 (master reset)",
      "what: access violation writing address 0x00000000",
      "where: code+0x36 inner+0x6 at fw.c:21",
      "  #0 code+0x36 inner+0x6 at fw.c:21\n  #1 code+0x2e middle+0xe at fw.c:11\n  #2 code+0x1e outer+0xe at fw.c:6\n",
      "last host service: CommitAddr(",
      "called from code+0x1e outer+0xe at fw.c:6",
      "symbols: device.sym (matches the image)",
  };
  for (const std::string& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("#3"), std::string::npos) << text;

  facts.symbols_state = SymbolsState::not_matching;
  const std::string unnamed = crash_report_text(facts);
  EXPECT_NE(unnamed.find("  #1 code+0x2e\n"), std::string::npos) << unnamed;
  EXPECT_EQ(unnamed.find("middle"), std::string::npos) << "symbols of another image name nothing";
  EXPECT_NE(unnamed.find("device.sym does not match the image: not used"), std::string::npos);
}

// A leaf that set up no frame: its return address lies on top of the stack,
// and the frame pointer is still its caller's.
TEST_F(FakeFirmware, ALeafWithoutAFrameStillShowsItsCaller) {
  word(base + 0x08, code + 0x2e);
  frame(base + 0x40, base + 0x80, code + 0x1e);
  const SymbolTable symbols = three_functions();
  CrashFacts facts = facts_of_a_fault_in_inner(symbols);
  facts.fault.registers.ebp = base + 0x40;
  facts.fault.registers.esp = base + 0x08;
  const std::string text = crash_report_text(facts);
  EXPECT_NE(text.find("  #0 code+0x36 inner+0x6 at fw.c:21\n  #1 code+0x2e middle+0xe at fw.c:11\n"
                      "  #2 code+0x1e outer+0xe at fw.c:6\n"),
            std::string::npos)
      << text;

  word(base + 0x08, code + 0x2d);  // no call ends there: a local, not a return address
  EXPECT_EQ(crash_report_text(facts).find("middle"), std::string::npos);
}

TEST(CrashReport, SaysWhatHappenedForEveryKind) {
  struct Case {
    platform::FaultKind kind;
    const char* text;
  };
  const Case cases[] = {
      {platform::FaultKind::divide_by_zero, "what: integer divide by zero"},
      {platform::FaultKind::illegal_instruction, "what: illegal instruction"},
      {platform::FaultKind::breakpoint, "what: breakpoint"},
      {platform::FaultKind::raised, "what: exception raised"},
      {platform::FaultKind::timed_out, "what: the firmware did not return within 7 s"},
      {platform::FaultKind::runner_error, "what: the runner's error: Boot error: code too large"},
  };
  for (const Case& c : cases) {
    CrashFacts facts;
    facts.fault.kind = c.kind;
    facts.fault.has_registers = c.kind != platform::FaultKind::runner_error;
    facts.timeout_seconds = 7;
    facts.runner_error = "Boot error: code too large";
    const std::string text = crash_report_text(facts);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

// A report that cannot be written must not leave the one of an earlier crash
// to be read as this one's: here neither the temporary file beside it (a
// folder stands there) nor the file itself (a link to a folder) can be
// written, but the link can be removed.
TEST(CrashReport, OneThatCannotBeWrittenLeavesNoEarlierOne) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("crash_report_test_" + std::to_string(platform::process_id()));
  fs::remove_all(folder);
  fs::create_directories(folder / "elsewhere");
  const fs::path report = folder / platform::to_utf8(crash_report_name);
  std::error_code no_links;
  fs::create_directory_symlink(folder / "elsewhere", report, no_links);
  if (no_links) GTEST_SKIP() << "no symbolic links here: " << no_links.message();
  fs::create_directories(platform::to_utf8(platform::temporary_path_beside(report.u16string())));
  CrashScene scene;
  scene.report_folder = folder.u16string() + platform::folder_separator();
  scene.container_folder = scene.report_folder;

  ::testing::internal::CaptureStderr();
  report_crash(scene);
  const std::string error = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(fs::exists(fs::symlink_status(report)));
  EXPECT_EQ(error, "devrunner: the crash report could not be written: " + report.string() + "\n");
  fs::remove_all(folder);
}

}  // namespace
