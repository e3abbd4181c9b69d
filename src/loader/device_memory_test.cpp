/*
 * Checks the reserving, committing, giving back and releasing of the device areas and the scratch
 * region by calling the platform layer and then writing to or probing the resulting addresses.
 * Refusals come from platform::fail_after, whose count says how many operations still succeed
 * before the next is refused, so a test can pick the exact step that fails. That fault state is
 * shared by the whole process and is cleared in the middle of a test wherever later steps need a
 * working platform. Tests that reserve successfully release again at their end. Sizes are written
 * as multiples of the page size or the bulk block size, so the expectations do not depend on one
 * platform's values.
 */
#include "device_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device_areas.h"
#include "platform.h"

namespace {

// Read during start-up, before a test body can arm the page_size fault, so it stays valid while
// that fault is active.
const std::uint32_t page = platform::page_size();

// TearDown also runs when a failed ASSERT leaves the test body early, so an armed fault cannot
// leak into the next test. Both suite names below are aliases of this one fixture.
struct ClearFaults : ::testing::Test {
  void TearDown() override { platform::clear_faults(); }
};

using DeviceMemoryTest = ClearFaults;
using ScratchTest = ClearFaults;

// Leaves `expected` at 0, so the first commit is the minimum run. EXPECT is used because ASSERT
// needs a function returning void; a failed reservation is therefore reported, but the region is
// still returned.
ScratchRegion reserved_scratch(std::uint32_t capacity) {
  ScratchRegion region{page, capacity, 0, 0};
  EXPECT_TRUE(reserve_scratch(region));
  return region;
}

TEST_F(DeviceMemoryTest, ReserveConvertsSizesToPageCountsRoundingUp) {
  // The huge value sits in a storage size because those are only converted to page counts, while a
  // code or data size like it would have to be reserved. With 4096-byte pages it becomes 1048576
  // pages; a 32-bit sum would wrap to 4094 and give 0.
  DeviceSizes sizes{page, page + 1, 1, 0xFFFFFFFFu};
  DeviceMemory memory{};
  // Planted before the call so that a reservation which reset the whole struct would be noticed.
  memory.nvol_base = 0x1234;
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  EXPECT_EQ(sizes.code_size, 1u);
  EXPECT_EQ(sizes.data_size, 2u);
  EXPECT_EQ(sizes.storage_size_1, 1u);
  // Near 4 GiB the rounding must not wrap to a small count.
  EXPECT_EQ(sizes.storage_size_2, static_cast<std::uint32_t>((0xFFFFFFFFull + page - 1) / page));
  EXPECT_EQ(memory.page_size, page);
  EXPECT_NE(memory.code_base, 0u);
  EXPECT_NE(memory.data_base, 0u);
  EXPECT_EQ(memory.code_commit, memory.code_base);
  EXPECT_EQ(memory.data_commit, memory.data_base);
  EXPECT_EQ(memory.nvol_base, 0x1234u);
  EXPECT_TRUE(release_device_memory(memory));
}

TEST_F(DeviceMemoryTest, ReserveFailsWithNothingReserved) {
  // A zero in any of the four sizes refuses the call, including the two storage sizes, for which
  // no area is reserved here.
  const std::vector<DeviceSizes> refused = {
      {0, page, page, page},
      {page, 0, page, page},
      {page, page, 0, page},
      {page, page, page, 0},
      {0xFFFFFFFFu, page, page, page},  // the area itself does not fit in 32 bits
  };
  // Taken by value because reserve_device_memory converts the sizes in place and the table is
  // const.
  for (DeviceSizes sizes : refused) {
    DeviceMemory memory{};
    EXPECT_FALSE(reserve_device_memory(sizes, memory));
    EXPECT_EQ(memory.code_base, 0u);
    EXPECT_EQ(memory.data_base, 0u);
  }

  platform::fail_after(platform::Operation::page_size);
  DeviceSizes sizes{page, page, page, page};
  DeviceMemory memory{};
  EXPECT_FALSE(reserve_device_memory(sizes, memory)) << "a page size of 0";
  EXPECT_EQ(memory.code_base, 0u);
}

TEST_F(DeviceMemoryTest, RefusedDataReservationReleasesTheCodeArea) {
  DeviceSizes sizes{page, page, page, page};
  DeviceMemory memory{};
  // Lets one reservation through, the code area, and refuses the second, the data area.
  platform::fail_after(platform::Operation::reserve, 1);
  EXPECT_FALSE(reserve_device_memory(sizes, memory));
  EXPECT_EQ(memory.code_base, 0u);
}

TEST_F(DeviceMemoryTest, PageCommitsAdvanceThroughTheAreaAndStopAtItsEnd) {
  DeviceSizes sizes{2 * page, page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));

  ASSERT_TRUE(commit_next_code_page(memory));
  EXPECT_EQ(memory.code_commit, memory.code_base + page);
  // Fills the whole page, so the commit has to cover it to its last byte and make it writable.
  std::memset(platform::to_pointer(memory.code_base), 0xC3, page);

  platform::fail_after(platform::Operation::commit, 0);
  EXPECT_FALSE(commit_next_code_page(memory));
  EXPECT_EQ(memory.code_commit, memory.code_base + page);
  platform::clear_faults();

  ASSERT_TRUE(commit_next_code_page(memory));
  // No fault is armed here: the refusal comes from the pointer having reached code_end.
  EXPECT_FALSE(commit_next_code_page(memory));  // the area has two pages
  EXPECT_EQ(memory.code_commit, memory.code_base + 2 * page);

  ASSERT_TRUE(commit_next_data_page(memory));
  EXPECT_EQ(memory.data_commit, memory.data_base + page);
  platform::to_pointer(memory.data_base)[page - 1] = 1;
  EXPECT_FALSE(commit_next_data_page(memory));
  EXPECT_TRUE(release_device_memory(memory));
}

TEST_F(DeviceMemoryTest, PageCommitsRunAheadToTheReachAndGiveBackTheRest) {
  DeviceSizes sizes{8 * page, 4 * page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  const std::uint32_t code = memory.code_base;

  // One call of three pages, which the fault counts as three of its four.
  platform::fail_after(platform::Operation::commit, 4);
  // The reach lies one byte into the third page, so the run is rounded up to three pages: with
  // 4096-byte pages, offset 8193 becomes 12288.
  ASSERT_TRUE(commit_code_page_ahead(memory, code + 2 * page + 1));
  EXPECT_EQ(memory.code_commit, code + page) << "the pointer moves one page";
  EXPECT_EQ(memory.code_committed, code + 3 * page);
  EXPECT_TRUE(readable(code + 3 * page - 1));
  EXPECT_FALSE(readable(code + 3 * page));
  // The larger reach starts no new run, because the second page already lies below code_committed.
  // Only the pointer moves.
  ASSERT_TRUE(commit_code_page_ahead(memory, code + 8 * page)) << "committed ahead: no platform call";
  EXPECT_EQ(memory.code_commit, code + 2 * page);
  EXPECT_EQ(memory.code_committed, code + 3 * page);

  // What the pointer did not reach goes back in one call.
  ASSERT_TRUE(give_back_ahead(memory));
  EXPECT_EQ(memory.code_committed, memory.code_commit);
  EXPECT_TRUE(readable(code + 2 * page - 1));
  EXPECT_FALSE(readable(code + 2 * page));
  EXPECT_TRUE(give_back_ahead(memory)) << "nothing ahead: nothing to do";

  // One success is left: a run of five pages is refused and the one page
  // taken instead; then the fault refuses.
  ASSERT_TRUE(commit_code_page_ahead(memory, code + 7 * page));
  EXPECT_EQ(memory.code_commit, code + 3 * page);
  EXPECT_EQ(memory.code_committed, code + 3 * page) << "nothing ahead after a refused run";
  EXPECT_FALSE(readable(code + 3 * page));
  EXPECT_FALSE(commit_code_page_ahead(memory, code + 7 * page));
  EXPECT_EQ(memory.code_commit, code + 3 * page);
  platform::clear_faults();

  // A reach past the area stops at the end of the reservation; the data area
  // runs alike.
  ASSERT_TRUE(commit_code_page_ahead(memory, 0xFFFFFFFFu));
  // This may lie beyond code_end, since the reservation is rounded up to whole blocks. The largest
  // 32-bit reach also shows that rounding it up to a page does not wrap to a small address.
  EXPECT_EQ(memory.code_committed, memory.code_reservation_end);
  // A reach that falls exactly on a page boundary adds no further page.
  ASSERT_TRUE(commit_data_page_ahead(memory, memory.data_base + 2 * page));
  EXPECT_EQ(memory.data_committed, memory.data_base + 2 * page);
  EXPECT_TRUE(readable(memory.data_base + 2 * page - 1));

  // A refused give-back leaves the pages committed, and says so.
  platform::fail_after(platform::Operation::decommit, 0);
  EXPECT_FALSE(give_back_ahead(memory));
  EXPECT_TRUE(readable(memory.code_end - 1));
  platform::clear_faults();
  // The retry works because the refused call kept the pages recorded as committed ahead. The
  // pointers now stand four pages into code and one into data, and the first byte at each must be
  // unreadable.
  ASSERT_TRUE(give_back_ahead(memory));
  EXPECT_FALSE(readable(memory.code_commit));
  EXPECT_FALSE(readable(memory.data_commit));
  // When the area already ends on a block's end, code_end is the first address outside the
  // reservation, and its readability would say nothing about the give-back.
  if (memory.code_reservation_end > memory.code_end) {
    EXPECT_FALSE(readable(memory.code_end)) << "the pages past the area go back too";
  }
  EXPECT_TRUE(release_device_memory(memory));
}

// The reservation is rounded up to whole bulk blocks; a run that spans a good
// part of a block ends on the block's end, a short one on its own last page.
TEST_F(DeviceMemoryTest, LongRunsEndOnABlockShortRunsOnAPage) {
  const std::uint32_t block = platform::bulk_block_size();
  // Eight pages more than a block, so that where a block is larger than eight pages the
  // reservation must round up to two blocks.
  DeviceSizes sizes{block + 8 * page, page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  const std::uint32_t code = memory.code_base;
  EXPECT_EQ(memory.code_end - code, block + 8 * page);
  EXPECT_EQ((memory.code_reservation_end - code) % block, 0u);
  EXPECT_GE(memory.code_reservation_end, memory.code_end);

  ASSERT_TRUE(commit_code_page_ahead(memory, code + 2 * page + 1));
  EXPECT_EQ(memory.code_committed, code + 3 * page);
  ASSERT_TRUE(give_back_ahead(memory));

  // The pointer stands one page into the area after the short run. Half a block is far above the
  // sixteenth from which runs are extended. With 64 pages to a block and the area starting on a
  // block boundary, the reach is 33 pages and one byte, and the run goes on to page 64.
  const std::uint32_t long_reach = memory.code_commit + block / 2 + 1;
  ASSERT_TRUE(commit_code_page_ahead(memory, long_reach));
  // Tests the address itself, not its distance from code_base: runs end on block boundaries of the
  // address space.
  EXPECT_EQ(memory.code_committed % block, 0u);
  EXPECT_GE(memory.code_committed, long_reach);
  // The run stops at the nearest block end after the reach and does not take another block.
  EXPECT_LT(memory.code_committed - long_reach, block);
  EXPECT_TRUE(readable(memory.code_committed - 1));
  ASSERT_TRUE(give_back_ahead(memory));
  EXPECT_FALSE(readable(memory.code_commit));
  EXPECT_TRUE(release_device_memory(memory));
}

TEST_F(DeviceMemoryTest, RangeCommitsAreCounted) {
  DeviceSizes sizes{page, page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  // The counter runs for the whole process and other tests raise it too, so only the difference
  // means anything. It counts successful calls, not pages.
  const std::uint32_t before = range_commit_count();
  ASSERT_TRUE(commit_code_range(memory.code_base, 1));
  ASSERT_TRUE(commit_data_range(memory.data_base, 1));
  EXPECT_EQ(range_commit_count(), before + 2);
  platform::fail_after(platform::Operation::commit, 0);
  EXPECT_FALSE(commit_code_range(memory.code_base, 1));
  EXPECT_EQ(range_commit_count(), before + 2) << "a refused one is not";
  platform::clear_faults();
  EXPECT_TRUE(release_device_memory(memory));
}

TEST_F(DeviceMemoryTest, OnlyCodeCommittedPageWiseCountsAsCommitted) {
  DeviceSizes sizes{2 * page, page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  const std::uint32_t base = memory.code_base;
  EXPECT_FALSE(in_committed_code(memory, base, 4)) << "nothing committed yet";
  ASSERT_TRUE(commit_next_code_page(memory));
  EXPECT_TRUE(in_committed_code(memory, base, 4));
  // The range ends exactly at the commit pointer and is still inside; one byte further, as in the
  // next check, is outside. With 4096-byte pages the ends are 4096 and 4097.
  EXPECT_TRUE(in_committed_code(memory, base + page - 4, 4));
  EXPECT_FALSE(in_committed_code(memory, base + page - 3, 4));
  EXPECT_FALSE(in_committed_code(memory, base - 4, 4));
  // In 32-bit arithmetic this address is base - 16, just below the area, so a check that only
  // compared the end with the commit pointer would accept it.
  EXPECT_FALSE(in_committed_code(memory, base + 0xFFFFFFF0u, 4)) << "an offset that wraps around";
  EXPECT_FALSE(in_committed_code(memory, memory.data_base, 4));
  EXPECT_TRUE(release_device_memory(memory));
}

TEST_F(DeviceMemoryTest, RangeCommitsLeaveThePointersAndMayRepeat) {
  DeviceSizes sizes{4 * page, 4 * page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  // One byte more than a page, so the range touches the third and fourth pages and both must be
  // committed whole. The repeat on the next line covers a page that is already committed, which
  // has to succeed.
  ASSERT_TRUE(commit_code_range(memory.code_base + 2 * page, page + 1));
  ASSERT_TRUE(commit_code_range(memory.code_base + 2 * page, page));
  platform::to_pointer(memory.code_base)[3 * page] = 1;  // the second page of the range
  ASSERT_TRUE(commit_data_range(memory.data_base + page, 10));
  platform::to_pointer(memory.data_base)[page + 9] = 1;
  // Range commits do not move the pointers, so in_committed_code does not count these pages and a
  // link stream still walks over them page by page.
  EXPECT_EQ(memory.code_commit, memory.code_base);
  EXPECT_EQ(memory.data_commit, memory.data_base);
  platform::fail_after(platform::Operation::commit, 0);
  EXPECT_FALSE(commit_data_range(memory.data_base, page));
  platform::clear_faults();
  EXPECT_TRUE(release_device_memory(memory));
}

TEST_F(DeviceMemoryTest, FailedCodeReleaseKeepsTheDataArea) {
  DeviceSizes sizes{page, page, page, page};
  DeviceMemory memory{};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  const std::uint32_t code_base = memory.code_base;

  // The code area's release comes first and is the one refused here, so neither area has been
  // released when the call returns.
  platform::fail_after(platform::Operation::release, 0);
  EXPECT_FALSE(release_device_memory(memory));
  platform::clear_faults();

  // A code area that was never reserved makes the code release fail for
  // real; the data area must not have been touched.
  memory.code_base = 0;
  EXPECT_FALSE(release_device_memory(memory));
  // A commit can succeed only inside a live reservation, which shows that the data area was kept.
  EXPECT_TRUE(commit_data_range(memory.data_base, page));
  platform::to_pointer(memory.data_base)[0] = 1;
  memory.code_base = code_base;
  EXPECT_TRUE(release_device_memory(memory));

  // The first reservation turned the sizes into page counts, so they must be set to bytes again
  // before the struct is reused.
  sizes = {page, page, page, page};
  ASSERT_TRUE(reserve_device_memory(sizes, memory));
  platform::fail_after(platform::Operation::release, 1);
  EXPECT_FALSE(release_device_memory(memory));  // code released, data refused
  platform::clear_faults();
  // Released directly, because release_device_memory would begin with the code area, which is
  // already gone.
  EXPECT_TRUE(platform::release(memory.data_base));
}

// Pure arithmetic without platform calls, so it needs no fixture to clear faults.
TEST(ScratchSizing, CapacityGrowsByUnitsOfOneAndAHalfHintsPlusAPage) {
  struct Case {
    std::uint32_t hint, page_size, attempt, capacity;
  };
  // For a hint of 10000 and 4096-byte pages, one and a half hints are 15000, rounded down to
  // 12288, plus a page 16384. The attempt multiplies that finished unit, so attempt 3 gives 49152.
  // The hint 0x80000000 still fits once, as 0xC0001000, but doubled it exceeds 32 bits and yields
  // 0. A page size of 0 also yields 0.
  const Case cases[] = {
      {10000, 4096, 1, 16384},  {10000, 4096, 2, 32768},     {10000, 4096, 3, 49152},
      {0, 4096, 1, 4096},       {0, 4096, 2, 8192},          {0, 4096, 3, 12288},
      {8192, 4096, 1, 16384},   // 1.5 h is a whole number of pages and still gets one more
      {1, 65536, 2, 131072},    {0xFFFFFFFFu, 4096, 1, 0},  // 1.5 h above 4 GiB
      {0x80000000u, 4096, 1, 0xC0001000u}, {0x80000000u, 4096, 2, 0},
      {100, 0, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scratch_capacity(c.hint, c.page_size, c.attempt), c.capacity)
        << c.hint << " " << c.page_size << " " << c.attempt;
  }
}

TEST_F(ScratchTest, ReservationRoundsTheCapacityDownToPages) {
  ScratchRegion region = reserved_scratch(2 * page + page / 2);
  EXPECT_EQ(region.commit_end, region.scratch_base);
  EXPECT_EQ(scratch_reserved_size(region), 2 * page);
  ASSERT_TRUE(commit_all_scratch(region));
  EXPECT_EQ(region.commit_end, region.scratch_base + 2 * page);
  platform::to_pointer(region.scratch_base)[2 * page - 1] = 1;

  platform::fail_after(platform::Operation::commit, 0);
  EXPECT_TRUE(commit_all_scratch(region));  // nothing left to commit: no platform call
  EXPECT_FALSE(commit_next_scratch_page(region));
  platform::clear_faults();
  // Repeated without the fault to show that the full region itself refuses the commit.
  EXPECT_FALSE(commit_next_scratch_page(region));
  EXPECT_TRUE(release_scratch(region));

  // Both capacities round down to no pages at all, and an empty region is refused.
  for (std::uint32_t capacity : {0u, page - 1}) {
    ScratchRegion tiny{page, capacity, 0, 0};
    EXPECT_FALSE(reserve_scratch(tiny));
  }
}

TEST_F(ScratchTest, WritesCommitOnePageAtATimeUntilTheRegionIsFull) {
  ScratchRegion region = reserved_scratch(2 * page);
  const std::uint32_t base = region.scratch_base;
  std::uint32_t position = base;
  std::uint8_t byte = 0;
  for (; position < base + 2 * page; ++position, ++byte) {
    ASSERT_TRUE(write_scratch(region, position, &byte, 1));
    // The prefix ends at the page end after the byte just written: with 4096-byte pages, offset
    // 4095 gives 4096 and offset 4096 gives 8192. The first run is one page and the second, as
    // much again, is also one, so the doubling does not show in a region of two pages.
    ASSERT_EQ(region.commit_end, base + (position - base) / page * page + page);
  }
  EXPECT_FALSE(write_scratch(region, position, &byte, 1));
  EXPECT_EQ(region.commit_end, base + 2 * page);
  // Writing nothing needs no commit, so it succeeds even at the end of a full region.
  EXPECT_TRUE(write_scratch(region, position, &byte, 0));
  // The byte counter wraps at 256 while the position goes on, hence the cast on the expected
  // value.
  EXPECT_EQ(platform::to_pointer(base)[page + 7], static_cast<std::uint8_t>(page + 7));
  EXPECT_TRUE(release_scratch(region));
}

TEST_F(ScratchTest, CommitsRunFirstToTheExpectedSizeThenDouble) {
  // Ten bytes short of three pages, so the first run must round up. Doubling then gives 6 and 12
  // pages, and the next step, 24, is cut to the 16 the region holds.
  ScratchRegion region{page, 16 * page, 0, 0, 3 * page - 10};
  ASSERT_TRUE(reserve_scratch(region));
  const std::uint32_t base = region.scratch_base;
  ASSERT_TRUE(commit_next_scratch_page(region));
  EXPECT_EQ(region.commit_end, base + 3 * page) << "the expected size, rounded up to pages";
  EXPECT_TRUE(readable(base + 3 * page - 1));
  ASSERT_TRUE(commit_next_scratch_page(region));
  EXPECT_EQ(region.commit_end, base + 6 * page) << "as much again";
  ASSERT_TRUE(commit_next_scratch_page(region));
  EXPECT_EQ(region.commit_end, base + 12 * page);
  ASSERT_TRUE(commit_next_scratch_page(region));
  EXPECT_EQ(region.commit_end, base + 16 * page) << "up to the end of the reservation";
  EXPECT_FALSE(commit_next_scratch_page(region));
  EXPECT_TRUE(release_scratch(region));

  // A refused run commits the one page that the writer needs, and a refused
  // page refuses, as page by page.
  ScratchRegion refused{page, 16 * page, 0, 0, 8 * page};
  ASSERT_TRUE(reserve_scratch(refused));
  // One page is allowed: the run of eight is refused without using up that allowance, and the
  // single-page retry takes it.
  platform::fail_after(platform::Operation::commit, 1);
  ASSERT_TRUE(commit_next_scratch_page(refused));
  EXPECT_EQ(refused.commit_end, refused.scratch_base + page);
  EXPECT_FALSE(commit_next_scratch_page(refused));
  EXPECT_EQ(refused.commit_end, refused.scratch_base + page);
  platform::clear_faults();

  // Committing all of it: one run, or page by page as far as allowed.
  platform::fail_after(platform::Operation::commit, 2);
  // Fails although it made progress: two single pages were added to the one already there.
  // commit_end records them, so the next call resumes at page three.
  EXPECT_FALSE(commit_all_scratch(refused));
  EXPECT_EQ(refused.commit_end, refused.scratch_base + 3 * page);
  platform::clear_faults();
  ASSERT_TRUE(commit_all_scratch(refused));
  EXPECT_EQ(refused.commit_end, refused.scratch_base + 16 * page);
  EXPECT_TRUE(readable(refused.scratch_base + 16 * page - 1));
  EXPECT_TRUE(release_scratch(refused));
}

TEST_F(ScratchTest, TheReservationIsInWholeBlocksAndACommittedBlockServesLaterRuns) {
  const std::uint32_t block = platform::bulk_block_size();
  ScratchRegion region{page, 16 * page, 0, 0, 3 * page};
  ASSERT_TRUE(reserve_scratch(region));
  EXPECT_EQ((region.reservation_end - region.scratch_base) % block, 0u);
  EXPECT_GE(region.reservation_end - region.scratch_base, 16 * page);
  ASSERT_TRUE(commit_next_scratch_page(region));
  EXPECT_EQ(region.commit_end, region.scratch_base + 3 * page);
  // With every platform commit refused, a success below proves that the run was served from the
  // block committed earlier.
  platform::fail_after(platform::Operation::commit, 0);
  // The second run doubles the prefix to six pages. A block of sixteen pages, for example, already
  // covers them, so the call succeeds; a block shorter than six pages does not.
  EXPECT_EQ(commit_next_scratch_page(region), block >= 6 * page) << "no call where the first block reaches";
  platform::clear_faults();
  ASSERT_TRUE(commit_all_scratch(region));
  EXPECT_EQ(region.commit_end, region.scratch_base + 16 * page) << "the prefix never passes the capacity";
  platform::to_pointer(region.scratch_base)[16 * page - 1] = 1;
  EXPECT_TRUE(release_scratch(region));
}

TEST_F(ScratchTest, MultiByteWritesAndRefusals) {
  ScratchRegion never_reserved{page, page, 0, 0};
  const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // No bytes reach past the empty prefix, so even a region without a reservation accepts this. A
  // single byte needs a commit, which has nothing to commit from.
  EXPECT_TRUE(write_scratch(never_reserved, 0, bytes, 0));
  EXPECT_FALSE(write_scratch(never_reserved, 0, bytes, 1));

  ScratchRegion region = reserved_scratch(3 * page);
  const std::uint32_t base = region.scratch_base;
  platform::fail_after(platform::Operation::commit, 0);
  EXPECT_FALSE(write_scratch(region, base, bytes, 1));
  EXPECT_EQ(region.commit_end, base);
  platform::clear_faults();

  ASSERT_TRUE(commit_next_scratch_page(region));
  // A write across the end of the committed prefix commits exactly one page.
  ASSERT_TRUE(write_scratch(region, base + page - 4, bytes, 8));
  // The write covers the last four bytes of the first page and the first four of the second, and
  // doubling a prefix of one page adds just that second page.
  EXPECT_EQ(region.commit_end, base + 2 * page);
  EXPECT_EQ(std::memcmp(platform::to_pointer(base + page - 4), bytes, 8), 0);
  // One page is all a write may add: a write reaching further is refused
  // rather than touching uncommitted memory.
  std::vector<std::uint8_t> big(page + 2, 0xAB);
  // The write would end one byte past the three-page region: with 4096-byte pages, 8191 + 4098 =
  // 12289 against 12288. Even a run to the region's end could not hold it.
  EXPECT_FALSE(write_scratch(region, base + 2 * page - 1, big.data(), page + 2));
  EXPECT_TRUE(release_scratch(region));
}

}  // namespace
