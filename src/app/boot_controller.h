#pragma once
// The runner's whole run: start-up, the open step, the boot passes and the
// shut-down, in that order. It sequences the other subsystems and turns each of
// their failures into one report; a fatal one sets the stop flag, which ends
// the run and becomes the exit code.

// Returns the process exit code: 1 after a fatal failure, 0 otherwise.
int run_device();
