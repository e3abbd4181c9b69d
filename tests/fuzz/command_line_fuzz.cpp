// The command line and the executable's path as arbitrary UTF-16 texts: the
// options and folders read from them, the container path composed from the
// folders, and %XX escapes decoded in either text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "device_folder.h"
#include "fuzz_support.h"

namespace {

std::u16string utf16(const std::uint8_t* bytes, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  // The executable's path takes the first `path_units` UTF-16 units.
  const std::size_t path_units = input.take(1);
  const std::vector<std::uint8_t> rest = input.rest();
  const std::size_t path_bytes = std::min(rest.size() & ~std::size_t{1}, 2 * path_units);
  std::u16string executable_path = utf16(rest.data(), path_bytes);
  std::u16string command_line = utf16(rest.data() + path_bytes, rest.size() - path_bytes);

  Folders folders;
  RunOptions options;
  const bool parsed = parse_command_line_text(executable_path, command_line, folders, options);
  FUZZ_CHECK(parsed || executable_path.empty());
  compose_path(folders.exe_folder, folders.base_folder, folders.device_folder, u"device.bin");
  library_base_folder(folders);

  const std::size_t path_length = executable_path.size();
  unescape_percent(executable_path);
  FUZZ_CHECK(executable_path.size() <= path_length);
  const std::size_t line_length = command_line.size();
  unescape_percent(command_line);
  FUZZ_CHECK(command_line.size() <= line_length);
  return 0;
}
