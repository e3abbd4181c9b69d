#pragma once
// Starting the runner: whether devkit starts the i386 Linux runner as it is
// or under qemu-i386, and the runner's place in a folder tree of devkit's own.

#include <filesystem>

namespace devkit {

// True where the kernel runs 32-bit programs: the i386 loader runs.
bool kernel_runs_i386();

// The runner at `runner` placed in `folder` (made with its parents) under its
// own name: a hard link to it (to the file it names, when it is a symbolic
// link), or a copy where `folder` lies on another file system (a tmpfs /tmp). The runner's base folder is the parent of `folder`,
// so that what it writes there (PC_DEVICES.DAT, the reports of -fw folders
// beside it) lands in devkit's tree, not beside the runner that was given.
// A copy is complete and closed once this returns: executing a copy still
// open for writing would fail ("Text file busy").
std::filesystem::path place_runner(const std::filesystem::path& runner, const std::filesystem::path& folder);

}  // namespace devkit
