#pragma once
// A job's sweep server: the Linux runner started with DEVRUNNER_SWEEP=1 on
// the job's device folder, which boots that device to its first entry call
// once and then boots each cut point's device from there, a fork each
// instead of a process start (the runner's sweep_server.h has the protocol).
// The runner decides whether a device may boot from its snapshot; one that
// may not is answered "own" and boots as before, with a start of its own.
//
// The server runs as the job's runner does (JOB/bin/RUNNER -fw dev -timeout
// T, its launcher, its own process group, DEVRUNNER_CI_EXIT_CODES removed),
// its standard error in JOB/server-errors.txt. A server that does not say
// "ready", or wrote anything on standard error before it (a boot from the
// snapshot would not repeat it), serves nothing. A boot not answered
// within T + 10 s ends the server with its process group, as a runner of
// its own is killed then; a stop signal meanwhile kills it at once and
// throws Stopped.

#include <cstdint>
#include <optional>
#include <string>

#include "runner_job.h"

namespace devkit {

struct SnapshotServer {
  int pid = -1;
  int channel = -1;  // devkit's end of the socket that is the server's standard input and output
  std::string received;  // what the server said beyond the last whole line
};

// Starts the server on the job's device folder as it stands; nothing when
// it serves no boot (it has ended then).
std::optional<SnapshotServer> start_snapshot_server(const RunnerJob& job, const std::string& launcher,
                                                    std::uint32_t timeout_seconds);

// The same in two steps, so that other work (the sweep's recording run)
// goes on while the server boots to its snapshot: the job's device folder
// must stay as it stood until the server said hello. Launching gives
// nothing when the server could not be started.
std::optional<SnapshotServer> launch_snapshot_server(const RunnerJob& job, const std::string& launcher,
                                                     std::uint32_t timeout_seconds);
// Waits for the launched server's hello; false when it serves no boot (it
// has ended then).
bool snapshot_server_ready(SnapshotServer& server, const RunnerJob& job, std::uint32_t timeout_seconds);

// The boot of the device now in the job's folder, from the snapshot; its
// standard error in job.errors. Nothing when the server answered "own" or
// has gone (then it is stopped): the device was not booted, though a boot
// cut short by the server's end may have written into it.
std::optional<RunnerEnd> boot_from_snapshot(SnapshotServer& server, const RunnerJob& job,
                                            std::uint32_t timeout_seconds);

// Ends the server: its input closed, then its process group killed; throws
// nothing, for clean-up code.
void stop_snapshot_server(SnapshotServer& server);

}  // namespace devkit
