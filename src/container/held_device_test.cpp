// A device held in memory: the boot passes' writes, the first-boot extension
// and the unfinished-pass marker stay in memory, the file and the folder
// beside it stay as they were, and a child forked from the process has a
// device of its own until the device is shared with it.
#include "held_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "byte_order.h"
#include "container_builder.h"
#include "key_set.h"
#include "raw_image.h"
#include "snapshot.h"
#include "unfinished_pass.h"

namespace {

namespace fs = std::filesystem;
using devkit::Bytes;

// Builds a real container around a tiny image (four code bytes, three data bytes) with the
// development kit's default keys. With `full_size` false the result is shorter, so the first boot
// has to extend it; with true a pass can run at once.
Bytes container(bool full_size) {
  devkit::RawImageParts parts;
  parts.code = {0x55, 0x89, 0xE5, 0xC3};
  parts.data = {1, 2, 3};
  devkit::ContainerRecipe recipe;
  recipe.base_image = devkit::build_raw_image(parts, devkit::default_keys_dir());
  recipe.full_size = full_size;
  return devkit::build_container(recipe, devkit::default_keys_dir());
}

// The held device is state of the whole process, while `device_` is only a view into its memory.
// Each test therefore has to end with nothing held, or the next one would be refused for opening
// another path.
class HeldDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("held_device_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted run may have left, since the folder's name depends only on the
    // test's name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "device.bin";
  }
  void TearDown() override {
    // The view goes first: the next call releases the memory it points into.
    close_device_file(device_);
    stop_holding_devices();
    fs::remove_all(dir_);
  }

  void write(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  Bytes held_now() const { return Bytes(device_.mapping.base, device_.mapping.base + device_.mapping.size); }
  // Runs one pass, opening the device only when it is closed. A pass that extends the container
  // closes it, so calling this again performs the open step that follows an extension.
  ValidationOutcome validate(BootPassMode mode) {
    if (device_.mapping.base == nullptr) {
      EXPECT_TRUE(open_device_file(path_.u16string(), device_));
    }
    return validate_container(path_.u16string(), device_, mode, sizes_);
  }
  fs::path marker_path() const { return unfinished_pass_path(path_.u16string()); }
  // The folder's files, as names.
  std::vector<std::string> folder() const {
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  fs::path path_;
  DeviceFile device_;
  DeviceSizes sizes_;
};

TEST_F(HeldDevice, FirstBootAndMasterResetWriteOnlyTheHeldDevice) {
  const Bytes delivered = container(false);
  const ContainerMap map = read_container_map(delivered.data());
  // The full-size twin is built only for its length, which the extension has to reach.
  const auto full = static_cast<std::uint32_t>(container(true).size());
  write(path_, delivered);
  hold_devices_in_memory();

  ASSERT_EQ(validate(BootPassMode::Normal).result, ValidationResult::extended);
  EXPECT_EQ(device_.mapping.base, nullptr) << "closed after the extension, as a file is";
  ASSERT_TRUE(held_marker()) << "the first boot is marked in memory";
  ValidationOutcome outcome = validate(BootPassMode::Fresh);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  EXPECT_EQ(outcome.mode, BootPassMode::Fresh);
  EXPECT_TRUE(outcome.unfinished);
  EXPECT_EQ(device_.size, static_cast<std::int32_t>(full));
  Bytes first_booted = delivered;
  // Growing the held device adds zeros, so the 0xFF expected in the new part shows that the passes
  // filled it, not merely that the memory grew.
  first_booted.resize(full, 0xFF);
  write_boot_control(first_booted.data() + map.nvol_area_offset, {0x80, 0, 0});
  EXPECT_TRUE(held_now() == first_booted);
  clear_unfinished_pass(path_.u16string());
  EXPECT_FALSE(held_marker());

  // The open step of a master reset gives the same device back.
  device_.mapping.base[map.nvol_area_offset + 0x100] = 0x42;
  // Closing drops only the view. The 0x42 just written stays in the held memory, and the next open
  // does not read the file again, so the 0xFF found there afterwards is the master reset's work.
  close_device_file(device_);
  outcome = validate(BootPassMode::MasterReset);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  EXPECT_EQ(outcome.boot_state, 0x83);
  EXPECT_EQ(device_.mapping.base[map.nvol_area_offset + 0x100], 0xFF);
  EXPECT_TRUE(held_marker());

  EXPECT_TRUE(read(path_) == delivered) << "the file is as delivered";
  EXPECT_EQ(folder(), std::vector<std::string>{"device.bin"}) << "no marker beside it";
}

TEST_F(HeldDevice, AMarkerBesideTheContainerIsHeldAndLeftThere) {
  Bytes bytes = container(true);
  const ContainerMap map = read_container_map(bytes.data());
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // Everything behind the boot control gets a value that is not the erased 0xFF, so that the last
  // byte shows whether the reset was finished.
  std::fill(bytes.begin() + map.nvol_area_offset + boot_control_size, bytes.end(), 0x42);
  // A master reset cut after erasing the slots, before the data.
  std::fill(bytes.begin() + map.alt_area_offset, bytes.begin() + map.nvol_area_offset, 0xFF);
  write(path_, bytes);
  // Has to come before holding is switched on: here the marker must land in a file beside the
  // container, for the first open to pick up.
  ASSERT_EQ(mark_unfinished_pass(path_.u16string(), bytes.data(), n, BootPassMode::MasterReset), MarkResult::written);
  const Bytes marker = read(marker_path());
  hold_devices_in_memory();

  // A normal pass is asked for; the marker read at the open turns it into the master reset that
  // was cut.
  const ValidationOutcome outcome = validate(BootPassMode::Normal);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  EXPECT_EQ(outcome.mode, BootPassMode::MasterReset) << "the held marker finishes the pass";
  EXPECT_EQ(device_.mapping.base[n - 1], 0xFF);
  clear_unfinished_pass(path_.u16string());
  EXPECT_FALSE(held_marker());
  EXPECT_TRUE(read(marker_path()) == marker) << "the marker file is never removed";
  EXPECT_TRUE(read(path_) == bytes);
}

TEST_F(HeldDevice, AChildHasADeviceOfItsOwnUntilItIsShared) {
  const Bytes bytes = container(true);
  write(path_, bytes);
  hold_devices_in_memory();
  ASSERT_TRUE(open_device_file(path_.u16string(), device_));
  // The address is kept across the sharing below, which must not move the device: `device_` and
  // this pointer would both be left pointing at the old place.
  std::uint8_t* const base = device_.mapping.base;
  const std::uint32_t last = device_.mapping.size - 1;

  // Forks a child that changes the device's last byte and holds a marker, and waits for it to end.
  // The exit code tells whether the marker was accepted.
  auto child_writes = [&] {
    const std::int32_t pid = platform::fork_process();
    if (pid == 0) {
      base[last] = 0x11;
      // `_exit` ends the child on the spot, so it neither goes on with the test nor runs the
      // fixture's teardown on the folder it has in common with its parent.
      _exit(hold_marker("held by the child") ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    const platform::ChildEnd end = platform::wait_for_child(pid);
    EXPECT_TRUE(end.exited && end.exit_code == 0);
  };
  // Before sharing, the child writes to its own copy-on-write pages: the parent sees neither the
  // byte nor the marker.
  child_writes();
  EXPECT_EQ(base[last], bytes[last]);
  EXPECT_FALSE(held_marker());

  ASSERT_TRUE(share_held_device());
  EXPECT_EQ(device_.mapping.base, base);
  EXPECT_TRUE(held_now() == bytes);
  // The same writes now reach the parent. The marker comes along because it lies in the same
  // region as the device.
  child_writes();
  EXPECT_EQ(base[last], 0x11);
  EXPECT_EQ(held_marker(), "held by the child");
  EXPECT_TRUE(read(path_) == bytes);
}

TEST_F(HeldDevice, WhatCannotBeHeldIsRefused) {
  hold_devices_in_memory();
  // A failed open holds nothing and remembers no path, which is why the real file can still be
  // opened further down.
  EXPECT_FALSE(open_device_file(path_.u16string(), device_)) << "no file";
  EXPECT_EQ(device_.mapping.base, nullptr);
  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(open_device_file((dir_ / "folder").u16string(), device_)) << "a folder";
  EXPECT_FALSE(hold_marker("x")) << "nothing held yet";

  // Opening does not look at the contents, so 5000 bytes of filler will do.
  write(path_, Bytes(5000, 0x33));
  ASSERT_TRUE(open_device_file(path_.u16string(), device_));
  EXPECT_FALSE(open_device_file((dir_ / "other.bin").u16string(), device_)) << "another container";
  // The exact limit: 5000 / 4096 is 1, plus 2 makes 3 lines of 17 bytes, so 1024 + 51 = 1075
  // characters fit and 1076 do not.
  EXPECT_TRUE(hold_marker(std::string(1024 + 17 * 3, 'm')));
  EXPECT_FALSE(hold_marker(std::string(1024 + 17 * 3 + 1, 'm'))) << "more than a marker of 5000 bytes needs";
  EXPECT_EQ(held_marker()->size(), 1024u + 17 * 3) << "the refused one changed nothing";
  EXPECT_TRUE(drop_held_marker());
  EXPECT_FALSE(drop_held_marker());

  // Growing moves the device to a new region and releases the old one, so a view left open would
  // dangle.
  close_device_file(device_);
  ASSERT_TRUE(grow_held_device(9000));
  EXPECT_FALSE(grow_held_device(100)) << "a device never shrinks";
  ASSERT_TRUE(open_device_file(path_.u16string(), device_));
  ASSERT_EQ(device_.mapping.size, 9000u);
  // Bytes 4999 and 5000 are the last old and the first new one. With 4 KiB pages the old marker
  // began at 8192, inside the grown device; byte 8999 being zero shows that only the device's own
  // bytes were carried over.
  EXPECT_EQ(device_.mapping.base[4999], 0x33);
  EXPECT_EQ(device_.mapping.base[5000], 0x00);
  EXPECT_EQ(device_.mapping.base[8999], 0x00);
  EXPECT_EQ(fs::file_size(path_), 5000u);
}

}  // namespace
