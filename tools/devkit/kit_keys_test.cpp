/*
 * Builds a scratch prefix in stages (no folder, folder alone, folder with key file) and checks the
 * lookup after each stage.
 */
#include "kit_keys.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(KitKeys, AreFoundBesideTheBinFolderOfAnInstalledDevkitOnly) {
  const fs::path prefix = fs::temp_directory_path() / "devkit-kit-keys";
  fs::remove_all(prefix);
  const fs::path keys = prefix / "share/devrunner/keys/development";
  EXPECT_TRUE(devkit::kit_development_keys(prefix / "bin/devkit").empty());
  fs::create_directories(keys);
  EXPECT_TRUE(devkit::kit_development_keys(prefix / "bin/devkit").empty()) << "a folder without its key file";
  std::ofstream(keys / "runner-keys.txt") << "";
  EXPECT_EQ(devkit::kit_development_keys(prefix / "bin/devkit"), keys);
  // Two levels up from this path is PREFIX/build/tools, which has no share folder, so nothing is
  // found although the prefix is now complete.
  EXPECT_TRUE(devkit::kit_development_keys(prefix / "build/tools/devkit/devkit").empty());
  fs::remove_all(prefix);
}

}  // namespace
