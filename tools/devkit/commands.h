#pragma once
// Each devkit subcommand registers itself on the application. A command's
// callback throws `devkit::Refused` for a refusal (exit 1); CLI11 handles usage
// errors (exit 2). A verdict about the firmware (exit_codes.h: 3 failed, 4
// inconclusive) ends the command with CLI::RuntimeError of its code, after
// the command has said why, and one ended by SIGINT or SIGTERM exits with 128
// + the signal.

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>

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
void add_boot_command(CLI::App& app);
void add_fuzz_command(CLI::App& app);
void add_new_command(CLI::App& app);
void add_keys_command(CLI::App& app);
void add_attach_signatures_command(CLI::App& app);

// CLI11 refuses text that `parse` refuses as a usage error, before any run.
template <typename Parse>
CLI::Validator validator_of(Parse parse, const std::string& form) {
  return CLI::Validator(
      [parse](std::string& text) -> std::string {
        try {
          parse(text);
          return "";
        } catch (const devkit::Refused& refusal) {
          return refusal.what();
        }
      },
      form);
}

// --pkcs11-module and --unsigned, for the commands that sign.
void add_signing_options(CLI::App& command, std::string& pkcs11_module, std::string& unsigned_dir);
// After `file` was written unsigned: the request for its first signature in
// `unsigned_dir`, and what to do next, on standard output.
void request_signatures(const std::filesystem::path& file, const std::filesystem::path& keys,
                        const std::filesystem::path& unsigned_dir);
