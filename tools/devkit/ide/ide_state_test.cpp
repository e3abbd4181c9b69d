#include "ide_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "device_state.h"
#include "refused.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string crlf(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

class IdeState : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("ide_state_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    place_ = devkit::state_place(folder_.string(), "Proj A/Dev1");
  }
  void TearDown() override {
    state_release();
    fs::remove_all(folder_);
  }

  // The runner of the same device, as the boot controller starts it.
  void start_runner() const { state_init(place_.base_folder, u"Proj A/Dev1/"); }
  fs::path file() const { return folder_ / "PC_DEVICES.DAT"; }
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write(const std::string& bytes) const { std::ofstream(file(), std::ios::binary) << bytes; }

  fs::path folder_;
  devkit::StatePlace place_;
};

TEST_F(IdeState, PlaceIsTheRunnersBaseFolderAndSection) {
  EXPECT_EQ(place_.base_folder, folder_.u16string() + u"/");
  EXPECT_EQ(place_.header, u"[Proj A/Dev1]");
  const fs::path here = fs::current_path();
  fs::current_path(folder_);
  const devkit::StatePlace relative = devkit::state_place("./sub/../", "Proj A\\Dev1\\");
  fs::current_path(here);
  EXPECT_EQ(relative.base_folder, place_.base_folder);
  EXPECT_EQ(relative.header, place_.header) << "backslashes are separators too, as for the runner";
  EXPECT_EQ(devkit::state_place(folder_.string(), "Proj%20A/Dev%31").header, place_.header)
      << "-fw's escapes are decoded as the runner decodes them";
}

TEST_F(IdeState, NewKeysGoBelowTheRunnersLinesWhereTheRunnerSeesThem) {
  write(crlf({"[Other]", "x=1"}));
  start_runner();
  state_set(u"Load", u"End");
  state_set(u"WaitForDebugger", u"120");
  devkit::set_state_key(place_, u"Debugger", u"Ready");
  state_set(u"WaitForDebugger", u"119");
  EXPECT_EQ(contents(), crlf({"[Proj A/Dev1]", "WaitForDebugger=119", "Load=End", "Debugger=Ready", "[Other]", "x=1"}));
  EXPECT_EQ(state_get(u"Debugger"), u"Ready");

  devkit::set_state_key(place_, u"Debugger", u"Ready2");
  devkit::set_state_key(place_, u"Load", u"Again");
  EXPECT_EQ(contents(),
            crlf({"[Proj A/Dev1]", "WaitForDebugger=119", "Load=Again", "Debugger=Ready2", "[Other]", "x=1"}))
      << "existing lines change in place, matched by their whole key";
}

TEST_F(IdeState, SetAddsAMissingSectionAtTheTop) {
  write(crlf({"[Other]", "x=1"}));
  devkit::set_state_key(place_, u"Debugger", u"Ready");
  EXPECT_EQ(contents(), crlf({"[Proj A/Dev1]", "Debugger=Ready", "[Other]", "x=1"}));
}

TEST_F(IdeState, SetRefusesWhatWouldBreakTheFile) {
  EXPECT_THROW(devkit::set_state_key(place_, u"", u"x"), devkit::Refused);
  EXPECT_THROW(devkit::set_state_key(place_, u"a=b", u"x"), devkit::Refused);
  EXPECT_THROW(devkit::set_state_key(place_, u"Debugger", u"[x]"), devkit::Refused);
  EXPECT_THROW(devkit::set_state_key(place_, u"Debugger", u"a\nb"), devkit::Refused);
  EXPECT_FALSE(fs::exists(file()));

  fs::create_directory(file());
  EXPECT_THROW(devkit::set_state_key(place_, u"Debugger", u"Ready"), devkit::Refused);
  EXPECT_THROW(devkit::read_state(place_.base_folder), devkit::Refused);
}

TEST_F(IdeState, WaitEndsWhenTheValueComesOrTheTimeIsUp) {
  start_runner();
  state_set(u"Load", u"Start");
  std::thread runner([] {
    std::this_thread::sleep_for(200ms);
    state_set(u"Load", u"End");
  });
  EXPECT_TRUE(devkit::wait_for_state(place_, {u"Load", u"End"}, 10s, 20ms));
  runner.join();

  EXPECT_FALSE(devkit::wait_for_state(place_, {u"Load", u"Start"}, 200ms, 20ms));
  EXPECT_FALSE(devkit::wait_for_state(place_, {u"", u"", true}, 200ms, 20ms)) << "the section is still there";

  std::thread release([] {
    std::this_thread::sleep_for(200ms);
    state_release();
  });
  EXPECT_TRUE(devkit::wait_for_state(place_, {u"", u"", true}, 10s, 20ms));
  release.join();
}

}  // namespace
