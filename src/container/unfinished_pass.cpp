#include "unfinished_pass.h"

#include <cstdio>

#include "sha256.h"

namespace {

const char* mode_name(BootPassMode mode) {
  switch (mode) {
    case BootPassMode::Fresh:
      return "Fresh";
    case BootPassMode::MasterReset:
      return "MasterReset";
    case BootPassMode::Normal:
      break;
  }
  return "Normal";
}

// The fixed part and the base image, up to the image's end.
std::optional<Sha256Digest> container_identity(const std::uint8_t* container, std::uint32_t size) {
  if (size <= fixed_part_size) return std::nullopt;
  const std::uint32_t base = read_container_map(container).base_image_offset;
  std::uint32_t length = 0;
  if (base < fixed_part_size || !chosen_image_fits(container, size, base, length) || length == 0) {
    return std::nullopt;
  }
  return sha256(container, std::size_t{base} + length);
}

std::string marker_text(BootPassMode mode, const Sha256Digest& identity) {
  std::string text = "devrunner unfinished boot pass\nmode ";
  text += mode_name(mode);
  text += "\ncontainer ";
  for (const std::uint8_t byte : identity) {
    text += "0123456789abcdef"[byte >> 4];
    text += "0123456789abcdef"[byte & 0xF];
  }
  text += '\n';
  return text;
}

// Markers are a few dozen bytes; anything longer is not one.
std::optional<std::string> read_marker(const std::u16string& path) {
  std::FILE* file = platform::open_c_file(path, "rb");
  if (file == nullptr) return std::nullopt;
  char bytes[256];
  const std::size_t length = std::fread(bytes, 1, sizeof bytes, file);
  std::fclose(file);
  if (length == sizeof bytes) return std::nullopt;
  return std::string(bytes, length);
}

}  // namespace

std::u16string unfinished_pass_path(const std::u16string& container_path) {
  return container_path + u".unfinished";
}

bool mark_unfinished_pass(const std::u16string& container_path, const std::uint8_t* container, std::uint32_t size,
                          BootPassMode mode) {
  const std::optional<Sha256Digest> identity = container_identity(container, size);
  return identity && platform::write_whole_file(unfinished_pass_path(container_path), marker_text(mode, *identity));
}

std::optional<BootPassMode> unfinished_pass(const std::u16string& container_path, const std::uint8_t* container,
                                            std::uint32_t size) {
  const std::u16string path = unfinished_pass_path(container_path);
  if (!platform::stat_path(path).exists) return std::nullopt;
  const std::optional<std::string> marker = read_marker(path);
  const std::optional<Sha256Digest> identity = container_identity(container, size);
  if (!marker || !identity) return std::nullopt;
  for (const BootPassMode mode : {BootPassMode::Fresh, BootPassMode::MasterReset}) {
    if (*marker == marker_text(mode, *identity)) return mode;
  }
  return std::nullopt;
}

void clear_unfinished_pass(const std::u16string& container_path) {
  platform::remove_file(unfinished_pass_path(container_path));
}
