#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "commands.h"
#include "file_bytes.h"
#include "hex_text.h"
#include "key_set.h"
#include "pkcs11_token.h"
#include "refused.h"
#include "signing_keys.h"

namespace {

namespace fs = std::filesystem;

struct KeygenOptions {
  std::string folder;
  std::string token;
  std::string pkcs11_module;
};

// Labels of one key set share a random tag, so that one token holds any
// number of sets: certificate-key-1f2e3d4c, spec-key-1f2e3d4c, ...
std::vector<std::string> token_labels() {
  std::uint8_t tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1) throw devkit::Refused("no random bytes available");
  std::vector<std::string> labels;
  for (const devkit::KeyRole role : devkit::key_roles) {
    labels.push_back(std::string(devkit::role_name(role)) + "-key-" + devkit::to_hex(tag, sizeof tag));
  }
  return labels;
}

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
    devkit::public_key(keys, role) =
        devkit::public_half(locations[static_cast<std::size_t>(role)], folder, pkcs11_module);
  }
  devkit::write_runner_keys(keys);
  std::cout << (folder / "runner-keys.txt").string() << ": written from the keys' public halves\n";
}

// Whether anything is at `path`, a link to nothing included; refused,
// naming the path, when that cannot be told (a folder on the way that
// devkit may not look into).
bool something_at(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) throw devkit::Refused(path.string() + ": cannot be looked at (" + error.message() + ")");
  return true;
}

// The key set's folder, made (with the folders it needs) before any key is,
// and shown to take new files; what was made is removed again unless kept.
struct KeySetFolder {
  std::vector<fs::path> made;  // innermost first
  bool kept = false;

  explicit KeySetFolder(const fs::path& folder) {
    for (fs::path missing = fs::absolute(folder).lexically_normal(); !something_at(missing);
         missing = missing.parent_path()) {
      made.push_back(missing);
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
      remove_made();
      throw devkit::Refused(folder.string() + ": cannot make the key set's folder" +
                            (error ? ": " + error.message() : std::string(": a file is in its place")));
    }
    try {
      const devkit::StagedFile probe((folder / devkit::signing_keys_file).string(), {});
    } catch (...) {
      remove_made();
      throw;
    }
  }
  KeySetFolder(const KeySetFolder&) = delete;
  KeySetFolder& operator=(const KeySetFolder&) = delete;
  ~KeySetFolder() {
    if (!kept) remove_made();
  }
  void remove_made() {
    std::error_code ignored;
    for (const fs::path& folder : made) fs::remove(folder, ignored);
  }
};

// signing-keys.txt naming the keys, runner-keys.txt with their public
// values: both or neither.
void write_key_set_files(const fs::path& folder, const devkit::Pkcs11Uri& token,
                         const std::vector<std::string>& labels, const std::vector<devkit::PublicKey>& public_keys) {
  std::string signing_keys;
  devkit::KeySet keys;
  keys.folder = folder;
  devkit::choose_runner_constants(keys);
  for (const devkit::KeyRole role : devkit::key_roles) {
    const auto index = static_cast<std::size_t>(role);
    signing_keys += std::string(devkit::role_name(role)) + "=" + devkit::pkcs11_object_uri(token, labels[index]) + "\n";
    devkit::public_key(keys, role) = public_keys[index];
  }
  const std::string runner_keys = devkit::runner_keys_text(keys);
  const fs::path signing_file = folder / devkit::signing_keys_file;
  devkit::StagedFile staged_signing(signing_file.string(), {signing_keys.begin(), signing_keys.end()});
  devkit::StagedFile staged_runner((folder / "runner-keys.txt").string(), {runner_keys.begin(), runner_keys.end()});
  staged_signing.publish();
  try {
    staged_runner.publish();
  } catch (...) {
    std::error_code ignored;
    fs::remove(signing_file, ignored);
    throw;
  }
}

// Three key pairs made inside the token; only their public halves and URIs
// reach the folder. Everything is checked before the first key is made, and
// a failure after it destroys the keys again: a keygen is done or not at all.
void make_token_key_set(const KeygenOptions& options) {
  const fs::path folder = options.folder;
  for (const fs::path& file : {folder / "runner-keys.txt", folder / devkit::signing_keys_file}) {
    if (something_at(file)) {
      throw devkit::Refused(file.string() + ": exists already; a key set is never overwritten");
    }
  }
  const devkit::Pkcs11Uri token = devkit::parse_pkcs11_uri(options.token, folder);
  const std::string module = devkit::pkcs11_module_path(options.pkcs11_module);
  const std::vector<std::string> labels = token_labels();
  KeySetFolder made(folder);
  devkit::pkcs11_generate_key_pairs(module, token, labels, [&](const std::vector<devkit::PublicKey>& public_keys) {
    write_key_set_files(folder, token, labels, public_keys);
  });
  made.kept = true;
  std::cout << (folder / devkit::signing_keys_file).string() << ": the three keys in token "
            << (token.attributes.count("token") ? token.attributes.at("token") : token.name) << ", labelled "
            << labels[0] << ", " << labels[1] << " and " << labels[2] << "\n"
            << (folder / "runner-keys.txt").string() << ": their public values\n";
}

}  // namespace

void add_keygen_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "keygen", "Write a new key set (three P-256 private keys, runner-keys.txt) into DIR");
  auto options = std::make_shared<KeygenOptions>();
  command->add_option("DIR", options->folder, "Folder for the new key set; created if needed")->required();
  command->add_option("--pkcs11", options->token,
                      "Make the keys inside this token (a pkcs11: URI) instead of PEM files, labelled "
                      "certificate-key-TAG, spec-key-TAG and firmware-key-TAG with a random TAG of their own; DIR "
                      "gets signing-keys.txt naming them");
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
