#pragma once
// What `devkit inspect` reports about a container: every field of the fixed
// part, the map, the device sizes, boot control, each image's header,
// sections, checksums, signature and link streams (link_listing.h), and what
// the runner would do with the file in a normal pass (which message, which
// image, which boot state).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_set.h"
#include "symbol_file.h"

namespace devkit {

// Signatures are checked with `keys` when given, else with the keys built
// into this devkit's runner code; the runner's verdict always uses the
// built-in keys, as the runner would. With `symbols`, each image that fits
// says whether it is the one the symbol file was made for (symbols_match).
nlohmann::ordered_json inspect_container(const std::vector<std::uint8_t>& container, const KeySet* keys,
                                         const SymbolTable* symbols = nullptr);

// The same report for a firmware image on its own (as `devkit image` writes
// it), without a container around it and without a runner's verdict.
nlohmann::ordered_json inspect_image(const std::vector<std::uint8_t>& image, const KeySet* keys,
                                     const SymbolTable* symbols = nullptr);

// A file that does not begin with the container magic but whose image_length
// is its own length is an image.
bool is_firmware_image_file(const std::vector<std::uint8_t>& file);

// The report as indented "name: value" lines, ending with the runner's verdict.
std::string inspection_text(const nlohmann::ordered_json& report);

}  // namespace devkit
