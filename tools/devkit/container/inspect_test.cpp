#include "inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "byte_order.h"
#include "container.h"
#include "container_builder.h"
#include "firmware_header.h"
#include "raw_image.h"
#include "refused.h"
#include "sha256.h"
#include "symbol_file.h"

namespace {

using devkit::Bytes;
using json = nlohmann::ordered_json;

const std::filesystem::path& keys() {
  static const std::filesystem::path dir = devkit::default_keys_dir();
  return dir;
}

Bytes image(std::uint8_t marker, std::uint16_t version = 5) {
  devkit::RawImageParts parts;
  parts.code = {0x90, marker, 0xC3};
  parts.data = {marker, 1};
  parts.header_version = version;
  return devkit::build_raw_image(parts, keys());
}

devkit::ContainerRecipe full_recipe() {
  devkit::ContainerRecipe r;
  r.base_image = image(0xB0);
  r.slot1_image = image(0xB1);
  r.full_size = true;
  return r;
}

TEST(ContainerLayout, SlotsAndAreasFollowTheBaseImageOn4KiBBoundaries) {
  devkit::ContainerRecipe r = full_recipe();
  r.slot2_image = Bytes(5000, 0);
  const devkit::ContainerLayout layout = devkit::container_layout(r);
  EXPECT_EQ(layout.map.base_image_offset, fixed_part_size);
  EXPECT_EQ(layout.map.alt_area_offset, 0x1000u);
  EXPECT_EQ(layout.map.alt_slot2_offset, 0x2000u);  // 5000 bytes rounded up
  EXPECT_EQ(layout.map.nvol_area_offset, 0x5000u);
  EXPECT_EQ(full_size(layout.sizes), 0x6000u);

  r.slot_size = 4096;
  EXPECT_THROW(devkit::container_layout(r), devkit::Refused);
  r.slot_size = 0;
  r.nvol_size = 31;
  EXPECT_THROW(devkit::container_layout(r), devkit::Refused);
}

TEST(Inspect, SaysWhatTheRunnerWouldDo) {
  struct Case {
    std::string name;
    std::function<Bytes()> make;
    std::string outcome;
    std::string message;  // empty: none
    std::string image;
    std::string boot_state;
    std::string header_check;
  };
  auto full_with = [](std::function<void(devkit::ContainerRecipe&)> change) {
    return [=] {
      devkit::ContainerRecipe r = full_recipe();
      change(r);
      return devkit::build_container(r, keys());
    };
  };
  auto changed = [](std::function<void(Bytes&)> change) {
    return [=] {
      Bytes b = devkit::build_container(full_recipe(), keys());
      change(b);
      return b;
    };
  };
  const std::string spec = "Error: HXT3 TAVO DEVICE device spec not ok.";
  const std::string sign = "Error: fw sign not ok.";
  const Case cases[] = {
      {"delivered", full_with([](auto& r) { r.full_size = false; r.slot1_image.clear(); }), "extended", "", "base",
       "0x80", "pass"},
      {"full size", full_with([](auto&) {}), "ready", "", "base", "0x80", "pass"},
      {"pending slot 1", full_with([](auto& r) { r.boot_control = {0x81, 0xFF, 0}; }), "ready", "", "slot 1", "0x81",
       "pass"},
      {"erased slot 2 chosen", full_with([](auto& r) { r.boot_control = {0x02, 2, 0}; }), "failed", sign, "slot 2",
       "", ""},
      {"device sizes changed", changed([](Bytes& b) { b[450] ^= 1; }), "failed", spec, "", "", ""},
      {"16 bytes", changed([](Bytes& b) { b.resize(16); }), "failed",
       "Error: device.bin not an HXT3 TAVO DEVICE file.", "", "", ""},
      {"header version 6", full_with([](auto& r) { r.base_image = image(0xB0, 6); }), "ready", "", "base", "0x80",
       "skip"},
      {"data checksum", full_with([](auto& r) {
         const std::uint32_t data = read_be32(r.base_image.data(), header_field::data_offset);
         r.base_image[data] ^= 1;
         devkit::sign_image(r.base_image, keys());
       }),
       "ready", "Error firmware checksum not ok.", "base", "0x80", "fail"},
  };
  for (const Case& c : cases) {
    const json runner = devkit::inspect_container(c.make(), nullptr)["runner"];
    EXPECT_EQ(runner["outcome"], c.outcome) << c.name;
    EXPECT_EQ(runner.value("message", ""), c.message) << c.name;
    EXPECT_EQ(runner.value("image", ""), c.image) << c.name;
    EXPECT_EQ(runner.value("boot_state", ""), c.boot_state) << c.name;
    EXPECT_EQ(runner.value("header_check", ""), c.header_check) << c.name;
    EXPECT_EQ(runner["exit_code"], c.message.empty() ? 0 : 1) << c.name;
  }
}

TEST(Inspect, ShowsTheMagicOfAnyFileAsText) {
  const Bytes file = {0xB6, 'H', 'X', '\\', 0, 0xFF, 'D', '_', 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const json report = devkit::inspect_container(file, nullptr);
  EXPECT_EQ(report["magic"], "\\xB6HX\\x5C\\x00\\xFFD_");
  EXPECT_NO_THROW(report.dump());
}

TEST(Inspect, ReportsImagesAndSignaturesWithTheKeysGiven) {
  const Bytes container = devkit::build_container(full_recipe(), keys());
  const json report = devkit::inspect_container(container, nullptr);
  EXPECT_EQ(report["form"], "full size");
  EXPECT_EQ(report["signatures"]["certificate_ok"], true);
  EXPECT_EQ(report["signatures"]["spec_ok"], true);
  ASSERT_EQ(report["images"].size(), 3u);
  const json& base = report["images"][0];
  EXPECT_EQ(base["signature_ok"], true);
  EXPECT_EQ(base["sections"]["code"]["checksum_ok"], true);
  EXPECT_EQ(base["sections"]["data"]["checksum_ok"], true);
  EXPECT_EQ(report["images"][2]["fits"], false);
  EXPECT_EQ(report["images"][2]["erased"], true);

  const std::filesystem::path other = std::filesystem::temp_directory_path() / "inspect_test_other_keys";
  std::filesystem::remove_all(other);
  devkit::write_new_key_set(other);
  const devkit::KeySet other_keys = devkit::load_key_set(other);
  const json checked = devkit::inspect_container(container, &other_keys);
  std::filesystem::remove_all(other);
  EXPECT_EQ(checked["signatures"]["certificate_ok"], false);
  EXPECT_EQ(checked["images"][0]["signature_ok"], false);
  EXPECT_EQ(checked["runner"]["outcome"], "ready") << "the verdict uses the runner's own keys";

  const std::string text = devkit::inspection_text(report);
  EXPECT_NE(text.find("base_image_offset: 528 (0x210)"), std::string::npos) << text;
  EXPECT_NE(text.find("summary: boots the base image"), std::string::npos) << text;
}

TEST(Inspect, SaysWhetherTheSymbolFileWasMadeForEachImage) {
  devkit::ContainerRecipe r = full_recipe();
  SymbolTable symbols;
  symbols.image_digest = sha256(r.base_image.data(), r.base_image.size());
  const Bytes container = devkit::build_container(r, keys());
  const json report = devkit::inspect_container(container, nullptr, &symbols);
  EXPECT_EQ(report["images"][0]["symbols_match"], true);
  EXPECT_EQ(report["images"][1]["symbols_match"], false);
  EXPECT_FALSE(report["images"][2].contains("symbols_match")) << "an image that does not fit has no digest";
  EXPECT_FALSE(devkit::inspect_container(container, nullptr)["images"][0].contains("symbols_match"));
  EXPECT_EQ(devkit::inspect_image(r.base_image, nullptr, &symbols)["image"]["symbols_match"], true);
  EXPECT_EQ(devkit::inspect_image(r.slot1_image, nullptr, &symbols)["image"]["symbols_match"], false);
}

}  // namespace
