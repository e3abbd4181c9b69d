#pragma once
// Whole-file reads and writes for devkit commands; failures throw
// devkit::Refused naming the file. A file is written beside its place under a
// temporary name and renamed into place, so that a reader never finds it
// half written.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A file written beside its final place under a temporary name; publish()
// renames it into place, and one never published is removed. Several staged
// files published one after the other leave none of them written when a
// refusal comes before the first publish().
class StagedFile {
 public:
  StagedFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void publish();

 private:
  std::string path_;
  std::string temp_;
};

}  // namespace devkit
