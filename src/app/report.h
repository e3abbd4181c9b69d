#pragma once
// The one way the runner tells the user anything: a modal message box, or in
// log mode a time-stamped line appended to device_log.txt. Reporting never
// changes the course of the run and never fails.

#include <string_view>

// Shows or logs `text`; always 1.
int report_message(bool use_log_file, std::u16string_view text);

// Appends "\r\n" and `line` (ANSI text) to the log file, whose path is built
// from the process folders at the first call; a line that cannot be written
// is dropped. Always 1.
int append_log_line(std::string_view line);

// Forgets the log file's path so that the next line builds it again from the
// current process folders.
void forget_log_path();
