#include "boot_controller.h"

#include <cstdint>
#include <string>

#include "byte_order.h"
#include "command_line.h"
#include "container.h"
#include "device_memory.h"
#include "firmware_entry.h"
#include "firmware_header.h"
#include "firmware_load.h"
#include "host_services.h"
#include "imports.h"
#include "library_cache.h"
#include "platform.h"
#include "report.h"

namespace {

constexpr char16_t init_device_message[] = u"Error: can't init TAVO Device";
constexpr char16_t free_device_message[] = u"Error: can't free tavo device";

struct BootController {
  bool stop_flag = false;
  RunOptions options;
  std::u16string container_path;
  BootPassMode pass_mode = BootPassMode::Normal;
  DeviceFile device;
  DeviceMemory memory;
};

// What follows a boot pass: the open step again, another pass on the same
// mapping, or the shut-down.
enum class AfterPass { open_again, boot_again, shut_down };

void report(const BootController& run, std::u16string_view text) { report_message(run.options.use_log_file, text); }

void report_and_stop(BootController& run, std::u16string_view text) {
  report(run, text);
  run.stop_flag = true;
}

void start(BootController& run) {
  // Logging until the command line says otherwise, so that a failure to read it is not shown in a box.
  run.options.use_log_file = true;
  if (!parse_command_line(process_folders(), run.options)) {
    report_and_stop(run, u"Error: param not ok");
    return;
  }
  if (run.options.use_log_file) report(run, u"Started.");
  const Folders& folders = process_folders();
  run.container_path = compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, u"device.bin");
  run.pass_mode = run.options.master_reset ? BootPassMode::MasterReset : BootPassMode::Normal;
  const auto services = host_service_table();
  install_host_services(services.data(), services.size());
}

void open_step(BootController& run) {
  if (run.stop_flag) return;
  if (!file_exists(run.container_path)) {
    report_and_stop(run, missing_message);
  } else if (file_size(run.container_path) <= shortest_refused_file) {
    report_and_stop(run, too_short_message);
  } else if (!open_device_file(run.container_path, run.device)) {
    report_and_stop(run, open_failed_message);
  }
}

// What the host services answer while this pass's firmware is linked and runs.
void publish_host_state(const BootController& run, const DeviceSizes& pages) {
  HostState state;
  state.memory = run.memory;
  state.code_length = pages.code_size * run.memory.page_size;
  state.data_length = pages.data_size * run.memory.page_size;
  state.serial_flash_base = platform::to_address(run.device.mapping.base);
  const Folders& folders = process_folders();
  state.library_base_folder = library_base_folder(folders).value_or(u"");
  state.device_folder = folders.device_folder.value_or(u"");
  set_host_state(state);
}

// Checks the chosen image's header and loads it. The entry table's entry cell
// stays 0 when the firmware must not start: a skipped image, a failed load.
EntryTable check_and_load(BootController& run, const ValidationOutcome& chosen) {
  const HeaderCheck header = check_firmware_header(chosen.image, chosen.image_length);
  if (header.verdict == HeaderVerdict::fail) report_and_stop(run, header.message);
  if (header.verdict != HeaderVerdict::pass) return EntryTable{};
  LoadRequest request;
  request.image = chosen.image;
  request.image_length = chosen.image_length;
  request.mode = run.pass_mode;
  request.nvol_end = platform::to_address(run.device.mapping.base) + run.device.mapping.size;
  request.report = [&run](std::u16string_view text) { report(run, text); };
  return load_firmware(request, run.memory);
}

// Calls the entry when the load left one; a firmware that does not return
// (a fault, or the runner's error from a host service) cancels its boot action.
void run_firmware(BootController& run, const EntryTable& entries, std::uint8_t boot_state) {
  if (entries.entry_cell == 0) return;
  const std::uint32_t entry = read_le32(platform::to_pointer(entries.entry_cell), 0);
  if (entry == 0) return;
  if (!call_firmware_entry(entry, boot_state)) {
    clear_boot_action();
    report(run, firmware_exception_message);
  }
}

AfterPass after_firmware(BootController& run) {
  switch (boot_action()) {
    case 1:
      run.pass_mode = BootPassMode::Normal;
      return AfterPass::boot_again;
    case 2:
      run.pass_mode = BootPassMode::MasterReset;
      close_device_file(run.device);
      return AfterPass::open_again;
    default:
      return AfterPass::shut_down;
  }
}

AfterPass boot_pass(BootController& run) {
  clear_boot_action();
  if (run.stop_flag) return AfterPass::shut_down;
  DeviceSizes sizes;
  const ValidationOutcome outcome = validate_container(run.container_path, run.device, run.pass_mode, sizes);
  switch (outcome.result) {
    case ValidationResult::failed:
      report_and_stop(run, outcome.message);
      return AfterPass::shut_down;
    case ValidationResult::extended:
      run.pass_mode = BootPassMode::Fresh;
      return AfterPass::open_again;
    case ValidationResult::ready:
      break;
  }
  run.memory = DeviceMemory{};
  run.memory.nvol_base = platform::to_address(outcome.nvol_base);
  if (!reserve_device_memory(sizes, run.memory)) {
    report_and_stop(run, init_device_message);
    return AfterPass::shut_down;
  }
  publish_host_state(run, sizes);
  const EntryTable entries = check_and_load(run, outcome);
  if (!run.stop_flag) run_firmware(run, entries, outcome.boot_state);
  if (run.stop_flag) return AfterPass::shut_down;
  if (!release_device_memory(run.memory)) report(run, free_device_message);
  return after_firmware(run);
}

int shut_down(BootController& run) {
  if (!run.stop_flag && run.options.use_log_file) report(run, u"Terminate.");
  unload_import_libraries();
  process_folders() = Folders{};
  run.container_path.clear();
  close_device_file(run.device);
  return run.stop_flag ? 1 : 0;
}

}  // namespace

int run_device() {
  BootController run;
  start(run);
  AfterPass next = AfterPass::open_again;
  while (next != AfterPass::shut_down) {
    if (next == AfterPass::open_again) open_step(run);
    next = boot_pass(run);
  }
  return shut_down(run);
}
