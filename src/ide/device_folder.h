#pragma once
// The device folder as the runner reads it from -fw's value, which the IDE
// writes with %XX escapes ("Proj%20A\Dev1"). The runner keeps its state-file
// section under this folder, so every tool that names a device by its -fw
// value must decode it exactly the same way, or it looks in a section that
// no runner writes.

#include <string>
#include <string_view>

// Decodes %XX escapes in place, restarting from the beginning after each one;
// a code of 0 ends the text there.
void unescape_percent(std::u16string& text);

// -fw's value as the runner takes it: one trailing folder separator added
// where missing, escapes decoded, and each separator the system's own. An
// empty value stays empty (the container lies in the base folder).
std::u16string device_folder_of_fw_value(std::u16string_view fw_value);
