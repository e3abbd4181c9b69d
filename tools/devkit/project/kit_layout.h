#pragma once
// The installed kit's layout as devkit sees it: devkit in PREFIX/bin, the
// development key set in PREFIX/share/devrunner/keys/development. An installed
// devkit signs with that key set when a command is given no --keys; devkit in
// a build tree keeps the key set its build was configured with, so the kit
// never refers back to the tree it was built from.

#include <CLI/CLI.hpp>

#include <filesystem>

namespace devkit {

// The prefix of the kit that `executable` lies in; empty when it lies in none.
std::filesystem::path kit_prefix_of(const std::filesystem::path& executable);
// The same for this devkit.
std::filesystem::path own_kit_prefix();

std::filesystem::path kit_development_keys(const std::filesystem::path& prefix);

// Makes the development keys of devkit's own kit, when it is installed in
// one, the default of every --keys option that signs.
void default_to_kit_keys(CLI::App& app);

}  // namespace devkit
