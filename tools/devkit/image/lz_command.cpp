#include <memory>

#include "commands.h"
#include "file_bytes.h"
#include "lz_encoder.h"

namespace {

struct Paths {
  std::string in;
  std::string out;
};

void add_direction(CLI::App& lz, const char* name, const char* description,
                   std::vector<std::uint8_t> (*convert)(const std::vector<std::uint8_t>&)) {
  auto* command = lz.add_subcommand(name, description);
  auto paths = std::make_shared<Paths>();
  command->add_option("IN", paths->in, "Input file")->required();
  command->add_option("OUT", paths->out, "Output file")->required();
  command->callback(
      [paths, convert] { devkit::write_file_bytes(paths->out, convert(devkit::read_file_bytes(paths->in))); });
}

}  // namespace
void add_lz_command(CLI::App& app) {
  auto* lz = app.add_subcommand("lz", "Compress or decompress a raw section in the runner's LZ format");
  lz->require_subcommand(1);
  add_direction(*lz, "compress", "Compress IN into an LZ section OUT",
                [](const std::vector<std::uint8_t>& in) { return devkit::lz_compress(in); });
  add_direction(*lz, "decompress", "Decode the LZ section IN with the runner's decoder into OUT",
                [](const std::vector<std::uint8_t>& in) { return devkit::lz_decompress(in.data(), in.size()); });
}
