#pragma once
// The device's code and data areas and the scratch region that receives one
// decompressed section at a time. A thin layer over the platform's reserve /
// commit / release: areas are reserved whole and committed as far as they are
// written. Addresses are 32-bit in every build. Every operation returns true on
// success and false on failure and reports nothing itself.

#include <cstdint>

#include "device_sizes.h"

// One per process; the areas live for one boot.
//
// The commit pointers advance page by page, and they alone say what counts as
// committed: a link stream commits the next page whenever its output reaches
// the pointer. Behind them the platform is asked for pages in runs: a page
// commit may commit ahead up to where the stream can still reach, and what
// lies committed ahead of a pointer (up to `code_committed`, `data_committed`)
// is given back in one call when the stream ends, so that afterwards exactly
// the pages up to the pointers are committed, as with page-by-page commits.
struct DeviceMemory {
  std::uint32_t page_size = 0;
  std::uint32_t code_base = 0;
  std::uint32_t code_commit = 0;  // first code address not yet committed page-wise
  std::uint32_t data_base = 0;
  std::uint32_t data_commit = 0;  // first data address not yet committed page-wise
  std::uint32_t nvol_base = 0;    // set by the boot controller; never reserved here
  // Ends of the areas: page-wise commits stop there, so a section longer than
  // its area cannot commit memory that belongs to someone else.
  std::uint32_t code_end = 0;
  std::uint32_t data_end = 0;
  // Ends of the reservations: the areas rounded up to whole bulk blocks
  // (platform::bulk_block_size), so that a run of commits ahead may end on a
  // block's end. Nothing past code_end, data_end stays committed after a
  // stream.
  std::uint32_t code_reservation_end = 0;
  std::uint32_t data_reservation_end = 0;
  // Ends of the pages committed in fact; above the commit pointers only
  // while a stream runs. At or below them: nothing is committed ahead.
  std::uint32_t code_committed = 0;
  std::uint32_t data_committed = 0;
};

// One per load attempt. `capacity` is in bytes; the region holds `capacity`
// rounded down to whole pages. The committed prefix grows in runs: the first
// commit covers `expected` bytes (the header's scratch hint) where the region
// has them, each later one as much again as is committed, each refused run is
// retried as one page; the pages of a run are provided at once
// (platform::prefault) rather than at their first touch. Behind the prefix,
// the platform is asked for whole blocks (platform::bulk_block_size): the
// reservation is rounded up to them, and a block once committed serves the
// later runs without a call. The region is never seen by the firmware and is
// released whole.
struct ScratchRegion {
  std::uint32_t page_size = 0;
  std::uint32_t capacity = 0;
  std::uint32_t scratch_base = 0;  // 0 before reserve_scratch
  std::uint32_t commit_end = 0;    // end of the committed prefix; 0 before reserve_scratch
  std::uint32_t expected = 0;      // bytes the first commit covers ahead; 0: one run's minimum
  std::uint32_t committed_end = 0;    // end of what is committed in fact, at or above commit_end
  std::uint32_t reservation_end = 0;  // end of the reservation, at or above the region's end
};

// Reads the page size, converts the four sizes in place from bytes to page
// counts (rounded up), and reserves code_size pages of code and data_size pages
// of data. Fails with nothing reserved when a count is 0 or an area does not fit
// in 32 bits. Leaves `nvol_base` as it was.
bool reserve_device_memory(DeviceSizes& sizes, DeviceMemory& memory);
// Releases the code area and, only if that worked, the data area.
bool release_device_memory(DeviceMemory& memory);

// Commit one page at the commit pointer (code: read/write/execute, data:
// read/write) and advance the pointer; the pointer stays on failure and at the
// end of the area. A page already committed ahead takes no platform call.
bool commit_next_code_page(DeviceMemory& memory);
bool commit_next_data_page(DeviceMemory& memory);
// The same, but when the page is not committed ahead yet, all the pages from
// the pointer up to `reach` (the end of what the caller may still write) are
// committed in one call and provided at once; a run that spans a sixteenth of
// a bulk block or more goes on to the block's end. Runs stop at the end of
// the reservation. When that call is refused, the one page alone, so that a
// refusal stops at the same page as page-by-page commits.
bool commit_code_page_ahead(DeviceMemory& memory, std::uint32_t reach);
bool commit_data_page_ahead(DeviceMemory& memory, std::uint32_t reach);
// Gives back, in one call per area, the pages committed ahead of the commit
// pointers. A refused give-back leaves them committed (and recorded so), and
// returns false.
bool give_back_ahead(DeviceMemory& memory);

// Whether [address, address + length) lies in the code committed page-wise so
// far, where a cell named by the image can be read.
bool in_committed_code(const DeviceMemory& memory, std::uint32_t address, std::uint32_t length);

// Commit an arbitrary range; the caller has checked it lies inside the area.
bool commit_code_range(std::uint32_t start, std::uint32_t size);
bool commit_data_range(std::uint32_t start, std::uint32_t size);
// How many range commits have succeeded in this process: a link stream that
// calls firmware code (the resolver) learns from it whether that code
// committed memory itself, pages that no give-back may take away.
std::uint32_t range_commit_count();

// Reserves the region; sets `scratch_base` and `commit_end`.
bool reserve_scratch(ScratchRegion& region);
// Commits everything from `commit_end` to the end of the reservation (when
// that call is refused, page by page as far as the platform allows) and
// provides its first `expected` bytes at once.
bool commit_all_scratch(ScratchRegion& region);
// Commits at least one more page of the reservation, as a run (see
// ScratchRegion); fails once the reservation is full, or when even the one
// page is refused.
bool commit_next_scratch_page(ScratchRegion& region);
// Copies `count` bytes to `position` inside the region, committing one more
// run first when the bytes reach past the committed prefix. The caller
// advances its output position by `count`.
bool write_scratch(ScratchRegion& region, std::uint32_t position, const std::uint8_t* bytes,
                   std::uint32_t count);
// Releases the whole reservation.
bool release_scratch(ScratchRegion& region);

// Bytes the region holds: capacity rounded down to pages.
std::uint32_t scratch_reserved_size(const ScratchRegion& region);

// The capacity of load attempt `attempt` (1, 2 or 3) for a header's scratch
// hint: attempt × (one and a half times the hint rounded down to pages, plus
// one page). 0 when it does not fit in 32 bits, which reserve_scratch refuses.
std::uint32_t scratch_capacity(std::uint32_t scratch_hint, std::uint32_t page_size,
                               std::uint32_t attempt);
