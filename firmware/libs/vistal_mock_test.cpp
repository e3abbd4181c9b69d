// The mock plug-in as the runner will meet it: loaded through the platform
// layer, its stdcall exports called by name, its call log and switches read
// from the current folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device_host.h"
#include "device_report.h"
#include "platform.h"
#include "stdcall_check.h"

namespace {

namespace fs = std::filesystem;

using Create = std::uint32_t(DEVICE_STDCALL*)(std::int32_t);
using Destroy = std::uint32_t(DEVICE_STDCALL*)();
using Init = std::uint32_t(DEVICE_STDCALL*)(const char16_t*, std::uint32_t, const char16_t*, std::uint32_t,
                                            std::uint32_t);
using DisplayInit = std::uint32_t(DEVICE_STDCALL*)(std::uint32_t);
using DisplayAction = std::uint32_t(DEVICE_STDCALL*)(std::uint32_t, std::uint32_t);

// Runs each test in a folder of its own, which the mock writes into.
class VistalMock : public ::testing::Test {
 protected:
  // The folder is named after the test, so a run that was cut short can leave one behind. It is
  // emptied first because the mock appends to its log, and old lines would show up in calls().
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = fs::temp_directory_path() / "devrunner-vistal-mock" / info->name();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Saved before the switch, since TearDown needs it to get back.
    previous_ = fs::current_path();
    fs::current_path(folder_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it: Windows refuses to remove a process's current folder.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }

  // The whole log, byte for byte; empty if the mock has written nothing.
  static std::string calls() {
    std::ifstream in("vistal_calls.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Replaces the earlier switches. The temporary stream closes at the end of the statement, so the
  // text is in the file before the next init reads it.
  static void set_switches(const std::string& text) { std::ofstream("vistal_switches.txt") << text; }

  // The cast checks nothing: F must match the export's parameters, because a stdcall callee
  // removes as many bytes as it declares.
  template <typename F>
  static F entry(platform::Module module, const char* name) {
    return reinterpret_cast<F>(platform::find_symbol(module, name));
  }

 private:
  fs::path folder_;
  fs::path previous_;
};

// Widens char by char, which is right for ASCII paths only.
platform::Module load(const char* path) {
  const std::string text(path);
  return platform::load_module(std::u16string(text.begin(), text.end()));
}

TEST_F(VistalMock, LogsEveryCallWithItsArgumentsAndAnswers) {
  platform::Module module = load(VISTAL_MOCK_PATH);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(entry<Create>(module, "Vistal_edit_create")(-7), 1u);
  const char16_t base[] = u"/tmp/b\u00e4se/";  // 10 units
  const char16_t device[] = u"Dev1/";
  EXPECT_EQ(entry<Init>(module, "Vistal_edit_init")(base, 10, device, 5, 1), 1u);
  EXPECT_EQ(entry<DisplayInit>(module, "Vistal_display_edit_init")(5), VISTAL_MOCK_INIT_RESULT(5));
  EXPECT_EQ(entry<DisplayAction>(module, "Vistal_display_edit_action")(4000000000u, 3),
            VISTAL_MOCK_ACTION_RESULT(4000000000u, 3));
  entry<Destroy>(module, "Vistal_edit_destroy")();
  // Freed before the log is read, as the "unload" line is written only while the library goes
  // away.
  ASSERT_TRUE(platform::free_module(module));

  EXPECT_EQ(calls(),
            "load\n"
            "Vistal_edit_create -7\n"
            "Vistal_edit_init \"/tmp/b\xc3\xa4se/\" 10 \"Dev1/\" 5 1 -> 1\n"
            "Vistal_display_edit_init 5 -> 4101\n"
            "Vistal_display_edit_action 4000000000 3 -> 3410065411\n"
            "Vistal_edit_destroy\n"
            "unload\n");
}

TEST_F(VistalMock, InitFailsAsTheSwitchesSay) {
  struct Case {
    const char* switches;
    // Expected answers of two inits in a row after one load.
    std::uint32_t first, second;
  };
  // Switches match as whole words: "init_fails" is not found inside "init_fails_once", where '_'
  // follows it, nor is "init_fails_once" inside "no_init_fails_once", where '_' precedes it.
  for (const Case& c : {Case{"", 1, 1}, Case{"init_fails_once\n", 0, 1}, Case{"init_fails", 0, 0},
                        Case{"no_init_fails_once", 1, 1}}) {
    SCOPED_TRACE(c.switches);
    set_switches(c.switches);
    // A fresh load, so that "once" counts from this load.
    platform::Module module = load(VISTAL_MOCK_PATH);
    ASSERT_NE(module, nullptr);
    const auto init = entry<Init>(module, "Vistal_edit_init");
    EXPECT_EQ(init(u"", 0, u"", 0, 0), c.first);
    EXPECT_EQ(init(u"", 0, u"", 0, 0), c.second);
    // The mock's init count is a static of the library. Were it still loaded, the
    // "init_fails_once" case would begin at call 3 and its first init would return 1.
    platform::free_module(module);
  }
}

TEST_F(VistalMock, ExportsRemoveTheirOwnArguments) {
  platform::Module module = load(VISTAL_MOCK_PATH);
  ASSERT_NE(module, nullptr);
  // The check pushes exactly two arguments, so it suits only an export that takes two.
  EXPECT_EQ(stack_bytes_removed(platform::find_symbol(module, "Vistal_display_edit_action"), 1, 2), 8);
  platform::free_module(module);
}

TEST_F(VistalMock, MissingExportsVariantLacksDestroyAndDisplayAction) {
  platform::Module module = load(VISTAL_MOCK_MISSING_EXPORTS_PATH);
  ASSERT_NE(module, nullptr);
  // These must be found, so that a null below means a missing export and not a lookup that always
  // fails.
  for (const char* name : {"Vistal_edit_create", "Vistal_edit_init", "Vistal_display_edit_init"}) {
    EXPECT_NE(platform::find_symbol(module, name), nullptr) << name;
  }
  for (const char* name : {"Vistal_edit_destroy", "Vistal_display_edit_action"}) {
    EXPECT_EQ(platform::find_symbol(module, name), nullptr) << name;
  }
  platform::free_module(module);
}

}  // namespace
