/*
 * Takes the folder two levels above the running executable as the kit, and makes its key folder
 * the default --keys of the signing subcommands if the key file is there.
 */
#include "kit_keys.h"

#include <system_error>

namespace devkit {

std::filesystem::path kit_development_keys(const std::filesystem::path& executable) {
  const std::filesystem::path keys =
      executable.parent_path().parent_path() / "share" / "devrunner" / "keys" / "development";
  std::error_code error;
  return std::filesystem::is_regular_file(keys / "runner-keys.txt", error) ? keys : std::filesystem::path();
}

void default_to_kit_keys(CLI::App& app) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  const std::filesystem::path keys = kit_development_keys(executable);
  if (keys.empty()) return;
  // Both subcommands and their --keys options must be registered before this runs, because CLI11
  // throws when a lookup finds nothing.
  for (const char* signing_command : {"image", "container"}) {
    app.get_subcommand(signing_command)->get_option("--keys")->default_val(keys.string());
  }
}

}  // namespace devkit
