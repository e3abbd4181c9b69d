// What a sweep server's snapshot may boot: the bytes a pass read before the
// entry, the writes it made there, and the devices that equal its own there;
// for a first boot's snapshot, the devices whose first boot a start of its
// own finishes into the same state, and the pass it calls the entry in.
#include "sweep_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "byte_order.h"
#include "unfinished_pass.h"

namespace {

namespace fs = std::filesystem;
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
    const std::optional<std::string> marker = c.marker ? std::optional<std::string>("x") : std::nullopt;
    EXPECT_EQ(entry_pass_from_snapshot(*snapshot, device, marker).has_value(), c.boots) << c.name;
    EXPECT_EQ(entry_pass_from_snapshot(*image_in_nvol, device, marker).has_value(), c.boots_with_image_in_nvol)
        << c.name;
  }
}

// A delivered container laid out by hand (a marker reads only the map, the
// sizes, the base image's length and the bytes behind the image), and what
// its first boot leaves at the entry.
constexpr std::uint32_t image_end = fixed_part_size + 0x400;
constexpr std::uint32_t fresh_nvol = 0x1000;
constexpr std::uint32_t full = 0x2000;

Bytes delivered() {
  Bytes c(image_end, 0x5A);
  write_container_map(c.data(), {fixed_part_size, 0x800, fresh_nvol, 0x400});
  write_device_sizes(c.data(), {0x10000, 0x10000, full / 2, full / 2});
  write_be32(c.data(), fixed_part_size + image_length_offset, image_end - fixed_part_size);
  return c;
}

Bytes first_booted() {
  Bytes c = delivered();
  c.resize(full, 0xFF);
  write_boot_control(c.data() + fresh_nvol, {0x80, 0, 0});
  std::fill(c.begin() + fresh_nvol + 0x100, c.begin() + fresh_nvol + 0x110, 0x01);  // initial contents
  return c;
}

// The text of the marker that a pass in `mode` makes for `container`.
std::string marker_for(const Bytes& container, BootPassMode mode) {
  const fs::path folder = fs::temp_directory_path() / ("sweep_server_test_" + std::to_string(platform::process_id()));
  fs::create_directories(folder);
  const fs::path device = folder / "device.bin";
  std::ofstream(device, std::ios::binary).write(reinterpret_cast<const char*>(container.data()),
                                                static_cast<std::streamsize>(container.size()));
  const std::u16string path = device.u16string();
  EXPECT_EQ(mark_unfinished_pass(path, container.data(), static_cast<std::uint32_t>(container.size()), mode),
            MarkResult::written);
  const std::optional<std::string> text = read_unfinished_pass_file(path);
  fs::remove_all(folder);
  return text.value_or("");
}

TEST(SweepServer, AFirstBootSnapshotNeedsAnExtendedDeliveredContainerAndNoWriteBeforeItsImageEnd) {
  EXPECT_TRUE(first_boot_snapshot(delivered(), first_booted(), image_end, 2));
  EXPECT_FALSE(first_boot_snapshot(first_booted(), first_booted(), image_end, 1)) << "not extended";
  Bytes image_written = first_booted();
  image_written[image_end - 1] ^= 0x01;
  EXPECT_FALSE(first_boot_snapshot(delivered(), image_written, image_end, 2));
}

// Every device a cut in the first boot leaves finishes it into the
// snapshot's state, in the pass after the extension or, at full length, in
// the first; any other marker, length or byte before the image's end is no
// such first boot.
TEST(SweepServer, AFirstBootSnapshotBootsTheDevicesWhoseFirstBootAStartFinishes) {
  const std::optional<SweepSnapshot> snapshot = first_boot_snapshot(delivered(), first_booted(), image_end, 2);
  ASSERT_TRUE(snapshot);
  const std::string fresh = marker_for(delivered(), BootPassMode::Fresh);
  Bytes other_container = delivered();
  other_container[fixed_part_size + 0x40] ^= 0x01;
  const std::string others = marker_for(other_container, BootPassMode::Fresh);
  const auto behind_image = [](std::uint32_t length, std::uint8_t fill) {
    Bytes c = delivered();
    c.resize(length, fill);
    return c;
  };
  Bytes half_erased = behind_image(full, 0x00);
  std::fill(half_erased.begin() + image_end, half_erased.begin() + fresh_nvol, 0xFF);
  Bytes contents_half_written = first_booted();
  contents_half_written[fresh_nvol + 0x108] = 0xFF;
  Bytes ended_first_boot = first_booted();
  write_boot_control(ended_first_boot.data() + fresh_nvol, {0x01, 0, 0});
  Bytes image_byte = behind_image(full / 2, 0x00);
  image_byte[image_end - 1] ^= 0x01;
  Bytes fixed_part_byte = behind_image(full / 2, 0x00);
  fixed_part_byte[0x20] ^= 0x01;
  struct Case {
    const char* name;
    Bytes device;
    std::optional<std::string> marker;
    std::optional<std::uint32_t> pass;
  };
  const Case cases[] = {
      {"as delivered, no marker", delivered(), std::nullopt, 2},
      {"as delivered, marked", delivered(), fresh, 2},
      {"half way through the extension", behind_image(full / 2, 0x00), fresh, 2},
      {"extended, not erased", behind_image(full, 0x00), fresh, 1},
      {"half way through the erasure", half_erased, fresh, 1},
      {"initial contents half written", contents_half_written, fresh, 1},
      {"half way through the extension, no marker", behind_image(full / 2, 0x00), std::nullopt, std::nullopt},
      {"first boot ended by the firmware", ended_first_boot, fresh, std::nullopt},
      {"another container's marker", behind_image(full / 2, 0x00), others, std::nullopt},
      {"a master reset's marker", first_booted(), marker_for(first_booted(), BootPassMode::MasterReset), std::nullopt},
      {"a marker that is none", behind_image(full / 2, 0x00), "x", std::nullopt},
      {"a changed image byte", image_byte, fresh, std::nullopt},
      {"a changed fixed-part byte", fixed_part_byte, fresh, std::nullopt},
      {"longer than its full length", behind_image(full + 1, 0xFF), fresh, std::nullopt},
      {"shorter than its image", behind_image(image_end - 1, 0x00), fresh, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_pass_from_snapshot(*snapshot, c.device, c.marker), c.pass) << c.name;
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
