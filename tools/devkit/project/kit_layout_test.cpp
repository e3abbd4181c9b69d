#include "kit_layout.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(KitLayout, AKitIsTheParentOfDevkitsFolderWhenItHoldsTheDevelopmentKeys) {
  const fs::path prefix = fs::temp_directory_path() / "devkit-kit-layout";
  fs::remove_all(prefix);
  const fs::path keys = prefix / "share/devrunner/keys/development";
  EXPECT_TRUE(devkit::kit_prefix_of(prefix / "bin/devkit").empty());
  fs::create_directories(keys);
  EXPECT_TRUE(devkit::kit_prefix_of(prefix / "bin/devkit").empty()) << "a folder without its key file";
  std::ofstream(keys / "runner-keys.txt") << "";
  EXPECT_EQ(devkit::kit_prefix_of(prefix / "bin/devkit"), prefix);
  EXPECT_EQ(devkit::kit_development_keys(prefix), keys);
  EXPECT_TRUE(devkit::kit_prefix_of(prefix / "build/tools/devkit/devkit").empty());
  fs::remove_all(prefix);
}

}  // namespace
