#pragma once
// Whether devkit starts the i386 Linux runner as it is or under qemu-i386.

namespace devkit {

// True where the kernel runs 32-bit programs: the i386 loader runs.
bool kernel_runs_i386();

}  // namespace devkit
