#include "boot_controller.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "byte_order.h"
#include "command_line.h"
#include "container.h"
#include "coverage.h"
#include "crash_report.h"
#include "device_memory.h"
#include "device_state.h"
#include "editor_plugin.h"
#include "exit_code.h"
#include "firmware_entry.h"
#include "firmware_header.h"
#include "firmware_load.h"
#include "forked_run.h"
#include "guard.h"
#include "host_services.h"
#include "imports.h"
#include "library_cache.h"
#include "platform.h"
#include "report.h"
#include "snapshot_boot.h"
#include "unfinished_pass.h"

namespace {

constexpr char16_t init_device_message[] = u"Error: can't init TAVO Device";
constexpr char16_t free_device_message[] = u"Error: can't free tavo device";
constexpr char16_t timer_refused_message[] = u"Error: the firmware's time limit could not be set up.";
constexpr char16_t out_of_memory_message[] = u"Error: out of memory.";

// The debugger wait: one publication of the remaining count a second.
constexpr int debugger_wait_seconds = 120;
constexpr std::uint32_t debugger_wait_step_ms = 1000;

struct BootController {
  bool stop_flag = false;
  // What the exit code tells besides the stop flag.
  RunOutcome outcome;
  ExitCodes exit_codes = ExitCodes::ide;
  RunOptions options;
  std::u16string container_path;
  BootPassMode pass_mode = BootPassMode::Normal;
  DeviceFile device;
  DeviceMemory memory;
  // For the crash report: the pass counted from 1 and the image it booted.
  std::uint32_t pass = 0;
  const std::uint8_t* image = nullptr;
  std::uint32_t image_length = 0;
  // With -timeout: what the run says when the firmware did not return in
  // time, and, ready beforehand, the line for a firmware that could not be
  // stopped safely (nothing may be built at that moment).
  std::string timeout_message;
  std::string unstoppable_line;
  // DEVRUNNER_COVERAGE's folder; empty when no coverage is written.
  std::u16string coverage_folder;
};

// What follows a boot pass: the open step again, another pass on the same
// mapping, or the shut-down.
enum class AfterPass { open_again, boot_again, shut_down };

void report(const BootController& run, std::u16string_view text) { report_message(run.options.use_log_file, text); }

// The firmware's time limit, for the guard; its stop range is set per call.
// A firmware that cannot be stopped in its own code ends the process with
// the timeout's message and why there was no shut-down.
platform::GuardTimer time_limit(const BootController& run) {
  platform::GuardTimer timer;
  timer.timeout_ms = run.options.timeout_seconds * 1000;
  timer.unstoppable_line = run.unstoppable_line.c_str();
  timer.unstoppable_exit_code = exit_code(RunOutcome{.fatal = true, .timed_out = true}, run.exit_codes);
  return timer;
}

void report_and_stop(BootController& run, std::u16string_view text) {
  report(run, text);
  run.stop_flag = true;
}

// A failure that the run goes on after.
void report_failure(BootController& run, std::u16string_view text) {
  report(run, text);
  run.outcome.failure_reported = true;
}

// The crash report of a firmware call that did not come back: where the
// runner's own reports go, whatever the reporting mode; the symbols are
// looked for beside the container.
void report_crash_of(const BootController& run, const char* call) {
  const Folders& folders = process_folders();
  CrashScene scene;
  scene.pass = run.pass;
  scene.mode = run.pass_mode;
  scene.call = call;
  scene.image = run.image;
  scene.image_length = run.image_length;
  scene.areas = {run.memory.code_base, run.memory.code_end, run.memory.code_commit,
                 run.memory.data_base, run.memory.data_end,
                 run.memory.nvol_base, platform::to_address(run.device.mapping.base) + run.device.mapping.size};
  if (const char16_t* message = last_runner_error()) scene.runner_error = message;
  scene.timeout_seconds = run.options.timeout_seconds;
  scene.report_folder = report_folder(folders);
  scene.container_folder = compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, u"");
  report_crash(scene);
}

// The counters of the firmware that ran in this pass, however its calls
// ended, while its memory is still there.
void write_pass_coverage(const BootController& run) {
  if (run.coverage_folder.empty() || run.image == nullptr) return;
  const Folders& folders = process_folders();
  CoverageScene scene;
  scene.folder = run.coverage_folder;
  scene.symbol_file = compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, symbol_file_name);
  scene.image = run.image;
  scene.image_length = run.image_length;
  scene.code_base = run.memory.code_base;
  const DeviceMemory& memory = run.memory;
  scene.readable = {{memory.code_base, platform::to_pointer(memory.code_base), memory.code_commit - memory.code_base},
                    {memory.data_base, platform::to_pointer(memory.data_base), memory.data_commit - memory.data_base}};
  write_coverage(scene);
}

std::u16string number_text(std::uint32_t value, const char* format) {
  char digits[16];
  std::snprintf(digits, sizeof digits, format, value);
  return platform::from_utf8(digits);
}
std::u16string decimal_text(std::uint32_t value) { return number_text(value, "%u"); }
// Lower case, no prefix, no leading zeros: the form the IDE reads addresses in.
std::u16string hex_text(std::uint32_t value) { return number_text(value, "%x"); }

void start_editor_plugin(const RunOptions& options, const Folders& folders) {
  EditorPluginOptions plugin;
  plugin.editor_number = options.editor_number;
  plugin.editor_debug = options.editor_debug;
  plugin.base_folder = folders.base_folder.value_or(u"");
  plugin.device_folder = folders.device_folder.value_or(u"");
  set_editor_plugin_options(plugin);
}

void set_timeout_texts(BootController& run) {
  run.timeout_message = "Error: the firmware did not return within " + std::to_string(run.options.timeout_seconds) + " s.";
  run.unstoppable_line = run.timeout_message +
                         " It was not in its own code, where alone it can be stopped safely, and the run ends at once"
                         " without its shut-down.\n";
}

void start(BootController& run, std::u16string_view executable_path, std::u16string_view command_line) {
  // Logging until the command line says otherwise, so that a failure to read it is not shown in a box.
  run.options.use_log_file = true;
  run.exit_codes = exit_codes_of(platform::environment_variable(ci_exit_codes_variable));
  clear_failed_self_check();
  if (!parse_command_line_text(executable_path, command_line, process_folders(), run.options)) {
    report_and_stop(run, u"Error: param not ok");
    return;
  }
  take_snapshot_options(run.options);
  if (run.options.use_log_file) report(run, u"Started.");
  set_timeout_texts(run);
  run.coverage_folder = coverage_folder();
  const Folders& folders = process_folders();
  if (ide_mode(run.options)) {
    state_init(folders.base_folder, folders.device_folder);
    state_set(u"Load", u"Start");
  }
  run.container_path = compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, u"device.bin");
  run.pass_mode = run.options.master_reset ? BootPassMode::MasterReset : BootPassMode::Normal;
  const auto services = host_service_table();
  install_host_services(services.data(), services.size());
  start_editor_plugin(run.options, folders);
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

void firmware_failed(BootController& run) {
  clear_boot_action();
  run.outcome.firmware_exception = true;
  report(run, firmware_exception_message);
}

// A firmware call (the resolver or the entry) that does not return (an
// exception, or the runner's error from a host service) cancels its boot
// action; one stopped by the timeout, or whose time limit could not be set
// up, ends the run as a failure.
void call_failed(BootController& run, const char* call) {
  end_forked_run_after(platform::last_guarded_fault());
  const platform::FaultKind kind = platform::last_guarded_fault().kind;
  if (kind == platform::FaultKind::timer_refused) {
    clear_boot_action();
    report_and_stop(run, timer_refused_message);
    return;
  }
  // Told before the crash report, which may run out of memory.
  const bool timed_out = kind == platform::FaultKind::timed_out;
  if (timed_out) {
    run.outcome.timed_out = true;
  } else {
    run.outcome.firmware_exception = true;
  }
  report_crash_of(run, call);
  if (!timed_out) {
    firmware_failed(run);
    return;
  }
  clear_boot_action();
  report_and_stop(run, platform::from_utf8(run.timeout_message));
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
  request.report = [&run](std::u16string_view text) { report_failure(run, text); };
  request.resolver_failed = [&run] { call_failed(run, "resolver"); };
  request.resolver_timer = time_limit(run);
  run.image = chosen.image;
  run.image_length = chosen.image_length;
  return load_firmware(request, run.memory);
}

// Calls the entry when the load left one. The cell's offset comes from the
// image: a cell outside the committed code cannot be read, and fails the way
// reading it would.
void run_firmware(BootController& run, const EntryTable& entries, std::uint8_t boot_state) {
  if (entries.entry_cell == 0) return;
  if (!in_committed_code(run.memory, entries.entry_cell, 4)) {
    firmware_failed(run);
    return;
  }
  const std::uint32_t entry = read_le32(platform::to_pointer(entries.entry_cell), 0);
  if (entry != 0 && !call_firmware_entry(entry, boot_state, firmware_timer(run.memory, time_limit(run)))) {
    call_failed(run, "entry");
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

void publish_addresses(const BootController& run) {
  state_set(u"ProcessId", decimal_text(platform::process_id()));
  state_set(u"code_base", hex_text(run.memory.code_base));
  state_set(u"data_base", hex_text(run.memory.data_base));
  state_set(u"nvol_base", hex_text(run.memory.nvol_base));
}

// Ends after the given seconds, or one second after the IDE's "Debugger" value
// begins with "Ready". The value is looked for below the countdown line, so
// the countdown's own value never ends the wait.
void wait_for_debugger() {
  int remaining = debugger_wait_seconds;
  while (remaining > 0) {
    state_set(u"WaitForDebugger", decimal_text(static_cast<std::uint32_t>(remaining)));
    platform::sleep_ms(debugger_wait_step_ms);
    --remaining;
    const std::optional<std::u16string> debugger = state_get(u"Debugger");
    if (debugger && debugger->starts_with(u"Ready")) remaining = 0;
  }
}

// Tells the IDE that the load is over and, unless the pass failed, that the
// device runs; in debug mode only once the debugger is there.
void announce_run(const BootController& run) {
  if (!ide_mode(run.options)) return;
  state_set(u"Load", u"End");
  if (run.stop_flag) return;
  if (run.options.debug) wait_for_debugger();
  state_set(u"Device", u"Running");
}

struct PassFirmware {
  EntryTable entries;
  std::uint8_t boot_state = 0;
};

// Validation, reservation, the IDE's addresses, the header check and the load.
// `extended` asks for the open step; otherwise the firmware to start, if any.
std::optional<PassFirmware> prepare_pass(BootController& run) {
  PassFirmware firmware;
  if (run.stop_flag) return firmware;
  DeviceSizes sizes;
  const ValidationOutcome outcome = validate_container(run.container_path, run.device, run.pass_mode, sizes);
  switch (outcome.result) {
    case ValidationResult::failed:
      report_and_stop(run, outcome.message);
      return firmware;
    case ValidationResult::extended:
      return std::nullopt;
    case ValidationResult::ready:
      break;
  }
  run.pass_mode = outcome.mode;
  run.memory = DeviceMemory{};
  run.memory.nvol_base = platform::to_address(outcome.nvol_base);
  if (!reserve_device_memory(sizes, run.memory)) {
    report_and_stop(run, init_device_message);
    return firmware;
  }
  if (ide_mode(run.options)) publish_addresses(run);
  publish_host_state(run, sizes);
  firmware.entries = check_and_load(run, outcome);
  // A master reset made all its writes in the validation; a first boot's
  // last is the load's non-volatile initial contents, which a load that left
  // no entry may not have reached: the next start runs that pass again.
  const bool pass_done = outcome.mode != BootPassMode::Fresh || firmware.entries.entry_cell != 0;
  if (outcome.unfinished && pass_done) clear_unfinished_pass(run.container_path);
  firmware.boot_state = outcome.boot_state;
  return firmware;
}

AfterPass boot_pass(BootController& run) {
  clear_boot_action();
  clear_last_runner_error();
  ++run.pass;
  run.image = nullptr;
  const std::optional<PassFirmware> firmware = prepare_pass(run);
  if (!firmware) {
    run.pass_mode = BootPassMode::Fresh;
    return AfterPass::open_again;
  }
  announce_run(run);
  if (!run.stop_flag && snapshot_entry({run.container_path, run.device.mapping, run.memory.nvol_base, run.pass_mode,
                                        run.image, run.image_length, run.options.master_reset, run.pass})) {
    run_firmware(run, firmware->entries, firmware->boot_state);
  }
  write_pass_coverage(run);
  if (run.stop_flag) return AfterPass::shut_down;
  if (!release_device_memory(run.memory)) report_failure(run, free_device_message);
  return after_firmware(run);
}

int shut_down(BootController& run) {
  if (!run.stop_flag && run.options.use_log_file) report(run, u"Terminate.");
  close_editor_plugin();
  unload_import_libraries();
  process_folders() = Folders{};
  run.container_path.clear();
  if (ide_mode(run.options)) state_release();
  close_device_file(run.device);
  run.outcome.fatal = run.stop_flag;
  run.outcome.failed_self_check = failed_self_check_reported();
  return exit_code(run.outcome, run.exit_codes);
}

}  // namespace

int run_device() { return run_device(platform::executable_path(), platform::command_line()); }

// Memory that runs out ends the run like any fatal failure, with the
// shut-down that releases the IDE's section and closes the container.
int run_device(std::u16string_view executable_path, std::u16string_view command_line) {
  BootController run;
  try {
    start(run, executable_path, command_line);
    AfterPass next = AfterPass::open_again;
    while (next != AfterPass::shut_down) {
      if (next == AfterPass::open_again) open_step(run);
      next = boot_pass(run);
    }
  } catch (const std::bad_alloc&) {
    report_and_stop(run, out_of_memory_message);
  }
  return shut_down(run);
}
