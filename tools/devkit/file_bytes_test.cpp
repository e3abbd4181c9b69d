#include "file_bytes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "external_tools.h"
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

// Standard output on `fd` for as long as it lives.
class StandardOutputOn {
 public:
  explicit StandardOutputOn(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~StandardOutputOn() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StandardOutputOn(const StandardOutputOn&) = delete;
  StandardOutputOn& operator=(const StandardOutputOn&) = delete;

 private:
  int saved_;
};

std::string read_to_end(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// -o /dev/stdout writes into what standard output is, as any program's
// output does: a pipe, a socket (which have no name to put a file beside),
// a file that the shell opened with >> (whose contents stay, before the
// bytes).
TEST_F(Output, DevkitsStandardOutputIsWrittenIntoWhateverItIs) {
  for (const char* path : {"/dev/stdout", "/proc/self/fd/1"}) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    {
      const StandardOutputOn on(ends[1]);
      EXPECT_NO_THROW(devkit::write_file_bytes(path, contents)) << path << " on a pipe";
    }
    close(ends[1]);
    EXPECT_EQ(read_to_end(ends[0]), "new") << path << " on a pipe";
    close(ends[0]);
  }
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  {
    const StandardOutputOn on(sockets[1]);
    EXPECT_NO_THROW(devkit::write_file_bytes("/dev/stdout", contents)) << "on a socket";
  }
  close(sockets[1]);
  EXPECT_EQ(read_to_end(sockets[0]), "new") << "on a socket";
  close(sockets[0]);

  std::ofstream(at("report.txt")) << "old\n";
  const int appended = open(at("report.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(appended, 0);
  {
    const StandardOutputOn on(appended);
    EXPECT_NO_THROW(devkit::write_file_bytes("/dev/stdout", contents)) << "on a file opened with >>";
  }
  close(appended);
  EXPECT_EQ(text_of(at("report.txt")), "old\nnew");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

// What takes the place of a FIFO between its check and its write (here, a
// file of the user's) is not written into.
TEST_F(Output, AFifoReplacedBeforeItIsWrittenIsRefused) {
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
  devkit::StagedFile staged(at("pipe"), contents);
  fs::remove(at("pipe"));
  std::ofstream(at("pipe")) << "the user's own file";
  EXPECT_THROW(staged.publish(), devkit::Refused);
  EXPECT_EQ(text_of(at("pipe")), "the user's own file");
}

// Sweep threads read their jobs' files while others start runners: a
// runner started meanwhile holds none of them open.
TEST_F(Output, AFileBeingReadIsNotOpenInAProgramStartedMeanwhile) {
  ASSERT_EQ(mkfifo(at("input").c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return devkit::read_file_bytes(at("input")); });
  const int writer = open(at("input").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Until the reader's descriptor is there too, beside the writer's.
  const std::string input = fs::canonical(at("input")).string();
  for (int open_ones = 0; open_ones < 2;) {
    open_ones = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code gone;
      open_ones += fs::read_symlink(entry.path(), gone) == input;
    }
  }
  devkit::ProgramSetup setup;
  setup.output_file = at("descriptors");
  EXPECT_EQ(devkit::program_ended(devkit::start_program({"ls", "-l", "/proc/self/fd"}, setup), true), 0);
  ASSERT_EQ(write(writer, "in", 2), 2);
  close(writer);
  EXPECT_EQ(reading.get(), (Bytes{'i', 'n'}));
  EXPECT_EQ(text_of(at("descriptors")).find(input), std::string::npos) << text_of(at("descriptors"));
  EXPECT_THROW(devkit::read_file_bytes(folder_.string()), devkit::Refused);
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

// A rewrite in place leaves exactly the new bytes, whatever the file held:
// longer or shorter, a difference in the first, a middle or the last block,
// none at all, or no file yet.
TEST_F(Output, ARewriteInPlaceLeavesExactlyTheNewBytes) {
  constexpr std::size_t block = 64 * 1024;
  const auto pattern = [](std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
  };
  const Bytes old_bytes = pattern(3 * block + 100, 1);
  const auto changed_at = [&](std::size_t offset) {
    Bytes bytes = old_bytes;
    bytes[offset] ^= 0x5A;
    return bytes;
  };
  const struct {
    const char* what;
    Bytes wanted;
  } cases[] = {
      {"the same bytes", old_bytes},
      {"a byte in the first block", changed_at(0)},
      {"a byte in a middle block", changed_at(block + 17)},
      {"the last byte", changed_at(old_bytes.size() - 1)},
      {"shorter", Bytes(old_bytes.begin(), old_bytes.begin() + block + 3)},
      {"longer, zeros behind", [&] { Bytes b = old_bytes; b.resize(5 * block, 0); return b; }()},
      {"longer, other bytes behind", pattern(4 * block + 1, 1)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    devkit::write_file_bytes(at("device.bin"), old_bytes);
    devkit::rewrite_differences(at("device.bin"), c.wanted);
    EXPECT_EQ(devkit::read_file_bytes(at("device.bin")), c.wanted) << c.what;
  }
  devkit::rewrite_differences(at("new.bin"), contents);
  EXPECT_EQ(text_of(at("new.bin")), "new");
  fs::create_directories(folder_ / "folder");
  EXPECT_THROW(devkit::rewrite_differences(at("folder"), contents), devkit::Refused) << "a folder is no file to rewrite";
}

// A file with another name is not changed through this one, and a rewrite
// that fails midway (here at a file size limit, past its first block)
// leaves no file that mixes old and new bytes.
TEST_F(Output, ARewriteInPlaceChangesNoOtherNameAndLeavesNoPartOnFailure) {
  const Bytes elsewhere = {'k', 'e', 'e', 'p'};
  devkit::write_file_bytes(at("elsewhere"), elsewhere);
  ASSERT_EQ(link(at("elsewhere").c_str(), at("linked.bin").c_str()), 0);
  EXPECT_THROW(devkit::rewrite_differences(at("linked.bin"), contents), devkit::Refused);
  EXPECT_EQ(devkit::read_file_bytes(at("elsewhere")), elsewhere);

  constexpr std::size_t block = 64 * 1024;
  devkit::write_file_bytes(at("device.bin"), Bytes(3 * block, 0x11));
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const struct rlimit small {block + block / 2, saved.rlim_max};
  const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(devkit::rewrite_differences(at("device.bin"), Bytes(3 * block, 0x22)), devkit::Refused);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_signal);
  EXPECT_FALSE(fs::exists(at("device.bin")));
}

}  // namespace
