#pragma once
// What the image tests share: the objects that CMakeLists.txt compiles into
// the test data folder, the options that link firmware.c, and a private
// folder for files they write.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "firmware_image.h"

inline std::string testdata(const std::string& name) { return std::string(DEVKIT_IMAGE_TESTDATA) + "/" + name; }

// firmware.c's imports bound to their modules.
inline devkit::ImageOptions firmware_options() {
  devkit::ImageOptions options;
  options.import_modules = {{"puts", "libc.so.6"}, {"my_function", "my_lib.dll"}};
  return options;
}

// A folder of the running test's own, removed again at the end.
struct Folder {
  std::filesystem::path path;
  Folder() {
    path = std::filesystem::temp_directory_path() /
           ("devkit_image_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};
