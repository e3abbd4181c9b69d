#pragma once
// The firmware project that `devkit new` writes: the files of template/ in the
// source tree (a CMakeLists.txt using the installed kit's DeviceFirmware
// package, a main.c, a README), built into devkit. Failures throw
// devkit::Refused naming the path.

#include <filesystem>
#include <span>
#include <string_view>

namespace devkit {

struct TemplateFile {
  std::string_view path;  // relative to the project folder
  std::string_view contents;
};

std::span<const TemplateFile> project_template_files();

// Writes the template into `folder`, creating it when it does not exist.
// Refuses a folder that holds anything already, and a path that is no folder:
// nothing of the user's is ever overwritten.
void write_new_project(const std::filesystem::path& folder);

}  // namespace devkit
