// The system's part of snapshot boots on POSIX: children and their ends,
// memory private to each child or shared with it, afl-fuzz's segments and
// descriptors. Each child ends with _exit, so that no test machinery runs
// twice.
#include "snapshot.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Runs `child` in a child process, whose exit code is what it returns.
template <typename Body>
platform::ChildEnd in_child(Body child) {
  const std::int32_t pid = platform::fork_process();
  if (pid == 0) _exit(child());
  EXPECT_GT(pid, 0);
  return platform::wait_for_child(pid);
}

std::string pattern(std::size_t length, char seed) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

TEST(Snapshot, PrivateMemoryIsEachChildsOwnCopy) {
  ASSERT_TRUE(platform::can_fork());
  std::optional<platform::Mapping> memory = platform::private_memory(10000);
  ASSERT_TRUE(memory);
  EXPECT_LE(std::uint64_t{reinterpret_cast<std::uintptr_t>(memory->base)} + 10000, std::uint64_t{1} << 32);
  const std::string bytes = pattern(10000, 'a');
  std::memcpy(memory->base, bytes.data(), bytes.size());
  for (int child = 0; child < 2; ++child) {
    const platform::ChildEnd end = in_child([&] {
      const bool saw_the_parents = std::memcmp(memory->base, bytes.data(), bytes.size()) == 0;
      std::memset(memory->base, 0x5A, 10000);
      return saw_the_parents ? 0 : 1;
    });
    ASSERT_TRUE(end.waited);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.exit_code, 0) << "every child starts from the parent's bytes";
  }
  EXPECT_EQ(std::memcmp(memory->base, bytes.data(), bytes.size()), 0);
  platform::release_memory(*memory);
  EXPECT_EQ(memory->base, nullptr);
}

TEST(Snapshot, SharedMemoryKeepsItsPlaceAndBytesAndSeesTheChild) {
  std::optional<platform::Mapping> memory = platform::private_memory(5000);
  ASSERT_TRUE(memory);
  std::uint8_t* const base = memory->base;
  const std::string bytes = pattern(5000, 'k');
  std::memcpy(base, bytes.data(), bytes.size());
  ASSERT_TRUE(platform::share_with_later_children(*memory));
  EXPECT_EQ(std::memcmp(base, bytes.data(), bytes.size()), 0);
  const platform::ChildEnd end = in_child([&] {
    base[4999] = 0x77;
    return 0;
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(base[4999], 0x77);
  platform::release_memory(*memory);
}

TEST(Snapshot, AChildEndsByExitOrByTheSignalOfACrash) {
  platform::ChildEnd end = in_child([] { return 7; });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 7);
  EXPECT_EQ(end.signal, 0);

  struct Case {
    std::uint32_t fault_code;
    int signal;
  };
  for (const Case c : {Case{SIGSEGV, SIGSEGV}, Case{SIGFPE, SIGFPE}, Case{SIGTRAP, SIGTRAP}, Case{0, SIGABRT}}) {
    end = in_child([&]() -> int {
      platform::forbid_core_files();
      platform::end_process_as_crash(c.fault_code);
    });
    ASSERT_TRUE(end.waited);
    EXPECT_FALSE(end.exited);
    EXPECT_EQ(end.signal, c.signal) << c.fault_code;
    EXPECT_TRUE(WIFSIGNALED(static_cast<int>(end.status)));
  }
  // A handler of the process's own does not stop the crash.
  end = in_child([]() -> int {
    signal(SIGSEGV, [](int) {});
    platform::end_process_as_crash(SIGSEGV);
  });
  EXPECT_EQ(end.signal, SIGSEGV);
  EXPECT_FALSE(platform::wait_for_child(getpid()).waited);
}

TEST(Snapshot, AChildOfAnEndedParentEndsToo) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const platform::ChildEnd end = in_child([&] {
    const std::int32_t parent = static_cast<std::int32_t>(getpid());
    if (platform::fork_process() == 0) {
      close(pipe_ends[0]);
      platform::end_with_parent(parent);
      sleep(30);
      const char alive = 'a';
      static_cast<void>(write(pipe_ends[1], &alive, 1));
      _exit(0);
    }
    return 0;
  });
  ASSERT_TRUE(end.exited);
  close(pipe_ends[1]);
  pollfd watch{pipe_ends[0], POLLIN, 0};
  ASSERT_EQ(poll(&watch, 1, 10000), 1) << "the grandchild still runs";
  char byte = 0;
  EXPECT_EQ(read(pipe_ends[0], &byte, 1), 0) << "it ended without writing";
  close(pipe_ends[0]);
}

TEST(Snapshot, AttachesASegmentByItsDecimalId) {
  const int segment = shmget(IPC_PRIVATE, 3000, IPC_CREAT | 0600);
  ASSERT_GE(segment, 0);
  auto* own = static_cast<std::uint8_t*>(shmat(segment, nullptr, 0));
  shmctl(segment, IPC_RMID, nullptr);
  own[2999] = 0x42;
  const std::optional<platform::SharedMemory> attached = platform::attach_shared_memory(std::to_string(segment));
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->size, 3000u);
  EXPECT_EQ(attached->base[2999], 0x42);
  attached->base[0] = 0x24;
  EXPECT_EQ(own[0], 0x24);
  for (const char* id : {"", "x1", "-1", "1x", "99999999999", "2147483648"}) {
    EXPECT_FALSE(platform::attach_shared_memory(id)) << id;
  }
  shmdt(attached->base);
  shmdt(own);
}

TEST(Snapshot, WordsTravelWholeThroughDescriptors) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_TRUE(platform::descriptor_is_open(pipe_ends[0]));
  EXPECT_TRUE(platform::write_word(pipe_ends[1], 0xC101FFFFu));
  EXPECT_TRUE(platform::write_word(pipe_ends[1], 7));
  std::uint32_t word = 0;
  EXPECT_TRUE(platform::read_word(pipe_ends[0], word));
  EXPECT_EQ(word, 0xC101FFFFu);
  ASSERT_EQ(write(pipe_ends[1], "ab", 2), 2);
  platform::close_descriptor(pipe_ends[1]);
  EXPECT_TRUE(platform::read_word(pipe_ends[0], word));
  EXPECT_EQ(word, 7u);
  EXPECT_FALSE(platform::read_word(pipe_ends[0], word)) << "two bytes and the end are no word";
  platform::close_descriptor(pipe_ends[0]);
  EXPECT_FALSE(platform::descriptor_is_open(pipe_ends[0]));
  EXPECT_FALSE(platform::write_word(pipe_ends[1], 1));
}

TEST(Snapshot, StandardInputIsReadUpToItsLimit) {
  const platform::ChildEnd end = in_child([] {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0 || write(pipe_ends[1], "hello world", 11) != 11) return 10;
    close(pipe_ends[1]);
    dup2(pipe_ends[0], STDIN_FILENO);
    const std::optional<std::string> first = platform::read_standard_input(5);
    const std::optional<std::string> rest = platform::read_standard_input(100);
    const std::optional<std::string> none = platform::read_standard_input(100);
    close(STDIN_FILENO);
    const std::optional<std::string> closed = platform::read_standard_input(100);
    if (!first || *first != "hello" || !rest || *rest != " world" || !none || !none->empty()) return 1;
    return closed ? 2 : 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.exit_code, 0);
}

}  // namespace
