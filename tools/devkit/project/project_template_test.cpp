#include "project_template.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "refused.h"

namespace {

namespace fs = std::filesystem;

class NewProject : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("devkit-new-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ProjectTemplate, HoldsTheTemplateFilesOfTheSourceTree) {
  const auto files = devkit::project_template_files();
  ASSERT_EQ(files.size(), 3u);
  for (const devkit::TemplateFile& file : files) {
    EXPECT_EQ(file.contents, read_all(fs::path(DEVKIT_TEMPLATE_DIR) / file.path)) << file.path;
  }
}

TEST_F(NewProject, WritesEveryFileIntoANewOrEmptyFolder) {
  for (const bool exists_empty : {false, true}) {
    fs::remove_all(folder_);
    if (exists_empty) fs::create_directories(folder_);
    devkit::write_new_project(folder_);
    for (const devkit::TemplateFile& file : devkit::project_template_files()) {
      EXPECT_EQ(read_all(folder_ / file.path), file.contents) << file.path;
    }
  }
}

TEST_F(NewProject, RefusesAFolderThatHoldsAnythingAndLeavesItAsItWas) {
  for (const char* present : {"main.c", "notes.txt", "sub/"}) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const std::string name = present;
    if (name.back() == '/') {
      fs::create_directories(folder_ / name);
    } else {
      std::ofstream(folder_ / name) << "mine";
    }
    EXPECT_THROW(devkit::write_new_project(folder_), devkit::Refused) << present;
    EXPECT_FALSE(fs::exists(folder_ / "CMakeLists.txt")) << present;
    if (name.back() != '/') {
      EXPECT_EQ(read_all(folder_ / name), "mine") << present;
    }
  }
}

TEST_F(NewProject, RefusesAPathThatIsNoFolder) {
  std::ofstream(folder_) << "a file";
  EXPECT_THROW(devkit::write_new_project(folder_), devkit::Refused);
  EXPECT_EQ(read_all(folder_), "a file");
  fs::remove(folder_);
}

}  // namespace
