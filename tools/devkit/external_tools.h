#pragma once
// What devkit needs of the system's tools (ld): a private temporary folder
// and a program run directly, without a shell, so that file names pass as
// they are.

#include <filesystem>
#include <string>
#include <vector>

namespace devkit {

// A folder of our own under the system's temporary folder, removed with
// everything in it when it goes out of scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file name as a program's argument: one that would be taken for an option
// gets a "./" in front.
std::string file_argument(const std::string& path);

// Runs args[0], found on the PATH, with the rest as its arguments, and waits
// for it; anything but exit code 0 is refused with `failure`.
void run_program(std::vector<std::string> args, const std::string& failure);

}  // namespace devkit
