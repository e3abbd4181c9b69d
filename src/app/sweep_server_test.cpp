// What a sweep server's snapshot may boot: the bytes a pass read before the
// entry, the writes it made there, and the devices that equal its own there.
#include "sweep_server.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A device of 0x100 bytes whose non-volatile area begins at 0x80, its image
// at 0x20 (0x40 bytes).
constexpr std::uint32_t nvol = 0x80;
const Bytes base = [] {
  Bytes bytes(0x100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}();
std::vector<ByteRange> base_read() { return read_before_entry(nvol, 0x20, 0x40); }

TEST(SweepServer, APassThatWroteOnlyWhereItReadGivesASnapshotWithItsWrites) {
  Bytes at_entry = base;
  at_entry[nvol + 1] = 0x01;  // a pending selection taken up
  const std::optional<SweepSnapshot> snapshot = sweep_snapshot(base, at_entry, base_read());
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->pass_writes.size(), 1u);
  EXPECT_EQ(snapshot->pass_writes[0].offset, nvol + 1);
  EXPECT_EQ(snapshot->pass_writes[0].value, 0x01);

  Bytes erased = base;
  erased[nvol + boot_control_size] = 0xFF;
  EXPECT_FALSE(sweep_snapshot(base, erased, base_read())) << "a write into non-volatile data it never read";
  EXPECT_FALSE(sweep_snapshot(base, Bytes(base.begin(), base.end() - 1), base_read()));
}

TEST(SweepServer, OnlyADeviceThatDiffersInNonVolatileDataBootsFromTheSnapshot) {
  const std::optional<SweepSnapshot> snapshot = sweep_snapshot(base, base, base_read());
  ASSERT_TRUE(snapshot);
  // An image in the non-volatile area (a map that puts a slot there) is read too.
  const std::optional<SweepSnapshot> image_in_nvol = sweep_snapshot(base, base, read_before_entry(nvol, 0xC0, 0x20));
  ASSERT_TRUE(image_in_nvol);
  struct Case {
    const char* name;
    std::uint32_t changed;  // the byte flipped; past the end for none
    bool marker;
    std::size_t length;
    bool boots;
    bool boots_with_image_in_nvol;
  };
  const Case cases[] = {
      {"the same", 0x1000, false, base.size(), true, true},
      {"non-volatile data", nvol + boot_control_size, false, base.size(), true, true},
      {"the last byte", 0xFF, false, base.size(), true, true},
      {"the image in the area", 0xC8, false, base.size(), true, false},
      {"the boot control block's last byte", nvol + boot_control_size - 1, false, base.size(), false, false},
      {"the fixed part", 0x00, false, base.size(), false, false},
      {"a marker beside it", 0x1000, true, base.size(), false, false},
      {"shorter", 0x1000, false, base.size() - 1, false, false},
      {"longer", 0x1000, false, base.size() + 1, false, false},
  };
  for (const Case& c : cases) {
    Bytes device = base;
    device.resize(c.length, 0xFF);
    if (c.changed < device.size()) device[c.changed] ^= 0x01;
    EXPECT_EQ(boots_from_snapshot(*snapshot, device, c.marker), c.boots) << c.name;
    EXPECT_EQ(boots_from_snapshot(*image_in_nvol, device, c.marker), c.boots_with_image_in_nvol) << c.name;
  }
}

TEST(SweepServer, RangesNearTheEndOfTheAddressSpaceStayInIt) {
  const std::vector<ByteRange> read = read_before_entry(0xFFFFFFF0, 0xFFFFFF00, 0x200);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].end, 0xFFFFFFFFu);
  EXPECT_EQ(read[1].end, 0xFFFFFFFFu);
}

TEST(SweepServer, AnAnswerTellsHowTheBootEnded) {
  EXPECT_EQ(sweep_answer({true, 0, true, 4, 0}), "exit 4\n");
  EXPECT_EQ(sweep_answer({true, 9, false, 0, 9}), "signal 9\n");
}

}  // namespace
