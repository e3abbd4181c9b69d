// Opening, mapping and closing the container file on this platform.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "container.h"

namespace {

namespace fs = std::filesystem;

class DeviceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the file name, so tests of this fixture running at the same
    // time in separate processes do not overwrite each other's file.
    path_ = fs::temp_directory_path() /
            ("device_file_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test opens it.
    std::ofstream(path_, std::ios::binary) << std::string(600, 'x');
  }
  void TearDown() override {
    // Closing comes before the removal because Windows does not delete a file that is still
    // mapped. It also runs after tests that closed the device themselves, so it relies on a
    // repeated close being harmless.
    close_device_file(device_);
    platform::clear_faults();
    fs::remove(path_);
  }
  fs::path path_;
  DeviceFile device_;
};

TEST_F(DeviceFileTest, MapsTheWholeFileAndClosesOnce) {
  ASSERT_TRUE(open_device_file(path_.u16string(), device_));
  EXPECT_EQ(device_.size, 600);
  ASSERT_EQ(device_.mapping.size, 600u);
  device_.mapping.base[599] = 'y';  // writes reach the file through the mapping
  close_device_file(device_);
  EXPECT_LT(device_.file.handle, 0);
  close_device_file(device_);

  std::ifstream in(path_, std::ios::binary);
  in.seekg(599);
  EXPECT_EQ(in.get(), 'y');
}

TEST_F(DeviceFileTest, FailuresLeaveItClosed) {
  EXPECT_FALSE(open_device_file((path_.u16string() + u".missing"), device_));
  EXPECT_LT(device_.file.handle, 0);
  // When mapping is the step that fails, the file may already be open, so the negative handle
  // expected below covers the undoing of a half-finished open.
  for (platform::Operation op : {platform::Operation::open_file, platform::Operation::map_file}) {
    platform::fail_after(op);
    EXPECT_FALSE(open_device_file(path_.u16string(), device_));
    EXPECT_LT(device_.file.handle, 0);
    platform::clear_faults();
  }
}

TEST_F(DeviceFileTest, ChecksBeforeTheSignaturesNeedNoKeys) {
  struct Case {
    std::string bytes;
    const char16_t* message;
  };
  // The two version bytes are appended as single characters, since a zero byte inside a C string
  // literal would end it. The head is 10 bytes long, so the second case has 17 bytes and the third
  // 528.
  const std::string head = std::string("HXT3_CD_") + '\x01' + '\x00';
  const Case cases[] = {
      {"HXT3_CD-" + std::string(600, '\0'), magic_message},
      {head + std::string(7, '\0'), version_message},
      {head + std::string(518, '\0'), version_message},  // 528 bytes
      {std::string("HXT3_CD_") + '\x01' + '\x01' + std::string(600, '\0'), version_message},
  };
  for (const Case& c : cases) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.bytes;
    ASSERT_TRUE(open_device_file(path_.u16string(), device_));
    DeviceSizes sizes;
    const ValidationOutcome outcome = validate_container(path_.u16string(), device_, BootPassMode::Normal, sizes);
    EXPECT_EQ(outcome.result, ValidationResult::failed);
    EXPECT_EQ(std::u16string(outcome.message), c.message) << c.bytes.size();
    close_device_file(device_);
  }
}

}  // namespace
