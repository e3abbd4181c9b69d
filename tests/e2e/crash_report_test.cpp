// The crash report that a firmware call which does not come back leaves in
// the device folder, or beside a container named by its path: what happened, where (named from the image's symbol
// file when it matches), the registers and the backtrace; and the timeout
// that stops a firmware that never returns. None of it changes the log.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fifo_watch.h"
#include "firmware_fixture.h"
#include "state_view.h"

namespace {

using e2e::Bytes;
using e2e::exception_run;
using e2e::firmware_file;
using e2e::scripted;
using e2e::step;
using e2e::Strings;

class CrashReport : public e2e::Firmware {
 public:
  void place_symbols(const std::string& key) { place_file("Dev1/device.sym", firmware_file(key)); }

 protected:
  std::string crash_report() const {
    std::ifstream in(folder() / "Dev1" / "device_crash.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// "NAME.c:LINE" of the first line of firmware/test/NAME.c that holds `text`.
std::string source_line(const std::string& name, const std::string& text) {
  std::ifstream in(std::string(DEVRUNNER_FIRMWARE_SOURCE_DIR) + "/test/" + name);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return name + ":" + std::to_string(number);
  }
  ADD_FAILURE() << text << " is not in " << name;
  return {};
}

// Each line that the report must hold, as the start of one of its lines.
void expect_lines(const std::string& report, const Strings& starts) {
  for (const std::string& start : starts) {
    EXPECT_TRUE(report.rfind(start, 0) == 0 || report.find("\n" + start) != std::string::npos)
        << "no line beginning \"" << start << "\" in:\n" << report;
  }
}

TEST_F(CrashReport, NamesEveryFunctionOfTheBacktraceAndTheFaultingLine) {
  place_symbols("symbols.crash");
  const auto result = boot(firmware_file("container.crash"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), exception_run) << "the log says what it always said";
  const std::string report = crash_report();
  expect_lines(report, {"pass: 2 (Fresh)", "call: the firmware entry",
                        "what: access violation writing address 0x00000000", "where: code+0x",
                        "symbols: device.sym (matches the image)", "  #0 code+0x", "  #1 code+0x", "  #2 code+0x",
                        "  #3 code+0x", "last host service: Get"});
  const std::size_t inner = report.find("#0 code+0x");
  const std::size_t middle = report.find("#1 code+0x");
  const std::size_t outer = report.find("#2 code+0x");
  const std::size_t main = report.find("#3 code+0x");
  ASSERT_NE(main, std::string::npos) << report;
  EXPECT_NE(report.find(" crash_inner+0x", inner), std::string::npos) << report;
  EXPECT_LT(report.find(" crash_inner+0x", inner), middle) << report;
  EXPECT_LT(report.find(" crash_middle+0x", middle), outer) << report;
  EXPECT_LT(report.find(" crash_outer+0x", outer), main) << report;
  EXPECT_NE(report.find(" device_main+0x", main), std::string::npos) << report;
  EXPECT_NE(report.find(source_line("crash.c", "*nowhere = value;")), std::string::npos) << "the faulting line\n"
                                                                                         << report;
}

TEST_F(CrashReport, WithoutMatchingSymbolsGivesOffsetsOnly) {
  struct Case {
    const char* what;
    std::function<void(CrashReport&)> place;
    const char* symbols_line;
  };
  const Case cases[] = {
      {"no symbol file", [](CrashReport&) {}, "symbols: none (device.sym not found)"},
      {"another image's", [](CrashReport& test) { test.place_symbols("symbols.scripted"); },
       "symbols: device.sym does not match the image: not used"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(folder() / "Dev1" / "device.sym");
    c.place(*this);
    boot(firmware_file("container.crash"));
    const std::string report = crash_report();
    expect_lines(report, {"where: code+0x", "  #1 code+0x", c.symbols_line});
    EXPECT_EQ(report.find("crash_"), std::string::npos) << c.what << "\n" << report;
  }
}

// What each kind of failure must be called, and where it must be placed.
struct KindCase {
  const char* name;
  std::function<Bytes(bool windows)> container;
  Strings lines;
};

const KindCase kind_cases[] = {
    {"write_to_address_0",
     [](bool) { return scripted({step(DEVICE_OP_FAULT, DEVICE_FAULT_WRITE_NULL)}); },
     {"what: access violation writing address 0x00000000", "where: code+0x"}},
    {"division_by_zero",
     [](bool) { return scripted({step(DEVICE_OP_FAULT, DEVICE_FAULT_DIVIDE)}); },
     {"what: integer divide by zero", "where: code+0x"}},
    {"invalid_instruction",
     [](bool) { return scripted({step(DEVICE_OP_FAULT, DEVICE_FAULT_INVALID)}); },
     {"what: illegal instruction", "where: code+0x"}},
    {"breakpoint",
     [](bool) { return scripted({step(DEVICE_OP_FAULT, DEVICE_FAULT_BREAKPOINT)}); },
     {"what: breakpoint", "where: code+0x"}},
    {"runner_error_from_CommitAddr",
     [](bool) { return scripted({step(DEVICE_OP_COMMIT, DEVICE_BASE_CODE, 0, 0x7FFFFFFF, 0)}); },
     {"what: the runner's error: Boot error: code too large", "where: in the runner",
      "last host service: CommitAddr(0x", }},
    {"fault_inside_a_host_library",
     [](bool windows) { return e2e::library_call(e2e::library_call_container(windows), {DEVICE_LIBRARY_FAULT, 0}); },
     {"what: access violation writing address 0x00000000", "where: "}},
    {"fault_in_the_resolver",
     [](bool) { return firmware_file("container.resolver-faults"); },
     {"call: the firmware resolver", "what: illegal instruction", "where: code+0x"}},
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.name; }

class CrashKind : public CrashReport, public ::testing::WithParamInterface<KindCase> {};

TEST_P(CrashKind, IsNamedAndPlaced) {
  place_test_library();
  const auto result = boot(GetParam().container(windows()));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), exception_run);
  expect_lines(crash_report(), GetParam().lines);
  if (GetParam().name == std::string("fault_inside_a_host_library")) {
    const std::string library = windows() ? "where: devtest.dll+0x" : "where: libdevtest.so+0x";
    expect_lines(crash_report(), {library, "  #1 code+0x"});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashKind, ::testing::ValuesIn(kind_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO named device.sym (or anything else that is no regular file) is not
// read: the runner would wait on it for a writer that never comes.
TEST_F(CrashReport, AFifoForTheSymbolFileIsNotRead) {
  place_file("Dev1/device.bin", firmware_file("container.crash"));
  e2e::FifoWatch fifo(folder() / "Dev1" / "device.sym", std::chrono::seconds(10));
  ASSERT_TRUE(fifo.made());
  const auto result = run({"-fw", "Dev1", "-uselogfile"}, std::ref(fifo));
  EXPECT_FALSE(fifo.held_up_the_runner());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), exception_run);
  expect_lines(crash_report(), {"where: code+0x", "symbols: device.sym cannot be read: not used"});
}

// A report that cannot be written (here a folder stands in its place) is
// said on standard error, and the run goes on as it would have.
TEST_F(CrashReport, OneThatCannotBeWrittenIsSaidOnStandardError) {
  std::filesystem::create_directories(folder() / "Dev1" / "device_crash.txt" / "inside");
  const auto result = boot(firmware_file("container.crash"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), exception_run);
  const std::string line = "devrunner: the crash report could not be written: ";
  const std::size_t at = result.standard_error.find(line);
  ASSERT_NE(at, std::string::npos) << result.standard_error;
  const std::size_t end = result.standard_error.find_first_of("\r\n", at);
  const std::string path = result.standard_error.substr(at + line.size(), end - at - line.size());
  EXPECT_TRUE(path.ends_with(windows() ? "\\Dev1\\device_crash.txt" : "/Dev1/device_crash.txt")) << path;
}

// Keeps everyone from writing into a folder while it lives: its permission
// bits for a user; for root, whom they do not stop, the file system's
// immutable flag, which also binds wine's server (it opens the files that
// devrunner.exe creates, outside any namespace of the runner's).
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const std::filesystem::path& folder) : folder_(folder) {
    if (geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::all, std::filesystem::perm_options::remove);
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                   std::filesystem::perm_options::add);
      made_ = true;
      return;
    }
    made_ = set_immutable(true);
  }
  ~UnwritableFolder() {
    if (geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    } else if (made_) {
      set_immutable(false);
    }
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool made() const { return made_; }

 private:
  bool set_immutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::filesystem::path folder_;
  bool made_ = false;
};

// A container named by its path, as a user runs one of their own with a kit's
// runner, gets its report beside it, where the user looks and may write: not
// in the runner's folder, which here nobody may write. The symbols beside the
// container still name the functions; the log keeps the runner's folder, and
// is lost with it.
TEST_F(CrashReport, AContainerNamedByItsPathGetsItsReportBesideIt) {
  place_file("My Device/device.bin", firmware_file("container.crash"));
  place_file("My Device/device.sym", firmware_file("symbols.crash"));
  // devrunner.exe is given the path as Windows shows it, wine's drive Z: being the root.
  std::string path = (folder() / "My Device" / "device.bin").string();
  if (windows()) {
    std::replace(path.begin(), path.end(), '/', '\\');
    path = "Z:" + path;
  }
  e2e::RunResult result;
  {
    const UnwritableFolder runner_folder(folder() / "Runner");
    ASSERT_TRUE(runner_folder.made()) << "the runner's folder cannot be made unwritable";
    result = run({path, "-uselogfile"});
  }

  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error.find("could not be written"), std::string::npos) << result.standard_error;
  const Bytes bytes = read_file("My Device/device_crash.txt");
  const std::string report(bytes.begin(), bytes.end());
  expect_lines(report, {"what: access violation writing address 0x00000000", "symbols: device.sym (matches the image)"});
  EXPECT_NE(report.find(" crash_inner+0x"), std::string::npos) << report;
  EXPECT_FALSE(std::filesystem::exists(folder() / "Runner" / "device_crash.txt"));
}

TEST_F(CrashReport, ARunThatEndsWellLeavesNone) {
  boot(scripted({step(DEVICE_OP_END_BOOT)}));
  EXPECT_FALSE(std::filesystem::exists(folder() / "Dev1" / "device_crash.txt"));
}

// A firmware that never returns is stopped after -timeout: reported as a
// failure of the run, with the crash report pointing into the loop, and a
// complete shut-down. The debugger wait before it does not count.
TEST_F(CrashReport, TimeoutStopsAFirmwareThatNeverReturns) {
  place_symbols("symbols.scripted");
  place_file("Dev1/device.bin", scripted({step(DEVICE_OP_FAULT, DEVICE_FAULT_HANG)}));
  const std::filesystem::path state = folder() / "PC_DEVICES.DAT";
  e2e::write_state(state, {"[Dev1]", "Debugger=Ready", "[Dev2]", "Load=Start"});
  const auto result = run({"-fw", "Dev1", "-uselogfile", "-debug", "-timeout", "2"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(log(), (Strings{"Started.", "Error: the firmware did not return within 2 s."}));
  const std::string report = crash_report();
  expect_lines(report, {"what: the firmware did not return within 2 s", "where: code+0x",
                        "symbols: device.sym (matches the image)"});
  EXPECT_NE(report.find(source_line("scripted.c", "for (;;)")), std::string::npos) << "the spin loop\n" << report;
  EXPECT_EQ(e2e::look_at_state(state), (Strings{"[Dev2]", "Load=Start"}));
}

}  // namespace
