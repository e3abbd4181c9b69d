#pragma once
// Folder texts as the firmware (GetLibBasePath, GetLibDevicePath) and the log
// file receive them: 8-bit text in the system's ANSI code page, zero-terminated,
// written only when all of it fits into the caller's buffer.

#include <cstdint>
#include <string_view>

// Copies `text`, converted to the ANSI code page and followed by a zero byte,
// into the 8-bit buffer of `size` bytes. An empty text (an absent folder counts
// as empty) gives one zero byte. 1 when written; 0, with the buffer untouched,
// when it does not fit (a size of 0 never fits) or the buffer is null.
int copy_folder_text(std::u16string_view text, char* buffer, std::uint32_t size);
