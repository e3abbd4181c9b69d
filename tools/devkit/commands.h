#pragma once
// Each devkit subcommand registers itself on the application. A command's
// callback throws `devkit::Refused` for a refusal (exit 1); CLI11 handles usage
// errors (exit 2). A command with exit codes of its own (powercut's 2) ends
// with CLI::RuntimeError, and one ended by SIGINT or SIGTERM exits with 128 +
// the signal.

#include <CLI/CLI.hpp>

#include "refused.h"

void add_keygen_command(CLI::App& app);
void add_lz_command(CLI::App& app);
void add_container_command(CLI::App& app);
void add_inspect_command(CLI::App& app);
void add_image_command(CLI::App& app);
void add_ide_command(CLI::App& app);
void add_symbolize_command(CLI::App& app);
void add_debug_command(CLI::App& app);
void add_powercut_command(CLI::App& app);
void add_new_command(CLI::App& app);
