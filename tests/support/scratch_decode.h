#pragma once
// Test helper: decode_xz_section into a freshly reserved and fully committed
// scratch region, as the load loop does, and the bytes it produced.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_memory.h"
#include "platform.h"
#include "xz_decoder.h"

struct XzDecodeResult {
  bool ok = false;
  std::uint32_t produced = 0;
  std::string output;
};

inline XzDecodeResult decode_in_scratch(const std::vector<std::uint8_t>& stream, std::uint32_t capacity) {
  ScratchRegion region{platform::page_size(), capacity, 0, 0};
  EXPECT_TRUE(reserve_scratch(region));
  EXPECT_TRUE(commit_all_scratch(region));
  std::uint32_t position = region.scratch_base;
  XzDecodeResult r;
  r.ok = decode_xz_section(position, capacity, stream.data(), static_cast<std::uint32_t>(stream.size()));
  r.produced = position - region.scratch_base;
  r.output.assign(reinterpret_cast<const char*>(platform::to_pointer(region.scratch_base)), r.produced);
  EXPECT_TRUE(release_scratch(region));
  return r;
}
