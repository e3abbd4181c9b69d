// One boot pass short of calling the firmware's entry. The input is first a
// container file: opened and mapped as the runner does, validated in each
// pass mode on a fresh copy (the pass writes into the mapping), a file that
// had to be extended opened again for its first-boot pass, and a ready image
// checked and loaded into the device areas. As random bytes rarely pass the
// signatures, the input is then also taken as a firmware image on its own:
// its checksums sealed so that the header check can pass, then checked and
// loaded on a first boot, code, data and non-volatile sections alike.
// Imports bind to fake host services and library loads are refused; the
// resolver, which a 64-bit build cannot call, leaves through its guard.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "byte_order.h"
#include "container.h"
#include "device_memory.h"
#include "fake_imports.h"
#include "firmware_header.h"
#include "firmware_load.h"
#include "fuzz_support.h"
#include "imports.h"
#include "platform.h"
#include "raw_image.h"
#include "unfinished_pass.h"

namespace {

// A scratch hint above this is lowered, so that one run stays short: the
// load's regions grow with it and an XZ section commits all of its region.
constexpr std::uint32_t largest_scratch_hint = 1u << 20;
constexpr std::uint32_t nvol_pages = 4;

std::filesystem::path container_file;

void ignore_report(std::u16string_view) {}

void remove_container_file() {
  std::error_code ignored;
  std::filesystem::remove(container_file, ignored);
}

void write_file(const std::uint8_t* data, std::size_t size) {
  std::ofstream out(container_file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  FUZZ_CHECK(out.good());
}

void load_image(const std::uint8_t* image, std::uint32_t length, BootPassMode mode, DeviceMemory& memory,
                std::uint32_t nvol_end) {
  if (check_firmware_header(image, length).verdict != HeaderVerdict::pass) return;
  const LoadRequest request{image, length, mode, nvol_end, ignore_report, {}, {}};
  load_firmware(request, memory);
}

void boot_pass_on_file(const std::uint8_t* data, std::size_t size, BootPassMode mode) {
  write_file(data, size);
  const std::u16string path = container_file.u16string();
  DeviceFile device;
  if (!open_device_file(path, device)) return;
  DeviceSizes sizes;
  ValidationOutcome outcome = validate_container(path, device, mode, sizes);
  if (outcome.result == ValidationResult::extended) {
    mode = BootPassMode::Fresh;
    if (!open_device_file(path, device)) return;
    outcome = validate_container(path, device, mode, sizes);
  }
  if (outcome.result == ValidationResult::ready) {
    const std::uint8_t* base = device.mapping.base;
    FUZZ_CHECK(outcome.image >= base && outcome.image_length <= device.mapping.size - (outcome.image - base));
    DeviceMemory memory;
    memory.nvol_base = platform::to_address(outcome.nvol_base);
    if (reserve_device_memory(sizes, memory)) {
      load_image(outcome.image, outcome.image_length, outcome.mode, memory,
                 platform::to_address(base) + device.mapping.size);
      FUZZ_CHECK(release_device_memory(memory));
    }
  }
  close_device_file(device);
  // A marker left by one input would change the pass of the next.
  clear_unfinished_pass(path);
}

// The stored checksum of a section that lies inside the image made to match.
void seal_section(std::vector<std::uint8_t>& image, std::uint32_t checksum_field, std::uint32_t offset_field,
                  std::uint32_t length_field) {
  const std::uint32_t length = read_be32(image.data(), length_field);
  // Where an empty section points does not matter.
  const std::uint32_t offset = length == 0 ? 0 : read_be32(image.data(), offset_field);
  if (section_fits(offset, length, static_cast<std::uint32_t>(image.size()))) {
    devkit::seal_section_checksum(image, checksum_field, offset, length);
  }
}

void boot_pass_on_image(const std::uint8_t* data, std::size_t size) {
  if (size < firmware_header_size) return;
  std::vector<std::uint8_t> image(data, data + size);
  namespace f = header_field;
  const std::uint32_t hint = read_be32(image.data(), f::scratch_hint);
  write_be32(image.data(), f::scratch_hint, std::min(hint, largest_scratch_hint));
  seal_section(image, f::code_checksum, f::code_offset, f::code_length);
  seal_section(image, f::data_checksum, f::data_offset, f::data_length);
  devkit::seal_image_header(image);

  const std::uint32_t page = platform::page_size();
  DeviceSizes sizes{16 * page, 16 * page, page, nvol_pages * page};
  DeviceMemory memory;
  GuardedReservation nvol(nvol_pages);
  FUZZ_CHECK(platform::commit(nvol.base, nvol_pages * page, platform::Access::read_write));
  memory.nvol_base = nvol.base;
  FUZZ_CHECK(reserve_device_memory(sizes, memory));
  load_image(image.data(), static_cast<std::uint32_t>(image.size()), BootPassMode::Fresh, memory,
             nvol.base + nvol_pages * page);
  FUZZ_CHECK(release_device_memory(memory));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_fake_imports();
  container_file = std::filesystem::temp_directory_path() /
                   ("boot_pass_fuzz-" + std::to_string(platform::process_id()) + "-device.bin");
  std::atexit(remove_container_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The open step refuses such short files before opening them.
  if (size > static_cast<std::size_t>(shortest_refused_file)) {
    for (const BootPassMode mode : {BootPassMode::Normal, BootPassMode::Fresh, BootPassMode::MasterReset}) {
      boot_pass_on_file(data, size, mode);
    }
  }
  boot_pass_on_image(data, size);
  return 0;
}
