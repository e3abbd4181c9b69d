#include "booted_image.h"

#include "byte_order.h"
#include "container.h"

namespace devkit {
namespace {

constexpr std::uint32_t length_field_end = image_length_offset + 4;

std::optional<BootedImage> image_at(const std::vector<std::uint8_t>& container, std::string name,
                                    std::uint64_t offset) {
  if (offset + length_field_end > container.size()) return std::nullopt;
  const std::uint32_t length = read_be32(container.data(), static_cast<std::uint32_t>(offset + image_length_offset));
  if (length < length_field_end || offset + length > container.size()) return std::nullopt;
  return BootedImage{std::move(name), static_cast<std::uint32_t>(offset), length};
}

}  // namespace

std::optional<BootedImage> booted_image(const std::vector<std::uint8_t>& container) {
  if (container.size() < fixed_part_size) return std::nullopt;
  const ContainerMap map = read_container_map(container.data());
  if (std::uint64_t{map.nvol_area_offset} + boot_control_size > container.size()) {
    // A container as delivered: its first boot runs the base image.
    return image_at(container, "the base image", map.base_image_offset);
  }
  const BootControl control = read_boot_control(container.data() + map.nvol_area_offset);
  const unsigned state = control.boot_state & 0x7F;
  if (state == 1 || state == 2) {
    if (control.boot_select == 1 || control.boot_select == 0xFF) {
      return image_at(container, "slot 1", map.alt_area_offset);
    }
    if (control.boot_select == 2) {
      return image_at(container, "slot 2", std::uint64_t{map.alt_area_offset} + map.alt_slot2_offset);
    }
  }
  return image_at(container, "the base image", map.base_image_offset);
}

}  // namespace devkit
