#pragma once
// Test fixture: a boot's device areas, four pages of code and four of data,
// and a committed page standing in for the non-volatile area of the mapped
// container. Injected platform faults end with the test.

#include <gtest/gtest.h>

#include <cstdint>

#include "device_memory.h"
#include "platform.h"
#include "readable.h"

struct DeviceAreas : ::testing::Test {
  DeviceMemory memory{};
  std::uint32_t nvol = 0;

  void SetUp() override {
    const std::uint32_t page = platform::page_size();
    DeviceSizes sizes{4 * page, 4 * page, page, page};
    ASSERT_TRUE(reserve_device_memory(sizes, memory));
    nvol = platform::reserve(page);
    ASSERT_NE(nvol, 0u);
    ASSERT_TRUE(platform::commit(nvol, page, platform::Access::read_write));
    memory.nvol_base = nvol;
  }
  void TearDown() override {
    platform::clear_faults();
    EXPECT_TRUE(release_device_memory(memory));
    EXPECT_TRUE(platform::release(nvol));
  }
};
