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
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "booted_image.h"
#include "device_folder.h"
#include "external_tools.h"
#include "file_bytes.h"
#include "hex_text.h"
#include "ide_state.h"
#include "platform.h"
#include "refused.h"
#include "runner_start.h"
#include "sha256.h"
#include "stop_signals.h"
#include "symbol_file.h"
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

// What gdb runs in every boot: the runner calls the firmware's entry through
// the first, and releases the device's memory (the firmware's code with
// gdb's breakpoints in it) through the second at the end of every boot.
constexpr char entry_function[] = "call_firmware_entry";
constexpr char release_function[] = "release_device_memory";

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
// only attached to is left to gdb. And how far the runner's boots have come.
struct Session {
  fs::path folder;     // devkit's own: the runner's tree, the linked symbols, gdb's files
  fs::path symbols;    // device.sym
  fs::path container;  // device.bin
  Sha256Digest symbols_image{};  // the image the symbol file was made for
  StatePlace place;
  int runner_pid = 0;  // the process that publishes ProcessId: the runner, or qemu running it
  bool started_runner = false;
  std::optional<int> runner_exit;  // once reaped
  int gdb_pid = 0;
  std::optional<int> gdb_exit;
  std::optional<InterruptsIgnored> interrupts_for_gdb;  // from gdb's start on
  std::uint32_t boot = 0;  // the boots whose wait devkit has answered
  bool answered = false;   // the last answer is not yet taken

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  fs::path placing_commands() const { return folder / "place.gdb"; }
  fs::path forgetting_commands() const { return folder / "forget.gdb"; }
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

// A runner that devkit started lies in devkit's folder, its state file
// with it: ending it and removing the folder leaves nothing of it behind.
Session::~Session() {
  if (gdb_pid != 0 && !gdb_exit) end_gdb(gdb_pid);
  if (started_runner && !runner_exit) kill_process_group(runner_pid);
}

// A published base: lower-case hex without prefix, at most 32 bits.
std::uint32_t published_address(const std::optional<std::u16string>& value, const char* key) {
  const bool usable = value && !value->empty() && value->size() <= 8 &&
                      value->find_first_not_of(u"0123456789abcdefABCDEF") == std::u16string::npos;
  if (!usable) throw Refused(std::string("the runner published no usable ") + key);
  return static_cast<std::uint32_t>(std::stoul(platform::to_utf8(*value), nullptr, 16));
}

// The runner's section as it stands; nothing while there is none.
struct Section {
  StateText text;
  std::size_t header = 0;
  std::optional<std::u16string> value(std::u16string_view key) const { return section_value(text.lines, header, key); }
};

std::optional<Section> runner_section(const Session& session) {
  Section section{read_state(session.place.base_folder), 0};
  const auto header = find_section(section.text.lines, session.place.header);
  if (!header) return std::nullopt;
  section.header = *header;
  return section;
}

// The runner's area bases once the runner `pid` waits for the debugger in a
// boot that devkit has not answered: the answer to the boot before was
// taken, and its countdown emptied then.
std::optional<AreaBases> bases_while_waiting(const Section& section, int pid) {
  const std::optional<std::u16string> countdown = section.value(u"WaitForDebugger");
  if (section.value(u"ProcessId") != platform::from_utf8(std::to_string(pid)) || !countdown || countdown->empty()) {
    return std::nullopt;
  }
  return AreaBases{published_address(section.value(u"code_base"), "code_base"),
                   published_address(section.value(u"data_base"), "data_base"),
                   published_address(section.value(u"nvol_base"), "nvol_base")};
}

// Whether the runner (started here or not) still runs; a started one is
// reaped once it has ended.
bool runner_runs(Session& session) {
  if (session.started_runner) {
    if (!session.runner_exit) session.runner_exit = program_ended(session.runner_pid, false);
    return !session.runner_exit;
  }
  return kill(session.runner_pid, 0) == 0 || errno != ESRCH;
}

// Refuses, saying what did not happen, when the runner or gdb has ended.
void refuse_if_ended(Session& session, const std::string& before) {
  if (!runner_runs(session)) {
    if (session.runner_exit) {
      throw Refused("the runner ended with exit code " + std::to_string(*session.runner_exit) + " before " + before);
    }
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
    if (const auto section = runner_section(session)) {
      if (const auto bases = bases_while_waiting(*section, session.runner_pid)) return *bases;
    }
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

// `source` takes the rest of its line as the file's name.
std::string source_command(const fs::path& file) {
  if (file.string().find_first_of("\r\n") != std::string::npos) {
    throw Refused("gdb cannot be given a file name with a line break: " + file.string());
  }
  return "source " + file.string() + "\n";
}

void write_commands(const fs::path& file, const std::string& commands) {
  write_file_bytes(file.string(), {commands.begin(), commands.end()});
}

// gdb's commands for boot N: placing the firmware's symbols, which the
// entry's hook runs (and the first boot's connection at once), and
// forgetting them, which the release's hook runs. $devkit_placed is the boot
// whose symbols gdb holds, $devkit_last the last boot placed: each boot's
// symbols are placed once, so that a boot that came without devkit's answer
// gets none rather than the boot before's, at bases that may be gone.
// `with confirm off`: gdb would otherwise ask whether to add or remove them.
void write_boot_commands(const Session& session, const fs::path& linked, const AreaBases& bases) {
  const std::string boot = std::to_string(session.boot);
  write_commands(session.placing_commands(),
                 "if $devkit_last != " + boot + "\n" +
                     "  echo devkit: boot " + boot + ": the firmware's symbols at code " + hex_number(bases.code) +
                     ", data " + hex_number(bases.data) + ", nvol " + hex_number(bases.nvol) + "\\n\n" +
                     "  with confirm off -- add-symbol-file " + gdb_word(linked.string()) + "\n" +
                     "  set $devkit_placed = " + boot + "\n" + "  set $devkit_last = " + boot + "\n" + "end\n");
  write_commands(session.forgetting_commands(), "if $devkit_placed == " + boot + "\n" +
                                                    "  with confirm off -- remove-symbol-file " +
                                                    gdb_word(linked.string()) + "\n" + "  set $devkit_placed = 0\n" +
                                                    "end\n");
}

// The commands of a boot whose image the symbol file was not made for:
// none placed, and gdb says so.
void write_boot_without_symbols(const Session& session, const std::string& why) {
  write_commands(session.placing_commands(), "echo devkit: boot " + std::to_string(session.boot) + ": " + why +
                                                 ": no firmware symbols in this boot\\n\n");
  write_commands(session.forgetting_commands(), "");
}

// What the booting image is, when the symbol file was not made for it.
std::optional<std::string> image_not_matching(const Session& session) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(session.container.string());
  const std::optional<BootedImage> image = booted_image(bytes);
  if (!image) return session.container.string() + " holds no image that fits the file where boot control points";
  if (sha256(bytes.data() + image->offset, image->length) == session.symbols_image) return std::nullopt;
  return "it runs " + image->name + " of " + session.container.string() + ", which " + session.symbols.string() +
         " was not made for (it names the image with SHA-256 " +
         to_hex(session.symbols_image.data(), session.symbols_image.size()) + ")";
}

// A boot waits: its symbols are linked at its bases and gdb's commands for
// it written, before devkit answers. A first boot of an image that the
// symbol file was not made for is refused, as gdb would stop at wrong
// addresses; a later one (a firmware update booting a slot) runs without
// symbols, and devkit says so.
void prepare_boot(Session& session, const AreaBases& bases) {
  ++session.boot;
  if (const std::optional<std::string> mismatch = image_not_matching(session)) {
    if (session.boot == 1) throw Refused(session.symbols.string() + " does not match the firmware: " + *mismatch);
    std::cerr << "devkit: boot " << session.boot << ": " << *mismatch << "; no firmware symbols in this boot\n";
    write_boot_without_symbols(session, "its image is not the symbol file's");
    return;
  }
  const fs::path linked = session.folder / ("firmware-" + std::to_string(session.boot) + ".elf");
  link_symbol_file(session.symbols.string(), bases, linked.string());
  write_boot_commands(session, linked, bases);
}

void answer_ready(Session& session) {
  set_state_key(session.place, u"Debugger", u"Ready");
  session.answered = true;
}

// Once the runner has taken the answer (it publishes Device=Running after
// its wait), the next boot's wait must not find it: the answer goes, and so
// do the countdown and Device, so that the next boot's are seen anew. The
// runner reads the answer no sooner than a second into its next wait.
void after_the_answer(Session& session, const Section& section) {
  if (section.value(u"Device") != u"Running") return;
  set_state_keys(session.place, {{u"Debugger", u"NotReady"}, {u"WaitForDebugger", u""}, {u"Device", u""}});
  session.answered = false;
}

// Follows the runner's boots while gdb runs: each one that waits is
// answered as the first was, its symbols placed for the entry's hook.
void follow_boots(Session& session) {
  if (!runner_runs(session)) return;
  const std::optional<Section> section = runner_section(session);
  if (!section) return;
  if (session.answered) {
    after_the_answer(session, *section);
  } else if (const auto bases = bases_while_waiting(*section, session.runner_pid)) {
    prepare_boot(session, *bases);
    answer_ready(session);
  }
}

// The hooks go behind the user's breakpoints, which keep their numbers.
void write_hooks(const Session& session, const fs::path& file) {
  const auto hook = [](const char* function, const std::string& source) {
    return std::string("break ") + function + "\ncommands\nsilent\n" + source + "continue\nend\n";
  };
  write_commands(file, hook(entry_function, source_command(session.placing_commands())) +
                           hook(release_function, source_command(session.forgetting_commands())));
}

void start_gdb(Session& session, const DebugRequest& request, const fs::path& runner, const fs::path& commands) {
  const fs::path hooks = session.folder / "hooks.gdb";
  write_hooks(session, hooks);
  std::vector<std::string> args{"gdb", "-q"};
  if (request.batch) args.push_back("-batch");
  args.insert(args.end(), {"-se", runner.string(), "-x", commands.string()});
  for (const std::string& location : request.breakpoints) args.insert(args.end(), {"-ex", "break " + location});
  args.insert(args.end(), {"-x", hooks.string()});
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

// gdb begins with no firmware symbols placed; the first boot's are placed
// as soon as gdb holds the runner, so that they are there before the user's
// breakpoints are set.
std::string first_boot_commands(const Session& session) {
  return "set $devkit_placed = 0\nset $devkit_last = 0\n" + source_command(session.placing_commands());
}

// Natively: once the runner (started here or not) waits, devkit links the
// symbols and starts gdb, which attaches to it; devkit answers once gdb is
// the runner's tracer.
void hand_over_native(Session& session, const DebugRequest& request, const fs::path& runner) {
  if (request.attach_pid != 0) {
    session.runner_pid = request.attach_pid;
  } else {
    start_runner(session, {runner.string()}, request);
  }
  prepare_boot(session, wait_for_debugger_wait(session));
  const fs::path commands = session.folder / "connect.gdb";
  write_commands(commands, "attach " + std::to_string(session.runner_pid) + "\n" + first_boot_commands(session));
  start_gdb(session, request, runner, commands);
  wait_until_gdb_attached(session);
  answer_ready(session);
}

// Under qemu: gdb connects and lets the runner run; once it waits, devkit
// links the symbols, interrupts it for gdb and answers. qemu takes a signal
// before the runner runs another instruction and reports it to gdb, which
// holds the runner from then on: the answer is seen only once gdb's commands
// (the symbols, the breakpoints, then the user's) let the runner go on.
void hand_over_emulated(Session& session, const DebugRequest& request, const fs::path& runner) {
  const fs::path socket = gdb_socket(session.folder);
  start_runner(session, {request.qemu, "-g", socket.string(), runner.string()}, request);
  wait_until_listening(session, socket);
  const fs::path commands = session.folder / "connect.gdb";
  write_commands(commands, "target remote " + socket.string() +
                               "\n"
                               "echo devkit: the runner runs until it waits for the debugger\\n\n"
                               "continue\n" +
                               first_boot_commands(session));
  start_gdb(session, request, runner, commands);
  prepare_boot(session, wait_for_debugger_wait(session));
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
    follow_boots(session);
    pause_unless_stopped(poll_interval);
  }
}

// The -fw folder as a path below the base folder, decoded as the runner
// decodes it.
fs::path device_path(const std::string& device) {
  const std::string text = platform::to_utf8(device_folder_of_fw_value(platform::from_utf8(device)));
  fs::path path = fs::path(text).lexically_normal();
  if (!path.empty() && path.filename().empty()) path = path.parent_path();  // "Dev1/"
  const bool below = !path.empty() && path != "." && path.is_relative() && *path.begin() != "..";
  if (!below) throw Refused("--device " + device + ": not a folder below the runner's base folder");
  return path;
}

// The runner devkit starts runs in devkit's folder: FOLDER/bin/RUNNER beside
// FOLDER/DEVICE, a symbolic link to the device folder, so that its base
// folder, and the state file it keeps there, are devkit's, and its device
// folder (the container, its reports) the one given.
fs::path place_runner_tree(const fs::path& folder, const fs::path& runner, const fs::path& device_folder,
                           const fs::path& device) {
  const fs::path link = folder / device;
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(fs::canonical(device_folder), link);
  return place_runner(runner, folder / "bin");
}

// The state file's mutex of a base folder that is devkit's own and goes
// with the session: nothing opens it again, so nothing of it stays.
struct OwnStateMutex {
  std::u16string base_folder;
  ~OwnStateMutex() {
    if (!base_folder.empty()) platform::forget_mutex(state_mutex_name(base_folder));
  }
};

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
  const fs::path device = device_path(request.device);
  const fs::path symbols = base / device / "device.sym";
  if (!fs::is_regular_file(symbols)) throw Refused(symbols.string() + ": no symbol file for the firmware");
  const std::optional<SymbolTable> table = read_symbol_file(platform::from_utf8(symbols.string()));
  if (!table) throw Refused(symbols.string() + ": not a symbol file (no readable " + std::string(symbol_section_name) + ")");

  // Outermost, so that a signal that comes too late to stop anything takes
  // effect only once the rest is cleaned up.
  const StopSignals stop_signals;
  const TempFolder folder;
  // Before the session, so that it goes once the runner has ended.
  OwnStateMutex own_mutex;
  Session session;
  session.folder = folder.path();
  session.symbols = symbols;
  session.container = base / device / "device.bin";
  session.symbols_image = table->image_digest;
  fs::path runs = runner;
  if (request.attach_pid == 0) {
    runs = place_runner_tree(session.folder, runner, base / device, device);
    session.place = state_place(session.folder.string(), request.device);
    own_mutex.base_folder = session.place.base_folder;
  } else {
    session.place = state_place(base.string(), request.device);
  }
  if (native) {
    hand_over_native(session, request, runs);
  } else {
    hand_over_emulated(session, request, runs);
  }
  return wait_for_gdb(session, request.session_timeout_seconds);
}

}  // namespace devkit
