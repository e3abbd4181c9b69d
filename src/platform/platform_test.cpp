#include "platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "readable.h"

namespace {

// The path depends only on the name, so whatever an earlier run left there is deleted first and
// the test starts with an empty folder. Tests need different names, or one would delete the
// other's files.
std::filesystem::path temp_folder(const char* name) {
  auto folder = std::filesystem::temp_directory_path() / (std::string("platform_test_") + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

std::u16string u16(const std::filesystem::path& path) { return platform::from_utf8(path.string()); }

class Platform : public ::testing::Test {
 protected:
  // This runs even when an ASSERT has ended the test early, so an armed fault cannot spill into
  // the next test.
  void TearDown() override { platform::clear_faults(); }
};

TEST_F(Platform, ReservationsLieBelowFourGiBAndCommitInPlace) {
  const std::uint32_t page = platform::page_size();
  ASSERT_GT(page, 0u);
  const std::uint32_t base = platform::reserve(4 * page);
  ASSERT_NE(base, 0u);
  EXPECT_EQ(base % page, 0u);
  // Only the second of the four pages is committed here, so the larger commit below covers a mix
  // of committed and uncommitted pages.
  ASSERT_TRUE(platform::commit(base + page, page, platform::Access::read_write));
  platform::to_pointer(base + page)[0] = 0x5A;
  EXPECT_EQ(platform::to_pointer(base + page)[page - 1], 0);
  EXPECT_TRUE(platform::commit(base + page, page, platform::Access::read_write)) << "again";
  EXPECT_TRUE(platform::commit(base, 4 * page, platform::Access::read_write_execute));
  EXPECT_EQ(platform::to_pointer(base + page)[0], 0x5A) << "a second commit keeps the contents";
  EXPECT_FALSE(platform::commit(base + 1, 0, platform::Access::read_write)) << "a size of 0 is refused";
  EXPECT_TRUE(platform::release(base));
}

TEST_F(Platform, InjectedFaultsFailAfterTheGivenSuccesses) {
  platform::fail_after(platform::Operation::reserve, 1);
  const std::uint32_t first = platform::reserve(platform::page_size());
  EXPECT_NE(first, 0u);
  EXPECT_EQ(platform::reserve(platform::page_size()), 0u);
  EXPECT_EQ(platform::reserve(platform::page_size()), 0u);
  platform::clear_faults();
  EXPECT_TRUE(platform::release(first));

  platform::fail_after(platform::Operation::executable_path);
  EXPECT_TRUE(platform::executable_path().empty());

  // The new setting replaces the one above without a clear between them: one success, one failure,
  // then normal calls again.
  platform::fail_after(platform::Operation::executable_path, 1, 1);
  EXPECT_FALSE(platform::executable_path().empty());
  EXPECT_TRUE(platform::executable_path().empty());
  EXPECT_FALSE(platform::executable_path().empty()) << "only one call fails";

  const std::uint32_t page = platform::page_size();
  const std::uint32_t base = platform::reserve(page);
  ASSERT_NE(base, 0u);
  platform::fail_after(platform::Operation::page_size);
  EXPECT_EQ(platform::page_size(), 0u);
  // One byte at an odd offset still needs the page it lies in. The commit has to find that page
  // although page_size() reports 0 at this moment.
  EXPECT_TRUE(platform::commit(base + 1, 1, platform::Access::read_write)) << "commit keeps the real page size";
  platform::clear_faults();
  EXPECT_TRUE(platform::release(base));
}

TEST_F(Platform, CommitFaultsCountPagesAndASeveralPageRefusalCountsNone) {
  const std::uint32_t page = platform::page_size();
  const std::uint32_t base = platform::reserve(8 * page);
  ASSERT_NE(base, 0u);
  // Takes page numbers and page counts, so that the calls below read directly against the fault
  // budget.
  const auto commit = [&](std::uint32_t first, std::uint32_t pages) {
    return platform::commit(base + first * page, pages * page, platform::Access::read_write);
  };
  // The budget runs 3, then 1 after the two-page commit. The next pair needs 2 and is refused with
  // 1 still left, and the single page brings it to 0.
  platform::fail_after(platform::Operation::commit, 3);
  EXPECT_TRUE(commit(0, 2)) << "two pages of three";
  EXPECT_FALSE(commit(2, 2)) << "two pages where one is left";
  EXPECT_FALSE(readable(base + 2 * page)) << "a refused commit commits nothing";
  EXPECT_TRUE(commit(2, 1)) << "the refusal took none: one page is still left";
  EXPECT_FALSE(commit(3, 1));
  EXPECT_FALSE(commit(3, 1)) << "every later call fails";
  platform::fail_after(platform::Operation::commit, 1);
  // The range holds the last byte of page 3 and the first of page 4, so it costs 2 against a
  // budget of 1. The one-byte call after it stays in page 3 and fits.
  EXPECT_FALSE(platform::commit(base + 4 * page - 1, 2, platform::Access::read_write))
      << "two bytes across a page boundary are two pages";
  EXPECT_TRUE(platform::commit(base + 4 * page - 1, 1, platform::Access::read_write));

  // One failure after two pages: a run across it fails and leaves the
  // failure for the page that meets it, as page-by-page commits do.
  platform::fail_after(platform::Operation::commit, 2, 1);
  // Pages 4 to 7 would need four successes and only two come before the failure. Pages 4 and 5
  // then use those two, page 6 meets the failure, and the last call covers pages 6 and 7 together.
  EXPECT_FALSE(commit(4, 4));
  EXPECT_TRUE(commit(4, 1));
  EXPECT_TRUE(commit(5, 1));
  EXPECT_FALSE(commit(6, 1)) << "the one failure";
  EXPECT_TRUE(commit(6, 2)) << "and then none";
  platform::clear_faults();
  EXPECT_TRUE(platform::release(base));
}

TEST_F(Platform, DecommittedPagesLoseAccessAndContentsAndCommitAgain) {
  const std::uint32_t page = platform::page_size();
  const std::uint32_t base = platform::reserve(4 * page);
  ASSERT_NE(base, 0u);
  ASSERT_TRUE(platform::commit(base, 4 * page, platform::Access::read_write));
  platform::prefault(base, 4 * page);
  std::memset(platform::to_pointer(base), 0x77, 4 * page);
  EXPECT_FALSE(platform::decommit(base, 0)) << "a size of 0 is refused";
  ASSERT_TRUE(platform::decommit(base + 2 * page, 2 * page));
  // The bytes on both sides of the boundary are probed, to show that the decommit took exactly the
  // upper two pages.
  EXPECT_TRUE(readable(base + 2 * page - 1));
  EXPECT_FALSE(readable(base + 2 * page));
  EXPECT_FALSE(readable(base + 4 * page - 1));
  ASSERT_TRUE(platform::commit(base + 2 * page, page, platform::Access::read_write));
  EXPECT_EQ(platform::to_pointer(base + 2 * page)[0], 0) << "committed again: zeros";
  EXPECT_EQ(platform::to_pointer(base + 2 * page - 1)[0], 0x77) << "the pages below keep theirs";

  platform::fail_after(platform::Operation::decommit, 1);
  // The refusal must leave both pages in place and the budget at 1, which is why page 1 can still
  // be given back afterwards.
  EXPECT_FALSE(platform::decommit(base, 2 * page)) << "two pages where one may go";
  EXPECT_TRUE(readable(base + page));
  EXPECT_TRUE(platform::decommit(base + page, page));
  EXPECT_FALSE(readable(base + page));
  platform::clear_faults();
  EXPECT_TRUE(platform::release(base));
}

TEST_F(Platform, MapsAFileSharedAndResizesIt) {
  const auto folder = temp_folder("map");
  const auto path = folder / "device.bin";
  // The temporary stream is closed at the end of this statement, so all ten bytes are in the file
  // before its size is read.
  std::ofstream(path, std::ios::binary) << "0123456789";

  const auto info = platform::stat_path(u16(path));
  EXPECT_TRUE(info.exists);
  EXPECT_EQ(info.size, 10);
  EXPECT_TRUE(platform::stat_path(u16(folder)).exists) << "a folder counts as existing";
  EXPECT_FALSE(platform::stat_path(u16(folder / "missing")).exists);

  platform::File file = platform::open_read_write(u16(path));
  ASSERT_GE(file.handle, 0);
  platform::Mapping view = platform::map_whole_file(file);
  ASSERT_NE(view.base, nullptr);
  EXPECT_EQ(view.size, 10u);
  // The sum is made in 64 bits: a view ending exactly at 4 GiB is allowed, and in 32 bits its end
  // would wrap to 0.
  EXPECT_LE(std::uint64_t{reinterpret_cast<std::uintptr_t>(view.base)} + view.size, std::uint64_t{1} << 32);
  // Written through the view only; the X read back from the file at the end proves that the
  // mapping is shared and not a private copy.
  view.base[0] = 'X';
  platform::unmap(view);
  EXPECT_TRUE(platform::resize(file, 4096));
  platform::File second = platform::open_read_write(u16(path));
  EXPECT_LT(second.handle, 0) << "only one opener may write the file at a time";
  platform::close(second);
  platform::close(file);
  second = platform::open_read_write(u16(path));
  EXPECT_GE(second.handle, 0) << "closing gives the file free again";
  platform::close(second);

  std::ifstream in(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(contents.size(), 4096u);
  EXPECT_EQ(contents.substr(0, 10), "X123456789");
  EXPECT_EQ(contents[4095], '\0');
}

TEST_F(Platform, OpenAndMapFailOnDemand) {
  const auto path = temp_folder("faults") / "f.bin";
  std::ofstream(path, std::ios::binary) << "abc";
  platform::fail_after(platform::Operation::open_file);
  EXPECT_LT(platform::open_read_write(u16(path)).handle, 0);
  platform::clear_faults();
  platform::File file = platform::open_read_write(u16(path));
  // Opening had to work first, since mapping and resizing need an open file. Each operation has
  // its own fault, so this one stays armed beside the next.
  platform::fail_after(platform::Operation::map_file);
  EXPECT_EQ(platform::map_whole_file(file).base, nullptr);
  platform::fail_after(platform::Operation::resize_file);
  EXPECT_FALSE(platform::resize(file, 10));
  platform::close(file);
}

TEST_F(Platform, CreateFileEmptiesWhatWasThereAndWritesFollowOneAnother) {
  const auto folder = temp_folder("create");
  const auto path = folder / "journal";
  std::ofstream(path, std::ios::binary) << "what was there, and longer";
  platform::File file = platform::create_file(u16(path));
  ASSERT_GE(file.handle, 0);
  EXPECT_TRUE(platform::write_to_file(file, "new", 3));
  EXPECT_TRUE(platform::write_to_file(file, "er", 2));
  platform::close(file);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "newer");
  EXPECT_LT(platform::create_file(u16(folder)).handle, 0) << "a folder";
}

// The temporary file beside the file is made anew: whatever stands in its
// place (a stale one, and on POSIX a FIFO or a link to another file, which
// another user of a shared folder may put there) is neither waited on nor
// written through, and the file is written all the same.
TEST_F(Platform, WriteWholeFileMakesItsTemporaryFileAnew) {
  const auto folder = temp_folder("whole_file");
  const auto path = folder / "counts.gcda";
  const auto temporary = std::filesystem::path(platform::to_utf8(platform::temporary_path_beside(u16(path))));
  const auto other = folder / "other";
  const struct {
    const char* what;
    std::function<bool()> place;
  } cases[] = {
      {"a stale temporary file", [&] { return static_cast<bool>(std::ofstream(temporary) << "stale, and longer"); }},
#if !defined(_WIN32)
      {"a FIFO", [&] { return mkfifo(temporary.c_str(), 0600) == 0; }},
      {"a link to another file", [&] {
         std::ofstream(other) << "another's";
         std::filesystem::create_symlink(other, temporary);
         return true;
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    ASSERT_TRUE(c.place());
    std::atomic<bool> written{false};
    std::thread writer([&] { written = platform::write_whole_file(u16(path), "new"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!written && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
#if !defined(_WIN32)
    if (!written) {
      // A writer that waits on the FIFO is let go, so that the test ends;
      // the FIFO may then stand in the file's place.
      const int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK);
      writer.join();
      ::close(reader);
      ADD_FAILURE() << "waited on what stood in the temporary file's place";
      std::filesystem::remove(path);
      std::filesystem::remove(temporary);
      continue;
    }
#endif
    writer.join();
    EXPECT_TRUE(written);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temporary)));
  }
  std::ifstream in(other, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::filesystem::exists(other) ? "another's" : "");
  std::filesystem::remove_all(folder);
}

TEST_F(Platform, TextConversionsRoundTrip) {
  // The characters take one, two, three and four bytes in UTF-8, and the last is a surrogate pair
  // in UTF-16.
  const std::u16string text = u"Proj A\u00e9\u20ac\U0001F600";
  EXPECT_EQ(platform::from_utf8(platform::to_utf8(text)), text);
  EXPECT_EQ(platform::to_utf8(u"abc"), "abc");
  // Plain ASCII only, because what else survives the trip depends on the system's code page.
  EXPECT_EQ(platform::from_ansi(platform::to_ansi(u"Dev1 x")), u"Dev1 x");
  EXPECT_EQ(platform::compare_ignore_case(u"T3_TAVO_DEVICE", u"t3_tavo_device"), 0);
  EXPECT_NE(platform::compare_ignore_case(u"abc", u"abd"), 0);
  EXPECT_NE(platform::compare_ignore_case(u"abc", u"ab"), 0);
}

TEST_F(Platform, TextToLongReadsLikeTheCLibrary) {
  struct Case {
    std::u16string_view text;
    int base;
    std::int32_t value;
  };
  // Some rows stop early: "4G" gives 4 because G is no hexadecimal digit, and "1F" in base 10
  // gives 1. In "0x" no digit follows the prefix, so the result is 0.
  const Case cases[] = {
      {u"1F", 16, 0x1F},   {u" \t-2", 16, -2}, {u"+a", 16, 10},     {u"4G", 16, 4},
      {u"0x1F", 16, 0x1F}, {u"0x", 16, 0},      {u"G1", 16, 0},     {u"", 16, 0},
      {u"42z", 10, 42},    {u"-7", 10, -7},     {u"1F", 10, 1},     {u"99999999999", 10, INT32_MAX},
      {u"-99999999999", 10, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::text_to_long(c.text, c.base), c.value) << platform::to_utf8(c.text) << " base " << c.base;
  }
}

TEST_F(Platform, NamedMutexIsTakenReleasedAndFailsOnDemand) {
  platform::Mutex mutex = platform::create_mutex(u"devrunner_platform_test_mutex");
  ASSERT_NE(mutex.handle, -1);
  const auto got = platform::wait_mutex(mutex, 0);
  // An earlier run that ended while holding the mutex may leave it abandoned. The caller owns it
  // in both cases and must release it.
  EXPECT_TRUE(got == platform::WaitResult::acquired || got == platform::WaitResult::abandoned);
  platform::release_mutex(mutex);
  EXPECT_EQ(platform::wait_mutex(mutex, 50), platform::WaitResult::acquired);
  platform::release_mutex(mutex);
  platform::fail_after(platform::Operation::mutex_wait);
  EXPECT_EQ(platform::wait_mutex(mutex, 0), platform::WaitResult::failed);
  platform::clear_faults();
  platform::close_mutex(mutex);
}

// Two openers of one lock file take turns, as processes do; only a file can
// be one.
TEST_F(Platform, FileLockIsTakenInTurnsAndMadeWhenMissing) {
  const auto folder = temp_folder("file_lock");
  const std::u16string path = u16(folder / "turns.lock");
  platform::LockResult first_result = platform::LockResult::cannot_open;
  platform::FileLock first = platform::lock_file(path, 0, first_result);
  EXPECT_EQ(first_result, platform::LockResult::acquired);
  EXPECT_TRUE(platform::stat_path(path).regular);
  platform::LockResult second_result = platform::LockResult::acquired;
  platform::FileLock second = platform::lock_file(path, 50, second_result);
  EXPECT_EQ(second_result, platform::LockResult::timed_out);
  platform::unlock_file(first);
  second = platform::lock_file(path, 50, second_result);
  EXPECT_EQ(second_result, platform::LockResult::acquired);
  platform::unlock_file(second);

  std::filesystem::create_directories(folder / "a-folder.lock");
  platform::lock_file(u16(folder / "a-folder.lock"), 0, second_result);
  EXPECT_EQ(second_result, platform::LockResult::cannot_open);
  platform::lock_file(u16(folder / "missing" / "x.lock"), 0, second_result);
  EXPECT_EQ(second_result, platform::LockResult::cannot_open);
  std::filesystem::remove_all(folder);
}

// Every wait that acquired is released once: the holder waiting again must not
// have the first release give the mutex up.
TEST_F(Platform, NamedMutexCountsTheHoldersWaits) {
  platform::Mutex mine = platform::create_mutex(u"devrunner_platform_test_recursive");
  // A second handle to the same mutex, for the other threads to wait on.
  platform::Mutex other = platform::create_mutex(u"devrunner_platform_test_recursive");
  ASSERT_NE(mine.handle, -1);
  ASSERT_NE(other.handle, -1);
  ASSERT_NE(platform::wait_mutex(mine, 0), platform::WaitResult::timed_out);
  EXPECT_EQ(platform::wait_mutex(mine, 0), platform::WaitResult::acquired);
  platform::release_mutex(mine);
  // The wait needs another thread, because the owner's own wait would succeed again. Two waits
  // less one release leave one hold, so it times out; the join keeps the next release from coming
  // too early.
  std::thread([&] { EXPECT_EQ(platform::wait_mutex(other, 0), platform::WaitResult::timed_out); }).join();
  platform::release_mutex(mine);
  std::thread([&] {
    EXPECT_EQ(platform::wait_mutex(other, 0), platform::WaitResult::acquired);
    // Released before the thread ends, since a mutex left held by a finished thread would count as
    // abandoned.
    platform::release_mutex(other);
  }).join();
  platform::close_mutex(mine);
  platform::close_mutex(other);
}

}  // namespace
