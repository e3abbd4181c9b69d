#pragma once
// JSON as devkit writes it, on standard output, in files and quoted in its
// messages: one rule for every document. A string's bytes that are not
// UTF-8 (a runner's message in an ANSI code page, a file name, a library's
// text) become U+FFFD each, so that a script reads every character that was
// text as it was, and sees where bytes that were none stood; JSON has no way
// to carry such bytes themselves, and an escape like \u00E9 would claim a
// character that was never there. Control characters and quotes are
// escaped, so that a value quoted in a message stays on its line.

#include <string>

namespace devkit {

// `value` as JSON text; `indent` spaces per level, or one line when -1.
template <typename Json>
std::string json_text(const Json& value, int indent = -1) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace devkit
