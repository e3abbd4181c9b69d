#include "snapshot_boot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "container.h"
#include "coverage.h"
#include "firmware_entry.h"
#include "coverage_map.h"
#include "fork_server.h"
#include "forked_run.h"
#include "held_device.h"
#include "host_services.h"
#include "snapshot.h"
#include "sweep_server.h"

namespace {

constexpr std::string_view window_prefix = "nvol+";

struct SnapshotBoots {
  bool on = false;
  FuzzWindow window;
  bool power_cut = false;
  bool self_check = false;
  bool serving = false;           // under afl-fuzz; else a replay
  bool sweep = false;             // serving devkit powercut instead
  bool taken = false;             // the snapshot has been reached
};
SnapshotBoots boots;
const ForkServerChannel channel;

// Decimal, or hexadecimal after 0x, of 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  unsigned base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 16;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string window_text(const FuzzWindow& window) {
  return std::string(window_prefix) + hex(window.offset) + ":" + hex(window.length);
}

// A switch variable: unset or 0 off, 1 on, anything else refused.
std::optional<bool> switch_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || std::string_view(value) == "0") return false;
  if (std::string_view(value) == "1") return true;
  return std::nullopt;
}

[[noreturn]] void refuse(const std::string& line) { platform::end_process_at_once("devrunner: " + line + "\n", 1); }

bool refused(const std::string& line) {
  platform::write_standard_error("devrunner: " + line + "\n");
  return false;
}

// afl-fuzz's segment, or nothing when the variable is not set; a segment
// that it names but that cannot be attached ends the run, for the fork
// server with afl-fuzz's own error, which afl-fuzz reports.
std::optional<platform::SharedMemory> afl_segment(const char* variable) {
  const char* id = std::getenv(variable);
  if (id == nullptr) return std::nullopt;
  std::optional<platform::SharedMemory> segment = platform::attach_shared_memory(id);
  if (!segment) {
    if (boots.serving) platform::write_word(channel.status, error_word(error_shmat));
    refuse(std::string("afl-fuzz's shared memory ") + variable + " could not be attached");
  }
  return segment;
}

// The coverage map that afl-fuzz (or another afl tool, such as afl-showmap,
// which runs its target once without the fork server) names; its size, 0
// without one.
std::uint32_t attach_afl_map() {
  const std::optional<platform::SharedMemory> map = afl_segment(coverage_map_variable);
  if (!map) return 0;
  const std::uint32_t size = coverage_map_size(map->size);
  if (size != 0) attach_coverage_map(map->base, size);
  return size;
}

// The most of an input that counts: its head and the window.
std::size_t input_limit() { return (boots.power_cut ? cut_head_size : 0) + std::size_t{boots.window.length}; }

// Serves afl-fuzz; true in each run it forks, with the run's input in
// `input` (none when standard input, afl-fuzz's file, cannot be read).
bool serve_afl(std::vector<std::uint8_t>& input) {
  const std::uint32_t map_size = attach_afl_map();
  const std::optional<platform::SharedMemory> test_cases = afl_segment(input_memory_variable);
  platform::forbid_core_files();
  if (!start_fork_server(channel, hello_word(map_size, test_cases.has_value()))) return false;
  if (!serve_fork_requests(channel)) return false;
  become_forked_run(boots.self_check);
  begin_coverage_run();
  if (test_cases) {
    const std::span<const std::uint8_t> test_case = test_case_in(*test_cases);
    input.assign(test_case.begin(), test_case.begin() + std::min(test_case.size(), input_limit()));
  } else if (const std::optional<std::string> bytes = platform::read_standard_input(input_limit())) {
    input.assign(bytes->begin(), bytes->end());
  }
  return true;
}

// The input to replay, read once the window is known to fit the area, so
// that no more is read than the device holds.
std::vector<std::uint8_t> replay_input() {
  const std::optional<std::string> bytes = platform::read_standard_input(input_limit());
  if (!bytes) refuse("the input to replay could not be read from standard input");
  if (attach_afl_map() != 0) begin_coverage_run();
  return {bytes->begin(), bytes->end()};
}

// The run with a cut goes on in a child, with which the device is shared
// first; true in the child. Here, once it has ended, a cut leaves a new
// start's boot to do: false. Any other end is this process's end too.
bool run_until_cut(const std::u16string& container_path, const platform::Mapping& device,
                   const PowerCutSetting& cut, bool master_reset) {
  if (!share_held_device()) refuse("the device could not be shared with the run to be cut");
  const auto parent = static_cast<std::int32_t>(platform::process_id());
  const std::int32_t run = platform::fork_process();
  if (run < 0) refuse("the run to be cut could not be started");
  if (run == 0) {
    platform::end_with_parent(parent);
    start_power_cut(power_cut_value(cut).c_str());
    watch_container_writes(container_path, device);
    return true;
  }
  const platform::ChildEnd end = platform::wait_for_child(run);
  if (!end.waited) refuse("the run to be cut could not be waited for");
  if (end.signal != 0) platform::end_process_as_crash(static_cast<std::uint32_t>(end.signal));
  if (end.exit_code != power_cut_exit_status) platform::end_process_at_once({}, end.exit_code);
  RegisterBootAction(master_reset ? 2 : 1);
  return false;
}

// The sweep's snapshot of this pass, when one can serve: a pass with no
// marker beside the container as its file held it and no firmware code
// run, either a normal pass that wrote only where it read or the first
// boot of a delivered container.
std::optional<SweepSnapshot> sweep_snapshot_of(const EntryScene& scene) {
  const FirstRead& first = held_first_read();
  if (first.marker || scene.image == nullptr || firmware_resolver_calls() != 0) return std::nullopt;
  const std::uint32_t base = platform::to_address(scene.device.base);
  const std::uint32_t image_offset = platform::to_address(scene.image) - base;
  const std::span<const std::uint8_t> at_entry{scene.device.base, scene.device.size};
  if (scene.mode == BootPassMode::Fresh) {
    return first_boot_snapshot(first.bytes, at_entry, image_offset + scene.image_length, scene.pass);
  }
  if (scene.mode != BootPassMode::Normal) return std::nullopt;
  std::optional<SweepSnapshot> snapshot = sweep_snapshot(
      first.bytes, at_entry, read_before_entry(scene.nvol_base - base, image_offset, scene.image_length));
  if (snapshot) snapshot->pass = scene.pass;
  return snapshot;
}

// Starts serving devkit powercut, once the variables are known to allow it.
bool start_sweep_boots() {
  if (!platform::can_fork()) {
    return refused("snapshot boots need fork, which this system does not have: DEVRUNNER_SWEEP is the Linux runner's");
  }
  for (const char* other : {fuzz_variable, power_cut_variable, coverage_variable}) {
    if (std::getenv(other) != nullptr) return refused(std::string(sweep_variable) + " cannot be combined with " + other);
  }
  boots.on = true;
  boots.sweep = true;
  hold_devices_in_memory(true);
  return true;
}

}  // namespace

std::optional<FuzzWindow> parse_fuzz_window(std::string_view text) {
  if (!text.starts_with(window_prefix)) return std::nullopt;
  text.remove_prefix(window_prefix.size());
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> offset = parse_number(text.substr(0, colon));
  const std::optional<std::uint32_t> length = parse_number(text.substr(colon + 1));
  if (!offset || !length || *length == 0) return std::nullopt;
  return FuzzWindow{*offset, *length};
}

std::string fuzz_window_refusal(const FuzzWindow& window, std::uint32_t area_length) {
  if (window.offset < boot_control_size) {
    return "the fuzzing window " + window_text(window) + " overlaps the boot control block (nvol+0x0 to nvol+" +
           hex(boot_control_size) + "), which the runner reads before the entry";
  }
  if (std::uint64_t{window.offset} + window.length > area_length) {
    return "the fuzzing window " + window_text(window) + " reaches past the non-volatile area's " +
           hex(area_length) + " bytes";
  }
  return {};
}

FuzzInput split_fuzz_input(std::span<const std::uint8_t> input, bool with_power_cut) {
  if (!with_power_cut) return {std::nullopt, input};
  std::uint8_t head[cut_head_size] = {};
  for (std::size_t i = 0; i < cut_head_size && i < input.size(); ++i) head[i] = input[i];
  const std::span<const std::uint8_t> rest = input.size() > cut_head_size ? input.subspan(cut_head_size)
                                                                           : std::span<const std::uint8_t>{};
  const std::uint32_t event = head[0] | std::uint32_t{head[1]} << 8;
  if (event == 0) return {std::nullopt, rest};
  return {PowerCutSetting{PowerCutMode::cut, event, head[2]}, rest};
}

std::string power_cut_value(const PowerCutSetting& cut) {
  std::string value = std::to_string(cut.cut_at);
  if (cut.written != 0) value += ":" + std::to_string(cut.written);
  return value;
}

bool start_snapshot_boots() {
  const std::optional<bool> sweep = switch_value(sweep_variable);
  if (!sweep) return refused(std::string(sweep_variable) + " must be 1 or 0");
  if (*sweep) return start_sweep_boots();
  const char* window = std::getenv(fuzz_variable);
  if (window == nullptr) return true;
  if (!platform::can_fork()) {
    return refused("snapshot boots need fork, which this system does not have: DEVRUNNER_FUZZ is the Linux runner's");
  }
  const std::optional<FuzzWindow> parsed = parse_fuzz_window(window);
  if (!parsed) {
    return refused("DEVRUNNER_FUZZ must be nvol+OFFSET:LENGTH (decimal, or hexadecimal after 0x; LENGTH from 1)");
  }
  const std::optional<bool> power_cut = switch_value(fuzz_power_cut_variable);
  const std::optional<bool> self_check = switch_value(fuzz_self_check_variable);
  if (!power_cut) return refused(std::string(fuzz_power_cut_variable) + " must be 1 or 0");
  if (!self_check) return refused(std::string(fuzz_self_check_variable) + " must be 1 or 0");
  if (std::getenv(power_cut_variable) != nullptr) {
    return refused("DEVRUNNER_POWER_CUT cannot be combined with DEVRUNNER_FUZZ, whose runs "
                   "DEVRUNNER_FUZZ_POWER_CUT=1 cuts");
  }
  const bool serving = fork_server_channel_open(channel);
  if (serving && !coverage_folder().empty()) {
    return refused("DEVRUNNER_COVERAGE cannot be combined with DEVRUNNER_FUZZ under afl-fuzz: every run would "
                   "write its counters");
  }
  boots = {true, *parsed, *power_cut, *self_check, serving};
  hold_devices_in_memory();
  return true;
}

bool snapshot_boots() { return boots.on; }

void take_snapshot_options(RunOptions& options) {
  if (!boots.on) return;
  if (boots.sweep) {
    if (ide_mode(options) || options.use_log_file) {
      refuse("DEVRUNNER_SWEEP does not take -debug, -vistal or -uselogfile: its boots report on standard error");
    }
    return;
  }
  if (ide_mode(options)) refuse("DEVRUNNER_FUZZ does not take -debug or -vistal: its runs are no IDE's");
  options.use_log_file = false;
}

bool snapshot_entry(const EntryScene& scene) {
  if (!boots.on || boots.taken) return true;
  boots.taken = true;
  if (boots.sweep) return serve_sweep(scene.container_path, scene.device, sweep_snapshot_of(scene), scene.pass);
  const std::u16string& container_path = scene.container_path;
  const platform::Mapping& device = scene.device;
  const std::uint32_t nvol_offset = scene.nvol_base - platform::to_address(device.base);
  const std::string refusal = fuzz_window_refusal(boots.window, device.size - nvol_offset);
  if (!refusal.empty()) refuse(refusal);
  std::vector<std::uint8_t> input;
  if (!boots.serving) {
    input = replay_input();
  } else if (!serve_afl(input)) {
    return false;
  }
  const FuzzInput parts = split_fuzz_input(input, boots.power_cut);
  const std::size_t length = std::min<std::size_t>(parts.window_bytes.size(), boots.window.length);
  std::copy_n(parts.window_bytes.begin(), length, device.base + nvol_offset + boots.window.offset);
  if (!parts.cut) return true;
  return run_until_cut(container_path, device, *parts.cut, scene.master_reset);
}
