#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "commands.h"
#include "file_bytes.h"
#include "key_set.h"
#include "pkcs11_token.h"
#include "signing_keys.h"

namespace {

namespace fs = std::filesystem;

struct KeygenOptions {
  std::string folder;
  std::string token;
  std::string pkcs11_module;
};

std::string token_label(devkit::KeyRole role) { return std::string(devkit::role_name(role)) + "-key"; }

// The runner's public values from the private keys' public halves; an
// existing runner-keys.txt keeps its spec prefix and side key, which every
// runner and container made with it shares.
void export_runner_keys(const fs::path& folder, const std::string& pkcs11_module) {
  const std::array<std::string, 3> locations = devkit::private_key_locations(folder);
  devkit::KeySet keys;
  if (fs::exists(folder / "runner-keys.txt")) {
    keys = devkit::load_key_set(folder);
  } else {
    keys.folder = folder;
    devkit::choose_runner_constants(keys);
  }
  for (const devkit::KeyRole role : devkit::key_roles) {
    devkit::public_key(keys, role) = devkit::public_half(locations[static_cast<std::size_t>(role)], pkcs11_module);
  }
  devkit::write_runner_keys(keys);
  std::cout << (folder / "runner-keys.txt").string() << ": written from the keys' public halves\n";
}

// Three key pairs made inside the token; only their public halves and URIs
// reach the folder.
void make_token_key_set(const KeygenOptions& options) {
  const fs::path folder = options.folder;
  for (const fs::path& file : {folder / "runner-keys.txt", folder / devkit::signing_keys_file}) {
    if (fs::exists(file)) throw devkit::Refused(file.string() + ": exists already; a key set is never overwritten");
  }
  const devkit::Pkcs11Uri token = devkit::parse_pkcs11_uri(options.token);
  std::vector<std::string> labels;
  for (const devkit::KeyRole role : devkit::key_roles) labels.push_back(token_label(role));
  const std::vector<devkit::PublicKey> public_keys =
      devkit::pkcs11_generate_key_pairs(devkit::pkcs11_module_path(options.pkcs11_module), token, labels);

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw devkit::Refused(folder.string() + ": cannot create the folder: " + error.message());
  std::string text;
  for (const devkit::KeyRole role : devkit::key_roles) {
    text += std::string(devkit::role_name(role)) + "=" + devkit::pkcs11_object_uri(token, token_label(role)) + "\n";
  }
  devkit::write_file_bytes((folder / devkit::signing_keys_file).string(), std::vector<std::uint8_t>(text.begin(), text.end()));
  devkit::KeySet keys;
  keys.folder = folder;
  devkit::choose_runner_constants(keys);
  for (const devkit::KeyRole role : devkit::key_roles) {
    devkit::public_key(keys, role) = public_keys[static_cast<std::size_t>(role)];
  }
  devkit::write_runner_keys(keys);
  std::cout << (folder / devkit::signing_keys_file).string() << ": the three keys in token "
            << (token.attributes.count("token") ? token.attributes.at("token") : token.name) << "\n"
            << (folder / "runner-keys.txt").string() << ": their public values\n";
}

}  // namespace

void add_keygen_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "keygen", "Write a new key set (three P-256 private keys, runner-keys.txt) into DIR");
  auto options = std::make_shared<KeygenOptions>();
  command->add_option("DIR", options->folder, "Folder for the new key set; created if needed")->required();
  command->add_option("--pkcs11", options->token,
                      "Make the keys inside this token (a pkcs11: URI) instead of PEM files; DIR gets "
                      "signing-keys.txt naming them");
  command->add_option("--pkcs11-module", options->pkcs11_module,
                      "PKCS#11 module of the token (default: $PKCS11_MODULE_PATH)");
  command->callback([options] {
    if (options->token.empty()) {
      devkit::write_new_key_set(options->folder);
    } else {
      make_token_key_set(*options);
    }
  });
}

void add_keys_command(CLI::App& app) {
  auto* keys = app.add_subcommand("keys", "Work with an existing key set");
  keys->require_subcommand(1);
  auto* command = keys->add_subcommand(
      "export", "Write DIR/runner-keys.txt from the public halves of the keys DIR names (signing-keys.txt or PEM files)");
  auto options = std::make_shared<KeygenOptions>();
  command->add_option("DIR", options->folder, "Key set folder")->required();
  command->add_option("--pkcs11-module", options->pkcs11_module,
                      "PKCS#11 module for keys in a token (default: $PKCS11_MODULE_PATH)");
  command->callback([options] { export_runner_keys(options->folder, options->pkcs11_module); });
}
