#include "container_builder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_order.h"
#include "refused.h"
#include "signatures.h"

namespace devkit {

namespace {

constexpr std::uint32_t area_alignment = 0x1000;
constexpr std::uint64_t largest_container = 0x7FFFFFFF;

std::uint64_t align_up(std::uint64_t value) { return (value + area_alignment - 1) / area_alignment * area_alignment; }

std::uint32_t checked(std::uint64_t value, const char* what) {
  if (value > largest_container) throw Refused(std::string("container layout: ") + what + " lies past 2 GiB");
  return static_cast<std::uint32_t>(value);
}

void put_text(Bytes& container, std::uint32_t offset, std::uint32_t room, const std::string& text) {
  std::memcpy(container.data() + offset, text.data(), std::min<std::size_t>(room, text.size()));
}

void put_image(Bytes& container, std::uint32_t offset, const Bytes& image) {
  std::copy(image.begin(), image.end(), container.begin() + offset);
}

}  // namespace

ContainerLayout container_layout(const ContainerRecipe& recipe) {
  const std::uint64_t largest_image =
      std::max({recipe.base_image.size(), recipe.slot1_image.size(), recipe.slot2_image.size()});
  std::uint64_t slot_size = recipe.slot_size;
  if (slot_size == 0) slot_size = align_up(std::max<std::uint64_t>(largest_image, 1));
  if (recipe.slot1_image.size() > slot_size || recipe.slot2_image.size() > slot_size) {
    throw Refused("container layout: a slot image is larger than the slot size " + std::to_string(slot_size));
  }
  if (recipe.nvol_size < boot_control_size) {
    throw Refused("container layout: the non-volatile area needs at least " + std::to_string(boot_control_size) +
                  " bytes");
  }
  ContainerLayout layout;
  layout.map.base_image_offset = fixed_part_size;
  layout.map.alt_area_offset = checked(align_up(fixed_part_size + recipe.base_image.size()), "the alternate area");
  layout.map.alt_slot2_offset = checked(slot_size, "slot 2");
  layout.map.nvol_area_offset =
      checked(std::uint64_t{layout.map.alt_area_offset} + 2 * slot_size, "the non-volatile area");
  checked(std::uint64_t{layout.map.nvol_area_offset} + recipe.nvol_size, "the end of the container");
  layout.sizes = {recipe.code_size, recipe.data_size, layout.map.nvol_area_offset, recipe.nvol_size};
  return layout;
}

void sign_fixed_part(Bytes& container, const std::filesystem::path& key_dir) {
  sign_fixed_part(container, load_signing_keys(key_dir));
}

// The certificate first: key "spec" signs a range that holds the certificate's signature.
void sign_fixed_part(Bytes& container, const SigningKeys& keys) {
  sign_part(container, KeyRole::certificate, keys);
  sign_part(container, KeyRole::spec, keys);
}

Bytes build_container(const ContainerRecipe& recipe, const std::filesystem::path& key_dir) {
  return build_container(recipe, load_signing_keys(key_dir));
}

Bytes build_container(const ContainerRecipe& recipe, const SigningKeys& keys) {
  const ContainerLayout layout = container_layout(recipe);
  const ContainerMap& map = layout.map;
  const std::uint32_t full = full_size(layout.sizes);
  const std::uint32_t delivered = map.base_image_offset + static_cast<std::uint32_t>(recipe.base_image.size());

  Bytes container(recipe.full_size ? full : delivered, 0xFF);
  std::fill(container.begin(), container.begin() + fixed_part_size, 0);
  std::memcpy(container.data(), container_magic, sizeof container_magic);
  container[8] = container_major;
  container[9] = container_minor;
  write_container_map(container.data(), map);
  put_text(container, spec_head_offset, 32, "devkit device specification");
  put_text(container, certificate_body_offset, certificate_body_size, "devkit development device certificate");
  write_device_sizes(container.data(), layout.sizes);
  sign_fixed_part(container, keys);
  put_image(container, map.base_image_offset, recipe.base_image);

  if (recipe.full_size) {
    put_image(container, map.alt_area_offset, recipe.slot1_image);
    put_image(container, map.alt_area_offset + map.alt_slot2_offset, recipe.slot2_image);
    write_boot_control(container.data() + map.nvol_area_offset, recipe.boot_control);
  }
  return container;
}

}  // namespace devkit
