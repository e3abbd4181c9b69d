#include "container.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "held_device.h"
#include "power_cut.h"
#include "signatures.h"
#include "unfinished_pass.h"

namespace {

std::uint32_t process_boot_mode = 0;

constexpr std::uint32_t map_word(int index) { return container_map_offset + 4 * static_cast<std::uint32_t>(index); }

constexpr std::uint8_t fresh_boot_state = 0x80;
constexpr std::uint8_t master_reset_boot_state = 0x83;
constexpr std::uint8_t pending_selection = 0xFF;

// Largest size a container may have: its size is kept as a signed 32-bit value.
constexpr std::uint32_t largest_container = 0x7FFFFFFF;

bool fits(std::uint64_t end, std::uint32_t size) { return end <= size; }

PassPlan refuse(PassPlan plan, const char16_t* message) {
  plan.decision = PassDecision::failed;
  plan.message = message;
  return plan;
}

// The delivered file must end exactly with a base image that verifies, and
// the full size must leave room for the boot control block; only then is the
// file worth extending. A first boot cut during its extension (a Fresh pass
// on a file still short) may have left it anywhere between the two sizes.
PassPlan plan_extension(const std::uint8_t* c, PassPlan plan, BootPassMode mode) {
  const std::uint32_t n = plan.file_size;
  const std::uint32_t m = plan.map.base_image_offset;
  std::uint32_t t = 0;
  if (!chosen_image_fits(c, n, m, t) || t == 0) return refuse(plan, size_message);
  if (std::uint64_t{m} + t != n && mode != BootPassMode::Fresh) return refuse(plan, size_message);
  if (!verify_firmware_image(c + m, t, n - m)) return refuse(plan, size_message);
  if (plan.full_size > largest_container) return refuse(plan, size_message);
  if (!fits(std::uint64_t{plan.map.nvol_area_offset} + boot_control_size, plan.full_size)) {
    return refuse(plan, size_message);
  }
  plan.decision = PassDecision::extend;
  return plan;
}

// Fresh: everything behind the base image becomes 0xFF, then the boot control
// block is marked.
PassPlan plan_fresh(const std::uint8_t* c, PassPlan plan) {
  const std::uint32_t n = plan.file_size;
  const std::uint32_t m = plan.map.base_image_offset;
  std::uint32_t t = 0;
  if (!chosen_image_fits(c, n, m, t) || t == 0) return refuse(plan, size_message);
  plan.image_offset = m;
  plan.erase[0] = {m + t, n};
  plan.write_control = true;
  plan.control = {fresh_boot_state, 0, 0};
  plan.boot_state = fresh_boot_state;
  plan.decision = PassDecision::ready;
  return plan;
}

// Master reset: the alternate area and the non-volatile data behind the boot
// control block become 0xFF. An alternate area that is reversed or reaches into
// the signed fixed part would destroy what the next pass needs, so it is
// refused before anything is written.
PassPlan plan_master_reset(PassPlan plan) {
  const ContainerMap& map = plan.map;
  if (map.alt_area_offset < fixed_part_size || map.alt_area_offset > map.nvol_area_offset) {
    return refuse(plan, size_message);
  }
  plan.image_offset = map.base_image_offset;
  plan.erase[0] = {map.alt_area_offset, map.nvol_area_offset};
  plan.erase[1] = {map.nvol_area_offset + boot_control_size, plan.file_size};
  plan.write_control = true;
  plan.control = {master_reset_boot_state, 0, 0};
  plan.boot_state = master_reset_boot_state;
  plan.decision = PassDecision::ready;
  return plan;
}

std::uint32_t slot2_offset(const ContainerMap& map) {
  const std::uint64_t offset = std::uint64_t{map.alt_area_offset} + map.alt_slot2_offset;
  // Past 4 GiB it cannot fit any container; keep it past every size.
  return offset > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(offset);
}

// Normal: states 1 and 2 ask for the slot that boot_select names.
PassPlan plan_normal(const std::uint8_t* c, PassPlan plan) {
  const BootControl control = read_boot_control(c + plan.map.nvol_area_offset);
  const std::uint8_t state = control.boot_state & 0x7F;
  plan.image_offset = plan.map.base_image_offset;
  if (state == 1 || state == 2) {
    if (control.boot_select == 1) {
      plan.image_offset = plan.map.alt_area_offset;
    } else if (control.boot_select == 2) {
      plan.image_offset = slot2_offset(plan.map);
    } else if (control.boot_select == pending_selection) {
      plan.image_offset = plan.map.alt_area_offset;
      plan.take_up_pending = true;
      plan.write_control = true;
      plan.control = {control.boot_state, 1, 1};
    }
  }
  plan.boot_state = control.boot_state;
  plan.decision = PassDecision::ready;
  return plan;
}

PassPlan plan_full_size(const std::uint8_t* c, PassPlan plan, BootPassMode mode) {
  if (!fits(std::uint64_t{plan.map.nvol_area_offset} + boot_control_size, plan.file_size)) {
    return refuse(plan, size_message);
  }
  switch (mode) {
    case BootPassMode::Fresh:
      return plan_fresh(c, plan);
    case BootPassMode::MasterReset:
      return plan_master_reset(plan);
    case BootPassMode::Normal:
      break;
  }
  return plan_normal(c, plan);
}

std::uint32_t checked_size(const DeviceFile& device) {
  if (device.mapping.base == nullptr || device.size <= 0) return 0;
  return std::min(static_cast<std::uint32_t>(device.size), device.mapping.size);
}

// Grows the closed file to its full size through a short-lived handle of its
// own; a device held in memory grows there.
bool extend_file(const std::u16string& path, std::uint32_t size, std::uint32_t full_size) {
  if (devices_held()) return grow_held_device(full_size);
  platform::File file = platform::open_read_write(path);
  if (file.handle < 0) return false;
  const bool resized = extend_container_file(file, size, full_size);
  platform::close(file);
  return resized;
}

// Page by page from the front: the pages are first written in the same order
// whatever order the C library's memset writes in, so that a power cut's
// event numbers name the same writes on every system.
void erase(std::uint8_t* c, const ByteRange& range) {
  const std::uint32_t page = platform::page_size();
  for (std::uint32_t at = range.begin; at < range.end;) {
    const std::uint32_t next = std::min(range.end, (at / page + 1) * page);
    std::memset(c + at, 0xFF, next - at);
    at = next;
  }
}

void apply_writes(std::uint8_t* c, const PassPlan& plan) {
  for (const ByteRange& range : plan.erase) erase(c, range);
  if (plan.write_control) write_boot_control(c + plan.map.nvol_area_offset, plan.control);
  if (plan.take_up_pending) process_boot_mode = 1;
}

ValidationOutcome failed(const char16_t* message) { return {ValidationResult::failed, message}; }

}  // namespace

ContainerMap read_container_map(const std::uint8_t* container) {
  return {read_le32(container, map_word(2)), read_le32(container, map_word(3)), read_le32(container, map_word(5)),
          read_le32(container, map_word(6))};
}

void write_container_map(std::uint8_t* container, const ContainerMap& map) {
  write_le32(container, map_word(2), map.base_image_offset);
  write_le32(container, map_word(3), map.alt_area_offset);
  write_le32(container, map_word(5), map.nvol_area_offset);
  write_le32(container, map_word(6), map.alt_slot2_offset);
}

DeviceSizes read_device_sizes(const std::uint8_t* container) {
  return {read_be32(container, device_sizes_offset), read_be32(container, device_sizes_offset + 4),
          read_be32(container, device_sizes_offset + 8), read_be32(container, device_sizes_offset + 12)};
}

void write_device_sizes(std::uint8_t* container, const DeviceSizes& sizes) {
  write_be32(container, device_sizes_offset, sizes.code_size);
  write_be32(container, device_sizes_offset + 4, sizes.data_size);
  write_be32(container, device_sizes_offset + 8, sizes.storage_size_1);
  write_be32(container, device_sizes_offset + 12, sizes.storage_size_2);
}

std::uint32_t full_size(const DeviceSizes& sizes) { return sizes.storage_size_1 + sizes.storage_size_2; }

BootControl read_boot_control(const std::uint8_t* block) { return {block[0], block[1], block[2]}; }

void write_boot_control(std::uint8_t* block, const BootControl& control) {
  block[0] = control.boot_state;
  block[1] = control.boot_select;
  block[2] = control.boot_taken;
}

bool open_device_file(const std::u16string& path, DeviceFile& device) {
  if (devices_held()) {
    if (!open_held_device(path, device)) return false;
    watch_container_writes(path, device.mapping);
    return true;
  }
  const platform::FileInfo info = platform::stat_path(path);
  device.size = info.exists && info.size <= largest_container ? static_cast<std::int32_t>(info.size) : 0;
  device.file = platform::open_read_write(path);
  if (device.file.handle < 0) return false;
  device.mapping = platform::map_whole_file(device.file);
  if (device.mapping.base == nullptr) {
    platform::close(device.file);
    return false;
  }
  watch_container_writes(path, device.mapping);
  return true;
}

void close_device_file(DeviceFile& device) {
  if (devices_held() && device.mapping.base != nullptr) {
    stop_watching_container_writes();
    device.mapping = {};
    return;
  }
  if (device.file.handle < 0) return;
  stop_watching_container_writes();
  platform::unmap(device.mapping);
  platform::close(device.file);
}

PassPlan plan_boot_pass(const std::uint8_t* container, std::uint32_t size, BootPassMode mode) {
  PassPlan plan;
  plan.file_size = size;
  if (size < sizeof container_magic || std::memcmp(container, container_magic, sizeof container_magic) != 0) {
    return refuse(plan, magic_message);
  }
  if (size <= fixed_part_size || container[8] != container_major || container[9] != container_minor) {
    return refuse(plan, version_message);
  }
  if (!verify_device_certificate(container + spec_head_offset)) return refuse(plan, certificate_message);
  if (!verify_device_spec(container + spec_head_offset)) return refuse(plan, spec_message);
  plan.sizes = read_device_sizes(container);
  plan.map = read_container_map(container);
  plan.full_size = full_size(plan.sizes);
  if (plan.full_size < size) return refuse(plan, size_message);
  if (plan.full_size > size) return plan_extension(container, plan, mode);
  return plan_full_size(container, plan, mode);
}

bool chosen_image_fits(const std::uint8_t* container, std::uint32_t size, std::uint32_t offset,
                       std::uint32_t& length) {
  if (!fits(std::uint64_t{offset} + image_length_offset + 4, size)) return false;
  const std::uint32_t t = read_be32(container, offset + image_length_offset);
  if (!fits(std::uint64_t{offset} + t, size)) return false;
  length = t;
  return true;
}

ValidationOutcome validate_container(const std::u16string& path, DeviceFile& device, BootPassMode mode,
                                     DeviceSizes& sizes) {
  begin_write_pass();
  std::uint8_t* const c = device.mapping.base;
  const std::uint32_t n = checked_size(device);
  const std::optional<BootPassMode> resumed = unfinished_pass(path, c, n);
  if (resumed) mode = *resumed;
  const PassPlan plan = plan_boot_pass(c, n, mode);
  sizes = plan.sizes;
  if (plan.decision == PassDecision::failed) return failed(plan.message);
  if (plan.decision == PassDecision::extend) {
    if (mark_unfinished_pass(path, c, n, BootPassMode::Fresh) == MarkResult::not_written) {
      return failed(first_boot_unmarked_message);
    }
    close_device_file(device);
    if (!extend_file(path, n, plan.full_size)) return failed(size_message);
    return {ValidationResult::extended};
  }
  bool unfinished = resumed.has_value();
  if (!resumed && mode != BootPassMode::Normal) {
    const MarkResult marked = mark_unfinished_pass(path, c, n, mode);
    if (marked == MarkResult::not_written) {
      return failed(mode == BootPassMode::Fresh ? first_boot_unmarked_message : master_reset_unmarked_message);
    }
    unfinished = marked == MarkResult::written;
  }
  apply_writes(c, plan);
  std::uint32_t length = 0;
  if (!chosen_image_fits(c, n, plan.image_offset, length) ||
      !verify_firmware_image(c + plan.image_offset, length, n - plan.image_offset)) {
    return failed(image_signature_message);
  }
  return {ValidationResult::ready, nullptr, c + plan.image_offset, length, plan.boot_state,
          c + plan.map.nvol_area_offset, mode, unfinished};
}

std::uint32_t boot_mode() { return process_boot_mode; }
