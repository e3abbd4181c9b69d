// The test library's export as the import test firmware calls it: by its
// plain name, stdcall, adding modulo 2^32.
#include <gtest/gtest.h>

#include <string>

#include "device_host.h"
#include "platform.h"
#include "stdcall_check.h"

namespace {

using Add = std::uint32_t(DEVICE_STDCALL*)(std::uint32_t, std::uint32_t);

TEST(DevtestLibrary, AddsThroughItsPlainStdcallExport) {
  const std::string path(DEVTEST_LIBRARY_PATH);
  platform::Module module = platform::load_module(std::u16string(path.begin(), path.end()));
  ASSERT_NE(module, nullptr);
  const auto add = reinterpret_cast<Add>(platform::find_symbol(module, "devtest_add"));
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(stack_bytes_removed(reinterpret_cast<const void*>(add), 1, 2), 8);
  EXPECT_EQ(add(40, 2), 42u);
  EXPECT_EQ(add(0xFFFFFFF0u, 0x20), 0x10u);
  platform::free_module(module);
}

}  // namespace
