// Import symbol names as arbitrary UTF-16 text: splitting, unescaping and
// binding, with fake host services and every library load refused.

#include <cstdint>
#include <iterator>
#include <string>

#include "fake_imports.h"
#include "fuzz_support.h"
#include "imports.h"
#include "platform.h"

namespace {

bool is_service(const void* address) {
  for (const HostService& service : fake_host_services) {
    if (address == service.function) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_fake_imports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);

  const std::ptrdiff_t split = find_symbol_split(text);
  FUZZ_CHECK(split >= -1 && split < static_cast<std::ptrdiff_t>(text.size()));
  if (split >= 0) FUZZ_CHECK(text[static_cast<std::size_t>(split)] == u'_');

  std::u16string unescaped = text;
  unescape_symbol_text(unescaped);
  FUZZ_CHECK(unescaped.size() <= text.size());

  // Only the host module binds while loads are refused.
  const void* bound = resolve_import(text.c_str());
  FUZZ_CHECK(bound == nullptr || is_service(bound));
  return 0;
}
