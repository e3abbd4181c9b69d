#pragma once
// The runner's whole run: start-up, the open step, the boot passes and the
// shut-down, in that order. It sequences the other subsystems and turns each of
// their failures into one report; a fatal one sets the stop flag, which ends
// the run. The exit code tells the run's end as exit_code.h has it.

#include <string_view>

// Returns the process exit code, as exit_code.h tells it from the run.
int run_device();
// The same for this executable path and command line instead of the process's
// own; an empty path counts as unreadable.
int run_device(std::u16string_view executable_path, std::u16string_view command_line);
