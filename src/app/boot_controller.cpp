#include "boot_controller.h"

#include <string>

#include "command_line.h"
#include "report.h"

namespace {

struct BootController {
  bool stop_flag = false;
  RunOptions options;
  std::u16string container_path;
};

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
}

void open_step(BootController& run) {
  if (run.stop_flag) return;
  if (!file_exists(run.container_path)) {
    report_and_stop(run, u"Error: can't find device.bin");
  } else if (file_size(run.container_path) <= 16) {
    report_and_stop(run, u"Error: device.bin not an HXT3 TAVO DEVICE file.");
  }
}

int shut_down(BootController& run) {
  if (!run.stop_flag && run.options.use_log_file) report(run, u"Terminate.");
  process_folders() = Folders{};
  run.container_path.clear();
  return run.stop_flag ? 1 : 0;
}

}  // namespace

int run_device() {
  BootController run;
  start(run);
  open_step(run);
  return shut_down(run);
}
