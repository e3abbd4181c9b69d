#include "file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "refused.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("devkit-output-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    saved_mask_ = umask(027);
  }
  void TearDown() override {
    umask(saved_mask_);
    fs::remove_all(folder_);
  }

  std::string at(const char* name) const { return (folder_ / name).string(); }

  fs::path folder_;
  mode_t saved_mask_ = 0;
};

mode_t mode_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const Bytes contents = {'n', 'e', 'w'};

// The mask as the system holds it, read without setting it.
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no Umask line in /proc/self/status";
  return 0;
}

// Sweep threads write their job folders' files side by side; a write that
// set the umask for a moment would give another thread's file (or a runner
// started meanwhile) the wrong mode, or leave the mask 000 for good.
TEST_F(Output, WritesFromManyThreadsLeaveTheUmaskAsItWas) {
  constexpr int threads = 8;
  constexpr int files_each = 3000;
  std::vector<std::future<int>> writers;
  for (int t = 0; t < threads; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      const std::string file = (folder_ / ("file" + std::to_string(t))).string();
      int wrong_modes = 0;
      for (int i = 0; i < files_each; ++i) {
        devkit::write_file_bytes(file, contents);
        wrong_modes += (mode_of(file) & 07777) != 0640;
      }
      return wrong_modes;
    }));
  }
  int wrong_modes = 0;
  for (auto& writer : writers) wrong_modes += writer.get();
  EXPECT_EQ(wrong_modes, 0);
  EXPECT_EQ(current_umask(), 027u);
}

TEST_F(Output, ANewFileTakesTheUmaskAndAReplacedOneKeepsItsMode) {
  devkit::write_file_bytes(at("new"), contents);
  EXPECT_EQ(mode_of(at("new")) & 07777, 0640u);
  for (const mode_t mode : {0600u, 0755u, 0444u}) {
    const std::string old = at("old");
    std::ofstream(old) << "old";
    fs::permissions(old, static_cast<fs::perms>(mode));
    devkit::write_file_bytes(old, contents);
    EXPECT_EQ(text_of(old), "new");
    EXPECT_EQ(mode_of(old) & 07777, mode) << std::oct << mode;
    fs::remove(old);
  }
}

TEST_F(Output, ASymbolicLinkIsFollowedToTheFileItNames) {
  std::ofstream(at("target")) << "old";
  fs::permissions(at("target"), static_cast<fs::perms>(0600));
  fs::create_directories(folder_ / "links");
  fs::create_symlink("../target", folder_ / "links/first");
  fs::create_symlink("first", folder_ / "links/second");
  devkit::write_file_bytes(at("links/second"), contents);
  EXPECT_TRUE(fs::is_symlink(folder_ / "links/second"));
  EXPECT_TRUE(fs::is_symlink(folder_ / "links/first"));
  EXPECT_EQ(text_of(at("target")), "new");
  EXPECT_EQ(mode_of(at("target")) & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "links"), fs::directory_iterator()), 2);

  // A link to nothing yet makes the file it names, as a shell's > does.
  fs::create_symlink("made", folder_ / "dangling");
  devkit::write_file_bytes(at("dangling"), contents);
  EXPECT_TRUE(fs::is_symlink(folder_ / "dangling"));
  EXPECT_EQ(text_of(at("made")), "new");
}

TEST_F(Output, ADeviceOrAFifoIsWrittenIntoAndStaysWhatItIs) {
  // /dev/null as CI jobs use it, often as root, who could replace it; reached
  // here through a link, so that a devkit that replaces what it writes only
  // replaces the link.
  fs::create_symlink("/dev/null", folder_ / "null");
  devkit::write_file_bytes(at("null"), contents);
  EXPECT_TRUE(fs::is_symlink(folder_ / "null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // The reading end open first, so that the write finds a reader.
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
  const int reader = open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  devkit::write_file_bytes(at("pipe"), contents);
  char read_back[8] = {};
  EXPECT_EQ(read(reader, read_back, sizeof read_back), 3);
  close(reader);
  EXPECT_EQ(std::string(read_back), "new");
  EXPECT_TRUE(fs::is_fifo(folder_ / "pipe"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 2);

  fs::create_symlink("/dev/full", folder_ / "full");
  EXPECT_THROW(devkit::write_file_bytes(at("full"), contents), devkit::Refused);
  EXPECT_TRUE(fs::is_symlink(folder_ / "full"));
}

TEST_F(Output, WhatIsNeitherAFileNorAStreamIsRefusedNamingWhy) {
  fs::create_directories(folder_ / "folder");
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {at("folder"), "is a folder"},
      {at("absent/file"), "cannot write"},
      {"", "no name"},
  };
  for (const auto& c : cases) {
    try {
      devkit::write_file_bytes(c.path, contents);
      ADD_FAILURE() << c.path << " was written";
    } catch (const devkit::Refused& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.path, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_directory(folder_ / "folder"));
  EXPECT_TRUE(fs::is_empty(folder_ / "folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

}  // namespace
