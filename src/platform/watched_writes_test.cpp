// Watched writes on a real mapped file: a torn store keeps exactly its first
// bytes of the width that the processor writes, also where they reach the
// file's end; a store beyond the file's end inside its last page lands as it
// does unwatched; and firmware threads that store at once end the process
// rather than store untold.
#include "watched_writes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include "guard.h"
#include "platform.h"
#include "signal_safe_text.h"

namespace {

namespace fs = std::filesystem;

// What the stores write: byte i is 0x81 + i.
struct Source {
  std::uint8_t bytes[32];
  Source() {
    for (std::uint32_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(0x81 + i);
  }
};
const Source source;

// Each a single store instruction at `at` (ecx, or rcx in 64-bit code,
// where the same bytes store through rcx).
struct Store {
  std::uint8_t* at;
  void (*instruction)(std::uint8_t* at);
};

void mov_dword(std::uint8_t* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, source.bytes, sizeof value);
  __asm__ volatile(".byte 0x89, 0x01" : : "c"(at), "a"(value) : "memory");  // mov [ecx], eax
}

__attribute__((target("sse2"))) void movsd_behind_f3_f2(std::uint8_t* at) {
  __asm__ volatile("movsd (%1), %%xmm0\n\t"
                   ".byte 0xF3, 0xF2, 0x0F, 0x11, 0x01"  // movsd [ecx], xmm0: the last of F3 and F2 counts
                   :
                   : "c"(at), "r"(source.bytes)
                   : "xmm0", "memory");
}

__attribute__((target("avx"))) void vmovups_ymm(std::uint8_t* at) {
  __asm__ volatile("vmovups (%1), %%ymm0\n\t"
                   ".byte 0xC5, 0xFC, 0x11, 0x01\n\t"  // vmovups [ecx], ymm0
                   "vzeroupper"
                   :
                   : "c"(at), "r"(source.bytes)
                   : "xmm0", "memory");
}

__attribute__((target("sse4a"))) void movntss(std::uint8_t* at) {
  __asm__ volatile("movss (%1), %%xmm0\n\t"
                   ".byte 0xF3, 0x0F, 0x2B, 0x01"  // movntss [ecx], xmm0
                   :
                   : "c"(at), "r"(source.bytes)
                   : "xmm0", "memory");
}

void run_store(void* context) {
  const auto* store = static_cast<const Store*>(context);
  store->instruction(store->at);
}

// The observer keeps `keep` bytes of each firmware store and counts what it
// is told; a torn store ends the process with torn_status after a line that
// tells the width it was told.
std::uint32_t keep = ~0u;
int told = 0;
std::uint32_t told_offset = 0;
std::uint32_t told_width = 0;
std::uint32_t told_code_offset = 0;
constexpr int torn_status = 7;

std::uint32_t observe(platform::WriteKind, std::uint32_t offset, std::uint32_t width, std::uint32_t code_offset) {
  ++told;
  told_offset = offset;
  told_width = width;
  told_code_offset = code_offset;
  return keep < width ? keep : width;
}

void end_torn_store() {
  char line[64];
  char* out = line;
  platform::append_text(out, "torn: ");
  platform::append_number(out, keep, 10);
  platform::append_text(out, " of ");
  platform::append_number(out, told_width, 10);
  platform::append_text(out, "\n");
  platform::end_process_at_once({line, static_cast<std::size_t>(out - line)}, torn_status);
}

class WatchedWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = platform::page_size();
    path_ = fs::temp_directory_path() /
            ("watched_writes_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    keep = ~0u;
    told = 0;
  }
  void TearDown() override {
    close_file();
    fs::remove(path_);
  }

  // A file of `length` zero bytes, mapped; watched when asked.
  std::uint8_t* map_file_of(std::uint32_t length, bool watched) {
    close_file();
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(length, '\0');
    file_ = platform::open_read_write(path_.u16string());
    mapping_ = platform::map_whole_file(file_);
    if (mapping_.base == nullptr) {
      ADD_FAILURE() << "cannot map " << path_;
      return nullptr;
    }
    if (watched && !platform::watch_writes(mapping_, observe, end_torn_store)) ADD_FAILURE() << "no watch";
    return mapping_.base;
  }
  void close_file() {
    platform::stop_watching_writes();
    if (mapping_.base != nullptr) platform::unmap(mapping_);
    platform::close(file_);
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::uint32_t page_ = 0;
  fs::path path_;
  platform::File file_;
  platform::Mapping mapping_;
};

using WatchedWritesDeathTest = WatchedWrites;

// The bytes after the kept ones keep their old value: as many as the
// processor's store has, none outside it. A store whose kept bytes reach the
// file's end is torn there all the same.
TEST_F(WatchedWritesDeathTest, ATornStoreKeepsExactlyItsFirstBytes) {
  struct Case {
    const char* store;
    void (*instruction)(std::uint8_t* at);
    std::uint32_t width;
    std::uint32_t kept;
    std::uint32_t length;  // of the file
    std::uint32_t offset;  // of the store
  };
  const std::uint32_t page = platform::page_size();
  const Case cases[] = {
      {"mov [ecx], eax", mov_dword, 4, 3, 2 * page, page - 4},
      {"mov [ecx], eax, its kept bytes at the file's end", mov_dword, 4, 2, page + 2, page},
      {"movsd [ecx], xmm0 behind F3 F2", movsd_behind_f3_f2, 8, 2, 2 * page, page - 8},
      {"vmovups [ecx], ymm0", vmovups_ymm, 32, 5, 2 * page, page - 32},
      {"movntss [ecx], xmm0, at its page's end", movntss, 4, 2, 2 * page, page - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    if ((c.instruction == vmovups_ymm && !__builtin_cpu_supports("avx")) ||
        (c.instruction == movntss && !__builtin_cpu_supports("sse4a"))) {
      std::fprintf(stderr, "%s: not run, the processor does not have it\n", c.store);
      continue;
    }
    std::uint8_t* const base = map_file_of(c.length, false);
    ASSERT_NE(base, nullptr);
    close_file();
    const std::string line = "torn: " + std::to_string(c.kept) + " of " + std::to_string(c.width) + "\n";
    const auto tear = [&] {
      keep = c.kept;
      Store store{map_file_of(c.length, true) + c.offset, c.instruction};
      platform::run_guarded(run_store, &store);
    };
    EXPECT_EXIT(tear(),
        ::testing::ExitedWithCode(torn_status), line);
    std::string expected(c.length, '\0');
    std::memcpy(expected.data() + c.offset, source.bytes, c.kept);
    const std::string bytes = read();
    EXPECT_EQ(bytes.size(), c.length);
    std::uint32_t first_wrong = 0;
    while (first_wrong < bytes.size() && first_wrong < c.length && bytes[first_wrong] == expected[first_wrong]) {
      ++first_wrong;
    }
    EXPECT_EQ(first_wrong, c.length) << "the store kept bytes up to " << c.offset + c.kept;
  }
}

// Bytes past the file's end inside its last page are the mapping's, not the
// file's: a store there lands whether or not the mapping is watched, is told
// to nobody, and leaves the page read-only for the next store into the file.
TEST_F(WatchedWrites, AStoreBeyondTheFilesEndInsideItsLastPageLandsAsUnwatched) {
  const std::uint32_t length = page_ + 100;
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    told = 0;
    std::uint8_t* const base = map_file_of(length, watched);
    ASSERT_NE(base, nullptr);
    Store beyond{base + length + 8, mov_dword};
    EXPECT_TRUE(platform::run_guarded(run_store, &beyond)) << platform::fault_code_text(
        platform::last_guarded_fault().code);
    EXPECT_EQ(std::memcmp(base + length + 8, source.bytes, 4), 0);
    EXPECT_EQ(told, 0);
    Store inside{base + page_ + 4, mov_dword};
    EXPECT_TRUE(platform::run_guarded(run_store, &inside));
    EXPECT_EQ(told, watched ? 1 : 0);
    if (watched) {
      EXPECT_EQ(told_offset, page_ + 4);
    }
    close_file();
    const std::string bytes = read();
    ASSERT_EQ(bytes.size(), length);
    EXPECT_EQ(std::memcmp(bytes.data() + page_ + 4, source.bytes, 4), 0);
  }
}

// The storing instruction is told by its place in the running code (the
// guarded call's stop range), so that a power cut can name it; a store from
// code outside the range is told as none.
TEST_F(WatchedWrites, AFirmwareStoreIsToldWhereItsInstructionLies) {
  const auto code = reinterpret_cast<std::uintptr_t>(&mov_dword);
  if (code + 0x100 > 0xFFFFFFFF) {
    GTEST_SKIP() << "the device's code lies below 4 GiB; this test's own code does not in a 64-bit build";
  }
  std::uint8_t* const base = map_file_of(page_, true);
  ASSERT_NE(base, nullptr);
  Store store{base + 8, mov_dword};
  const platform::GuardTimer running_code{0, static_cast<std::uint32_t>(code), static_cast<std::uint32_t>(code + 0x100)};
  ASSERT_TRUE(platform::run_guarded(run_store, &store, running_code));
  ASSERT_EQ(told, 1);
  ASSERT_LT(told_code_offset, 0x100u);
  const auto* instruction = reinterpret_cast<const std::uint8_t*>(code) + told_code_offset;
  EXPECT_EQ(instruction[0], 0x89) << "mov [ecx], eax";
  EXPECT_EQ(instruction[1], 0x01);
  ASSERT_TRUE(platform::run_guarded(run_store, &store));
  EXPECT_EQ(told, 2);
  EXPECT_EQ(told_code_offset, platform::not_in_running_code);
  EXPECT_EQ(platform::running_code_offset(code), platform::not_in_running_code) << "between calls";
}

// ---- Firmware threads ------------------------------------------------------
// A page's protection is the process's: while one thread's store is stepped
// its page is writable for every thread. A write of another thread then ends
// the process with this line, rather than land untold.
constexpr char one_thread_at_a_time[] = "on one thread at a time";
constexpr int concurrent_status = 1;

std::atomic<int> told_at_once{0};
std::uint32_t count_told(platform::WriteKind, std::uint32_t, std::uint32_t width, std::uint32_t) {
  told_at_once.fetch_add(1);
  return width;
}
void no_torn_end() {}

// The first thread's store, told here, lets the second thread store while
// it is being stepped, and waits (for a while) until that store is told too.
std::atomic<int> second_may_store{0};
std::atomic<int> second_told{0};
std::uint32_t hold_first_store(platform::WriteKind, std::uint32_t offset, std::uint32_t width, std::uint32_t) {
  if (offset != 0) {
    second_told.store(1);
    return width;
  }
  second_may_store.store(1);
  for (int waited = 0; waited < 2000 && second_told.load() == 0; ++waited) platform::sleep_ms(1);
  return width;
}

// Each thread of `threads` runs `store` into `base` + 64 * its number.
void store_on_threads(std::uint8_t* base, int threads, void (*store)(std::uint8_t* at, int thread)) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back([=] { store(base + 64 * t, t); });
  for (std::thread& thread : running) thread.join();
}

TEST_F(WatchedWritesDeathTest, AStoreOfAnotherThreadWhileOneIsSteppedEndsTheProcessWithALine) {
  const auto stores = [&] {
    std::uint8_t* const base = map_file_of(2 * page_, false);
    if (base == nullptr || !platform::watch_writes(mapping_, hold_first_store, no_torn_end)) std::_Exit(3);
    store_on_threads(base, 2, [](std::uint8_t* at, int thread) {
      while (thread == 1 && second_may_store.load() == 0) std::this_thread::yield();
      mov_dword(at);
    });
    std::fprintf(stderr, "both stores ran, the second %s\n", second_told.load() ? "told" : "untold");
  };
  EXPECT_EXIT(stores(), ::testing::ExitedWithCode(concurrent_status), one_thread_at_a_time);
}

// Many threads storing into one page at once: the first store of one while
// another's is stepped ends the process. Never a crash, never a store untold.
TEST_F(WatchedWritesDeathTest, ThreadsStoringIntoOnePageAtOnceEndTheProcessWithALine) {
  constexpr int threads = 8;
  constexpr int stores_each = 20000;
  const auto stores = [&] {
    std::uint8_t* const base = map_file_of(2 * page_, false);
    if (base == nullptr || !platform::watch_writes(mapping_, count_told, no_torn_end)) std::_Exit(3);
    store_on_threads(base, threads, [](std::uint8_t* at, int) {
      for (int i = 0; i < stores_each; ++i) mov_dword(at);
    });
    std::fprintf(stderr, "%d of %d stores told\n", told_at_once.load(), threads * stores_each);
  };
  EXPECT_EXIT(stores(), ::testing::ExitedWithCode(concurrent_status), one_thread_at_a_time);
}

#if !defined(_WIN32)
// A write that lands without a fault while another thread's store is
// stepped (here the system's, for the second thread: a clock read into the
// page, which fails while the page is read-only) changes the page beside
// that store, which its step's end finds.
TEST_F(WatchedWritesDeathTest, AWriteThatLandsUntoldWhileAStoreIsSteppedEndsTheProcessWithALine) {
  const auto stores = [&] {
    std::uint8_t* const base = map_file_of(2 * page_, false);
    if (base == nullptr || !platform::watch_writes(mapping_, count_told, no_torn_end)) std::_Exit(3);
    static std::atomic<bool> landed{false};
    static std::atomic<bool> clock_done{false};
    store_on_threads(base, 2, [](std::uint8_t* at, int thread) {
      if (thread == 0) {
        while (!clock_done) mov_dword(at);
        return;
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!landed && std::chrono::steady_clock::now() < until) {
        landed = syscall(SYS_clock_gettime, CLOCK_MONOTONIC, at) == 0;
      }
      clock_done = true;
    });
    std::fprintf(stderr, "the clock %s, beside %d stores\n", landed ? "landed in the page untold" : "never landed",
                 told_at_once.load());
  };
  EXPECT_EXIT(stores(), ::testing::ExitedWithCode(concurrent_status), one_thread_at_a_time);
}
#endif

}  // namespace
