#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "file_bytes.h"
#include "firmware_image.h"
#include "signature_requests.h"
#include "symbol_writer.h"

namespace {

struct ImageCommandOptions {
  std::vector<std::string> objects;
  std::string output;
  bool lz = false;
  bool xz = false;
  std::string xz_filter;
  std::string keys;
  std::string unsigned_dir;
  std::vector<std::string> imports;
  devkit::ImageOptions image;
};

// MODULE=SYMBOL[,SYMBOL...]: symbols cannot hold "=" or ",", module names might.
void add_imports(const std::string& text, std::map<std::string, std::string>& modules) {
  const std::size_t split = text.rfind('=');
  if (split == std::string::npos || split == 0 || split + 1 == text.size()) {
    throw CLI::ValidationError("--import", "expected MODULE=SYMBOL[,SYMBOL...], got " + text);
  }
  const std::string module = text.substr(0, split);
  std::size_t begin = split + 1;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string symbol = text.substr(begin, end - begin);
    if (symbol.empty()) throw CLI::ValidationError("--import", "empty symbol name in " + text);
    const auto [it, added] = modules.emplace(symbol, module);
    if (!added && it->second != module) {
      throw CLI::ValidationError("--import", symbol + " is given both " + it->second + " and " + module);
    }
    begin = end + 1;
  }
}

void make_image(ImageCommandOptions& options) {
  devkit::ImageOptions& image = options.image;
  if (options.lz) image.compression = devkit::Compression::lz;
  if (options.xz) image.compression = devkit::Compression::xz;
  if (options.xz_filter == "arm") image.xz_filter = devkit::XzFilter::arm;
  if (options.xz_filter == "armthumb") image.xz_filter = devkit::XzFilter::armthumb;
  if (!options.keys.empty()) image.keys = options.keys;
  image.leave_unsigned = !options.unsigned_dir.empty();
  for (const std::string& text : options.imports) add_imports(text, image.import_modules);
  const devkit::WrittenImage written = devkit::write_firmware_image(options.objects, options.output, image);
  std::cout << options.output << ": " << written.image_bytes << " bytes\n";
  if (written.symbol_bytes != 0) {
    std::cout << devkit::symbol_file_path(options.output) << ": " << written.symbol_bytes << " bytes (symbols)\n";
  } else {
    std::cout << options.output << ": a device or a FIFO, so no symbol file beside it\n";
  }
  if (image.leave_unsigned) {
    request_signatures(options.output, image.keys.empty() ? devkit::default_keys_dir() : image.keys,
                       options.unsigned_dir);
  }
}

}  // namespace

void add_image_command(CLI::App& app) {
  auto* command =
      app.add_subcommand("image", "Link ELF32 i386 objects into a signed firmware image (see firmware/README.md)");
  auto options = std::make_shared<ImageCommandOptions>();
  devkit::ImageOptions& image = options->image;
  command->add_option("OBJECT", options->objects, "Relocatable objects; several are combined with ld -r first")
      ->required();
  command->add_option("-o", options->output, "Firmware image to write")->required();
  auto* lz = command->add_flag("--lz", options->lz, "Compress the sections with the runner's LZ format");
  auto* xz = command->add_flag("--xz", options->xz, "Compress the code and data sections as XZ (non-volatile: LZ)");
  lz->excludes(xz);
  command->add_option("--xz-filter", options->xz_filter, "Put a BCJ filter before LZMA2 (for tests)")
      ->check(CLI::IsMember({"arm", "armthumb"}))
      ->needs(xz);
  command->add_option("--keys", options->keys, "Key set folder whose firmware key signs the image");
  add_signing_options(*command, image.pkcs11_module, options->unsigned_dir);
  auto* entry = command->add_option("--entry", image.entry, "Entry symbol")->capture_default_str();
  command->add_flag("--no-entry", image.no_entry, "Leave the entry cell 0: the runner does not start the firmware")
      ->excludes(entry);
  command->add_option("--resolver", image.resolver, "Resolver symbol (default device_resolver, when defined)");
  command->add_option("--import", options->imports, "Bind undefined symbols to a module: MODULE=SYMBOL[,SYMBOL...]");
  command->add_option("--code-size", image.code_size, "Device code area size in bytes")->capture_default_str();
  command->add_option("--data-size", image.data_size, "Device data area size in bytes")->capture_default_str();
  command->callback([options] { make_image(*options); });
}
