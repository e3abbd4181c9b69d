#include "link_listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_order.h"
#include "container_builder.h"
#include "firmware_image.h"
#include "inspect.h"
#include "key_set.h"
#include "lz_encoder.h"
#include "raw_image.h"
#include "xz_encoder.h"

namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

std::string testdata(const std::string& name) { return std::string(DEVKIT_IMAGE_TESTDATA) + "/" + name; }

Bytes firmware_image(devkit::Compression compression) {
  devkit::ImageOptions options;
  options.import_modules = {{"puts", "libc.so.6"}, {"my_function", "my_lib.dll"}};
  options.compression = compression;
  const devkit::ElfObject object = devkit::load_elf_objects(
      {testdata("firmware.o"), testdata("helper.o"), testdata("digest.o"), testdata("absolute.o")});
  return devkit::build_firmware_image(devkit::link_firmware(object, options), options);
}

json find_item(const json& items, const std::string& kind) {
  for (const json& item : items) {
    if (item["kind"] == kind) return item;
  }
  return json();
}

TEST(LinkListing, InspectListsEachSectionsItemsAndTheCells) {
  devkit::ContainerRecipe recipe;
  recipe.base_image = firmware_image(devkit::Compression::xz);
  const json report = devkit::inspect_container(devkit::build_container(recipe, devkit::default_keys_dir()), nullptr);
  const json& image = report["images"][0];
  const json& code = image["sections"]["code"]["link_stream"];
  EXPECT_EQ(code["stored_as"], "XZ");
  EXPECT_EQ(code["marker"].get<std::string>().size(), 6u);
  const json puts = [&] {
    for (const json& item : code["items"]) {
      if (item.value("function", "") == "puts") return item;
    }
    return json();
  }();
  EXPECT_EQ(puts["module"], "libc.so.6");
  EXPECT_EQ(puts["name"], "xlibc_HXESC_2Eso_HXESC_2E6_puts");
  EXPECT_EQ(puts["value"], 0xFFFFFFFCu);
  EXPECT_EQ(find_item(code["items"], "keyed_digest")["key"] != 0, true);
  EXPECT_EQ(find_item(code["items"], "bytes")["output"], 8) << "the cells come first";
  EXPECT_EQ(image["cells"]["entry"]["holds"].get<std::string>().find("code_base + 0x"), 0u);
  EXPECT_NE(image["cells"]["resolver"]["holds"].get<std::string>().find("(command 9)"), std::string::npos);

  const json& data = image["sections"]["data"]["link_stream"];
  EXPECT_EQ(data["stored_as"], "XZ");
  const json resolver = find_item(data["items"], "resolver_value");
  EXPECT_EQ(resolver["command"], 7);
  EXPECT_EQ(resolver["id"], 1);
  EXPECT_EQ(resolver["selector"], 2);
  EXPECT_EQ(find_item(data["items"], "absolute")["value"], 0x1234u + 8);
  EXPECT_EQ(image["sections"]["nvol_init"]["link_stream"]["stored_as"], "LZ") << "never XZ";
  EXPECT_EQ(find_item(image["sections"]["nvol_init"]["link_stream"]["items"], "nvol_address")["command"], 11);

  const std::string text = devkit::inspection_text(report);
  EXPECT_NE(text.find("kind: import, value: 4294967292 (0xFFFFFFFC), name: xlibc_HXESC_2Eso_HXESC_2E6_puts, "
                      "module: libc.so.6, function: puts\n"),
            std::string::npos)
      << text;
}

// An image whose sections are given as decoded streams, stored as LZ.
Bytes raw_image(const Bytes& code, const Bytes& data) {
  devkit::RawImageParts parts;
  parts.code = devkit::lz_store(code.data(), code.size());
  parts.data = devkit::lz_store(data.data(), data.size());
  parts.resolver_cell_offset = 4;
  parts.scratch_hint = 64;
  return devkit::build_raw_image(parts, devkit::default_keys_dir());
}

json listing(const Bytes& image) {
  FirmwareHeader header;
  EXPECT_TRUE(read_firmware_header(image.data(), static_cast<std::uint32_t>(image.size()), header));
  return devkit::list_link_streams(image.data(), static_cast<std::uint32_t>(image.size()), header);
}

TEST(LinkListing, ReportsSectionsThatDoNotDecodeOrEndEarly) {
  // Plain cells: a value, then zero; a data stream ended by command 8.
  json r = listing(raw_image({0xAA, 0x55, 1, 2, 3, 4, 0, 0, 0, 0, 0x90}, {0xAA, 0x55, 0x41, 0xAA, 0x55, 8, 0x42}));
  EXPECT_EQ(r["cells"]["entry"]["holds"], "the plain value 0x4030201");
  EXPECT_EQ(r["cells"]["resolver"]["holds"], "0");
  EXPECT_EQ(r["code"]["stored_as"], "LZ stored");
  EXPECT_EQ(r["data"]["items"].size(), 2u);
  EXPECT_EQ(r["data"]["items"][1]["kind"], "stop");
  EXPECT_EQ(r["nvol_init"]["stored_as"], "empty");

  // A command cut off by the end of the stream; a cell that holds a part of it.
  r = listing(raw_image({0xAA, 0x55, 1, 0xAA, 0x55, 9, 0}, {}));
  EXPECT_EQ(r["code"]["items"].back()["kind"], "truncated");
  EXPECT_EQ(r["cells"]["resolver"]["holds"], "not written by the code stream");

  // An import name that is not UTF-8 shows as the runner converts it.
  r = listing(raw_image({0xAA, 0x55, 0xAA, 0x55, 14, 0, 0, 0, 0, 'x', 'm', 0xB6, '_', 'f', 0}, {}));
  EXPECT_NO_THROW(r.dump());
  EXPECT_EQ(r["code"]["items"][0]["name"], "xm\xEF\xBF\xBD_f");
  EXPECT_EQ(r["code"]["items"][0]["function"], "f");

  // An XZ section with a damaged byte, and a section outside the image.
  Bytes image = raw_image({0xAA, 0x55, 1}, {});
  const Bytes xz = devkit::xz_compress(Bytes(200, 0x33), devkit::XzFilter::none);
  devkit::RawImageParts parts;
  parts.code = xz;
  parts.code[xz.size() / 2] ^= 0x40;
  parts.scratch_hint = 200;
  image = devkit::build_raw_image(parts, devkit::default_keys_dir());
  write_be32(image.data(), header_field::data_length, 0x7FFFFFF0);
  r = listing(image);
  EXPECT_EQ(r["code"]["stored_as"], "XZ");
  EXPECT_NE(r["code"]["error"].get<std::string>().find("does not decode as XZ"), std::string::npos);
  EXPECT_EQ(r["data"]["error"], "not inside the image");
  EXPECT_EQ(r["cells"]["entry"]["holds"], "not written by the code stream");
}

TEST(LinkListing, InspectTakesABareImageToo) {
  const Bytes image = firmware_image(devkit::Compression::lz);
  ASSERT_TRUE(devkit::is_firmware_image_file(image));
  devkit::ContainerRecipe recipe;
  recipe.base_image = image;
  EXPECT_FALSE(devkit::is_firmware_image_file(devkit::build_container(recipe, devkit::default_keys_dir())));
  const json report = devkit::inspect_image(image, nullptr);
  EXPECT_EQ(report["image"]["signature_ok"], true);
  EXPECT_EQ(report["image"]["header_check"], "pass");
  EXPECT_EQ(report["image"]["sections"]["code"]["link_stream"]["stored_as"], "LZ");
}

}  // namespace
