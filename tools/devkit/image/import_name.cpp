#include "import_name.h"

#include "imports.h"
#include "platform.h"

namespace devkit {
namespace {

// The runner binds by substring in this order, so the order matters.
constexpr std::string_view host_services[] = {
    "CommitAddr",         "GetCodeBaseAddr", "GetDataBaseAddr",  "GetNVolBaseAddr", "GetSerialFlashBaseAddr",
    "RegisterBootAction", "GetLibBasePath",  "GetLibDevicePath", "VistalEnable",    "VistalInit",
    "VistalAction",       "GetBootMode",     "ReportSelfCheck",  "__sanitizer_cov_trace_pc",
};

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
  const std::string text = "x" + escape_module(name.module) + "_" + name.function;
  const std::optional<ImportName> read_back = decode_import_name(text);
  if (!read_back || read_back->module != name.module || read_back->function != name.function) return {};
  return text;
}

std::optional<ImportName> decode_import_name(std::string_view stream_name) {
  const std::u16string name = platform::from_utf8(stream_name);
  if (name.empty()) return std::nullopt;
  const std::u16string_view working = std::u16string_view(name).substr(1);
  const std::ptrdiff_t split = find_symbol_split(working);
  if (split < 1) return std::nullopt;
  std::u16string module(working.substr(0, static_cast<std::size_t>(split)));
  std::u16string function(working.substr(static_cast<std::size_t>(split) + 1));
  unescape_symbol_text(module);
  unescape_symbol_text(function);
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
