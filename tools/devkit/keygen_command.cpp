/*
 * Registers the keygen subcommand, which hands DIR to write_new_key_set through a string shared
 * with the callback, since that runs after registration.
 */
#include "commands.h"
#include "key_set.h"

void add_keygen_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "keygen", "Write a new key set (three P-256 private keys, runner-keys.txt) into DIR");
  auto folder = std::make_shared<std::string>();
  command->add_option("DIR", *folder, "Folder for the new key set; created if needed")->required();
  command->callback([folder] { devkit::write_new_key_set(*folder); });
}
