#include "snapshot_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "external_tools.h"
#include "file_bytes.h"
#include "stop_signals.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the server may take beyond the runner's own -timeout, as for a
// runner of its own (runner_job.cpp).
constexpr std::uint32_t kill_margin_seconds = 10;
constexpr std::size_t longest_answer = 64;

fs::path server_errors(const RunnerJob& job) { return job.container.parent_path().parent_path() / "server-errors.txt"; }

// The server's next line, waiting until `deadline`; nothing when it has
// gone or said something no answer is; "" when the time is up.
std::optional<std::string> next_line(SnapshotServer& server, Clock::time_point deadline) {
  for (;;) {
    if (const std::size_t end = server.received.find('\n'); end != std::string::npos) {
      std::string line = server.received.substr(0, end);
      server.received.erase(0, end + 1);
      return line;
    }
    if (server.received.size() > longest_answer) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline) return "";
    pause_unless_stopped(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), server.channel);
    char bytes[64];
    const ssize_t got = recv(server.channel, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return std::nullopt;
    if (got > 0) server.received.append(bytes, static_cast<std::size_t>(got));
  }
}

std::optional<int> number_after(std::string_view line, std::string_view head) {
  if (!line.starts_with(head)) return std::nullopt;
  line.remove_prefix(head.size());
  int value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (line.empty() || error != std::errc{} || end != line.data() + line.size() || value < 0) return std::nullopt;
  return value;
}

// The server's line waited for with its time limit; a stop signal or the
// time limit ends the server.
std::optional<std::string> line_in_time(SnapshotServer& server, std::uint32_t limit_seconds) {
  try {
    return next_line(server, Clock::now() + std::chrono::seconds(limit_seconds));
  } catch (const Stopped&) {
    stop_snapshot_server(server);
    throw;
  }
}

}  // namespace

std::optional<SnapshotServer> launch_snapshot_server(const RunnerJob& job, const std::string& launcher,
                                                     std::uint32_t timeout_seconds) {
  throw_if_stopped();
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  const std::vector<std::string> command = runner_job_command(job, launcher, timeout_seconds);
  ProgramSetup setup;
  setup.working_folder = runner_job_folder(job).string();
  setup.input_descriptor = ends[1];
  setup.output_descriptor = ends[1];
  setup.error_file = server_errors(job).string();
  setup.own_process_group = true;
  setup.environment_changes = {"DEVRUNNER_SWEEP=1", "DEVRUNNER_POWER_CUT", "DEVRUNNER_COVERAGE", "DEVRUNNER_FUZZ",
                               "DEVRUNNER_CI_EXIT_CODES"};
  SnapshotServer server;
  server.channel = ends[0];
  try {
    server.pid = start_program(command, setup);
  } catch (...) {
    close(ends[0]);
    close(ends[1]);
    throw;
  }
  close(ends[1]);
  return server;
}

bool snapshot_server_ready(SnapshotServer& server, const RunnerJob& job, std::uint32_t timeout_seconds) {
  const std::optional<std::string> hello = line_in_time(server, timeout_seconds + kill_margin_seconds);
  std::error_code unreadable;
  if (hello != "ready" || fs::file_size(server_errors(job), unreadable) != 0 || unreadable) {
    stop_snapshot_server(server);
    return false;
  }
  return true;
}

std::optional<SnapshotServer> start_snapshot_server(const RunnerJob& job, const std::string& launcher,
                                                    std::uint32_t timeout_seconds) {
  std::optional<SnapshotServer> server = launch_snapshot_server(job, launcher, timeout_seconds);
  if (server && !snapshot_server_ready(*server, job, timeout_seconds)) return std::nullopt;
  return server;
}

std::optional<RunnerEnd> boot_from_snapshot(SnapshotServer& server, const RunnerJob& job,
                                            std::uint32_t timeout_seconds) {
  throw_if_stopped();
  const std::string request = job.errors.string() + "\n";
  if (request.find('\n') != request.size() - 1 ||
      send(server.channel, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    stop_snapshot_server(server);
    return std::nullopt;
  }
  const std::uint32_t limit = timeout_seconds + kill_margin_seconds;
  const std::optional<std::string> answer = line_in_time(server, limit);
  if (answer && answer->empty()) {
    // Killed at its time limit, as a runner of its own would be.
    const int status = kill_process_group(server.pid);
    server.pid = -1;
    stop_snapshot_server(server);
    const std::vector<std::uint8_t> errors = read_file_bytes(job.errors.string());
    return RunnerEnd{status, limit, {errors.begin(), errors.end()}};
  }
  if (answer == "own") return std::nullopt;
  std::optional<int> status = answer ? number_after(*answer, "exit ") : std::nullopt;
  if (const std::optional<int> signal = answer ? number_after(*answer, "signal ") : std::nullopt) status = 128 + *signal;
  if (!status) {
    stop_snapshot_server(server);
    return std::nullopt;
  }
  const std::vector<std::uint8_t> errors = read_file_bytes(job.errors.string());
  return RunnerEnd{*status, 0, {errors.begin(), errors.end()}};
}

void stop_snapshot_server(SnapshotServer& server) {
  if (server.channel >= 0) close(server.channel);
  server.channel = -1;
  if (server.pid >= 0) kill_process_group(server.pid);
  server.pid = -1;
  server.received.clear();
}

}  // namespace devkit
