#pragma once
// A command's report on standard output counts only once it is written: one
// lost to a full disk, a closed descriptor or a failing device is no
// success, however the command itself ended.

namespace devkit {

// Flushes standard output; `code` when all that was written to it got
// there, else (after a line on standard error) 1, the exit code of a file
// that cannot be written. A stop signal's 128 + N stays: what devkit started
// has been ended, and that is the news.
int with_standard_output_written(int code);

}  // namespace devkit
