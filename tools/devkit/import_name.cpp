#include "import_name.h"

#include <algorithm>

#include "platform.h"

namespace devkit {
namespace {

constexpr std::u16string_view escape_marker = u"_HXESC_";
constexpr std::size_t escape_digits = 2;

// The runner binds by substring in this order, so the order matters.
constexpr std::string_view host_services[] = {
    "CommitAddr",         "GetCodeBaseAddr", "GetDataBaseAddr",  "GetNVolBaseAddr", "GetSerialFlashBaseAddr",
    "RegisterBootAction", "GetLibBasePath",  "GetLibDevicePath", "VistalEnable",    "VistalInit",
    "VistalAction",       "GetBootMode",
};

bool starts_marker(std::u16string_view text, std::size_t at) { return text.substr(at).starts_with(escape_marker); }

std::size_t find_split(std::u16string_view text) {
  for (std::size_t i = text.find(u'_'); i != std::u16string_view::npos; i = text.find(u'_', i + 1)) {
    const bool ends_marker = i + 1 >= escape_marker.size() && starts_marker(text, i + 1 - escape_marker.size());
    if (!ends_marker && !starts_marker(text, i)) return i;
  }
  return std::u16string_view::npos;
}

int hex_digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The escape's characters read the way the C library reads a base-16 long:
// white space and a sign first, digits up to the first other character.
long escape_value(std::u16string_view digits) {
  std::size_t i = 0;
  while (i < digits.size() && is_space(digits[i])) ++i;
  bool negative = false;
  if (i < digits.size() && (digits[i] == u'+' || digits[i] == u'-')) negative = digits[i++] == u'-';
  long value = 0;
  for (; i < digits.size() && hex_digit(digits[i]) >= 0; ++i) value = value * 16 + hex_digit(digits[i]);
  return negative ? -value : value;
}

// Each pass searches from the start again, so a character produced by one
// escape may complete the next marker. A produced code 0 ends the text.
void unescape(std::u16string& text) {
  for (std::size_t at = text.find(escape_marker); at != std::u16string::npos; at = text.find(escape_marker)) {
    text.erase(at, escape_marker.size());
    const std::size_t count = std::min(escape_digits, text.size() - at);
    const auto code = static_cast<char16_t>(escape_value(std::u16string_view(text).substr(at, count)) & 0xFFFF);
    if (code == 0) {
      text.resize(at);
      return;
    }
    text.replace(at, count, 1, code);
  }
}

// A plain underscore in the module would be taken for the split: T3_TAVO_DEVICE would read back as
// module T3.
std::string escape_module(std::string_view module) {
  std::string out;
  for (const char c : module) {
    if (c == '_') {
      out += "_HXESC_5F";
    } else if (c == '.') {
      out += "_HXESC_2E";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string encode_import_name(const ImportName& name) {
  if (name.function.empty()) return {};
  // The function is not escaped, since underscores behind the split stay part of it, as in
  // do_it_now.
  const std::string text = "x" + escape_module(name.module) + "_" + name.function;
  const std::optional<ImportName> read_back = decode_import_name(text);
  if (!read_back || read_back->module != name.module || read_back->function != name.function) return {};
  return text;
}

std::optional<ImportName> decode_import_name(std::string_view stream_name) {
  const std::u16string name = platform::from_utf8(stream_name);
  if (name.empty()) return std::nullopt;
  const std::u16string_view working = std::u16string_view(name).substr(1);
  const std::size_t split = find_split(working);
  if (split == std::u16string_view::npos || split == 0) return std::nullopt;
  std::u16string module(working.substr(0, split));
  std::u16string function(working.substr(split + 1));
  unescape(module);
  unescape(function);
  return ImportName{platform::to_utf8(module), platform::to_utf8(function)};
}

bool is_host_module(std::string_view module) { return module.find(host_module) != std::string_view::npos; }

std::string_view host_service_for(std::string_view function) {
  for (const std::string_view service : host_services) {
    if (function.find(service) != std::string_view::npos) return service;
  }
  return {};
}

}  // namespace devkit
