/*
 * Turns an import symbol name into an address: the name is split while still escaped, both halves
 * are decoded, and the module half decides between the installed host services and the library
 * cache. The services live in one process-wide list, so host imports give null until
 * install_host_services has filled it.
 */
#include "imports.h"

#include <algorithm>
#include <vector>

#include "library_cache.h"
#include "platform.h"

namespace {

constexpr std::u16string_view escape_marker = u"_HXESC_";
constexpr std::size_t escape_digit_count = 2;
constexpr std::u16string_view host_module = u"T3_TAVO_DEVICE";

struct InstalledService {
  std::u16string name;  // compared with decoded UTF-16 function texts
  HostService service;
};

std::vector<InstalledService> installed_services;

// The index must not exceed the text's length, since substr throws beyond it.
bool marker_at(std::u16string_view text, std::size_t at) { return text.substr(at).starts_with(escape_marker); }

// An underscore that starts or ends a marker is part of an escape, never the split.
bool belongs_to_marker(std::u16string_view text, std::size_t at) {
  // The marker has seven characters, so an underscore can close one only from index 6 on; the
  // comparison also keeps the subtraction from wrapping below 0.
  const std::size_t marker_end = escape_marker.size() - 1;
  return (at >= marker_end && marker_at(text, at - marker_end)) || marker_at(text, at);
}

void* bind_host_service(std::u16string_view function) {
  for (const InstalledService& installed : installed_services) {
    if (function.find(installed.name) == std::u16string_view::npos) continue;
    if (installed.service.on_bind != nullptr) installed.service.on_bind();
    return installed.service.function;
  }
  return nullptr;
}

void* bind_library_export(const std::u16string& module, std::u16string_view function) {
  // Loaded before the function name is looked at, so an empty function name still leaves the
  // library in the cache.
  const platform::Module library = library_cache_load(module);
  if (library == nullptr || function.empty()) return nullptr;
  const std::string export_name = platform::to_ansi(function);
  if (export_name.empty()) return nullptr;
  return platform::find_symbol(library, export_name);
}

}  // namespace

void install_host_services(const HostService* services, std::size_t count) {
  installed_services.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const HostService& service = services[i];
    if (service.name == nullptr || service.name[0] == '\0') continue;
    installed_services.push_back({platform::from_utf8(service.name), service});
  }
}

void* resolve_import(const char16_t* name) {
  if (name == nullptr || name[0] == u'\0') return nullptr;
  const std::u16string_view working = std::u16string_view(name).substr(1);
  // For "xKERNEL32_HXESC_2EDLL_Sleep" the underscores at 8 and 14 of the shortened text belong to
  // the marker, and the one at 20 splits it into KERNEL32.DLL and Sleep. A split at 0 would mean
  // an empty module and is turned down along with -1.
  const std::ptrdiff_t split = find_symbol_split(working);
  if (split < 1) return nullptr;
  // Decoded only after the split, so that an escaped underscore never splits.
  std::u16string module(working.substr(0, static_cast<std::size_t>(split)));
  std::u16string function(working.substr(static_cast<std::size_t>(split) + 1));
  unescape_symbol_text(module);
  unescape_symbol_text(function);
  if (module.find(host_module) != std::u16string::npos) return bind_host_service(function);
  return bind_library_export(module, function);
}

std::ptrdiff_t find_symbol_split(std::u16string_view text) {
  for (std::size_t at = text.find(u'_'); at != std::u16string_view::npos; at = text.find(u'_', at + 1)) {
    if (!belongs_to_marker(text, at)) return static_cast<std::ptrdiff_t>(at);
  }
  return -1;
}

void unescape_symbol_text(std::u16string& text) {
  // From the start every time: a character produced here may complete a marker.
  for (std::size_t at = text.find(escape_marker); at != std::u16string::npos; at = text.find(escape_marker)) {
    // Each pass takes out seven characters and puts back at most one for the digits it read, so
    // the loop ends.
    text.erase(at, escape_marker.size());
    const std::size_t count = std::min(escape_digit_count, text.size() - at);
    const auto value = static_cast<std::uint32_t>(platform::text_to_long(std::u16string_view(text).substr(at, count), 16));
    const auto code = static_cast<char16_t>(value & 0xFFFF);
    if (code == 0) {
      text.resize(at);
      return;
    }
    // Both characters go even if the second was no digit: "4Gb" becomes the character 4 followed
    // by "b".
    text.replace(at, count, 1, code);
  }
}
