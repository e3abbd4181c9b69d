#include "project_template.h"

#include <fstream>
#include <system_error>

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

void write_text(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) refuse(path, "cannot write");
}

}  // namespace

void write_new_project(const std::filesystem::path& folder) {
  require_empty_or_missing(folder);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) refuse(folder, error.message());
  for (const TemplateFile& file : project_template_files()) write_text(folder / file.path, file.contents);
}

}  // namespace devkit
