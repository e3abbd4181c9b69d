#pragma once
// Assembles a device container: the fixed part with its map, device sizes and
// both fixed-part signatures, the base image, the two alternate slots and the
// non-volatile area. Written short (ending with the base image, as delivered)
// or at full size. Tests build their fixtures with it, then change fields and
// sign again with sign_fixed_part / sign_image.
//
// Layout: the base image right behind the 528-byte fixed part; the alternate
// area at the next 4 KiB boundary, holding two slots of `slot_size` bytes; the
// non-volatile area behind it. storage_size_1 counts the bytes before the
// non-volatile area, storage_size_2 the non-volatile area itself.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "container.h"
#include "device_sizes.h"
#include "signing_keys.h"

namespace devkit {

using Bytes = std::vector<std::uint8_t>;

struct ContainerRecipe {
  std::uint32_t code_size = 0x100000;
  std::uint32_t data_size = 0x100000;
  Bytes base_image;   // a signed firmware image
  Bytes slot1_image;  // empty: the slot stays erased (0xFF)
  Bytes slot2_image;
  std::uint32_t slot_size = 0;       // 0: every image given fits, rounded up to 4 KiB
  std::uint32_t nvol_size = 0x1000;  // boot control block included
  bool full_size = false;            // false: as delivered, ending with the base image
  BootControl boot_control{0x80, 0, 0};  // full size only; the rest of the area is 0xFF
};

struct ContainerLayout {
  ContainerMap map;
  DeviceSizes sizes;
};

// Where everything goes; refuses (devkit::Refused) images that do not fit
// the slot size asked for, or a layout past 2 GiB.
ContainerLayout container_layout(const ContainerRecipe& recipe);

// The container, signed with the certificate and spec keys of `key_dir`.
Bytes build_container(const ContainerRecipe& recipe, const std::filesystem::path& key_dir);
Bytes build_container(const ContainerRecipe& recipe, const SigningKeys& keys);

// Signs the device certificate and the device specification again, after the
// fixed part was changed on purpose.
void sign_fixed_part(Bytes& container, const std::filesystem::path& key_dir);
void sign_fixed_part(Bytes& container, const SigningKeys& keys);

}  // namespace devkit
