#pragma once
// Import symbol names as a link stream carries them: one character that the
// runner skips ("x"), the module with "_HXESC_" escapes, the split "_", then
// the function. devkit writes them for `devkit image` and reads them back for
// `devkit inspect`, reading them with the runner's own split and unescape
// (imports.h), so that what devkit shows is what the runner binds.

#include <optional>
#include <string>
#include <string_view>

namespace devkit {

inline constexpr std::string_view host_module = "T3_TAVO_DEVICE";

struct ImportName {
  std::string module;
  std::string function;
};

// The stream text for `function` of `module`: "_" and "." of the module as
// escapes. Empty when the runner would read it back as something else (an
// empty part, or a name holding "_HXESC_" of its own), which cannot be bound.
std::string encode_import_name(const ImportName& name);

// Module and function as the runner reads them from a stream name (UTF-8),
// in UTF-8; nothing when the name has no split or the split comes first.
std::optional<ImportName> decode_import_name(std::string_view stream_name);

// The runner takes every module whose name contains the host module's name
// for the host module.
bool is_host_module(std::string_view module);

// The host service that the runner binds a function name of the host module
// to (the first service name it contains), or empty.
std::string_view host_service_for(std::string_view function);

}  // namespace devkit
