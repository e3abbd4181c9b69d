/*
 * Turns the state file's bytes into a list of UTF-16 lines and back, and edits bracketed sections
 * within that list. A change needs this order: hold a StateLock, read the file, edit the lines in
 * memory, write the same StateText back, then let the lock go. The encoding found on reading
 * travels with the lines, so the file keeps it. The edits locate their section through
 * find_section and section_end, whose indices hold only until lines are inserted or erased.
 */
#include "state_file.h"

#include <string>

#include "device_state.h"

namespace {

constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
constexpr std::string_view utf16le_mark = "\xFF\xFE";
constexpr std::string_view utf16be_mark = "\xFE\xFF";

std::u16string decode_utf16(std::string_view bytes, bool big_endian) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Stops before an odd last byte. Units are taken as they come, so unpaired surrogates survive:
  // bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    text += static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  // A byte left over is half a character: show that something was there.
  if (bytes.size() % 2 != 0) text += u'\uFFFD';
  return text;
}

std::string encode_utf16(std::u16string_view text, bool big_endian) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    const char high = static_cast<char>(c >> 8);
    const char low = static_cast<char>(c & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

std::vector<std::u16string> split_lines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'\r' && text[i] != u'\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one line end; without this skip each such pair would yield an extra empty
    // line.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  // Text that ends with a line end gets no empty line after it, so reading and rewriting does not
  // make the file grow. "a\r\n\r\nb" gives "a", "" and "b".
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// An abandoned mutex was left by an owner that ended without releasing it. The waiter owns it all
// the same and owes a release.
bool acquires(platform::WaitResult result) {
  return result == platform::WaitResult::acquired || result == platform::WaitResult::abandoned;
}

}  // namespace

StateText decode_state_text(std::string_view bytes) {
  // The mark is cut off before decoding, as it would otherwise stick to the first line and keep a
  // header there from matching. A file holding just a mark gives no lines but keeps its encoding.
  if (bytes.starts_with(utf8_mark)) {
    return {split_lines(platform::from_utf8(bytes.substr(utf8_mark.size()))), StateEncoding::utf8};
  }
  if (bytes.starts_with(utf16le_mark)) {
    return {split_lines(decode_utf16(bytes.substr(utf16le_mark.size()), false)), StateEncoding::utf16le};
  }
  if (bytes.starts_with(utf16be_mark)) {
    return {split_lines(decode_utf16(bytes.substr(utf16be_mark.size()), true)), StateEncoding::utf16be};
  }
  return {split_lines(platform::from_ansi(bytes)), StateEncoding::ansi};
}

std::string encode_state_text(const StateText& text) {
  std::u16string joined;
  for (const std::u16string& line : text.lines) joined += line + u"\r\n";
  switch (text.encoding) {
    case StateEncoding::utf8:
      return std::string(utf8_mark) + platform::to_utf8(joined);
    case StateEncoding::utf16le:
      return std::string(utf16le_mark) + encode_utf16(joined, false);
    case StateEncoding::utf16be:
      return std::string(utf16be_mark) + encode_utf16(joined, true);
    case StateEncoding::ansi:
      break;
  }
  return platform::to_ansi(joined);
}

std::optional<StateText> read_state_file(const std::u16string& path) {
  // Asked before opening, so that a missing file (empty text, ANSI) stays distinct from one that
  // fails to open (nothing).
  if (!platform::stat_path(path).exists) return StateText{};
  std::FILE* file = platform::open_c_file(path, "rb");
  if (file == nullptr) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  // A folder opens on POSIX and only fails to read.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // Bytes read before the error are dropped: a partial list, once written back, would lose the
  // remaining sections.
  if (failed) return std::nullopt;
  return decode_state_text(bytes);
}

bool write_state_file(const std::u16string& path, const StateText& text) {
  return platform::write_whole_file(path, encode_state_text(text));
}

std::u16string section_header(std::u16string_view device_folder) {
  // "C:\Dev\" and "C:\Dev" both give "[C:\Dev]". The emptiness test must come first, since back()
  // needs a character.
  if (!device_folder.empty() && platform::is_folder_separator(device_folder.back())) device_folder.remove_suffix(1);
  return u"[" + std::u16string(device_folder) + u"]";
}

// Makes the same conversions as encode_state_text and decode_state_text; the three must stay in
// step for find_section to match.
std::u16string stored_header(std::u16string_view header, StateEncoding encoding) {
  switch (encoding) {
    case StateEncoding::ansi:
      return platform::from_ansi(platform::to_ansi(header));
    case StateEncoding::utf8:
      return platform::from_utf8(platform::to_utf8(header));
    case StateEncoding::utf16le:
    case StateEncoding::utf16be:
      break;
  }
  return std::u16string(header);
}

std::u16string state_file_path(std::u16string_view base_folder) {
  return std::u16string(base_folder) + device_state_file_name;
}

std::u16string state_mutex_name(std::u16string_view base_folder) {
  std::u16string name = u"T3_Project_Devices_";
  // Windows reads a backslash in a mutex name as a namespace separator. "C:\T3\" ends up as
  // "C__T3_".
  for (const char16_t c : base_folder) name += (c == u'\\' || c == u'/' || c == u':') ? u'_' : c;
  return name;
}

std::optional<std::size_t> find_section(const std::vector<std::u16string>& lines, std::u16string_view header) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (platform::compare_ignore_case(lines[i], header) == 0) return i;
  }
  return std::nullopt;
}

std::size_t section_end(const std::vector<std::u16string>& lines, std::size_t header_index) {
  // Starts below the header, which holds a "[" itself. A header directly followed by another is
  // its own last line, so the result equals header_index.
  for (std::size_t i = header_index + 1; i < lines.size(); ++i) {
    if (lines[i].find(u'[') != std::u16string::npos) return i - 1;
  }
  return lines.size() - 1;
}

namespace {
bool contains(std::u16string_view line, std::u16string_view part) { return line.find(part) != line.npos; }
}  // namespace

void set_section_key(std::vector<std::u16string>& lines, std::u16string_view header, std::u16string_view key,
                     std::u16string_view value) {
  std::size_t at = 0;
  if (const auto found = find_section(lines, header)) {
    at = *found;
  } else {
    // The new header lands at index 0, which `at` already holds. The section's end is computed
    // after this, as the insert shifts every line.
    lines.insert(lines.begin(), std::u16string(header));
  }
  const std::size_t end = section_end(lines, at);
  const std::u16string tag = std::u16string(key) + u"=";
  std::size_t line = at + 1;
  while (line <= end && !contains(lines[line], tag)) ++line;
  if (line > end) {
    // Valid even when the header is the last line, where this inserts at the end of the list. The
    // bare tag is a placeholder that the assignment below completes.
    line = at + 1;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(line), tag);
  }
  lines[line] = tag + std::u16string(value);
}

std::optional<std::u16string> section_key_value(const std::vector<std::u16string>& lines, std::u16string_view header,
                                                std::u16string_view key) {
  const auto at = find_section(lines, header);
  if (!at) return std::nullopt;
  // Stopping above `*at` leaves the header out and keeps the unsigned index from wrapping.
  for (std::size_t line = section_end(lines, *at); line > *at; --line) {
    const std::u16string& text = lines[line];
    const std::size_t equals = text.find(u'=');
    // A line such as "key=" is passed over and the search goes on upwards. "key=a=b" gives "a=b".
    if (contains(text, key) && equals != text.npos && equals + 1 < text.size()) return text.substr(equals + 1);
  }
  return std::nullopt;
}

bool remove_section(std::vector<std::u16string>& lines, std::u16string_view header) {
  const auto at = find_section(lines, header);
  if (!at) return false;
  const std::size_t end = section_end(lines, *at);
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(*at);
  // With the header at 2 and the end at 4, three lines go. Only the first matching section is
  // removed.
  lines.erase(first, first + static_cast<std::ptrdiff_t>(end - *at + 1));
  return true;
}

// An abandoned wait already owns the mutex; the second wait owns it once more
// (Windows counts them), so each acquiring wait gets its own release.
StateLock::StateLock(platform::Mutex state_mutex) : mutex(state_mutex) {
  // A timeout leaves the count at zero, so the destructor releases nothing.
  const platform::WaitResult first = platform::wait_mutex(mutex, 2000);
  if (acquires(first)) ++acquired;
  if (first == platform::WaitResult::abandoned && acquires(platform::wait_mutex(mutex, 2000))) ++acquired;
}

StateLock::~StateLock() {
  for (; acquired > 0; --acquired) platform::release_mutex(mutex);
}
