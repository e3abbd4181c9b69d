#include "kit_layout.h"

#include <system_error>

namespace devkit {

std::filesystem::path kit_development_keys(const std::filesystem::path& prefix) {
  return prefix / "share" / "devrunner" / "keys" / "development";
}

std::filesystem::path kit_prefix_of(const std::filesystem::path& executable) {
  const std::filesystem::path prefix = executable.parent_path().parent_path();
  std::error_code error;
  return std::filesystem::is_regular_file(kit_development_keys(prefix) / "runner-keys.txt", error)
             ? prefix
             : std::filesystem::path();
}

std::filesystem::path own_kit_prefix() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : kit_prefix_of(executable);
}

void default_to_kit_keys(CLI::App& app) {
  const std::filesystem::path prefix = own_kit_prefix();
  if (prefix.empty()) return;
  for (const char* signing_command : {"image", "container"}) {
    app.get_subcommand(signing_command)->get_option("--keys")->default_val(kit_development_keys(prefix).string());
  }
}

}  // namespace devkit
