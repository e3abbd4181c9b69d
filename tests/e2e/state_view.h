#pragma once
// The IDE's state file as the tests see it: read whole without the lock, as
// any reader might, and cut into sections the way the runner cuts them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Lines = std::vector<std::string>;

// The file's lines as UTF-8; nothing when it cannot be read, or when a line is
// neither a "[name]" header nor a key line (a file cut short or mangled).
std::optional<Lines> look_at_state(const std::filesystem::path& file);

// Writes the lines, each followed by CR LF, as the runner does.
void write_state(const std::filesystem::path& file, const Lines& lines);

// The section headed `header`: the header and the lines down to the next line
// holding a "["; empty when there is no such header.
Lines section_lines(const Lines& lines, const std::string& header);

}  // namespace e2e
