#include "device_memory.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

// Size in bytes of `pages` pages, or 0 when it does not fit in 32 bits.
std::uint32_t pages_to_bytes(std::uint32_t pages, std::uint32_t page_size) {
  const std::uint64_t bytes = std::uint64_t{pages} * page_size;
  return bytes > UINT32_MAX ? 0 : static_cast<std::uint32_t>(bytes);
}

// Rounded up without wrapping: a size near 4 GiB must not come out small.
std::uint32_t bytes_to_pages(std::uint32_t bytes, std::uint32_t page_size) {
  return static_cast<std::uint32_t>((std::uint64_t{bytes} + page_size - 1) / page_size);
}

std::uint32_t round_up_to_page(std::uint64_t address, std::uint32_t page_size) {
  const std::uint64_t rounded = (address + page_size - 1) / page_size * page_size;
  return rounded > UINT32_MAX ? UINT32_MAX / page_size * page_size : static_cast<std::uint32_t>(rounded);
}

// `size` rounded up to whole bulk blocks (platform::bulk_block_size), or
// `size` itself where that would not fit in 32 bits.
std::uint32_t in_bulk_blocks(std::uint32_t size) {
  const std::uint32_t block = platform::bulk_block_size();
  const std::uint64_t rounded = (std::uint64_t{size} + block - 1) / block * block;
  return rounded > UINT32_MAX ? size : static_cast<std::uint32_t>(rounded);
}

// A run that spans at least this share of a bulk block is taken up to the
// block's end: one huge page then costs less than the faults of its small
// pages (about a dozen of them, measured under a hypervisor that shadows the
// page tables), while a small run, the few pages of a data section, keeps
// the cost of its own pages.
constexpr std::uint32_t whole_block_share = 16;

// The end of a run from `commit` that covers `reach`: page-rounded, or
// block-rounded when long enough; never past `limit`.
std::uint32_t run_end_for(std::uint32_t commit, std::uint64_t reach, std::uint32_t limit, std::uint32_t page_size) {
  const std::uint32_t block = platform::bulk_block_size();
  const std::uint64_t least = std::max<std::uint64_t>(reach, commit + 1);
  const std::uint32_t rounding = least - commit >= block / whole_block_share ? block : page_size;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, (least + rounding - 1) / rounding * rounding));
}

// One page at `commit`; with `reach` above the page, the pages up to it in
// one call (see run_end_for; not past the reservation's end `limit`), the one
// page alone when that call is refused. Pages past the area's `end` serve
// only the run: the stream gives them back with the rest of what it did not
// reach. A refused call is taken to have committed nothing: VirtualAlloc
// commits all or nothing, and mprotect changes nothing when it refuses a range
// inside one reservation of ours for any reason but the system running out
// of memory.
bool commit_page(std::uint32_t& commit, std::uint32_t& committed, std::uint32_t end, std::uint32_t limit,
                 std::uint32_t page_size, platform::Access access, std::uint64_t reach) {
  if (commit >= end) return false;
  if (committed > commit) {
    commit += page_size;
    return true;
  }
  const std::uint32_t run_end = run_end_for(commit, reach, limit, page_size);
  const std::uint32_t run = run_end - commit;
  if (run > page_size && platform::commit(commit, run, access)) {
    platform::prefault(commit, run);
    committed = run_end;
    commit += page_size;
    return true;
  }
  if (!platform::commit(commit, page_size, access)) return false;
  commit += page_size;
  committed = commit;
  return true;
}

bool give_back(std::uint32_t commit, std::uint32_t& committed) {
  if (committed <= commit) return true;
  if (!platform::decommit(commit, committed - commit)) return false;
  committed = commit;
  return true;
}

std::uint32_t range_commits = 0;

}  // namespace

bool reserve_device_memory(DeviceSizes& sizes, DeviceMemory& memory) {
  const std::uint32_t page_size = platform::page_size();
  memory.page_size = page_size;
  if (page_size == 0) return false;
  for (std::uint32_t* size : {&sizes.code_size, &sizes.data_size, &sizes.storage_size_1, &sizes.storage_size_2}) {
    *size = bytes_to_pages(*size, page_size);
  }
  if (sizes.code_size == 0 || sizes.data_size == 0 || sizes.storage_size_1 == 0 || sizes.storage_size_2 == 0) {
    return false;
  }
  const std::uint32_t code_bytes = pages_to_bytes(sizes.code_size, page_size);
  const std::uint32_t data_bytes = pages_to_bytes(sizes.data_size, page_size);
  if (code_bytes == 0 || data_bytes == 0) return false;

  const std::uint32_t code_reserved = in_bulk_blocks(code_bytes);
  const std::uint32_t data_reserved = in_bulk_blocks(data_bytes);
  const std::uint32_t code_base = platform::reserve(code_reserved);
  if (code_base == 0) return false;
  const std::uint32_t data_base = platform::reserve(data_reserved);
  if (data_base == 0) {
    platform::release(code_base);
    return false;
  }
  memory.code_base = memory.code_commit = memory.code_committed = code_base;
  memory.code_end = code_base + code_bytes;
  memory.code_reservation_end = code_base + code_reserved;
  memory.data_base = memory.data_commit = memory.data_committed = data_base;
  memory.data_end = data_base + data_bytes;
  memory.data_reservation_end = data_base + data_reserved;
  return true;
}

bool release_device_memory(DeviceMemory& memory) {
  return platform::release(memory.code_base) && platform::release(memory.data_base);
}

bool commit_next_code_page(DeviceMemory& memory) { return commit_code_page_ahead(memory, 0); }

bool commit_next_data_page(DeviceMemory& memory) { return commit_data_page_ahead(memory, 0); }

bool commit_code_page_ahead(DeviceMemory& memory, std::uint32_t reach) {
  return commit_page(memory.code_commit, memory.code_committed, memory.code_end, memory.code_reservation_end,
                     memory.page_size, platform::Access::read_write_execute, reach);
}

bool commit_data_page_ahead(DeviceMemory& memory, std::uint32_t reach) {
  return commit_page(memory.data_commit, memory.data_committed, memory.data_end, memory.data_reservation_end,
                     memory.page_size, platform::Access::read_write, reach);
}

bool give_back_ahead(DeviceMemory& memory) {
  const bool code = give_back(memory.code_commit, memory.code_committed);
  const bool data = give_back(memory.data_commit, memory.data_committed);
  return code && data;
}

bool in_committed_code(const DeviceMemory& memory, std::uint32_t address, std::uint32_t length) {
  return address >= memory.code_base && length <= memory.code_commit - memory.code_base &&
         address - memory.code_base <= memory.code_commit - memory.code_base - length;
}

bool commit_code_range(std::uint32_t start, std::uint32_t size) {
  if (!platform::commit(start, size, platform::Access::read_write_execute)) return false;
  ++range_commits;
  return true;
}

bool commit_data_range(std::uint32_t start, std::uint32_t size) {
  if (!platform::commit(start, size, platform::Access::read_write)) return false;
  ++range_commits;
  return true;
}

std::uint32_t range_commit_count() { return range_commits; }

std::uint32_t scratch_reserved_size(const ScratchRegion& region) {
  if (region.page_size == 0) return 0;
  return region.capacity / region.page_size * region.page_size;
}

bool reserve_scratch(ScratchRegion& region) {
  const std::uint32_t size = scratch_reserved_size(region);
  if (size == 0) return false;
  const std::uint32_t reservation = in_bulk_blocks(size);
  const std::uint32_t base = platform::reserve(reservation);
  region.scratch_base = region.commit_end = region.committed_end = base;
  region.reservation_end = base == 0 ? 0 : base + reservation;
  return base != 0;
}

namespace {

// Commits, in one call, whole blocks from the end of what is committed so
// far up to the block that holds `end`; nothing when that call is refused.
void commit_blocks(ScratchRegion& region, std::uint32_t end) {
  const std::uint32_t block = platform::bulk_block_size();
  const std::uint32_t offset = end - region.scratch_base;
  const std::uint64_t block_end = std::uint64_t{region.scratch_base} + (std::uint64_t{offset} + block - 1) / block * block;
  const std::uint32_t run_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_end, region.reservation_end));
  const std::uint32_t run = run_end - region.committed_end;
  if (run > region.page_size && platform::commit(region.committed_end, run, platform::Access::read_write)) {
    region.committed_end = run_end;
  }
}

// Moves the committed prefix on by `size` bytes and provides the first
// `provide` of them at once; when the platform refuses, page by page up to
// `least` bytes (at least one page) or the first refusal.
bool commit_scratch_run(ScratchRegion& region, std::uint32_t size, std::uint32_t least, std::uint32_t provide) {
  const std::uint32_t end = region.commit_end + size;
  if (end > region.committed_end) commit_blocks(region, end);
  if (end <= region.committed_end) {
    if (provide > 0) platform::prefault(region.commit_end, std::min(size, provide));
    region.commit_end = end;
    return true;
  }
  do {
    if (region.commit_end == region.committed_end) {
      if (!platform::commit(region.commit_end, region.page_size, platform::Access::read_write)) return false;
      region.committed_end += region.page_size;
    }
    region.commit_end += region.page_size;
    least = least > region.page_size ? least - region.page_size : 0;
  } while (least > 0);
  return true;
}

// Bytes from the committed end up to the expected size; 0 past it.
std::uint32_t expected_rest(const ScratchRegion& region) {
  const std::uint32_t expected = round_up_to_page(region.expected, region.page_size);
  const std::uint32_t committed = region.commit_end - region.scratch_base;
  return expected > committed ? expected - committed : 0;
}

}  // namespace

bool commit_all_scratch(ScratchRegion& region) {
  const std::uint32_t rest = scratch_reserved_size(region) - (region.commit_end - region.scratch_base);
  if (rest == 0) return true;
  return commit_scratch_run(region, rest, rest, expected_rest(region));
}

bool commit_next_scratch_page(ScratchRegion& region) {
  const std::uint32_t reserved = scratch_reserved_size(region);
  const std::uint32_t committed = region.commit_end - region.scratch_base;
  if (committed >= reserved) return false;
  // At first up to the expected size, later as much again as is committed.
  const std::uint32_t wanted = std::max({region.page_size, committed, expected_rest(region)});
  const std::uint32_t run = std::min(wanted, reserved - committed);
  return commit_scratch_run(region, run, region.page_size, run);
}

bool write_scratch(ScratchRegion& region, std::uint32_t position, const std::uint8_t* bytes,
                   std::uint32_t count) {
  if (count == 0) return true;
  if (region.commit_end == 0) return false;
  const std::uint64_t last = std::uint64_t{position} + count - 1;
  if (last >= region.commit_end && !commit_next_scratch_page(region)) return false;
  // One page is all a write may add; anything further, or before the region,
  // would touch memory that is not ours.
  if (last >= region.commit_end || position < region.scratch_base) return false;
  std::memcpy(platform::to_pointer(position), bytes, count);
  return true;
}

bool release_scratch(ScratchRegion& region) { return platform::release(region.scratch_base); }

std::uint32_t scratch_capacity(std::uint32_t scratch_hint, std::uint32_t page_size, std::uint32_t attempt) {
  if (page_size == 0) return 0;
  const std::uint64_t one_and_a_half = std::uint64_t{scratch_hint} + scratch_hint / 2;
  const std::uint64_t unit = one_and_a_half / page_size * page_size + page_size;
  const std::uint64_t capacity = unit * attempt;
  return capacity > UINT32_MAX ? 0 : static_cast<std::uint32_t>(capacity);
}
