#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "file_bytes.h"
#include "inspect.h"
#include "json_text.h"
#include "key_set.h"
#include "platform.h"
#include "symbol_file.h"
#include "symbol_writer.h"

namespace {

struct InspectOptions {
  std::string file;
  std::string keys;
  std::string symbols;
  bool json = false;
};

// The symbol file named, which must be one, or else the one beside the file
// (NAME.sym), when there is one.
struct SymbolFile {
  std::string path;
  std::optional<SymbolTable> table;
};

std::optional<SymbolFile> symbol_file(const InspectOptions& options) {
  const bool named = !options.symbols.empty();
  const std::string path = named ? options.symbols : devkit::symbol_file_path(options.file);
  std::error_code unreadable;
  if (!named && (path == options.file || !std::filesystem::is_regular_file(path, unreadable))) return std::nullopt;
  SymbolFile symbols{path, read_symbol_file(platform::from_utf8(path))};
  if (named && !symbols.table) throw devkit::Refused(path + ": not a readable symbol file");
  return symbols;
}

void inspect(const InspectOptions& options) {
  const std::vector<std::uint8_t> container = devkit::read_file_bytes(options.file);
  std::optional<devkit::KeySet> keys;
  if (!options.keys.empty()) keys = devkit::load_key_set(options.keys);
  const devkit::KeySet* key_set = keys ? &*keys : nullptr;
  const std::optional<SymbolFile> symbols = symbol_file(options);
  const SymbolTable* table = symbols && symbols->table ? &*symbols->table : nullptr;
  nlohmann::ordered_json report = devkit::is_firmware_image_file(container)
                                      ? devkit::inspect_image(container, key_set, table)
                                      : devkit::inspect_container(container, key_set, table);
  if (symbols) report["symbol_file"] = {{"path", symbols->path}, {"readable", table != nullptr}};
  if (options.json) {
    report["devkit_version"] = DEVKIT_VERSION;
    std::cout << devkit::json_text(report, 2) << "\n";
  } else {
    std::cout << devkit::inspection_text(report);
  }
}

}  // namespace

void add_inspect_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "inspect",
      "Show every field of a container or firmware image, its link streams and what the runner would do with it");
  auto options = std::make_shared<InspectOptions>();
  command->add_option("FILE", options->file, "Container file, or a firmware image")->required();
  command->add_option("--keys", options->keys, "Check the signatures with this key set instead of the built-in keys");
  command->add_option("--symbols", options->symbols,
                      "Say whether each image is the one this symbol file was made for (default: NAME.sym beside "
                      "the file, when there is one)");
  command->add_flag("--json", options->json, "Print the report as JSON");
  command->callback([options] { inspect(*options); });
}
