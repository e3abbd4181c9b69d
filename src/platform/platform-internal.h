#pragma once
// Shared by the two implementations of platform.h; not for other callers.
#include "platform.h"

namespace platform {
// True when a fault armed by `fail_after` says this call of `op` must fail.
bool injected_failure(Operation op);
// The same for a call that counts as `units` calls (a commit or a decommit
// counts the pages it covers); see fail_after.
bool injected_failure(Operation op, std::uint32_t units);
// Creates the file at `path` for writing, only where nothing stands there
// yet (no file, folder, FIFO or link, which is not followed), with the
// user's usual permissions; invalid otherwise.
File create_new_file(const std::u16string& path);
// Pages of `page` bytes that [address, address + size) touches.
inline std::uint32_t pages_covered(std::uint32_t address, std::uint32_t size, std::uint32_t page) {
  const std::uint64_t first = address / page;
  const std::uint64_t end = (std::uint64_t{address} + size + page - 1) / page;
  return static_cast<std::uint32_t>(end - first);
}
}  // namespace platform
