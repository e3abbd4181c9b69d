// Windows has no fork: the system's part of snapshot boots says it cannot,
// and every call fails without touching anything.
#include <gtest/gtest.h>

#include "snapshot.h"

namespace {

TEST(Snapshot, WindowsCannotFork) {
  EXPECT_FALSE(platform::can_fork());
  EXPECT_EQ(platform::fork_process(), -1);
  EXPECT_FALSE(platform::wait_for_child(1).waited);
  EXPECT_FALSE(platform::attach_shared_memory("1"));
  EXPECT_FALSE(platform::descriptor_is_open(0));
  std::uint32_t word = 0;
  EXPECT_FALSE(platform::read_word(198, word));
  EXPECT_FALSE(platform::write_word(199, word));
  EXPECT_FALSE(platform::read_standard_input(10));
  EXPECT_FALSE(platform::private_memory(4096));
  platform::Mapping none;
  EXPECT_FALSE(platform::share_with_later_children(none));
}

}  // namespace
