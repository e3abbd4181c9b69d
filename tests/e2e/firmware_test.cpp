// Real firmware run by the runner: boot states and boot actions, faults, the
// host services, imports, the resolver and the keyed digest, as the test
// firmware reports them in the container's non-volatile area after the run.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>

#include "byte_order.h"
#include "container.h"
#include "container_builder.h"
#include "device_report.h"
#include "firmware_header.h"
#include "harness.h"
#include "key_set.h"
#include "keyed_digest.h"
#include "raw_image.h"

namespace {

using devkit::Bytes;
using Strings = std::vector<std::string>;

const Strings clean_run{"Started.", "Terminate."};
const Strings exception_run{"Started.", "Error in Main. Exit with exception.", "Terminate."};

// The page size of both 32-bit platforms; the scratch and area sizes below
// are counted in it.
constexpr std::uint32_t page_size = 4096;

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A build result named in the firmware manifest; a failure when it is missing.
Bytes firmware_file(const std::string& key) {
  const std::filesystem::path path = e2e::firmware_result(key);
  EXPECT_FALSE(path.empty()) << "no " << key << " in " << e2e::firmware_manifest_file;
  return path.empty() ? Bytes{} : read_bytes(path);
}

std::uint32_t nvol_offset(const Bytes& container) {
  return container.size() >= 40 ? read_le32(container.data(), 36) : 0;
}

template <typename T>
T take(const Bytes& bytes, std::size_t at) {
  T value{};
  if (at <= bytes.size() && bytes.size() - at >= sizeof value) std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// ---- The report, read back out of the container file -------------------------

struct Record {
  std::uint32_t kind = 0;
  Bytes payload;
};

struct StepSeen {
  DeviceStepRecord step{};
  Bytes extra;
};

struct Report {
  bool present = false;  // false: the area reads as erased
  DeviceReportHeader header{};
  std::vector<Record> records;

  std::vector<DeviceBootRecord> boots() const {
    std::vector<DeviceBootRecord> out;
    for (const Record& r : records)
      if (r.kind == DEVICE_RECORD_BOOT) out.push_back(take<DeviceBootRecord>(r.payload, 0));
    return out;
  }
  std::vector<StepSeen> steps() const {
    std::vector<StepSeen> out;
    for (const Record& r : records) {
      if (r.kind != DEVICE_RECORD_STEP) continue;
      const auto extra_start = r.payload.begin() + static_cast<long>(std::min(r.payload.size(), sizeof(DeviceStepRecord)));
      out.push_back({take<DeviceStepRecord>(r.payload, 0), Bytes(extra_start, r.payload.end())});
    }
    return out;
  }
  // The bytes behind `what` of every data record of that kind.
  std::vector<Bytes> data(std::uint32_t what) const {
    std::vector<Bytes> out;
    for (const Record& r : records) {
      if (r.kind == DEVICE_RECORD_DATA && take<std::uint32_t>(r.payload, 0) == what)
        out.emplace_back(r.payload.begin() + static_cast<long>(std::min<std::size_t>(r.payload.size(), 4)), r.payload.end());
    }
    return out;
  }
};

// Every length is checked against the report's bounds: a broken report fails
// the test, not the reader.
Report read_report(const Bytes& container) {
  Report report;
  const std::size_t start = std::size_t{nvol_offset(container)} + DEVICE_REPORT_OFFSET;
  const std::size_t end = std::size_t{nvol_offset(container)} + DEVICE_REPORT_END;
  if (end > container.size()) {
    ADD_FAILURE() << "the container has no room for a report";
    return report;
  }
  const Bytes area(container.begin() + static_cast<long>(start), container.begin() + static_cast<long>(end));
  report.header = take<DeviceReportHeader>(area, 0);
  const std::size_t used_limit = area.size() - sizeof(DeviceReportHeader);
  report.present = report.header.magic == DEVICE_REPORT_MAGIC && report.header.used <= used_limit;
  if (!report.present) return report;
  std::size_t at = sizeof(DeviceReportHeader);
  const std::size_t records_end = at + report.header.used;
  while (at < records_end) {
    const auto head = take<DeviceRecord>(area, at);
    at += sizeof head;
    const std::size_t padded = (std::size_t{head.length} + 3) & ~std::size_t{3};
    if (at > records_end || padded > records_end - at) {
      ADD_FAILURE() << "a record runs past the report's end";
      break;
    }
    report.records.push_back({head.kind, Bytes(area.begin() + static_cast<long>(at),
                                               area.begin() + static_cast<long>(at + head.length))});
    at += padded;
  }
  return report;
}

// ---- Containers -----------------------------------------------------------

Bytes nvol_bytes(const Bytes& container, std::uint32_t offset, std::size_t length) {
  const std::size_t at = std::size_t{nvol_offset(container)} + offset;
  if (at > container.size() || container.size() - at < length) return {};
  return Bytes(container.begin() + static_cast<long>(at), container.begin() + static_cast<long>(at + length));
}

void set_nvol_byte(Bytes& container, std::uint32_t offset, std::uint8_t value) {
  const std::size_t at = std::size_t{nvol_offset(container)} + offset;
  ASSERT_LT(at, container.size());
  container[at] = value;
}

// The scripted firmware's full container with this script and an erased report.
Bytes scripted(const std::vector<DeviceStep>& steps) {
  Bytes container = firmware_file("container.scripted-full");
  const std::size_t nvol = nvol_offset(container);
  const DeviceScriptHeader header{DEVICE_SCRIPT_MAGIC, static_cast<std::uint32_t>(steps.size())};
  const std::size_t script_bytes = sizeof header + steps.size() * sizeof(DeviceStep);
  if (nvol + DEVICE_SCRIPT_OFFSET + script_bytes > container.size() ||
      steps.size() > DEVICE_SCRIPT_MAX_STEPS) {
    ADD_FAILURE() << "the script does not fit the container";
    return container;
  }
  std::fill(container.begin() + static_cast<long>(nvol + DEVICE_REPORT_OFFSET),
            container.begin() + static_cast<long>(nvol + DEVICE_REPORT_END), 0xFF);
  std::uint8_t* at = container.data() + nvol + DEVICE_SCRIPT_OFFSET;
  std::memcpy(at, &header, sizeof header);
  std::memcpy(at + sizeof header, steps.data(), steps.size() * sizeof(DeviceStep));
  return container;
}

DeviceStep step(std::uint32_t op, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0,
                std::uint32_t a3 = 0) {
  return {op, {a0, a1, a2, a3}};
}

// The area lengths that CommitAddr bounds its ranges by: the container's
// sizes, rounded up to whole pages.
std::uint32_t reserved_length(std::uint32_t size) { return (size + page_size - 1) / page_size * page_size; }

class Firmware : public e2e::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!runs_firmware()) GTEST_SKIP() << "firmware runs only in the 32-bit runners";
    ASSERT_FALSE(e2e::firmware_manifest_file.empty()) << "no --firmware-manifest=PATH given";
  }

  // "demo" or "import" in the form for this runner's platform.
  std::string for_platform(const std::string& name) const { return name + (windows() ? "-windows" : "-linux"); }
  // The folder separator in the texts that the runner hands to the firmware.
  std::string separator() const { return windows() ? "\\" : "/"; }

  e2e::RunResult boot(const Bytes& container, const std::vector<std::string>& extra = {}) {
    place_file("Dev1/device.bin", container);
    std::vector<std::string> arguments{"-fw", "Dev1", "-uselogfile"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }
  Bytes container_now() const { return read_file("Dev1/device.bin"); }
  Report report_now() const { return read_report(container_now()); }
  Strings log() const { return log_entries("Dev1"); }

  // Runs a script that must end in the catch-all: the runner reports the
  // exception once, does not reboot and shuts down normally.
  void expect_exception_ends_the_run(const std::vector<DeviceStep>& steps) {
    const auto result = boot(scripted(steps));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(log(), exception_run);
    const Report report = report_now();
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report.header.boots, 1u) << "no reboot after the exception";
    const auto steps_seen = report.steps();
    ASSERT_EQ(steps_seen.size(), steps.size());
    EXPECT_EQ(steps_seen.back().step.status, DEVICE_STEP_PENDING) << "the faulting step never returned";
  }
};

// ---- Boot states ------------------------------------------------------------

struct BootStateCase {
  const char* name;
  const char* container;                 // manifest key
  std::optional<std::uint8_t> stored;    // BootControl byte 0 written before the run
  std::vector<std::string> arguments;
  std::uint32_t expected;
};

const BootStateCase boot_state_cases[] = {
    {"fresh_boot_of_a_delivered_container", "container.scripted", std::nullopt, {}, 0x80},
    {"master_reset", "container.scripted-full", std::nullopt, {"-master_reset"}, 0x83},
    {"normal_boot_hands_over_the_stored_byte", "container.scripted-full", 0x05, {}, 0x05},
    {"normal_boot_with_bit_7_stored", "container.scripted-full", 0x80, {}, 0x80},
    {"normal_boot_with_0_stored", "container.scripted-full", 0x00, {}, 0x00},
};

void PrintTo(const BootStateCase& c, std::ostream* out) { *out << c.name; }

class BootState : public Firmware, public ::testing::WithParamInterface<BootStateCase> {};

TEST_P(BootState, ReachesTheEntry) {
  Bytes container = firmware_file(GetParam().container);
  if (GetParam().stored) set_nvol_byte(container, 0, *GetParam().stored);
  const auto result = boot(container, GetParam().arguments);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto boots = report_now().boots();
  ASSERT_FALSE(boots.empty());
  EXPECT_EQ(boots.front().boot_state, GetParam().expected);
  EXPECT_EQ(boots.front().tag, DEVICE_FIRMWARE_SCRIPTED);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootState, ::testing::ValuesIn(boot_state_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Boot actions -----------------------------------------------------------

TEST_F(Firmware, RebootTwiceThenStopRunsThreeBootsOnOneMapping) {
  const auto result = boot(scripted({
      step(DEVICE_OP_BASES), step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_END_BOOT),
      step(DEVICE_OP_BASES), step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_END_BOOT),
      step(DEVICE_OP_BASES), step(DEVICE_OP_BOOT_ACTION, 0), step(DEVICE_OP_END_BOOT),
  }));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const Report report = report_now();
  const auto boots = report.boots();
  ASSERT_EQ(boots.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(boots[i].boot, i + 1);
    EXPECT_EQ(boots[i].boot_state, 0x80u) << "a plain reboot is a Normal pass";
    EXPECT_EQ(boots[i].next_step, i * 3);
  }
  std::vector<std::uint32_t> flash_bases;
  for (const StepSeen& s : report.steps()) {
    EXPECT_EQ(s.step.status, DEVICE_STEP_DONE);
    if (s.step.op == DEVICE_OP_BASES) flash_bases.push_back(take<DeviceBases>(s.extra, 0).flash);
  }
  ASSERT_EQ(flash_bases.size(), 3u);
  EXPECT_EQ(flash_bases[1], flash_bases[0]) << "a plain reboot keeps the container mapped";
  EXPECT_EQ(flash_bases[2], flash_bases[0]);
}

TEST_F(Firmware, RebootWithMasterResetErasesTheNonVolatileArea) {
  Bytes container = scripted({step(DEVICE_OP_BOOT_ACTION, 2), step(DEVICE_OP_END_BOOT)});
  set_nvol_byte(container, 0x40, 0x11);
  const auto result = boot(container);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const Bytes after = container_now();
  const Report report = read_report(after);
  ASSERT_TRUE(report.present);
  EXPECT_EQ(report.header.boots, 1u) << "the first boot's report was erased";
  const auto boots = report.boots();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].boot_state, 0x83u);
  EXPECT_TRUE(report.steps().empty()) << "the script was erased with the rest";
  EXPECT_EQ(nvol_bytes(after, 0, 3), (Bytes{0x83, 0, 0}));
  EXPECT_EQ(nvol_bytes(after, 0x20, DEVICE_REPORT_OFFSET - 0x20), Bytes(DEVICE_REPORT_OFFSET - 0x20, 0xFF));
}

TEST_F(Firmware, InvalidBootActionCancelsAnEarlierReboot) {
  const auto result = boot(scripted({step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_BOOT_ACTION, 257)}));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const Report report = report_now();
  EXPECT_EQ(report.header.boots, 1u);
  const auto steps = report.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].step.result, 1u);
  EXPECT_EQ(steps[1].step.result, 0u) << "every bit of the action counts";
}

// ---- Exceptions out of the firmware -------------------------------------------

struct FaultCase {
  const char* name;
  std::uint32_t kind;
};

const FaultCase fault_cases[] = {
    {"write_to_address_0", DEVICE_FAULT_WRITE_NULL},
    {"division_by_zero", DEVICE_FAULT_DIVIDE},
    {"invalid_instruction", DEVICE_FAULT_INVALID},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Fault : public Firmware, public ::testing::WithParamInterface<FaultCase> {};

// The reboot registered first must not happen: the exception clears it.
TEST_P(Fault, AfterARegisteredRebootEndsTheRun) {
  expect_exception_ends_the_run({step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_FAULT, GetParam().kind)});
}

INSTANTIATE_TEST_SUITE_P(Cases, Fault, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CommitAddr -------------------------------------------------------------

struct CommitCase {
  const char* name;
  std::uint32_t base;
  std::int64_t offset;  // from the base; negative: below it
  std::int64_t length;  // negative: the area's length plus (length + 1)
  std::uint32_t kind;
  std::optional<std::uint32_t> result;  // none: the runner's error
};

constexpr std::int64_t whole_area = -1;
constexpr std::int64_t area_plus_one = 0;

const CommitCase commit_cases[] = {
    {"one_page_inside_code", DEVICE_BASE_CODE, 0x2000, 0x1000, 0, 1},
    {"whole_code_area", DEVICE_BASE_CODE, 0, whole_area, 0, 1},
    {"whole_data_area", DEVICE_BASE_DATA, 0, whole_area, 1, 1},
    {"code_area_and_one_byte", DEVICE_BASE_CODE, 0, area_plus_one, 0, std::nullopt},
    {"data_area_and_one_byte", DEVICE_BASE_DATA, 0, area_plus_one, 1, std::nullopt},
    {"one_byte_below_the_data_area", DEVICE_BASE_DATA, -1, 1, 1, std::nullopt},
    {"kind_2_commits_nothing", DEVICE_BASE_CODE, 0, 1, 2, 0},
    {"kind_256_is_the_code_area", DEVICE_BASE_CODE, 0x3000, 1, 256, 1},
    {"kind_256_refuses_a_data_range", DEVICE_BASE_DATA, 0, 1, 256, std::nullopt},
};

void PrintTo(const CommitCase& c, std::ostream* out) { *out << c.name; }

class Commit : public Firmware, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(Commit, BoundsItsRangeByTheArea) {
  const CommitCase& c = GetParam();
  const DeviceSizes sizes = read_device_sizes(firmware_file("container.scripted-full").data());
  const std::uint32_t area = reserved_length(c.base == DEVICE_BASE_CODE ? sizes.code_size : sizes.data_size);
  const auto length = static_cast<std::uint32_t>(c.length < 0 ? area + (c.length + 1) : c.length == 0 ? area + 1 : c.length);
  const auto offset = static_cast<std::uint32_t>(c.offset);
  std::vector<DeviceStep> steps{step(DEVICE_OP_COMMIT, c.base, offset, length, c.kind)};
  if (!c.result) {
    expect_exception_ends_the_run(steps);
    return;
  }
  // A committed range is usable at both of its ends.
  if (*c.result == 1) {
    steps.push_back(step(DEVICE_OP_PROBE, c.base, offset));
    steps.push_back(step(DEVICE_OP_PROBE, c.base, offset + length - 1));
  }
  const auto result = boot(scripted(steps));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto seen = report_now().steps();
  ASSERT_EQ(seen.size(), steps.size());
  EXPECT_EQ(seen[0].step.result, *c.result);
  for (const StepSeen& s : seen) EXPECT_EQ(s.step.status, DEVICE_STEP_DONE);
}

INSTANTIATE_TEST_SUITE_P(Cases, Commit, ::testing::ValuesIn(commit_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Folder texts and bases ---------------------------------------------------

// The delivered container's first-boot script: bases and both folder texts,
// a reboot, the bases again.
TEST_F(Firmware, FirstBootScriptSeesFoldersAndBases) {
  const Bytes delivered = firmware_file("container.scripted");
  const auto result = boot(delivered);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const Bytes after = container_now();
  const Report report = read_report(after);
  const auto boots = report.boots();
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].boot_state, 0x80u);
  EXPECT_EQ(boots[1].boot_state, 0x80u);

  const auto steps = report.steps();
  ASSERT_EQ(steps.size(), 6u);
  const auto text = [](const StepSeen& s) {
    return std::string(s.extra.begin(), std::find(s.extra.begin(), s.extra.end(), std::uint8_t{0}));
  };
  std::string expected_base = (windows() ? "Z:" : "") + folder().string() + "/";
  if (windows()) std::replace(expected_base.begin(), expected_base.end(), '/', '\\');
  EXPECT_EQ(steps[1].step.result, 1u);
  EXPECT_EQ(text(steps[1]), expected_base);
  EXPECT_EQ(steps[2].step.result, 1u);
  EXPECT_EQ(text(steps[2]), "Dev1" + separator());

  for (const std::size_t i : {std::size_t{0}, std::size_t{5}}) {
    const auto bases = take<DeviceBases>(steps[i].extra, 0);
    EXPECT_NE(bases.code, 0u);
    EXPECT_NE(bases.data, 0u);
    EXPECT_EQ(bases.nvol, bases.flash + nvol_offset(after));
    EXPECT_EQ(bases.boot_mode, 0u);
    EXPECT_EQ(steps[i].step.result, 0u);
  }
  EXPECT_EQ(take<DeviceBases>(steps[5].extra, 0).flash, take<DeviceBases>(steps[0].extra, 0).flash)
      << "the reboot keeps the mapping";
}

TEST_F(Firmware, FolderTextIsWrittenOnlyWhenItFitsWithItsZero) {
  const std::string device_text = "Dev1" + separator();
  const auto size = static_cast<std::uint32_t>(device_text.size());
  const auto result = boot(scripted({
      step(DEVICE_OP_LIB_DEVICE_PATH, size + 1),
      step(DEVICE_OP_LIB_DEVICE_PATH, size),
      step(DEVICE_OP_LIB_DEVICE_PATH, 0),
  }));
  EXPECT_EQ(result.exit_code, 0);
  const auto steps = report_now().steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step.result, 1u);
  Bytes written(device_text.begin(), device_text.end());
  written.push_back(0);
  EXPECT_EQ(steps[0].extra, written);
  EXPECT_EQ(steps[1].step.result, 0u);
  EXPECT_EQ(steps[1].extra, Bytes(size, DEVICE_PATH_FILL)) << "nothing written";
  EXPECT_EQ(steps[2].step.result, 0u);
}

// ---- Entry conventions ----------------------------------------------------------

struct ClobberCase {
  const char* name;
  const char* container;
  std::uint32_t tag;
};

const ClobberCase clobber_cases[] = {
    {"stdcall", "container.clobber-stdcall", DEVICE_FIRMWARE_CLOBBER_STDCALL},
    {"cdecl", "container.clobber-cdecl", DEVICE_FIRMWARE_CLOBBER_CDECL},
};

void PrintTo(const ClobberCase& c, std::ostream* out) { *out << c.name; }

class Clobber : public Firmware, public ::testing::WithParamInterface<ClobberCase> {};

TEST_P(Clobber, EntryThatWrecksRegistersLeavesTheRunnerIntact) {
  const auto result = boot(firmware_file(GetParam().container));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto boots = report_now().boots();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].tag, GetParam().tag);
  EXPECT_EQ(boots[0].boot_state, 0x80u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Clobber, ::testing::ValuesIn(clobber_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Imports --------------------------------------------------------------------

TEST_F(Firmware, ImportsFromTheTestLibraryAreCalled) {
  if (windows()) {
    place_file("Runner/devtest.dll", firmware_file("library.devtest-windows"));
  } else {
    place_file("libdevtest.so", firmware_file("library.devtest-linux"));
  }
  const auto result = boot(firmware_file("container." + for_platform("import")));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto calls = report_now().data(DEVICE_DATA_IMPORT);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2 * sizeof(DeviceImportCall));
  EXPECT_EQ(take<DeviceImportCall>(calls[0], 0).result, 42u);
  EXPECT_EQ(take<DeviceImportCall>(calls[0], sizeof(DeviceImportCall)).result, 0x10u) << "modulo 2^32";
}

// The demo imports from the C library and reboots once: the library loaded
// for the first boot serves the second.
TEST_F(Firmware, LibraryImportsSurviveAReboot) {
  const auto result = boot(firmware_file("container." + for_platform("demo")));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const Report report = report_now();
  const auto boots = report.boots();
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].tag, DEVICE_FIRMWARE_DEMO);
  EXPECT_EQ(boots[1].boot, 2u);
}

// ---- Scratch attempts -------------------------------------------------------------

std::uint32_t scratch_unit(std::uint32_t hint) { return (hint + hint / 2) / page_size * page_size + page_size; }

// The smallest hint whose scratch unit is `pages` pages.
std::uint32_t hint_for(std::uint32_t pages) {
  const std::uint32_t hint = ((pages - 1) * page_size * 2 + 2) / 3;
  EXPECT_EQ(scratch_unit(hint), pages * page_size);
  return hint;
}

// A delivered container around `image`, its header changed to this scratch
// hint. Delivered, so that the first boot decodes the non-volatile initial
// contents too: the scripted firmware's largest section.
Bytes with_scratch_hint(Bytes image, std::uint32_t hint) {
  write_be32(image.data(), header_field::scratch_hint, hint);
  devkit::seal_image_header(image);
  devkit::sign_image(image, devkit::default_keys_dir());
  devkit::ContainerRecipe recipe;
  recipe.base_image = image;
  recipe.nvol_size = DEVICE_NVOL_SIZE;
  return devkit::build_container(recipe, devkit::default_keys_dir());
}

TEST_F(Firmware, CodeThatNeedsASecondScratchAttemptStartsSilently) {
  const Bytes image = firmware_file("image.scripted");
  ASSERT_GE(image.size(), std::size_t{firmware_header_size});
  const std::uint32_t largest = read_be32(image.data(), header_field::scratch_hint);
  // Half the largest section, rounded up to pages: the first attempt's region
  // is too small, the second's just large enough.
  const std::uint32_t pages = (largest + 2 * page_size - 1) / (2 * page_size);
  ASSERT_GT(largest, pages * page_size) << "the image is too small to need a second attempt";
  const auto result = boot(with_scratch_hint(image, hint_for(pages)));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto boots = report_now().boots();
  ASSERT_EQ(boots.size(), 2u) << "the first-boot script ran, with its reboot";
  EXPECT_EQ(boots[0].tag, DEVICE_FIRMWARE_SCRIPTED);
  EXPECT_EQ(boots[0].boot_state, 0x80u);
}

TEST_F(Firmware, ThreeFailedScratchAttemptsLeaveTheFirmwareUnstarted) {
  const Bytes image = firmware_file("image.scripted");
  ASSERT_GE(image.size(), std::size_t{firmware_header_size});
  const std::uint32_t largest = read_be32(image.data(), header_field::scratch_hint);
  const std::uint32_t pages = largest / (3 * page_size);
  ASSERT_GT(pages, 0u) << "the image is too small to fail three attempts";
  ASSERT_GT(largest, 3 * pages * page_size);
  const auto result = boot(with_scratch_hint(image, hint_for(pages)));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), (Strings{"Started.", "Error alloc decomp mem.", "Terminate."}));
  EXPECT_FALSE(report_now().present) << "the firmware did not run";
}

// ---- The firmware resolver -----------------------------------------------------------

struct ResolverCase {
  const char* name;
  const char* container;
  bool answers;
};

const ResolverCase resolver_cases[] = {
    {"answering", "container.resolver-answers", true},
    {"failing", "container.resolver-fails", false},
};

void PrintTo(const ResolverCase& c, std::ostream* out) { *out << c.name; }

class Resolver : public Firmware, public ::testing::WithParamInterface<ResolverCase> {};

TEST_P(Resolver, FillsTheCellsItAnswers) {
  const auto result = boot(firmware_file(GetParam().container));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto cells = report_now().data(DEVICE_DATA_RESOLVED_CELLS);
  ASSERT_EQ(cells.size(), 1u);
  ASSERT_EQ(cells[0].size(), 3 * sizeof(DeviceResolvedCell));
  const std::uint32_t expected_ids[][2] = {{0x1234, 0x56}, {0, 0}, {0xFFFF, 0xFF}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto cell = take<DeviceResolvedCell>(cells[0], i * sizeof(DeviceResolvedCell));
    EXPECT_EQ(cell.id, expected_ids[i][0]);
    EXPECT_EQ(cell.selector, expected_ids[i][1]);
    EXPECT_EQ(cell.value, GetParam().answers ? DEVICE_RESOLVED_VALUE(cell.id, cell.selector) : 0u)
        << "cell " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolver, ::testing::ValuesIn(resolver_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firmware, FaultingResolverStopsTheLoad) {
  const auto result = boot(firmware_file("container.resolver-faults"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), exception_run);
  EXPECT_TRUE(report_now().boots().empty()) << "the entry must not run";
}

// ---- The keyed digest ------------------------------------------------------------------

TEST_F(Firmware, DigestSlotsHoldTheKeyedDigestOfTheirRange) {
  const auto result = boot(firmware_file("container.digest"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto slots = report_now().data(DEVICE_DATA_DIGEST);
  ASSERT_EQ(slots.size(), 2u);
  for (const Bytes& record : slots) {
    const auto head = take<DeviceDigestHead>(record, 0);
    SCOPED_TRACE(head.slot);
    ASSERT_EQ(head.range_length, head.slot_offset - head.range_start) << "the whole range was reported";
    const std::size_t key_at = sizeof head;
    const std::size_t slot_at = key_at + (head.has_key ? 64 : 0);
    const std::size_t range_at = slot_at + 64;
    ASSERT_EQ(record.size(), range_at + head.range_length);

    KeyedDigest digest;
    keyed_digest_init(digest);
    if (head.has_key) keyed_digest_set_key(digest, record.data() + key_at);
    keyed_digest_absorb(digest, record.data() + range_at, head.range_length);
    Bytes expected(64, 0xFF);
    keyed_digest_final(digest, expected.data());
    EXPECT_EQ(Bytes(record.begin() + static_cast<long>(slot_at), record.begin() + static_cast<long>(range_at)), expected);
  }
}

}  // namespace
