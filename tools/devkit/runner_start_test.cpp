#include "runner_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "external_tools.h"
#include "refused.h"

namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A runner reached through a relative symbolic link is placed as the file
// the link names: the link itself, hard-linked elsewhere, would name nothing.
TEST(PlaceRunner, ARunnerBehindARelativeLinkIsPlacedAsTheFileItNames) {
  const devkit::TempFolder scratch;
  const fs::path real = scratch.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "devrunner", std::ios::binary) << "the runner";
  fs::create_directories(scratch.path() / "kit" / "bin");
  const fs::path link = scratch.path() / "kit" / "bin" / "devrunner";
  fs::create_symlink("../../real/devrunner", link);

  const fs::path placed = devkit::place_runner(link, scratch.path() / "job" / "bin");
  EXPECT_EQ(placed, scratch.path() / "job" / "bin" / "devrunner");
  EXPECT_FALSE(fs::is_symlink(placed));
  EXPECT_EQ(text_of(placed), "the runner");

  EXPECT_THROW(devkit::place_runner(scratch.path() / "missing", scratch.path() / "other"), devkit::Refused);
}

}  // namespace
