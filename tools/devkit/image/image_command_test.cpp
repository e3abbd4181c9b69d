// devkit image as a script runs it: an image written into a device or a
// FIFO (-o /dev/null in CI, here through a symbolic link to it) gets no
// symbol file beside it, since that would be a file in the device's folder
// (/dev/null.sym, as root), and the command still ends well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "devkit_program.h"
#include "exit_codes.h"
#include "external_tools.h"

namespace {

namespace fs = std::filesystem;

TEST(ImageCommand, AnImageIntoADeviceGetsNoSymbolFileBesideIt) {
  const devkit::TempFolder folder;
  const fs::path device = folder.path() / "null";
  fs::create_symlink("/dev/null", device);
  const devkit::ProgramRun run =
      devkit::run_devkit({"image", DEVKIT_IMAGE_TESTDATA "/plain.o", "-o", device.string()});
  EXPECT_EQ(run.exit_code, devkit::exit_done) << run.errors;
  EXPECT_FALSE(fs::exists(folder.path() / "null.sym")) << "a symbol file beside the device's link";
  EXPECT_NE(run.output.find("no symbol file"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::is_symlink(device)) << "the link stays";
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(ImageCommand, AnImageIntoAFileGetsItsSymbolFileBesideIt) {
  const devkit::TempFolder folder;
  const fs::path image = folder.path() / "fw.img";
  const devkit::ProgramRun run = devkit::run_devkit({"image", DEVKIT_IMAGE_TESTDATA "/plain.o", "-o", image.string()});
  EXPECT_EQ(run.exit_code, devkit::exit_done) << run.errors;
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "fw.sym"));
  EXPECT_NE(run.output.find("fw.sym: "), std::string::npos) << run.output;
}

}  // namespace
