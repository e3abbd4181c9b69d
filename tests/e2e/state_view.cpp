/*
 * Turns the state file into UTF-8 lines and back, and cuts one section out of such lines. Reading
 * is strict: a single line of the wrong shape voids the whole result.
 */
#include "state_view.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform.h"
#include "state_file.h"

namespace e2e {

std::optional<Lines> look_at_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  Lines lines;
  for (const std::u16string& line : decode_state_text(bytes).lines) {
    const std::string text = platform::to_utf8(line);
    // The length test comes first because front() and back() are undefined on an empty string.
    const bool header = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    if (!header && text.find('=') == std::string::npos) return std::nullopt;
    lines.push_back(text);
  }
  return lines;
}

void write_state(const std::filesystem::path& file, const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

Lines section_lines(const Lines& lines, const std::string& header) {
  const auto start = std::find(lines.begin(), lines.end(), header);
  if (start == lines.end()) return {};
  // The search starts past the header, whose own bracket would otherwise end the section at once.
  const auto end = std::find_if(start + 1, lines.end(), [](const std::string& l) { return l.find('[') != l.npos; });
  return Lines(start, end);
}

}  // namespace e2e
