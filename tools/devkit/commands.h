#pragma once
// Each devkit subcommand registers itself on the application. A command's
// callback throws `devkit::Refused` for a refusal (exit 1); CLI11 handles usage
// errors (exit 2).

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <string>

namespace devkit {

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace devkit

void add_keygen_command(CLI::App& app);
void add_lz_command(CLI::App& app);
void add_container_command(CLI::App& app);
void add_inspect_command(CLI::App& app);
