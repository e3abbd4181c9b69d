#include "project_template.h"

#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "file_bytes.h"
#include "refused.h"

namespace devkit {
namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw Refused(path.string() + ": " + why);
}

void require_empty_or_missing(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (status.type() == std::filesystem::file_type::not_found) return;
  if (error) refuse(folder, error.message());
  if (status.type() != std::filesystem::file_type::directory) refuse(folder, "exists and is not a folder");
  if (!std::filesystem::is_empty(folder, error)) refuse(folder, "is not empty; give a new or empty folder");
  if (error) refuse(folder, error.message());
}

// The folders on the way to `folder` that are not there yet, innermost
// first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code error;
  for (std::filesystem::path at = std::filesystem::absolute(folder).lexically_normal();
       std::filesystem::symlink_status(at, error).type() == std::filesystem::file_type::not_found;
       at = at.parent_path()) {
    missing.push_back(at);
  }
  return missing;
}

}  // namespace

void write_new_project(const std::filesystem::path& folder) {
  require_empty_or_missing(folder);
  const std::vector<std::filesystem::path> made = missing_folders(folder);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) refuse(folder, error.message());
  // Every file staged before the first is put in place, so that a project
  // that cannot be written whole (a full disk) leaves nothing behind, and
  // the folder can be given again.
  try {
    std::vector<std::unique_ptr<StagedFile>> staged;
    for (const TemplateFile& file : project_template_files()) {
      staged.push_back(std::make_unique<StagedFile>((folder / file.path).string(),
                                                    std::vector<std::uint8_t>(file.contents.begin(),
                                                                              file.contents.end())));
    }
    for (const auto& file : staged) file->publish();
  } catch (const Refused&) {
    for (const TemplateFile& file : project_template_files()) std::filesystem::remove(folder / file.path, error);
    for (const std::filesystem::path& folder_made : made) std::filesystem::remove(folder_made, error);
    throw;
  }
}

}  // namespace devkit
