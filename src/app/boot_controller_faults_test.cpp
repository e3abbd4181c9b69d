// Every failure that the platform can cause during a run, made on demand: the
// report it gives, the exit code, and that the shut-down still ran (the
// device's state section removed, the libraries freed, the container closed).
// The firmware's entry cell holds 0, so that the runs need no 32-bit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "boot_controller.h"
#include "exit_code.h"
#include "container_builder.h"
#include "key_set.h"
#include "library_cache.h"
#include "lz_encoder.h"
#include "platform.h"
#include "raw_image.h"
#include "report.h"
#include "sha256.h"
#include "symbol_file_fixture.h"
#include "unfinished_pass.h"

// The allocation failure, on demand: the next allocation larger than this
// is refused once.
static std::size_t refuse_one_allocation_above = SIZE_MAX;

void* operator new(std::size_t size) {
  if (size > refuse_one_allocation_above) {
    refuse_one_allocation_above = SIZE_MAX;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes the pair of a replaced new and delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using platform::Operation;

// Code of two pages of zeros after the link stream's marker: its decoding
// commits three scratch pages (one run up to the scratch hint), its linking
// two code pages. Commit faults count pages.
constexpr std::size_t code_bytes = 2 * 4096;

Bytes code_stream() {
  Bytes stream{0xAA, 0x55};
  stream.resize(2 + code_bytes, 0x00);
  return stream;
}

devkit::RawImageParts image_parts(const Bytes& stream) {
  devkit::RawImageParts parts;
  parts.code = devkit::lz_store(stream.data(), stream.size());
  const Bytes data{0xAA, 0x55, 0x01};
  parts.data = devkit::lz_store(data.data(), data.size());
  parts.scratch_hint = static_cast<std::uint32_t>(stream.size());
  return parts;
}

Bytes container_of(const Bytes& image, bool delivered) {
  devkit::ContainerRecipe recipe;
  recipe.code_size = 0x10000;
  recipe.data_size = 0x10000;
  recipe.base_image = image;
  recipe.full_size = !delivered;
  return devkit::build_container(recipe, devkit::default_keys_dir());
}

Bytes container(bool delivered) {
  return container_of(devkit::build_raw_image(image_parts(code_stream()), devkit::default_keys_dir()), delivered);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The log's entries without their time stamps ("dd/mm/yyyy hh:mm:ss ").
Strings log_entries(const fs::path& log) {
  const std::string text = read_text(log);
  Strings entries;
  std::size_t at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t end = std::min(text.find("\r\n", at), text.size());
    entries.push_back(end - at > 20 ? text.substr(at + 20, end - at - 20) : "");
    at = end;
  }
  return entries;
}

struct FaultRow {
  const char* name;
  Operation operation;
  int successes;   // calls of the operation that succeed before it fails (commits: pages)
  int failures;    // calls that fail then; -1: every later call
  bool delivered;  // the container is as delivered: the first pass extends it
  Strings reports;  // between "Started." and, when the run did not fail, "Terminate."
  int exit_code;
  int ci_exit_code;  // with DEVRUNNER_CI_EXIT_CODES=1
};

const FaultRow fault_rows[] = {
    {"container_open", Operation::open_file, 0, -1, false, {"Error: can't load Device.bin"}, 1, 1},
    {"container_mapping", Operation::map_file, 0, -1, false, {"Error: can't load Device.bin"}, 1, 1},
    {"open_for_the_extension", Operation::open_file, 1, -1, true, {"Error: HXT3 TAVO DEVICE file size error."}, 1, 1},
    {"resize_for_the_extension", Operation::resize_file, 0, -1, true, {"Error: HXT3 TAVO DEVICE file size error."}, 1, 1},
    {"open_after_the_extension", Operation::open_file, 2, -1, true, {"Error: can't load Device.bin"}, 1, 1},
    {"mapping_after_the_extension", Operation::map_file, 1, -1, true, {"Error: can't load Device.bin"}, 1, 1},
    {"code_area_reservation", Operation::reserve, 0, -1, false, {"Error: can't init TAVO Device"}, 1, 1},
    {"data_area_reservation", Operation::reserve, 1, -1, false, {"Error: can't init TAVO Device"}, 1, 1},
    {"scratch_reservation", Operation::reserve, 2, -1, false, {"Error alloc decomp mem."}, 0, 1},
    {"first_scratch_commit", Operation::commit, 0, -1, false, {"Error alloc decomp mem."}, 0, 1},
    // The code's link stream stops before its first page: the entry cell was never written.
    {"first_code_page_commit", Operation::commit, 3, 1, false, {"Error in Main. Exit with exception."}, 0, 3},
    {"scratch_release", Operation::release, 0, -1, false,
     {"Error free decomp mem.", "Error: can't free tavo device"}, 0, 1},
    {"code_area_release", Operation::release, 1, -1, false, {"Error: can't free tavo device"}, 0, 1},
    {"data_area_release", Operation::release, 2, -1, false, {"Error: can't free tavo device"}, 0, 1},
    {"state_file_mutex", Operation::mutex_wait, 0, -1, false, {}, 0, 0},
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class BootControllerFaults : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("boot_controller_faults_" + std::to_string(platform::process_id()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "Dev1");
    fs::create_directories(folder_ / "Runner");
    forget_log_path();
  }
  void TearDown() override {
    platform::clear_faults();
    forget_log_path();
    fs::remove_all(folder_);
  }

  void place(const fs::path& relative, const std::string& bytes) {
    std::ofstream(folder_ / relative, std::ios::binary) << bytes;
  }
  void place(const fs::path& relative, const Bytes& bytes) {
    place(relative, std::string(bytes.begin(), bytes.end()));
  }
  int run_in_ide_mode(std::u16string_view options = u"") {
    place("PC_DEVICES.DAT", "[Dev2]\r\nLoad=Start\r\n");
    const std::u16string executable = platform::from_utf8((folder_ / "Runner" / "devrunner").string());
    // The plug-in number puts the run in IDE mode without the debugger wait.
    return run_device(executable,
                      u"\"" + executable + u"\" -fw Dev1 -uselogfile -vistal 1" + std::u16string(options));
  }
  // The same with DEVRUNNER_CI_EXIT_CODES=1. Nothing else runs meanwhile
  // that reads the environment.
  int run_with_ci_exit_codes(std::u16string_view options = u"") {
    setenv(ci_exit_codes_variable, "1", 1);
    const int exit_code = run_in_ide_mode(options);
    unsetenv(ci_exit_codes_variable);
    return exit_code;
  }
  // That the shut-down ran: the device's state section removed, the libraries
  // freed, the container closed.
  void expect_shut_down() {
    EXPECT_EQ(read_text(folder_ / "PC_DEVICES.DAT"), "[Dev2]\r\nLoad=Start\r\n") << "the section is removed";
    EXPECT_EQ(library_cache(), nullptr) << "the libraries are freed";
    platform::File reopened = platform::open_read_write(platform::from_utf8((folder_ / "Dev1" / "device.bin").string()));
    EXPECT_GE(reopened.handle, 0) << "the container is closed";
    platform::close(reopened);
  }

  fs::path folder_;
};

TEST_P(BootControllerFaults, ReportsAndStillShutsDown) {
  const FaultRow& row = GetParam();
  for (const bool ci : {false, true}) {
    SCOPED_TRACE(ci ? "with CI exit codes" : "with the default exit codes");
    place("Dev1/device.bin", container(row.delivered));
    fs::remove(folder_ / "Dev1" / "device_log.txt");
    forget_log_path();

    platform::fail_after(row.operation, row.successes, row.failures);
    const int exit_code = ci ? run_with_ci_exit_codes() : run_in_ide_mode();
    platform::clear_faults();

    EXPECT_EQ(exit_code, ci ? row.ci_exit_code : row.exit_code);
    Strings expected{"Started."};
    expected.insert(expected.end(), row.reports.begin(), row.reports.end());
    if (row.exit_code == 0) expected.push_back("Terminate.");
    EXPECT_EQ(log_entries(folder_ / "Dev1" / "device_log.txt"), expected);
    expect_shut_down();
  }
}

// Memory that runs out in the middle of a pass: here while the crash report
// reads the large symbol table of the image that ran (a 64-bit runner's entry
// call always ends like a fault), which the runner could well not hold. The
// CI exit code tells the firmware exception that came first.
TEST_F(BootControllerFaults, RunningOutOfMemoryEndsTheRunWithAMessageAndAShutDown) {
  Bytes stream = code_stream();
  stream[2] = 0x10;  // the entry cell at code+0 holds an address: the entry is called
  const Bytes image = devkit::build_raw_image(image_parts(stream), devkit::default_keys_dir());
  const Sha256Digest digest = sha256(image.data(), image.size());
  std::string table = "devrunner-symbols 1\nimage ";
  for (const std::uint8_t byte : digest) table += "0123456789abcdef"[byte >> 4], table += "0123456789abcdef"[byte & 0xF];
  table += "\nfile 1 " + std::string(2 << 20, 'x') + "\n";
  place("Dev1/device.bin", container_of(image, false));
  place("Dev1/device.sym", symbol_elf_file(table));

  for (const bool ci : {false, true}) {
    fs::remove(folder_ / "Dev1" / "device_log.txt");
    forget_log_path();
    refuse_one_allocation_above = 1 << 20;
    const int exit_code = ci ? run_with_ci_exit_codes() : run_in_ide_mode();
    const bool refused = refuse_one_allocation_above == SIZE_MAX;
    refuse_one_allocation_above = SIZE_MAX;

    EXPECT_TRUE(refused) << "the table was never read";
    EXPECT_EQ(exit_code, ci ? 3 : 1);
    EXPECT_EQ(log_entries(folder_ / "Dev1" / "device_log.txt"), (Strings{"Started.", "Error: out of memory."}));
    expect_shut_down();
  }
}

// The firmware never runs without the time limit it was given.
TEST_F(BootControllerFaults, ATimeLimitThatCannotBeSetUpRefusesTheRun) {
  Bytes stream = code_stream();
  stream[2] = 0x10;  // the entry cell at code+0 holds an address: the entry is called
  place("Dev1/device.bin", container_of(devkit::build_raw_image(image_parts(stream), devkit::default_keys_dir()), false));

  for (const bool ci : {false, true}) {
    fs::remove(folder_ / "Dev1" / "device_log.txt");
    forget_log_path();
    platform::fail_after(Operation::start_timer);
    const int exit_code = ci ? run_with_ci_exit_codes(u" -timeout 5") : run_in_ide_mode(u" -timeout 5");
    platform::clear_faults();

    EXPECT_EQ(exit_code, 1) << (ci ? "no timeout code: the firmware never ran" : "");
    EXPECT_EQ(log_entries(folder_ / "Dev1" / "device_log.txt"),
              (Strings{"Started.", "Error: the firmware's time limit could not be set up."}));
    EXPECT_FALSE(fs::exists(folder_ / "Dev1" / "device_crash.txt")) << "nothing ran to crash";
    expect_shut_down();
  }
}

// A first boot or master reset that a cut could leave unfinishable does not
// start: a folder in the marker's place refuses it before its first write.
TEST_F(BootControllerFaults, APassWhoseMarkerCannotBeWrittenIsRefusedBeforeItsFirstWrite) {
  const struct {
    const char* pass;
    bool delivered;
    std::u16string_view options;
    const char16_t* report;
  } cases[] = {
      {"first boot", true, u"", first_boot_unmarked_message},
      {"master reset", false, u" -master_reset", master_reset_unmarked_message},
  };
  for (const auto& c : cases) {
    const Bytes before = container(c.delivered);
    place("Dev1/device.bin", before);
    fs::create_directories(folder_ / "Dev1" / "device.bin.unfinished" / "kept");
    forget_log_path();

    EXPECT_EQ(run_in_ide_mode(c.options), 1) << c.pass;
    EXPECT_EQ(log_entries(folder_ / "Dev1" / "device_log.txt"), (Strings{"Started.", platform::to_utf8(c.report)}))
        << c.pass;
    EXPECT_TRUE(read_text(folder_ / "Dev1" / "device.bin") == std::string(before.begin(), before.end()))
        << c.pass << ": nothing written";
    expect_shut_down();
    fs::remove_all(folder_ / "Dev1");
    fs::create_directories(folder_ / "Dev1");
  }
}

// The marker stays until the first boot has written the non-volatile initial
// contents: a load that failed before them leaves the pass to the next start.
TEST_F(BootControllerFaults, AFirstBootWhoseLoadFailedIsFinishedByTheNextStart) {
  devkit::RawImageParts parts = image_parts(code_stream());
  Bytes initial{0xAA, 0x55};
  initial.resize(2 + boot_control_size, 0x00);
  initial.insert(initial.end(), {'i', 'n', 'i', 't'});
  parts.nvol_init = devkit::lz_store(initial.data(), initial.size());
  const Bytes delivered = container_of(devkit::build_raw_image(parts, devkit::default_keys_dir()), true);
  const std::uint32_t nvol = read_container_map(delivered.data()).nvol_area_offset;
  place("Dev1/device.bin", delivered);
  const fs::path marker = folder_ / "Dev1" / "device.bin.unfinished";

  platform::fail_after(Operation::reserve, 2);  // the scratch region
  EXPECT_EQ(run_in_ide_mode(), 0);
  platform::clear_faults();
  EXPECT_TRUE(fs::exists(marker)) << "the first boot is not done";

  EXPECT_EQ(run_in_ide_mode(), 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(read_text(folder_ / "Dev1" / "device.bin").substr(nvol + boot_control_size, 4), "init");
  expect_shut_down();
}

INSTANTIATE_TEST_SUITE_P(Rows, BootControllerFaults, ::testing::ValuesIn(fault_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
