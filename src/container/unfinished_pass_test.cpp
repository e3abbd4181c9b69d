// Which container an unfinished-pass marker belongs to: the one it was made
// for, wherever a cut left its pass, and never a copy of the same device put
// in its place. The containers are laid out by hand: a marker reads only the
// map, the sizes, the base image's length and the bytes behind it.
#include "unfinished_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t base = fixed_part_size;
constexpr std::uint32_t image_length = 0x400;
constexpr std::uint32_t alt = 0x2000;
constexpr std::uint32_t nvol = 0x5000;
constexpr std::uint32_t full = 0x8000;

// As delivered: the fixed part and the base image, nothing behind it.
Bytes delivered() {
  Bytes c(base + image_length, 0x5A);
  write_container_map(c.data(), {base, alt, nvol, 0x1000});
  write_device_sizes(c.data(), {0x10000, 0x10000, full / 2, full / 2});
  write_be32(c.data(), base + image_length_offset, image_length);
  return c;
}

// After its first boot, ended by the firmware, and some boots that kept
// non-volatile data: an update in slot 1, `count` in the data.
Bytes booted(std::uint8_t count) {
  Bytes c = delivered();
  c.resize(full, 0xFF);
  std::fill(c.begin() + alt, c.begin() + alt + 0x1800, 0x3C);
  write_boot_control(c.data() + nvol, {0x01, 1, 1});
  std::fill(c.begin() + nvol + 0x1000, c.begin() + nvol + 0x1010, count);
  return c;
}

// What a master reset leaves: slots and data 0xFF, the boot control marked.
Bytes master_reset(Bytes c) {
  std::fill(c.begin() + alt, c.begin() + nvol, 0xFF);
  std::fill(c.begin() + nvol + boot_control_size, c.end(), 0xFF);
  write_boot_control(c.data() + nvol, {0x83, 0, 0});
  return c;
}

class UnfinishedPass : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("unfinished_pass_test_" + std::to_string(platform::process_id()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::u16string path() const { return (folder_ / "device.bin").u16string(); }
  bool marker_exists() const { return fs::exists(unfinished_pass_path(path())); }
  // Writes the file in place, as cp and most restores do.
  void write(const Bytes& bytes) {
    std::ofstream(folder_ / "device.bin", std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void mark(const Bytes& bytes, BootPassMode mode) {
    write(bytes);
    ASSERT_EQ(mark_unfinished_pass(path(), bytes.data(), static_cast<std::uint32_t>(bytes.size()), mode), MarkResult::written);
  }
  std::optional<BootPassMode> found(const Bytes& bytes) {
    return unfinished_pass(path(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }

  fs::path folder_;
};

struct Case {
  const char* what;
  std::function<Bytes(const Bytes& marked)> then;  // the file at the next start
  bool honoured;
};

TEST_F(UnfinishedPass, MasterResetMarkerBelongsToTheCutPassOnly) {
  const Bytes marked = booted(7);
  const Bytes done = master_reset(marked);
  const Case cases[] = {
      {"cut before its first write", [](const Bytes& m) { return m; }, true},
      {"cut half way through the slots",
       [](const Bytes& m) {
         Bytes c = m;
         std::fill(c.begin() + alt, c.begin() + alt + 0x1000, 0xFF);
         return c;
       },
       true},
      {"cut before the boot control write",
       [&](const Bytes&) {
         Bytes c = done;
         write_boot_control(c.data() + nvol, {0x01, 1, 1});
         return c;
       },
       true},
      {"cut after its last write", [&](const Bytes&) { return done; }, true},
      {"a backup of these very bytes restored",
       [this](const Bytes& m) {
         std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the modification time moves on
         write(m);
         return m;
       },
       false},
      {"a backup from some boots earlier restored", [](const Bytes&) { return booted(5); }, false},
      {"cut, then written by something else",
       [&](const Bytes&) {
         Bytes c = done;
         c[nvol + 0x100] = 0x00;
         return c;
       },
       false},
      {"another length", [](const Bytes& m) { return Bytes(m.begin(), m.end() - 0x1000); }, false},
  };
  for (const Case& c : cases) {
    mark(marked, BootPassMode::MasterReset);
    const Bytes now = c.then(marked);
    if (now != marked) write(now);
    EXPECT_EQ(found(now), c.honoured ? std::optional(BootPassMode::MasterReset) : std::nullopt) << c.what;
    EXPECT_EQ(marker_exists(), c.honoured) << c.what << ": a marker that does not belong is removed";
  }
}

// A first boot is finished on a container that has not had one: still
// short, or holding nothing but what the pass writes before the firmware
// runs. One whose firmware ended its first boot keeps its data.
TEST_F(UnfinishedPass, FirstBootMarkerBelongsToAContainerThatHasNotHadItsFirstBoot) {
  const auto behind_the_image = [](std::uint32_t length, std::uint8_t fill) {
    Bytes c = delivered();
    c.resize(length, fill);
    return c;
  };
  const Case cases[] = {
      {"as delivered", [](const Bytes& m) { return m; }, true},
      {"half way through the extension", [&](const Bytes&) { return behind_the_image(full / 2, 0x00); }, true},
      {"half way through the erasure",
       [&](const Bytes&) {
         Bytes c = behind_the_image(full, 0x00);
         std::fill(c.begin() + base + image_length, c.begin() + nvol, 0xFF);
         return c;
       },
       true},
      {"marked, initial contents half written",
       [&](const Bytes&) {
         Bytes c = behind_the_image(full, 0xFF);
         write_boot_control(c.data() + nvol, {0x80, 0, 0});
         std::fill(c.begin() + nvol + 0x1000, c.begin() + nvol + 0x1010, 0x01);
         return c;
       },
       true},
      {"a device whose firmware ended its first boot", [](const Bytes&) { return booted(5); }, false},
      {"the same with its first-boot state cleared to 0",
       [](const Bytes&) {
         Bytes c = booted(5);
         write_boot_control(c.data() + nvol, {0x00, 0, 0});
         return c;
       },
       false},
  };
  for (const Case& c : cases) {
    mark(delivered(), BootPassMode::Fresh);
    const Bytes now = c.then(delivered());
    write(now);
    EXPECT_EQ(found(now), c.honoured ? std::optional(BootPassMode::Fresh) : std::nullopt) << c.what;
    EXPECT_EQ(marker_exists(), c.honoured) << c.what;
  }
}

// Bytes behind the image that are neither erased nor extended, wherever
// they lie (the first, one in the middle, the device's last), are a first
// boot's own writes only beside its mark.
TEST_F(UnfinishedPass, AnyByteButAnErasedOrExtendedOneBehindTheImageNeedsTheFirstBootsMark) {
  for (const std::uint32_t at : {base + image_length, base + image_length + 1, nvol - 1, full - 1}) {
    for (const std::uint8_t stray : {0x01, 0x7F, 0x80, 0xFE}) {
      mark(delivered(), BootPassMode::Fresh);
      Bytes now = delivered();
      now.resize(full, 0x00);
      std::fill(now.begin() + base + image_length, now.begin() + nvol, 0xFF);
      now[at] = stray;
      write(now);
      EXPECT_EQ(found(now), std::nullopt) << "byte " << int{stray} << " at " << at;
    }
  }
}

TEST_F(UnfinishedPass, NeitherAFolderNorAMalformedMarkerIsTaken) {
  const Bytes c = booted(7);
  write(c);
  fs::create_directories(platform::to_utf8(unfinished_pass_path(path())));
  EXPECT_EQ(found(c), std::nullopt) << "a folder";
  fs::remove_all(platform::to_utf8(unfinished_pass_path(path())));
  const std::string texts[] = {"", "devrunner unfinished boot pass\nmode MasterReset\n",
                               "devrunner unfinished boot pass\nmode Normal\ncontainer " + std::string(64, '0') + "\n"};
  for (const std::string& text : texts) {
    std::ofstream(platform::to_utf8(unfinished_pass_path(path())), std::ios::binary) << text;
    EXPECT_EQ(found(c), std::nullopt) << text;
    EXPECT_FALSE(marker_exists()) << text;
  }
}

}  // namespace
