// Parts of the platform layer that are the same on every system.
#include <array>
#include <cstdio>
#include <string>

#include "platform-internal.h"

namespace platform {
namespace {
struct ArmedFault {
  int successes_left = -1;  // negative: no fault is armed
  int failures_left = -1;   // negative: every later call fails
};
std::array<ArmedFault, static_cast<std::size_t>(Operation::count_)> faults{};
}  // namespace

void fail_after(Operation op, int successes, int failures) {
  faults[static_cast<std::size_t>(op)] = {successes, failures};
}

void clear_faults() { faults.fill(ArmedFault{}); }

// True when an armed fault says this call of `op` must fail.
bool injected_failure(Operation op) { return injected_failure(op, 1); }

// A call of several units is counted unit by unit on a copy of the fault:
// when every unit would succeed it takes them all; otherwise it fails and
// takes none, so that the caller's retry of a single unit meets the count as
// a unit-by-unit caller would have. A single unit takes its failure.
bool injected_failure(Operation op, std::uint32_t units) {
  ArmedFault& armed = faults[static_cast<std::size_t>(op)];
  if (armed.successes_left < 0) return false;
  ArmedFault fault = armed;
  bool failed = false;
  for (std::uint32_t unit = 0; unit < units && !failed; ++unit) {
    if (fault.successes_left > 0) {
      --fault.successes_left;
    } else if (fault.failures_left == 0) {
      fault = ArmedFault{};
      break;
    } else {
      if (fault.failures_left > 0) --fault.failures_left;
      failed = true;
    }
  }
  if (!failed || units == 1) armed = fault;
  return failed;
}

std::string to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // an unpaired surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {
// Decodes one UTF-8 sequence at text[i], advancing i; U+FFFD for a malformed one.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, c = lead & 0x07, minimum = 0x10000;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (byte(i++) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  return c;
}
}  // namespace

std::u16string from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {

int digit_value(char16_t c, int base) {
  int value = 99;
  if (c >= u'0' && c <= u'9') value = c - u'0';
  if (c >= u'a' && c <= u'f') value = c - u'a' + 10;
  if (c >= u'A' && c <= u'F') value = c - u'A' + 10;
  return value < base ? value : -1;
}

bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

}  // namespace

std::int32_t text_to_long(std::u16string_view text, int base) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  if (base == 16 && text.size() - i > 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X') &&
      digit_value(text[i + 2], base) >= 0) {
    i += 2;
  }
  std::int64_t value = 0;
  for (; i < text.size() && digit_value(text[i], base) >= 0; ++i) {
    value = value * base + digit_value(text[i], base);
    if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

namespace {
bool write_bytes(const std::u16string& path, std::string_view bytes) {
  std::FILE* file = open_c_file(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// Made anew, never through what stands in its place (in a shared folder,
// another user may put it there): a link would take the bytes elsewhere, a
// FIFO would wait for a reader. What stands there (a temporary file that an
// earlier process of this id left) goes first, the entry itself only.
bool write_new_file(const std::u16string& path, std::string_view bytes) {
  File file = create_new_file(path);
  if (file.handle == -1 && remove_file(path)) file = create_new_file(path);
  if (file.handle == -1) return false;
  const bool written = write_to_file(file, bytes.data(), bytes.size());
  close(file);
  return written;
}
}  // namespace

// In place is the last resort: a writer killed in the middle of it leaves the
// file cut short, which the temporary file avoids.
bool write_whole_file(const std::u16string& path, std::string_view bytes) {
  const std::u16string temporary = temporary_path_beside(path);
  if (write_new_file(temporary, bytes) && replace_file(temporary, path)) return true;
  remove_file(temporary);
  return write_bytes(path, bytes);
}

bool create_folders(const std::u16string& path) {
  if (stat_path(path).exists) return true;
  std::size_t end = path.size();
  while (end > 0 && !is_folder_separator(path[end - 1])) --end;
  // The parent: the path up to its last separator, without it.
  while (end > 1 && is_folder_separator(path[end - 1])) --end;
  if (end > 0 && !create_folders(path.substr(0, end))) return false;
  return create_folder(path);
}

std::u16string temporary_path_beside(const std::u16string& path) {
  const std::string id = std::to_string(process_id());
  return path + u"." + std::u16string(id.begin(), id.end()) + u".tmp";
}

}  // namespace platform
