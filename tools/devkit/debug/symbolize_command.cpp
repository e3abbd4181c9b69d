/*
 * Registers the symbolize subcommand with CLI11, which parses the command line into one shared
 * options struct and then runs a callback that reads the symbol file, looks up the addresses in
 * order and prints a line for each.
 */
#include <iostream>
#include <memory>
#include <stdexcept>

#include "commands.h"
#include "platform.h"
#include "symbol_file.h"
#include "symbolize.h"

namespace {

struct SymbolizeOptions {
  std::string file;
  std::vector<std::string> addresses;
  devkit::KnownBases bases;
};

void symbolize(const SymbolizeOptions& options) {
  const std::optional<SymbolTable> table = read_symbol_file(platform::from_utf8(options.file));
  if (!table) throw devkit::Refused(options.file + ": not a readable symbol file");
  // Lines are gathered first and printed after the loop, so one bad address leaves standard output
  // empty.
  std::string lines;
  for (const std::string& address : options.addresses) {
    try {
      lines += devkit::symbolize(*table, address, options.bases) + "\n";
    } catch (const std::invalid_argument& e) {
      throw CLI::ValidationError("ADDRESS", e.what());
    }
  }
  std::cout << lines;
}

}  // namespace

void add_symbolize_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "symbolize", "Name the function and source line of device addresses from a symbol file (NAME.sym)");
  // Shared because CLI11 fills the struct after this function has returned; the callback's copy of
  // the pointer keeps it alive.
  auto options = std::make_shared<SymbolizeOptions>();
  command->add_option("SYMFILE", options->file, "Symbol file that devkit image wrote beside the image")->required();
  command->add_option("ADDRESS", options->addresses, "code+0x1a2b, data+0x10, nvol+0x4, or a hex address with bases")
      ->required();
  command->add_option("--code-base", options->bases.code, "Code area base that the runner published");
  command->add_option("--data-base", options->bases.data, "Data area base that the runner published");
  command->add_option("--nvol-base", options->bases.nvol, "Non-volatile area base that the runner published");
  command->callback([options] { symbolize(*options); });
}
