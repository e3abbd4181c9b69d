#pragma once
// Whole-file reads and writes for devkit commands; failures throw
// devkit::Refused naming the file.

#include <cstdint>
#include <string>
#include <vector>

namespace devkit {

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace devkit
