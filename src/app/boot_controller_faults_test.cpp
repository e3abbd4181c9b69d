// Every failure that the platform can cause during a run, made on demand: the
// report it gives, the exit code, and that the shut-down still ran (the
// device's state section removed, the libraries freed, the container closed).
// The firmware's entry cell holds 0, so that the runs need no 32-bit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot_controller.h"
#include "container_builder.h"
#include "key_set.h"
#include "library_cache.h"
#include "lz_encoder.h"
#include "platform.h"
#include "raw_image.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;
using platform::Operation;

// Code of two pages of zeros after the link stream's marker: its decoding
// commits three scratch pages (one run up to the scratch hint), its linking
// two code pages. Commit faults count pages.
constexpr std::size_t code_bytes = 2 * 4096;

// With `entry`, the entry cell (the code's first word) holds a value that is
// not 0, so that the runner calls it.
Bytes code_stream(std::uint8_t entry) {
  Bytes stream{0xAA, 0x55, entry};
  stream.resize(2 + code_bytes, 0x00);
  return stream;
}

Bytes container(bool delivered, std::uint8_t entry = 0) {
  const Bytes stream = code_stream(entry);
  devkit::RawImageParts parts;
  parts.code = devkit::lz_store(stream.data(), stream.size());
  const Bytes data{0xAA, 0x55, 0x01};
  parts.data = devkit::lz_store(data.data(), data.size());
  parts.scratch_hint = static_cast<std::uint32_t>(stream.size());
  devkit::ContainerRecipe recipe;
  recipe.code_size = 0x10000;
  recipe.data_size = 0x10000;
  recipe.base_image = devkit::build_raw_image(parts, devkit::default_keys_dir());
  recipe.full_size = !delivered;
  return devkit::build_container(recipe, devkit::default_keys_dir());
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
};

const FaultRow fault_rows[] = {
    {"container_open", Operation::open_file, 0, -1, false, {"Error: can't load Device.bin"}, 1},
    {"container_mapping", Operation::map_file, 0, -1, false, {"Error: can't load Device.bin"}, 1},
    {"open_for_the_extension", Operation::open_file, 1, -1, true, {"Error: HXT3 TAVO DEVICE file size error."}, 1},
    {"resize_for_the_extension", Operation::resize_file, 0, -1, true, {"Error: HXT3 TAVO DEVICE file size error."}, 1},
    {"open_after_the_extension", Operation::open_file, 2, -1, true, {"Error: can't load Device.bin"}, 1},
    {"mapping_after_the_extension", Operation::map_file, 1, -1, true, {"Error: can't load Device.bin"}, 1},
    {"code_area_reservation", Operation::reserve, 0, -1, false, {"Error: can't init TAVO Device"}, 1},
    {"data_area_reservation", Operation::reserve, 1, -1, false, {"Error: can't init TAVO Device"}, 1},
    {"scratch_reservation", Operation::reserve, 2, -1, false, {"Error alloc decomp mem."}, 0},
    {"first_scratch_commit", Operation::commit, 0, -1, false, {"Error alloc decomp mem."}, 0},
    // The code's link stream stops before its first page: the entry cell was never written.
    {"first_code_page_commit", Operation::commit, 3, 1, false, {"Error in Main. Exit with exception."}, 0},
    {"scratch_release", Operation::release, 0, -1, false,
     {"Error free decomp mem.", "Error: can't free tavo device"}, 0},
    {"code_area_release", Operation::release, 1, -1, false, {"Error: can't free tavo device"}, 0},
    {"data_area_release", Operation::release, 2, -1, false, {"Error: can't free tavo device"}, 0},
    {"state_file_mutex", Operation::mutex_wait, 0, -1, false, {}, 0},
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

class RunFolder : public ::testing::Test {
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

  // Runs the runner on `bytes` as Dev1's container with the injected fault,
  // in IDE mode (the plug-in number) without the debugger wait; its exit code.
  int run_with_fault(const Bytes& bytes, Operation operation, int successes, int failures,
                     std::u16string_view options = u"") {
    std::ofstream(folder_ / "Dev1" / "device.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(folder_ / "PC_DEVICES.DAT", std::ios::binary) << "[Dev2]\r\nLoad=Start\r\n";
    const std::u16string executable = platform::from_utf8((folder_ / "Runner" / "devrunner").string());
    platform::fail_after(operation, successes, failures);
    const int exit_code =
        run_device(executable, u"\"" + executable + u"\" -fw Dev1 -uselogfile -vistal 1" + std::u16string(options));
    platform::clear_faults();
    return exit_code;
  }

  void expect_shut_down(const Strings& log) {
    EXPECT_EQ(log_entries(folder_ / "Dev1" / "device_log.txt"), log);
    EXPECT_EQ(read_text(folder_ / "PC_DEVICES.DAT"), "[Dev2]\r\nLoad=Start\r\n") << "the section is removed";
    EXPECT_EQ(library_cache(), nullptr) << "the libraries are freed";
    platform::File reopened =
        platform::open_read_write(platform::from_utf8((folder_ / "Dev1" / "device.bin").string()));
    EXPECT_GE(reopened.handle, 0) << "the container is closed";
    platform::close(reopened);
  }

  fs::path folder_;
};

class BootControllerFaults : public RunFolder, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(BootControllerFaults, ReportsAndStillShutsDown) {
  const FaultRow& row = GetParam();
  const int exit_code = run_with_fault(container(row.delivered), row.operation, row.successes, row.failures);
  EXPECT_EQ(exit_code, row.exit_code);
  Strings expected{"Started."};
  expected.insert(expected.end(), row.reports.begin(), row.reports.end());
  if (row.exit_code == 0) expected.push_back("Terminate.");
  expect_shut_down(expected);
}

// The firmware never runs without the time limit it was given.
TEST_F(RunFolder, ATimeLimitThatCannotBeSetUpRefusesTheRun) {
  const int exit_code = run_with_fault(container(false, 1), Operation::start_timer, 0, -1, u" -timeout 5");
  EXPECT_EQ(exit_code, 1);
  expect_shut_down({"Started.", "Error: the firmware's time limit could not be set up."});
  EXPECT_FALSE(fs::exists(folder_ / "Dev1" / "device_crash.txt")) << "nothing ran to crash";
}

INSTANTIATE_TEST_SUITE_P(Rows, BootControllerFaults, ::testing::ValuesIn(fault_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
