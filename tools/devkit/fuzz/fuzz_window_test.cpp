#include "fuzz_window.h"

#include <gtest/gtest.h>

#include "container.h"
#include "refused.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t nvol_at = 0x200;

// A file with a map whose non-volatile area is its last 0x400 bytes, each
// byte holding its offset's low byte.
Bytes container() {
  Bytes bytes(nvol_at + 0x400);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ContainerMap map;
  map.nvol_area_offset = nvol_at;
  write_container_map(bytes.data(), map);
  return bytes;
}

std::string refusal(const Bytes& file, const devkit::FuzzWindow& window) {
  try {
    devkit::check_fuzz_window(file, window);
    return "";
  } catch (const devkit::Refused& refused) {
    return refused.what();
  }
}

TEST(FuzzWindow, ParsesTheRunnersFormAndRefusesTheRest) {
  EXPECT_EQ(devkit::parse_fuzz_window("nvol+0x100:64"), (devkit::FuzzWindow{0x100, 64}));
  EXPECT_EQ(devkit::parse_fuzz_window("nvol+32:0X10"), (devkit::FuzzWindow{32, 16}));
  EXPECT_EQ(devkit::fuzz_window_text({0x100, 64}), "nvol+0x100:0x40");
  for (const char* bad : {"nvol+0x100", "code+0x100:4", "nvol+:4", "nvol+0x100:0", "nvol+4294967296:1",
                          "nvol+0x100:4x", "nvol+-1:4"}) {
    EXPECT_THROW(devkit::parse_fuzz_window(bad), devkit::Refused) << bad;
  }
}

TEST(FuzzWindow, MustLieBehindTheBootControlBlockAndInsideTheArea) {
  const Bytes file = container();
  EXPECT_EQ(refusal(file, {0x20, 0x3E0}), "") << "the whole area behind the block";
  EXPECT_EQ(refusal(file, {0x1F, 1}),
            "the window nvol+0x1f:0x1 overlaps the boot control block (nvol+0x0 to nvol+0x20), which the runner reads "
            "before the entry");
  EXPECT_EQ(refusal(file, {0x20, 0x3E1}), "the window nvol+0x20:0x3e1 reaches past the non-volatile area's 0x400 bytes");
  EXPECT_EQ(refusal(file, {0xFFFFFFF0, 0x20}),
            "the window nvol+0xfffffff0:0x20 reaches past the non-volatile area's 0x400 bytes")
      << "no 32-bit wrap";
  EXPECT_NE(refusal(Bytes(20), {0x20, 1}), "");
  Bytes outside = file;
  outside.resize(nvol_at);
  EXPECT_EQ(refusal(outside, {0x20, 1}), "the container's non-volatile area (at 0x200) lies outside its 0x200 bytes");
}

TEST(FuzzWindow, SeedIsTheWindowsBytesAfterTheCutsHead) {
  const Bytes file = container();
  EXPECT_EQ(devkit::fuzz_seed(file, {0x100, 3}, false), (Bytes{0x00, 0x01, 0x02}));
  EXPECT_EQ(devkit::fuzz_seed(file, {0x100, 3}, true), (Bytes{0, 0, 0, 0x00, 0x01, 0x02}));
  EXPECT_THROW(devkit::fuzz_seed(file, {0x10, 3}, false), devkit::Refused);
}

TEST(FuzzWindow, ReplayContainerHoldsTheInputAsTheRunnerWritesIt) {
  const Bytes file = container();
  const std::size_t at = nvol_at + 0x100;
  struct Case {
    Bytes input;
    bool power_cut;
    Bytes window;  // the window's 4 bytes afterwards
    std::optional<devkit::InputPowerCut> cut;
  };
  const Case cases[] = {
      {{0xA1, 0xA2}, false, {0xA1, 0xA2, 0x02, 0x03}, std::nullopt},                    // shorter: the rest stays
      {{1, 2, 3, 4, 5, 6}, false, {1, 2, 3, 4}, std::nullopt},                          // longer: cut off
      {{0x05, 0x01, 0x02, 0xEE}, true, {0xEE, 0x01, 0x02, 0x03}, devkit::InputPowerCut{0x105, 2}},
      {{0, 0, 7, 0xEE}, true, {0xEE, 0x01, 0x02, 0x03}, std::nullopt},                  // event 0: no cut
      {{0x09}, true, {0x00, 0x01, 0x02, 0x03}, devkit::InputPowerCut{9, 0}},            // a head cut short
  };
  for (const Case& c : cases) {
    const devkit::ReplayContainer replay = devkit::replay_container(file, {0x100, 4}, c.input, c.power_cut);
    EXPECT_EQ(Bytes(replay.container.begin() + at, replay.container.begin() + at + 4), c.window);
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + at, replay.container.begin())) << "nothing else changes";
    EXPECT_TRUE(std::equal(file.begin() + at + 4, file.end(), replay.container.begin() + at + 4));
    ASSERT_EQ(replay.cut.has_value(), c.cut.has_value());
    if (c.cut) {
      EXPECT_EQ(devkit::power_cut_value(*replay.cut), devkit::power_cut_value(*c.cut));
    }
  }
  EXPECT_EQ(devkit::power_cut_value({261, 2}), "261:2");
  EXPECT_EQ(devkit::power_cut_value({9, 0}), "9");
}

}  // namespace
