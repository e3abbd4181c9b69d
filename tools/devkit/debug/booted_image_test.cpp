#include "booted_image.h"

#include <gtest/gtest.h>

#include "byte_order.h"
#include "container.h"

namespace {

// A full-size container: the base image at 0x1000, slot 1 at 0x2000, slot 2
// at 0x3000, boot control at 0x4000; each image `length` bytes long.
std::vector<std::uint8_t> container(BootControl control, std::uint32_t length = 0x100) {
  std::vector<std::uint8_t> bytes(0x5000, 0xFF);
  write_container_map(bytes.data(), {0x1000, 0x2000, 0x4000, 0x1000});
  for (const std::uint32_t image : {0x1000u, 0x2000u, 0x3000u}) write_be32(bytes.data(), image + 24, length);
  write_boot_control(bytes.data() + 0x4000, control);
  return bytes;
}

TEST(BootedImage, BootControlNamesTheImageAsTheRunnerChoosesIt) {
  const struct {
    BootControl control;
    const char* name;
    std::uint32_t offset;
  } cases[] = {
      {{0x80, 0, 0}, "the base image", 0x1000},  // a first boot
      {{0x83, 1, 0}, "the base image", 0x1000},  // after a master reset
      {{0x00, 2, 0}, "the base image", 0x1000},
      {{0x01, 1, 0}, "slot 1", 0x2000},
      {{0x81, 2, 0}, "slot 2", 0x3000},
      {{0x02, 0xFF, 0}, "slot 1", 0x2000},  // a pending selection
      {{0x02, 7, 0}, "the base image", 0x1000},
      {{0x03, 1, 0}, "the base image", 0x1000},
  };
  for (const auto& c : cases) {
    const auto image = devkit::booted_image(container(c.control));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->name, c.name);
    EXPECT_EQ(image->offset, c.offset) << c.name;
    EXPECT_EQ(image->length, 0x100u) << c.name;
  }
}

TEST(BootedImage, AContainerAsDeliveredBootsItsBaseImage) {
  std::vector<std::uint8_t> delivered = container({0x01, 1, 0});
  delivered.resize(0x1100);
  const auto image = devkit::booted_image(delivered);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->offset, 0x1000u);
}

TEST(BootedImage, NothingForAnImageOrAMapThatDoesNotFit) {
  EXPECT_FALSE(devkit::booted_image(container({0x01, 1, 0}, 0xFFFFFFFF))) << "an erased slot's length";
  EXPECT_FALSE(devkit::booted_image(container({0x01, 1, 0}, 4))) << "shorter than its own length field";
  std::vector<std::uint8_t> beyond = container({0x80, 0, 0});
  write_container_map(beyond.data(), {0xFFFFFFF0, 0x2000, 0x4000, 0x1000});
  EXPECT_FALSE(devkit::booted_image(beyond));
  EXPECT_FALSE(devkit::booted_image(std::vector<std::uint8_t>(100, 0)));
}

}  // namespace
