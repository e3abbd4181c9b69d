/*
 * Registers the inspect subcommand and runs it. The input is read whole, the bytes decide whether
 * the image or the container report is built, and that one report is printed as JSON or as text.
 */
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "file_bytes.h"
#include "inspect.h"
#include "key_set.h"

namespace {

struct InspectOptions {
  std::string file;
  std::string keys;
  bool json = false;
};

void inspect(const InspectOptions& options) {
  const std::vector<std::uint8_t> container = devkit::read_file_bytes(options.file);
  std::optional<devkit::KeySet> keys;
  // Without --keys the optional stays empty and key_set is null, which stands for the built-in
  // keys.
  if (!options.keys.empty()) keys = devkit::load_key_set(options.keys);
  const devkit::KeySet* key_set = keys ? &*keys : nullptr;
  const nlohmann::ordered_json report = devkit::is_firmware_image_file(container)
                                            ? devkit::inspect_image(container, key_set)
                                            : devkit::inspect_container(container, key_set);
  if (options.json) {
    std::cout << report.dump(2) << "\n";
  } else {
    std::cout << devkit::inspection_text(report);
  }
}

}  // namespace

void add_inspect_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "inspect",
      "Show every field of a container or firmware image, its link streams and what the runner would do with it");
  // Shared with the callback, which runs while the command line is parsed, after this function has
  // returned.
  auto options = std::make_shared<InspectOptions>();
  command->add_option("FILE", options->file, "Container file, or a firmware image")->required();
  command->add_option("--keys", options->keys, "Check the signatures with this key set instead of the built-in keys");
  command->add_flag("--json", options->json, "Print the report as JSON");
  command->callback([options] { inspect(*options); });
}
