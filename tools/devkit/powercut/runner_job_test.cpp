#include "runner_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_bytes.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// What a run may leave in its device folder, and what the refill must not
// touch outside the job's tree whatever it found there.
TEST(RefillDeviceFolder, LeavesTheContainerAloneInARealFolderAndTouchesNothingOutside) {
  const fs::path root = fs::temp_directory_path() / "devkit-refill-device-folder";
  fs::remove_all(root);
  const fs::path outside = root / "outside";
  const devkit::RunnerJob job{root / "job" / "bin" / "runner", root / "job" / "dev" / "device.bin",
                              root / "job" / "errors.txt"};
  const fs::path folder = job.container.parent_path();
  const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  const Bytes wanted = {'c', 'u', 't'};
  const auto outside_file = [&] {
    devkit::write_file_bytes((outside / "device.bin").string(), theirs);
    devkit::write_file_bytes((outside / "notes.txt").string(), theirs);
  };
  const struct {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"nothing", [] {}},
      {"an earlier container and strays",
       [&] {
         fs::create_directories(folder / "crash");
         devkit::write_file_bytes(job.container.string(), Bytes(9000, 0x55));
         devkit::write_file_bytes((folder / "device.bin.unfinished").string(), wanted);
       }},
      {"the folder as a link to another",
       [&] {
         outside_file();
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(outside, folder);
       }},
      {"the container as a link to another file",
       [&] {
         outside_file();
         fs::create_directories(folder);
         fs::create_symlink(outside / "device.bin", job.container);
       }},
      {"the container as another name of a file",
       [&] {
         outside_file();
         fs::create_directories(folder);
         fs::create_hard_link(outside / "device.bin", job.container);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(outside);
    c.leave();
    devkit::refill_device_folder(job, "", wanted);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder))) << c.what;
    EXPECT_EQ(devkit::read_file_bytes(job.container.string()), wanted) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.what;
    if (!fs::is_empty(outside)) {
      EXPECT_EQ(devkit::read_file_bytes((outside / "device.bin").string()), theirs) << c.what;
      EXPECT_TRUE(fs::exists(outside / "notes.txt")) << c.what;
    }
  }
  fs::remove_all(root);
}

}  // namespace
