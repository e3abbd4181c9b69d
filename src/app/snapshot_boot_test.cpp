// What snapshot boots read from the environment and an input: the window,
// where it may lie, and the power cut at an input's head.
#include "snapshot_boot.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SnapshotBoot, WindowIsNvolOffsetAndLength) {
  struct Case {
    const char* text;
    std::optional<FuzzWindow> window;
  };
  const Case cases[] = {
      {"nvol+0x100:64", FuzzWindow{0x100, 64}},
      {"nvol+32:0X1F", FuzzWindow{32, 31}},
      {"nvol+0xFFFFFFFF:0xffffffff", FuzzWindow{0xFFFFFFFF, 0xFFFFFFFF}},
      {"nvol+0x100:0", std::nullopt},
      {"nvol+0x100000000:1", std::nullopt},
      {"nvol+4294967296:1", std::nullopt},
      {"nvol+0x:1", std::nullopt},
      {"nvol+-1:1", std::nullopt},
      {"nvol+1:+1", std::nullopt},
      {"nvol+1", std::nullopt},
      {"nvol+1:2:3", std::nullopt},
      {"nvol+0x10:0x1g", std::nullopt},
      {"code+0x100:64", std::nullopt},
      {"NVOL+1:1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_fuzz_window(c.text), c.window) << c.text;
}

TEST(SnapshotBoot, WindowStaysOffTheBootControlBlockAndInsideTheArea) {
  struct Case {
    FuzzWindow window;
    std::string refusal;
  };
  const std::string control = "the fuzzing window nvol+0x1f:0x1 overlaps the boot control block (nvol+0x0 to "
                              "nvol+0x20), which the runner reads before the entry";
  const Case cases[] = {
      {{0x20, 0x3FE0}, ""},
      {{0x3FFF, 1}, ""},
      {{0x1F, 1}, control},
      {{0, 0x4000}, "the fuzzing window nvol+0x0:0x4000 overlaps the boot control block (nvol+0x0 to nvol+0x20), "
                    "which the runner reads before the entry"},
      {{0x20, 0x3FE1}, "the fuzzing window nvol+0x20:0x3fe1 reaches past the non-volatile area's 0x4000 bytes"},
      {{0x4000, 1}, "the fuzzing window nvol+0x4000:0x1 reaches past the non-volatile area's 0x4000 bytes"},
      {{0xFFFFFFFF, 0xFFFFFFFF},
       "the fuzzing window nvol+0xffffffff:0xffffffff reaches past the non-volatile area's 0x4000 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(fuzz_window_refusal(c.window, 0x4000), c.refusal);
}

TEST(SnapshotBoot, InputHeadChoosesThePowerCut) {
  const std::vector<std::uint8_t> bytes{0x02, 0x01, 0x03, 'a', 'b'};
  FuzzInput plain = split_fuzz_input(bytes, false);
  EXPECT_FALSE(plain.cut);
  EXPECT_EQ(plain.window_bytes.size(), 5u);

  FuzzInput cut = split_fuzz_input(bytes, true);
  ASSERT_TRUE(cut.cut);
  EXPECT_EQ(*cut.cut, (PowerCutSetting{PowerCutMode::cut, 0x102, 3}));
  EXPECT_EQ(power_cut_value(*cut.cut), "258:3");
  ASSERT_EQ(cut.window_bytes.size(), 2u);
  EXPECT_EQ(cut.window_bytes[0], 'a');

  const std::vector<std::uint8_t> whole{0x07, 0x00, 0x00};
  cut = split_fuzz_input(whole, true);
  ASSERT_TRUE(cut.cut);
  EXPECT_EQ(power_cut_value(*cut.cut), "7");
  EXPECT_TRUE(cut.window_bytes.empty());

  // A head cut short reads as zeros; event 0 is no cut, and the bytes
  // behind the head still fill the window.
  cut = split_fuzz_input(std::vector<std::uint8_t>{0x05}, true);
  ASSERT_TRUE(cut.cut);
  EXPECT_EQ(power_cut_value(*cut.cut), "5");
  EXPECT_TRUE(cut.window_bytes.empty());
  EXPECT_FALSE(split_fuzz_input(std::vector<std::uint8_t>{}, true).cut);
  const std::vector<std::uint8_t> uncut{0x00, 0x00, 0x09, 'x'};
  EXPECT_FALSE(split_fuzz_input(uncut, true).cut);
  EXPECT_EQ(split_fuzz_input(uncut, true).window_bytes.size(), 1u);
}

}  // namespace
