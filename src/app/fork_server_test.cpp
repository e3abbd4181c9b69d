// AFL++'s fork-server protocol: the words as afl-fuzz 4.04c decodes them,
// and a server that this test drives over pipes the way afl-fuzz does,
// through a normal end, a crash and a run killed at its timeout.
#include "fork_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <tuple>
#include <vector>

namespace {

// afl-fuzz's own reading of the hello.
std::uint32_t map_size_in(std::uint32_t word) { return ((word & 0x00fffffe) >> 1) + 1; }
bool is_error(std::uint32_t word) { return (word & 0xf800008f) == 0xf800008f; }

TEST(ForkServer, HelloTellsTheOptionsAndTheMapSize) {
  EXPECT_EQ(hello_word(65536, true), 0xC101FFFFu);
  EXPECT_EQ(hello_word(65536, false), 0xC001FFFFu);
  EXPECT_EQ(hello_word(0, false), option_enabled) << "no map: no size";
  for (const std::uint32_t size : {2u, 64u, 4096u, 65536u, 1u << 23}) {
    const std::uint32_t word = hello_word(size, true);
    EXPECT_EQ(word & option_enabled, option_enabled);
    EXPECT_EQ(map_size_in(word), size);
    EXPECT_FALSE(is_error(word)) << size;
    EXPECT_NE(word & 0x0f000000, 0x0f000000u) << "afl-fuzz would take it for an old afl++'s";
  }
  EXPECT_EQ(hello_word(1u << 24, false), option_enabled) << "larger than the protocol carries";
  const std::uint32_t error = error_word(error_shmat);
  EXPECT_TRUE(is_error(error));
  EXPECT_EQ((error & 0x00ffff00) >> 8, error_shmat);
}

TEST(ForkServer, TestCaseIsBoundedByItsSegment) {
  std::vector<std::uint8_t> segment(4 + 10, 0xAB);
  const std::uint32_t five = 5;
  std::memcpy(segment.data(), &five, 4);
  platform::SharedMemory memory{segment.data(), segment.size()};
  EXPECT_EQ(test_case_in(memory).size(), 5u);
  EXPECT_EQ(test_case_in(memory).data(), segment.data() + 4);
  const std::uint32_t too_long = 0xFFFFFFFF;
  std::memcpy(segment.data(), &too_long, 4);
  EXPECT_EQ(test_case_in(memory).size(), 10u);
  EXPECT_TRUE(test_case_in({segment.data(), 3}).empty());
  EXPECT_TRUE(test_case_in({}).empty());
}

// What each run of the server below does, told through its own pipe.
enum Command : std::uint32_t { exit_five, crash, hang, check_channel };

class ForkServerPipes : public ::testing::Test {
 protected:
  void SetUp() override {
    int control[2], status[2], commands[2];
    ASSERT_EQ(pipe(control), 0);
    ASSERT_EQ(pipe(status), 0);
    ASSERT_EQ(pipe(commands), 0);
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      // Afl-fuzz's ends stay with the test, or closing them would end nothing.
      close(control[1]);
      close(status[0]);
      close(commands[1]);
      serve({control[0], status[1]}, commands[0]);
    }
    close(control[0]);
    close(status[1]);
    close(commands[0]);
    control_ = control[1];
    status_ = status[0];
    commands_ = commands[1];
  }
  void TearDown() override {
    close(commands_);
    close(status_);
    if (control_ >= 0) close(control_);
    if (server_ > 0) waitpid(server_, nullptr, 0);
  }

  [[noreturn]] static void serve(const ForkServerChannel& channel, int commands) {
    if (!start_fork_server(channel, hello_word(65536, true))) _exit(40);
    if (!serve_fork_requests(channel)) _exit(42);
    std::uint32_t command = 0;
    if (!platform::read_word(commands, command)) _exit(41);
    switch (command) {
      case exit_five:
        _exit(5);
      case crash:
        platform::end_process_as_crash(SIGSEGV);
      case hang:
        pause();
        _exit(0);
      default:
        _exit(platform::descriptor_is_open(channel.control) || platform::descriptor_is_open(channel.status) ? 1 : 0);
    }
  }

  // One request: the run's process id and its wait status.
  std::pair<std::uint32_t, int> run(Command command, bool kill_it = false) {
    EXPECT_TRUE(platform::write_word(commands_, command));
    EXPECT_TRUE(platform::write_word(control_, 0));
    std::uint32_t pid = 0;
    std::uint32_t status = 0;
    EXPECT_TRUE(platform::read_word(status_, pid));
    if (kill_it) kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(platform::read_word(status_, status));
    return {pid, static_cast<int>(status)};
  }

  pid_t server_ = -1;
  int control_ = -1;
  int status_ = -1;
  int commands_ = -1;
};

TEST_F(ForkServerPipes, ServesEachRequestWithAForkedRunUntilAflGoes) {
  std::uint32_t hello = 0;
  ASSERT_TRUE(platform::read_word(status_, hello));
  EXPECT_EQ(hello, 0xC101FFFFu);
  ASSERT_TRUE(platform::write_word(control_, option_enabled | option_input_memory));

  auto [pid, status] = run(exit_five);
  EXPECT_GT(pid, 0u);
  EXPECT_NE(pid, static_cast<std::uint32_t>(server_));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);

  std::tie(pid, status) = run(crash);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  std::tie(pid, status) = run(check_channel);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run keeps no copy of the channel";

  // Last: the run may be killed before it has read its command.
  std::tie(pid, status) = run(hang, true);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  close(control_);
  control_ = -1;
  int server_status = 0;
  ASSERT_EQ(waitpid(server_, &server_status, 0), server_);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(server_status) && WEXITSTATUS(server_status) == 42) << "the server ends when afl-fuzz goes";
}

}  // namespace
