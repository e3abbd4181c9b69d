#include "boot_controller.h"

#include <string>

#include "command_line.h"
#include "container.h"
#include "firmware_header.h"
#include "report.h"

namespace {

struct BootController {
  bool stop_flag = false;
  RunOptions options;
  std::u16string container_path;
  BootPassMode pass_mode = BootPassMode::Normal;
  DeviceFile device;
};

// What follows a boot pass: the open step again, or the shut-down.
enum class AfterPass { open_again, shut_down };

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

// Checks the chosen image's header; a skipped image is not loaded and not started.
void check_and_load(BootController& run, const ValidationOutcome& chosen) {
  const HeaderCheck header = check_firmware_header(chosen.image, chosen.image_length);
  if (header.verdict == HeaderVerdict::fail) report_and_stop(run, header.message);
}

AfterPass boot_pass(BootController& run) {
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
      check_and_load(run, outcome);
      return AfterPass::shut_down;
  }
  return AfterPass::shut_down;
}

int shut_down(BootController& run) {
  if (!run.stop_flag && run.options.use_log_file) report(run, u"Terminate.");
  process_folders() = Folders{};
  run.container_path.clear();
  close_device_file(run.device);
  return run.stop_flag ? 1 : 0;
}

}  // namespace

int run_device() {
  BootController run;
  start(run);
  do {
    open_step(run);
  } while (boot_pass(run) == AfterPass::open_again);
  return shut_down(run);
}
