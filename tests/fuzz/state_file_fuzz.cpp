// The device state file's text as arbitrary bytes: decoded with whatever
// byte-order mark it starts with (or none), a device's section looked up,
// bounded, set, read and removed, and written back. Writing back what was read and reading it again
// gives the same lines in the same encoding.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform.h"
#include "state_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input{data, size};
  // The device folder takes the first `folder_bytes` bytes, as UTF-8.
  const std::size_t folder_bytes = input.take(1);
  const std::vector<std::uint8_t> rest = input.rest();
  const std::size_t split = std::min(folder_bytes, rest.size());
  const std::string_view bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
  const std::u16string header = section_header(platform::from_utf8(bytes.substr(0, split)));
  const std::string_view file = bytes.substr(split);

  const StateText text = decode_state_text(file);
  if (const std::optional<std::size_t> at = find_section(text.lines, header)) {
    const std::size_t end = section_end(text.lines, *at);
    FUZZ_CHECK(end >= *at && end < text.lines.size());
  }

  // The runner's edits: a set key can be read back, and a removal takes
  // exactly the section's lines.
  std::vector<std::u16string> lines = text.lines;
  set_section_key(lines, header, u"Load", u"End");
  const std::optional<std::size_t> at = find_section(lines, header);
  FUZZ_CHECK(at.has_value());
  FUZZ_CHECK(section_key_value(lines, header, u"Load").has_value());
  const std::size_t section_lines = section_end(lines, *at) - *at + 1;
  const std::size_t before = lines.size();
  FUZZ_CHECK(remove_section(lines, header));
  FUZZ_CHECK(lines.size() == before - section_lines);

  const StateText again = decode_state_text(encode_state_text(text));
  FUZZ_CHECK(again.encoding == text.encoding);
  FUZZ_CHECK(again.lines == text.lines);
  return 0;
}
