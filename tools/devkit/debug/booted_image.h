#pragma once
// Which firmware image of a container a boot pass runs, read from the
// container as the pass's validation left it (the runner's debugger wait
// comes after it): boot control's state 1 or 2 with select 1 names slot 1,
// with select 2 slot 2, with 0xFF (a pending selection, which the runner
// takes up as slot 1) slot 1; anything else, a first boot's 0x80 and a
// master reset's 0x83 among them, names the base image.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devkit {

struct BootedImage {
  std::string name;  // "the base image", "slot 1", "slot 2"
  std::uint32_t offset = 0;  // in the container
  std::uint32_t length = 0;  // its image_length
};

// Nothing when the file is too short for its map or its boot control, or
// the chosen image's header or length do not fit in it.
std::optional<BootedImage> booted_image(const std::vector<std::uint8_t>& container);

}  // namespace devkit
