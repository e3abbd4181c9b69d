#include "held_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "snapshot.h"
#include "unfinished_pass.h"

namespace {

// Largest container: its size is kept as a signed 32-bit value.
constexpr std::int64_t largest_container = 0x7FFFFFFF;
// Behind the device's bytes: the marker's length (none_held when there is
// none), then its text.
constexpr std::uint32_t none_held = 0xFFFFFFFF;
constexpr std::uint32_t marker_length_size = 4;

// A marker holds a few lines and, for a master reset, one line of 17 bytes
// per 4 KiB page of the container.
std::uint32_t marker_room(std::uint32_t device_size) { return 1024 + 17 * (device_size / 4096 + 2); }

struct HeldDevice {
  bool on = false;
  bool keep_first_read = false;
  FirstRead first_read;
  std::u16string path;
  platform::Mapping region;  // the device, then the marker
  std::uint32_t device_size = 0;
  std::uint32_t marker_at = 0;  // where its length lies in the region
  std::uint32_t marker_capacity = 0;
};
HeldDevice held;

// A region for a device of `size` bytes and its marker, none held yet. The
// marker begins on a page of its own: a power cut's watch of the device's
// pages must not take its writes for the device's.
std::optional<platform::Mapping> new_region(std::uint32_t size, std::uint32_t& marker_at, std::uint32_t& capacity) {
  const std::uint32_t page = platform::page_size();
  if (page == 0) return std::nullopt;
  const std::uint64_t slot = (std::uint64_t{size} + page - 1) / page * page;
  capacity = marker_room(size);
  const std::uint64_t total = slot + marker_length_size + capacity;
  if (total > UINT32_MAX) return std::nullopt;
  marker_at = static_cast<std::uint32_t>(slot);
  std::optional<platform::Mapping> region = platform::private_memory(static_cast<std::uint32_t>(total));
  if (region) write_le32(region->base, marker_at, none_held);
  return region;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole regular file at `path`, read into a new region.
bool read_into_memory(const std::u16string& path) {
  const platform::FileInfo info = platform::stat_path(path);
  if (!info.regular || info.size <= 0 || info.size > largest_container) return false;
  const auto size = static_cast<std::uint32_t>(info.size);
  const std::unique_ptr<std::FILE, FileCloser> file(platform::open_regular_file(path));
  if (!file) return false;
  std::uint32_t marker_at = 0;
  std::uint32_t capacity = 0;
  std::optional<platform::Mapping> region = new_region(size, marker_at, capacity);
  if (!region) return false;
  if (std::fread(region->base, 1, size, file.get()) != size) {
    platform::release_memory(*region);
    return false;
  }
  held.region = *region;
  held.device_size = size;
  held.marker_at = marker_at;
  held.marker_capacity = capacity;
  return true;
}

}  // namespace

void hold_devices_in_memory(bool keep_first_read) {
  held.on = true;
  held.keep_first_read = keep_first_read;
}

void stop_holding_devices() {
  platform::release_memory(held.region);
  held = HeldDevice{};
}
bool devices_held() { return held.on; }

bool open_held_device(const std::u16string& path, DeviceFile& device) {
  if (held.region.base == nullptr) {
    if (!read_into_memory(path)) return false;
    held.path = path;
    // A marker that cannot be held cannot belong to this container.
    const std::optional<std::string> marker = read_unfinished_pass_file(path);
    if (marker) hold_marker(*marker);
    if (held.keep_first_read) {
      held.first_read.bytes.assign(held.region.base, held.region.base + held.device_size);
      held.first_read.marker = marker.has_value();
    }
  } else if (path != held.path) {
    return false;
  }
  device.mapping = {held.region.base, held.device_size, -1};
  device.size = static_cast<std::int32_t>(held.device_size);
  return true;
}

bool grow_held_device(std::uint32_t size) {
  if (held.region.base == nullptr || size < held.device_size || size > largest_container) return false;
  std::uint32_t marker_at = 0;
  std::uint32_t capacity = 0;
  std::optional<platform::Mapping> region = new_region(size, marker_at, capacity);
  if (!region) return false;
  std::memcpy(region->base, held.region.base, held.device_size);
  const std::optional<std::string> marker = held_marker();
  platform::release_memory(held.region);
  held.region = *region;
  held.device_size = size;
  held.marker_at = marker_at;
  held.marker_capacity = capacity;
  if (marker) hold_marker(*marker);
  return true;
}

const FirstRead& held_first_read() { return held.first_read; }

std::optional<std::string> held_marker() {
  if (held.region.base == nullptr) return std::nullopt;
  const std::uint32_t length = read_le32(held.region.base, held.marker_at);
  if (length == none_held || length > held.marker_capacity) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(held.region.base + held.marker_at + marker_length_size);
  return std::string(text, length);
}

bool hold_marker(std::string_view text) {
  if (held.region.base == nullptr || text.size() > held.marker_capacity) return false;
  std::memcpy(held.region.base + held.marker_at + marker_length_size, text.data(), text.size());
  write_le32(held.region.base, held.marker_at, static_cast<std::uint32_t>(text.size()));
  return true;
}

bool drop_held_marker() {
  if (!held_marker()) return false;
  write_le32(held.region.base, held.marker_at, none_held);
  return true;
}

bool share_held_device() { return held.region.base != nullptr && platform::share_with_later_children(held.region); }
