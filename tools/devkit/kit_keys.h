#pragma once
// An installed devkit (PREFIX/bin/devkit) signs with its kit's development key
// set, PREFIX/share/devrunner/keys/development, when a command is given no
// --keys; devkit in a build tree keeps the key set its build was configured
// with. The kit does not refer back to the tree it was built from.

#include <CLI/CLI.hpp>

#include <filesystem>

namespace devkit {

// The development key set of the kit that `executable` lies in; empty when
// it lies in no kit.
std::filesystem::path kit_development_keys(const std::filesystem::path& executable);

// Makes the kit's development keys (of devkit's own executable) the default
// of every --keys option that signs.
void default_to_kit_keys(CLI::App& app);

}  // namespace devkit
