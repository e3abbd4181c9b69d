#include <iostream>
#include <memory>
#include <sstream>
#include <tuple>

#include "commands.h"
#include "ide_state.h"
#include "platform.h"

namespace {

struct IdeOptions {
  std::string base;
  std::string device;
  std::string assignment;
  bool gone = false;
  double timeout_seconds = 120;
};

constexpr const char* base_help =
    "The runner's base folder: the parent of the folder that holds the runner (the state file and its mutex "
    "belong to it)";
constexpr const char* device_help = "The device folder as given to the runner with -fw, with or without a trailing "
                                    "separator";

// KEY=VALUE, split at the first "=".
std::pair<std::u16string, std::u16string> split_assignment(const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) {
    throw CLI::ValidationError("KEY=VALUE", "expected KEY=VALUE, got '" + assignment + "'");
  }
  return {platform::from_utf8(assignment.substr(0, equals)), platform::from_utf8(assignment.substr(equals + 1))};
}

void show(const IdeOptions& options) {
  const devkit::StatePlace place = devkit::state_place(options.base, options.device);
  const StateText text = devkit::read_state(place.base_folder);
  std::size_t first = 0;
  std::size_t last = text.lines.size();
  if (!options.device.empty()) {
    const auto header = find_section(text.lines, place.header);
    if (!header) throw devkit::Refused("no section " + platform::to_utf8(place.header));
    first = *header;
    last = section_end(text.lines, *header) + 1;
  }
  for (std::size_t i = first; i < last; ++i) std::cout << platform::to_utf8(text.lines[i]) << "\n";
}

void set(const IdeOptions& options) {
  const auto [key, value] = split_assignment(options.assignment);
  devkit::set_state_key(devkit::state_place(options.base, options.device), key, value);
}

void wait(const IdeOptions& options) {
  devkit::StateCondition condition;
  condition.gone = options.gone;
  if (options.gone != options.assignment.empty()) {
    throw CLI::ValidationError("wait", "wait for either KEY=VALUE or --gone");
  }
  if (!options.gone) std::tie(condition.key, condition.value) = split_assignment(options.assignment);
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));
  if (!devkit::wait_for_state(devkit::state_place(options.base, options.device), condition, timeout)) {
    std::ostringstream message;
    message << "timed out after " << options.timeout_seconds << " s waiting for "
            << (options.gone ? "the section to go" : options.assignment);
    throw devkit::Refused(message.str());
  }
}

void add_place_options(CLI::App& command, IdeOptions& options, bool device_required) {
  command.add_option("--base", options.base, base_help)->required();
  auto* device = command.add_option("--device", options.device, device_help);
  if (device_required) device->required();
}

}  // namespace

void add_ide_command(CLI::App& app) {
  auto* ide = app.add_subcommand(
      "ide", "The IDE's side of the device state file PC_DEVICES.DAT, under the runners' own mutex");
  ide->require_subcommand(1);
  auto options = std::make_shared<IdeOptions>();

  auto* show_command = ide->add_subcommand("show", "Print the state file, or with --device that device's section");
  add_place_options(*show_command, *options, false);
  show_command->callback([options] { show(*options); });

  auto* set_command = ide->add_subcommand(
      "set",
      "Set KEY=VALUE in the device's section, e.g. Debugger=Ready. An existing KEY line is replaced in place; a new "
      "one goes to the END of the section, below the runner's lines: the runner reads a key upwards from the "
      "section's end and takes the first line that contains it, so Debugger must stand below WaitForDebugger. A "
      "missing section is added at the top of the file.");
  add_place_options(*set_command, *options, true);
  set_command->add_option("KEY=VALUE", options->assignment, "The key line to set")->required();
  set_command->callback([options] { set(*options); });

  auto* wait_command = ide->add_subcommand(
      "wait",
      "Poll the device's section every 100 ms until KEY has VALUE (e.g. Load=End, Device=Running) or, with --gone, "
      "until the section is removed; exit 1 on time-out");
  add_place_options(*wait_command, *options, true);
  wait_command->add_option("KEY=VALUE", options->assignment, "The key line to wait for");
  wait_command->add_flag("--gone", options->gone, "Wait for the runner to remove its section");
  wait_command->add_option("--timeout", options->timeout_seconds, "Seconds to wait at most")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  wait_command->callback([options] { wait(*options); });
}
