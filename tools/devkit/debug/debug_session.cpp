#include "debug_session.h"

#include <signal.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "external_tools.h"
#include "ide_state.h"
#include "platform.h"
#include "refused.h"
#include "runner_start.h"
#include "stop_signals.h"
#include "symbol_link.h"

namespace devkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The runner loads its firmware before it waits, and then waits 120 s itself.
constexpr auto debugger_wait_limit = std::chrono::seconds(120);
constexpr auto attach_limit = std::chrono::seconds(30);
constexpr auto gdb_end_limit = std::chrono::seconds(3);
constexpr auto poll_interval = std::chrono::milliseconds(50);

// Ctrl-C belongs to gdb while it runs: gdb interrupts the runner with it.
struct InterruptsIgnored {
  struct sigaction old_int{}, old_quit{};
  InterruptsIgnored() {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
  }
  ~InterruptsIgnored() {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;
};

// What devkit started, ended however the session ends; a runner that it
// only attached to is left to gdb.
struct Session {
  StatePlace place;
  int runner_pid = 0;  // the process that publishes ProcessId: the runner, or qemu running it
  bool started_runner = false;
  std::optional<int> runner_exit;  // once reaped
  int gdb_pid = 0;
  std::optional<int> gdb_exit;
  std::optional<InterruptsIgnored> interrupts_for_gdb;  // from gdb's start on

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// Asked to end, gdb puts the terminal back as it found it and lets go of the
// runner; one that does not end soon is killed.
void end_gdb(int pid) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + gdb_end_limit;
  int waited = 0;
  while ((waited = waitpid(pid, nullptr, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(poll_interval);
  }
  if (waited != 0) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Session::~Session() {
  if (gdb_pid != 0 && !gdb_exit) end_gdb(gdb_pid);
  if (!started_runner || runner_exit) return;
  kill_process_group(runner_pid);
  try {
    remove_state_section(place);  // which a killed runner cannot do
  } catch (const Refused&) {
    // A section left behind is removed before the next devkit debug starts the runner.
  }
}

// A published base: lower-case hex without prefix, at most 32 bits.
std::uint32_t published_address(const std::optional<std::u16string>& value, const char* key) {
  const bool usable = value && !value->empty() && value->size() <= 8 &&
                      value->find_first_not_of(u"0123456789abcdefABCDEF") == std::u16string::npos;
  if (!usable) throw Refused(std::string("the runner published no usable ") + key);
  return static_cast<std::uint32_t>(std::stoul(platform::to_utf8(*value), nullptr, 16));
}

// The runner's area bases once the runner `pid` waits for the debugger.
std::optional<AreaBases> bases_while_waiting(const StatePlace& place, int pid) {
  const StateText text = read_state(place.base_folder);
  const auto header = find_section(text.lines, place.header);
  if (!header) return std::nullopt;
  const auto value = [&](std::u16string_view key) { return section_value(text.lines, *header, key); };
  if (value(u"ProcessId") != platform::from_utf8(std::to_string(pid)) || !value(u"WaitForDebugger")) {
    return std::nullopt;
  }
  return AreaBases{published_address(value(u"code_base"), "code_base"),
                   published_address(value(u"data_base"), "data_base"),
                   published_address(value(u"nvol_base"), "nvol_base")};
}

// Refuses, saying what did not happen, when the runner or gdb has ended.
void refuse_if_ended(Session& session, const std::string& before) {
  if (session.started_runner) {
    session.runner_exit = program_ended(session.runner_pid, false);
    if (session.runner_exit) {
      throw Refused("the runner ended with exit code " + std::to_string(*session.runner_exit) + " before " + before);
    }
  } else if (kill(session.runner_pid, 0) != 0 && errno == ESRCH) {
    throw Refused("process " + std::to_string(session.runner_pid) + " ended before " + before);
  }
  if (session.gdb_pid == 0) return;
  session.gdb_exit = program_ended(session.gdb_pid, false);
  if (session.gdb_exit) {
    throw Refused("gdb ended with exit code " + std::to_string(*session.gdb_exit) + " before " + before);
  }
}

AreaBases wait_for_debugger_wait(Session& session) {
  const auto deadline = Clock::now() + debugger_wait_limit;
  for (;;) {
    if (const auto bases = bases_while_waiting(session.place, session.runner_pid)) return *bases;
    refuse_if_ended(session, "the runner waited for the debugger");
    if (Clock::now() > deadline) throw Refused("the runner did not wait for the debugger within 120 s");
    pause_unless_stopped(poll_interval);
  }
}

// The process id after "TracerPid:" in /proc/PID/status; 0 for none.
int tracer_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "TracerPid:";
  int tracer = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) std::istringstream(line.substr(key.size())) >> tracer;
  }
  return tracer;
}

// Returns once gdb has attached to the runner. The kernel queues the stop
// of the attach as it makes gdb the tracer, so the runner stops before it
// can read anything written after this, and gdb holds it until its commands
// let it go.
void wait_until_gdb_attached(Session& session) {
  const auto deadline = Clock::now() + attach_limit;
  while (tracer_of(session.runner_pid) != session.gdb_pid) {
    refuse_if_ended(session, "gdb attached to the runner");
    if (Clock::now() > deadline) throw Refused("gdb did not attach to the runner within 30 s");
    pause_unless_stopped(poll_interval);
  }
}

// Where qemu's gdb stub listens: a Unix socket in devkit's own folder, which
// mkdtemp made for its owner alone, so that no other user and no other host
// reaches the runner. qemu takes a ',' for the start of its options, gdb a
// ':' for a host and port.
fs::path gdb_socket(const fs::path& folder) {
  const fs::path socket = fs::absolute(folder / "gdb.socket");
  const std::string path = socket.string();
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw Refused("the temporary folder's path is too long for a socket: " + path + " (set TMPDIR to a shorter one)");
  }
  if (path.find_first_of(",:\n") != std::string::npos) {
    throw Refused("qemu and gdb cannot share a socket whose path holds ',', ':' or a line break: " + path +
                  " (set TMPDIR to another folder)");
  }
  return socket;
}

// Whether a Unix socket listens at `path`: its row in /proc/net/unix has the
// flag of a listening socket.
bool unix_socket_listens(const fs::path& path) {
  constexpr std::string_view listening_flag = "00010000";
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> std::ws;
    std::getline(fields, name);
    if (flags == listening_flag && name == path.string()) return true;
  }
  return false;
}

// gdb takes a path for a socket only when one is there, and qemu makes it
// before it listens.
void wait_until_listening(Session& session, const fs::path& socket) {
  const auto deadline = Clock::now() + attach_limit;
  while (!unix_socket_listens(socket)) {
    refuse_if_ended(session, "qemu's gdb stub listened");
    if (Clock::now() > deadline) throw Refused("qemu's gdb stub did not listen within 30 s");
    pause_unless_stopped(poll_interval);
  }
}

// A file name as one word of a gdb command: gdb splits its arguments at
// blanks and takes a backslash as escaping the next character.
std::string gdb_word(const std::string& text) {
  constexpr std::string_view plain_marks = "/._-+,:@%=";
  std::string word;
  for (const char c : text) {
    if (c == '\n' || c == '\r') throw Refused("gdb cannot be given a file name with a line break: " + text);
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || plain_marks.find(c) != plain_marks.npos;
    if (!plain) word += '\\';
    word += c;
  }
  return word;
}

// `with confirm off`: gdb would otherwise ask whether to add the symbols.
std::string add_symbols_command(const fs::path& linked) {
  return "with confirm off -- add-symbol-file " + gdb_word(linked.string()) + "\n";
}

void write_commands(const fs::path& file, const std::string& commands) {
  std::ofstream out(file, std::ios::binary);
  out << commands;
  if (!out.flush()) throw Refused("cannot write " + file.string());
}

void start_gdb(Session& session, const DebugRequest& request, const fs::path& runner, const fs::path& commands) {
  std::vector<std::string> args{"gdb", "-q"};
  if (request.batch) args.push_back("-batch");
  args.insert(args.end(), {"-se", runner.string(), "-x", commands.string()});
  for (const std::string& location : request.breakpoints) args.insert(args.end(), {"-ex", "break " + location});
  for (const std::string& command : request.gdb_commands) args.insert(args.end(), {"-ex", command});
  session.interrupts_for_gdb.emplace();
  session.gdb_pid = start_program(args);
}

std::vector<std::string> runner_arguments(const DebugRequest& request) {
  std::vector<std::string> args{"-fw", request.device, "-debug"};
  if (request.use_log_file) args.push_back("-uselogfile");
  return args;
}

// Stdin stays with gdb; the runner's own process group keeps the terminal's
// Ctrl-C for gdb alone.
void start_runner(Session& session, std::vector<std::string> command, const DebugRequest& request) {
  const std::vector<std::string> arguments = runner_arguments(request);
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProgramSetup setup;
  setup.no_input = true;
  setup.own_process_group = true;
  session.runner_pid = start_program(command, setup);
  session.started_runner = true;
}

void answer_ready(const Session& session) { set_state_key(session.place, u"Debugger", u"Ready"); }

// Natively: once the runner (started here or not) waits, devkit links the
// symbols and starts gdb, which attaches to it; devkit answers once gdb is
// the runner's tracer.
void hand_over_native(Session& session, const DebugRequest& request, const fs::path& runner, const fs::path& symbols,
                      const fs::path& folder) {
  if (request.attach_pid != 0) {
    session.runner_pid = request.attach_pid;
  } else {
    start_runner(session, {runner.string()}, request);
  }
  const fs::path linked = folder / "firmware.elf";
  link_symbol_file(symbols.string(), wait_for_debugger_wait(session), linked.string());
  const fs::path commands = folder / "connect.gdb";
  write_commands(commands, "attach " + std::to_string(session.runner_pid) + "\n" + add_symbols_command(linked));
  start_gdb(session, request, runner, commands);
  wait_until_gdb_attached(session);
  answer_ready(session);
}

// Under qemu: gdb connects and lets the runner run; once it waits, devkit
// links the symbols, interrupts it for gdb and answers. qemu takes a signal
// before the runner runs another instruction and reports it to gdb, which
// holds the runner from then on: the answer is seen only once gdb's commands
// (the symbols, the breakpoints, then the user's) let the runner go on.
void hand_over_emulated(Session& session, const DebugRequest& request, const fs::path& runner,
                        const fs::path& symbols, const fs::path& folder) {
  const fs::path socket = gdb_socket(folder);
  start_runner(session, {request.qemu, "-g", socket.string(), runner.string()}, request);
  wait_until_listening(session, socket);
  const fs::path linked = folder / "firmware.elf";
  const fs::path commands = folder / "connect.gdb";
  write_commands(commands, "target remote " + socket.string() +
                               "\n"
                               "echo devkit: the runner runs until it waits for the debugger\\n\n"
                               "continue\n" +
                               add_symbols_command(linked));
  start_gdb(session, request, runner, commands);
  link_symbol_file(symbols.string(), wait_for_debugger_wait(session), linked.string());
  if (kill(session.runner_pid, SIGINT) != 0) {
    throw Refused("cannot interrupt the runner: " + std::string(std::strerror(errno)));
  }
  answer_ready(session);
}

int wait_for_gdb(Session& session, std::uint32_t timeout_seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    session.gdb_exit = program_ended(session.gdb_pid, false);
    if (session.gdb_exit) return *session.gdb_exit;
    if (timeout_seconds != 0 && Clock::now() > deadline) {
      throw Refused("the session did not end within " + std::to_string(timeout_seconds) + " s");
    }
    pause_unless_stopped(poll_interval);
  }
}

}  // namespace

int debug_firmware(const DebugRequest& request) {
  const bool native = kernel_runs_i386();
  if (request.attach_pid != 0 && !native) {
    throw Refused("this kernel runs no 32-bit programs, so the runner runs under qemu-i386, where gdb cannot attach: "
                  "let devkit debug start the runner");
  }
  const fs::path runner = fs::absolute(request.runner);
  if (!fs::is_regular_file(runner)) throw Refused(request.runner + ": no runner there");
  const fs::path base = runner.parent_path().parent_path();
  const fs::path symbols = base / request.device / "device.sym";
  if (!fs::is_regular_file(symbols)) throw Refused(symbols.string() + ": no symbol file for the firmware");

  // Outermost, so that a signal that comes too late to stop anything takes
  // effect only once the rest is cleaned up.
  const StopSignals stop_signals;
  const TempFolder folder;
  Session session;
  session.place = state_place(base.string(), request.device);
  // A section that a killed runner left could hold an old answer or old bases.
  if (request.attach_pid == 0) remove_state_section(session.place);
  if (native) {
    hand_over_native(session, request, runner, symbols, folder.path());
  } else {
    hand_over_emulated(session, request, runner, symbols, folder.path());
  }
  return wait_for_gdb(session, request.session_timeout_seconds);
}

}  // namespace devkit
