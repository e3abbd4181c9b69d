#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "container_builder.h"
#include "file_bytes.h"
#include "key_set.h"
#include "signature_requests.h"

namespace {

struct ContainerOptions {
  std::string out;
  std::string base;
  std::string slot1;
  std::string slot2;
  std::string keys;
  std::string pkcs11_module;
  std::string unsigned_dir;
  unsigned boot_state = 0x80;
  unsigned boot_select = 0;
  devkit::ContainerRecipe recipe;
};

// A runner of the key set that signs the container boots only images that
// the set's firmware key verifies: a container around any other never
// boots there.
void refuse_unverified_image(const std::string& file, const devkit::Bytes& image, const devkit::KeySet& keys) {
  if (!devkit::next_unsigned(image, keys)) return;
  throw devkit::Refused(file + ": its firmware signature does not verify with the firmware key of the key set " +
                        keys.folder.string() +
                        ", so a runner of that set would never boot it (an image written with --unsigned gets its "
                        "signature with devkit attach-signatures first)");
}

void make_container(const ContainerOptions& options) {
  devkit::ContainerRecipe recipe = options.recipe;
  recipe.boot_control = {static_cast<std::uint8_t>(options.boot_state), static_cast<std::uint8_t>(options.boot_select), 0};
  recipe.base_image = devkit::read_file_bytes(options.base);
  if (!options.slot1.empty()) recipe.slot1_image = devkit::read_file_bytes(options.slot1);
  if (!options.slot2.empty()) recipe.slot2_image = devkit::read_file_bytes(options.slot2);
  if (!recipe.full_size && (!recipe.slot1_image.empty() || !recipe.slot2_image.empty())) {
    throw devkit::Refused("slot images need --full: a delivered container ends with the base image");
  }
  const std::filesystem::path keys = options.keys.empty() ? devkit::default_keys_dir() : std::filesystem::path(options.keys);
  devkit::SigningKeys signing = devkit::load_signing_keys(keys, options.pkcs11_module);
  signing.leave_unsigned = !options.unsigned_dir.empty();
  refuse_unverified_image(options.base, recipe.base_image, signing.public_values);
  if (!options.slot1.empty()) refuse_unverified_image(options.slot1, recipe.slot1_image, signing.public_values);
  if (!options.slot2.empty()) refuse_unverified_image(options.slot2, recipe.slot2_image, signing.public_values);
  const devkit::Bytes container = devkit::build_container(recipe, signing);
  devkit::write_file_bytes(options.out, container);
  std::cout << options.out << ": " << container.size() << " bytes\n";
  if (signing.leave_unsigned) request_signatures(options.out, keys, options.unsigned_dir);
}

}  // namespace

void add_container_command(CLI::App& app) {
  auto* command = app.add_subcommand(
      "container", "Assemble and sign a device container from a base image and optional slot images");
  auto options = std::make_shared<ContainerOptions>();
  devkit::ContainerRecipe& r = options->recipe;
  command->add_option("OUT", options->out, "Container file to write")->required();
  command->add_option("--base", options->base, "Signed base firmware image")->required();
  command->add_option("--slot1", options->slot1, "Firmware image for alternate slot 1 (with --full)");
  command->add_option("--slot2", options->slot2, "Firmware image for alternate slot 2 (with --full)");
  command->add_option("--code-size", r.code_size, "Device code area size in bytes")->capture_default_str();
  command->add_option("--data-size", r.data_size, "Device data area size in bytes")->capture_default_str();
  command->add_option("--slot-size", r.slot_size, "Size of each alternate slot; 0 fits the largest image");
  command->add_option("--nvol-size", r.nvol_size, "Non-volatile area size, boot control included")
      ->capture_default_str();
  command->add_flag("--full", r.full_size, "Write the container at its full size instead of as delivered");
  command->add_option("--boot-state", options->boot_state, "Boot control boot_state (with --full)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command->add_option("--boot-select", options->boot_select, "Boot control boot_select (with --full)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command->add_option("--keys", options->keys, "Key set folder that signs the fixed part");
  add_signing_options(*command, options->pkcs11_module, options->unsigned_dir);
  command->callback([options] { make_container(*options); });
}
