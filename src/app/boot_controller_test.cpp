#include "boot_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;

// Without the executable's path no folder is known: the failure is logged,
// whatever the command line says, in the current folder.
TEST(BootController, UnreadableExecutablePathIsLoggedInTheCurrentFolder) {
  const fs::path folder = fs::temp_directory_path() / "boot_controller_test";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path previous = fs::current_path();
  fs::current_path(folder);
  forget_log_path();
  platform::fail_after(platform::Operation::executable_path);

  const int exit_code = run_device();

  platform::clear_faults();
  forget_log_path();
  fs::current_path(previous);
  EXPECT_EQ(exit_code, 1);
  std::ifstream log(folder / "device_log.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  EXPECT_EQ(text.substr(text.size() - 20), " Error: param not ok") << "the only entry: no Started., no Terminate.";
  EXPECT_EQ(text.find("\r\n", 2), std::string::npos);
}

}  // namespace
