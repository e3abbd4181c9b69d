// Real firmware run by the runner: boot states and boot actions, faults, the
// host services, imports, the resolver and the keyed digest, as the test
// firmware reports them in the container's non-volatile area after the run.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "byte_order.h"
#include "container.h"
#include "container_builder.h"
#include "device_report.h"
#include "firmware_header.h"
#include "firmware_fixture.h"
#include "firmware_report.h"
#include "harness.h"
#include "key_set.h"
#include "keyed_digest.h"
#include "raw_image.h"
#include "state_view.h"

namespace {

using e2e::Bytes;
using e2e::firmware_file;
using e2e::nvol_offset;
using e2e::read_report;
using e2e::Report;
using e2e::scripted;
using e2e::step;
using e2e::StepSeen;
using e2e::take;
using Strings = std::vector<std::string>;

using e2e::clean_run;
using e2e::exception_run;
using e2e::Firmware;
using e2e::library_call_container;

// The page size of both 32-bit platforms; the scratch and area sizes below
// are counted in it.
constexpr std::uint32_t page_size = 4096;

// ---- Containers -----------------------------------------------------------

Bytes nvol_bytes(const Bytes& container, std::uint32_t offset, std::size_t length) {
  // Gives no bytes when the range does not fit, so a comparison with expected bytes fails instead
  // of reading past the container. Testing `at` first keeps the subtraction from wrapping.
  const std::size_t at = std::size_t{nvol_offset(container)} + offset;
  if (at > container.size() || container.size() - at < length) return {};
  return Bytes(container.begin() + static_cast<long>(at), container.begin() + static_cast<long>(at + length));
}

// The assertion leaves only this helper: the test goes on with an unchanged container and a
// recorded failure.
void set_nvol_byte(Bytes& container, std::uint32_t offset, std::uint8_t value) {
  const std::size_t at = std::size_t{nvol_offset(container)} + offset;
  ASSERT_LT(at, container.size());
  container[at] = value;
}

// A delivered container around an image whose header a test changed: the
// header is sealed and the image signed again.
Bytes delivered_around(Bytes image) {
  // `image` is a copy, so the caller's bytes stay as they were. Header changes have to be made
  // before this call, because nothing seals or signs the image again after it.
  devkit::seal_image_header(image);
  devkit::sign_image(image, devkit::default_keys_dir());
  devkit::ContainerRecipe recipe;
  recipe.base_image = image;
  recipe.nvol_size = DEVICE_NVOL_SIZE;
  return devkit::build_container(recipe, devkit::default_keys_dir());
}

// The area lengths that CommitAddr bounds its ranges by: the container's
// sizes, rounded up to whole pages.
std::uint32_t reserved_length(std::uint32_t size) { return (size + page_size - 1) / page_size * page_size; }

// ---- Boot states ------------------------------------------------------------

struct BootStateCase {
  const char* name;
  const char* container;                 // manifest key
  // Empty means that the container keeps the byte it was built with, which is different from
  // storing 0.
  std::optional<std::uint8_t> stored;    // BootControl byte 0 written before the run
  std::vector<std::string> arguments;
  // The boot state that the first boot must report; later boots are not compared with it.
  std::uint32_t expected;
};

const BootStateCase boot_state_cases[] = {
    {"fresh_boot_of_a_delivered_container", "container.scripted", std::nullopt, {}, 0x80},
    {"master_reset", "container.scripted-full", std::nullopt, {"-master_reset"}, 0x83},
    {"normal_boot_hands_over_the_stored_byte", "container.scripted-full", 0x05, {}, 0x05},
    {"normal_boot_with_bit_7_stored", "container.scripted-full", 0x80, {}, 0x80},
    {"normal_boot_with_0_stored", "container.scripted-full", 0x00, {}, 0x00},
};

// GoogleTest calls this to describe the parameter in its messages; without it the struct would be
// dumped as raw bytes.
void PrintTo(const BootStateCase& c, std::ostream* out) { *out << c.name; }

class BootState : public Firmware, public ::testing::WithParamInterface<BootStateCase> {};

TEST_P(BootState, ReachesTheEntry) {
  Bytes container = firmware_file(GetParam().container);
  // Tests for presence, not for the value, so the case that stores 0x00 is written too.
  if (GetParam().stored) set_nvol_byte(container, 0, *GetParam().stored);
  const auto result = boot(container, GetParam().arguments);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto boots = report_now().boots();
  // front() needs at least one boot, so the test has to stop here if the entry was never reached.
  ASSERT_FALSE(boots.empty());
  EXPECT_EQ(boots.front().boot_state, GetParam().expected);
  EXPECT_EQ(boots.front().tag, DEVICE_FIRMWARE_SCRIPTED);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootState, ::testing::ValuesIn(boot_state_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Boot actions -----------------------------------------------------------

TEST_F(Firmware, RebootTwiceThenStopRunsThreeBootsOnOneMapping) {
  // Three steps per boot: note the bases, set the boot action, end the boot. Action 1 asks for
  // another boot and action 0 for none, so the nine steps make exactly three boots.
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
    // Each boot continues the script where the previous one stopped: the boots start at steps 0, 3
    // and 6.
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
  // Action 2 is the reboot with master reset. The script is stored in the area that this reset
  // erases, so the second boot finds no steps and nothing asks for a third.
  Bytes container = scripted({step(DEVICE_OP_BOOT_ACTION, 2), step(DEVICE_OP_END_BOOT)});
  // Puts a value other than 0xFF into the area before the run, so that the erase has something to
  // change here.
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
  // After the reset the first three bytes hold the new boot state and two zeros. The next check
  // starts at 0x20 and ends where the second boot's fresh report begins; bytes 3 to 0x1F are left
  // unchecked.
  EXPECT_EQ(nvol_bytes(after, 0, 3), (Bytes{0x83, 0, 0}));
  EXPECT_EQ(nvol_bytes(after, 0x20, DEVICE_REPORT_OFFSET - 0x20), Bytes(DEVICE_REPORT_OFFSET - 0x20, 0xFF));
}

TEST_F(Firmware, APendingSlotSelectionIsTakenUpOnceAndKeptAcrossReboots) {
  // The second boot sets no action, so the run ends after two boots. Both must come from the slot
  // 1 firmware, which the test tells apart by its own tag.
  Bytes container = scripted({step(DEVICE_OP_BASES), step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_END_BOOT),
                              step(DEVICE_OP_BASES), step(DEVICE_OP_END_BOOT)},
                             "container.scripted-slots");
  // Bytes 0 and 1 start as 0x81 and 0xFF. After the run bytes 0 to 2 must read 0x81, 1, 1, and the
  // second boot must not change the slot that the first one took up.
  set_nvol_byte(container, 0, 0x81);
  set_nvol_byte(container, 1, 0xFF);
  const auto result = boot(container);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const Bytes after = container_now();
  const Report report = read_report(after);
  const auto boots = report.boots();
  ASSERT_EQ(boots.size(), 2u);
  for (const auto& boot : boots) {
    EXPECT_EQ(boot.tag, DEVICE_FIRMWARE_SCRIPTED_SLOT1);
    EXPECT_EQ(boot.boot_state, 0x81u);
  }
  for (const StepSeen& s : report.steps()) {
    if (s.step.op == DEVICE_OP_BASES) {
      EXPECT_EQ(take<DeviceBases>(s.extra, 0).boot_mode, 1u);
    }
  }
  EXPECT_EQ(nvol_bytes(after, 0, 3), (Bytes{0x81, 1, 1}));
}

TEST_F(Firmware, InvalidBootActionCancelsAnEarlierReboot) {
  // 257 is 0x101, whose low byte is 1, the value for a reboot. A runner that looked at the low
  // byte alone would accept it and boot twice; this one must answer 0 and drop the reboot that the
  // first step registered.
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

// Every exception that leaves the firmware, whatever raised it, ends in the
// runner's one handler: reported once, the reboot registered before it
// cancelled, and a complete shut-down that takes the device's section out of
// the IDE's state file.
struct FaultCase {
  const char* name;
  // A function and not ready bytes, because the platform is known only to the fixture and the
  // table is built before any fixture exists.
  std::function<Bytes(bool windows)> container;
  // Whether the firmware went on after the faulting call.
  std::function<bool(const Report&)> went_on;
};

// A report without steps counts as having gone on: a script that never reached the fault must not
// pass for one that faulted. A last step still pending was recorded before its call and never
// completed.
bool went_past_the_step(const Report& report) {
  const auto steps = report.steps();
  return steps.empty() || steps.back().step.status != DEVICE_STEP_PENDING;
}

// Library-call containers carry a request instead of steps, so the data record of the call is the
// sign that it returned. A missing report would look like a call that did not return, which is why
// the tests that rely on that also check the report or the log.
bool library_call_returned(const Report& report) { return !report.data(DEVICE_DATA_LIBRARY_CALL).empty(); }

// Registers a reboot before the fault, so that a boot count of 1 proves the reboot was cancelled.
// `kind` is captured by value because the lambda lives on in the table after this function
// returns.
FaultCase scripted_fault(const char* name, std::uint32_t kind) {
  return {name, [kind](bool) { return scripted({step(DEVICE_OP_BOOT_ACTION, 1), step(DEVICE_OP_FAULT, kind)}); },
          went_past_the_step};
}

const FaultCase fault_cases[] = {
    scripted_fault("write_to_address_0", DEVICE_FAULT_WRITE_NULL),
    scripted_fault("division_by_zero", DEVICE_FAULT_DIVIDE),
    scripted_fault("invalid_instruction", DEVICE_FAULT_INVALID),
    scripted_fault("breakpoint", DEVICE_FAULT_BREAKPOINT),
    // RaiseException with a code of the library's own, or a signal to the thread.
    {"library_raises_an_exception",
     [](bool windows) {
       return e2e::library_call(library_call_container(windows),
                                {DEVICE_LIBRARY_RAISE, windows ? 0xE0000001u : static_cast<std::uint32_t>(SIGBUS)});
     },
     library_call_returned},
    // What a C++ exception thrown out of a Windows library is to the system;
    // the trap signal that a Linux library may raise.
    {"library_raises_a_cxx_exception_or_sigtrap",
     [](bool windows) {
       return e2e::library_call(library_call_container(windows),
                                {DEVICE_LIBRARY_RAISE, windows ? 0xE06D7363u : static_cast<std::uint32_t>(SIGTRAP)});
     },
     library_call_returned},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class Fault : public Firmware, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, EndsInTheHandlerWithACompleteShutDown) {
  place_test_library();
  place_file("Dev1/device.bin", GetParam().container(windows()));
  const std::filesystem::path state = folder() / "PC_DEVICES.DAT";
  // The debugger is already marked ready, so nobody has to answer the wait that -debug brings. The
  // [Dev2] section is there to show that the shut-down removes one section and not the whole file.
  e2e::write_state(state, {"[Dev1]", "Debugger=Ready", "[Dev2]", "Load=Start"});
  const auto result = run({"-fw", "Dev1", "-uselogfile", "-debug"});
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(log(), exception_run);
  const Report report = report_now();
  // Needed before went_on: without a report a library case would find no call record and pass for
  // the wrong reason.
  ASSERT_TRUE(report.present);
  EXPECT_EQ(report.header.boots, 1u) << "the exception cancels the registered reboot";
  EXPECT_FALSE(GetParam().went_on(report)) << "the faulting call never returned";
  EXPECT_EQ(e2e::look_at_state(state), (Strings{"[Dev2]", "Load=Start"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Fault, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread of the firmware's own that faults while the entry still runs is
// no exception of the entry: the process ends as with any unhandled fault.
TEST_F(Firmware, AFaultOnAFirmwareThreadEndsTheProcess) {
  place_test_library();
  const auto result = boot(e2e::library_call(library_call_container(windows()), {DEVICE_LIBRARY_THREAD_FAULT, 0}));
  // Contrast with the Fault cases, where the runner handles the exception and exits with 0. Here
  // the log also stops after "Started.", because the process ends before the normal shut-down can
  // write "Terminate.".
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.standard_error.find("devrunner: unhandled"), std::string::npos) << result.standard_error;
  EXPECT_NE(result.standard_error.find(" on thread "), std::string::npos) << result.standard_error;
  EXPECT_EQ(log(), Strings{"Started."}) << "nothing is logged as the entry's exception";
  EXPECT_FALSE(library_call_returned(report_now()));
}

// A system library that handles its own faults does so first: its probe of
// reserved memory that nothing committed answers as it would without the
// runner, and the firmware goes on.
TEST_F(Firmware, ASystemLibrarysOwnHandlerComesFirst) {
  if (!windows()) GTEST_SKIP() << "the pointer probe is a Windows system library's";
  place_test_library();
  constexpr std::uint32_t uncommitted_data_offset = 0x80000;
  const auto result = boot(e2e::library_call(library_call_container(true), {DEVICE_LIBRARY_PROBE, uncommitted_data_offset}));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto calls = report_now().data(DEVICE_DATA_LIBRARY_CALL);
  ASSERT_EQ(calls.size(), 1u);
  // The answer is the record's third 32-bit word. A record shorter than 12 bytes reads as 0 and
  // fails the check.
  EXPECT_EQ(take<std::uint32_t>(calls[0], 8), 1u) << "IsBadReadPtr finds the byte unreadable";
}

// ---- CommitAddr -------------------------------------------------------------

struct CommitCase {
  const char* name;
  std::uint32_t base;
  // Converted to 32 bits before use: -1 becomes 0xFFFFFFFF, and adding that to the base modulo
  // 2^32 gives the byte just below it.
  std::int64_t offset;  // from the base; negative: below it
  std::int64_t length;  // negative: the area's length plus (length + 1)
  std::uint32_t kind;
  std::optional<std::uint32_t> result;  // none: the runner's error
};

// By the rule for negative lengths this is area + (-1 + 1), the area itself.
constexpr std::int64_t whole_area = -1;
// Zero can serve as this marker because no case commits an empty range.
constexpr std::int64_t area_plus_one = 0;

// The kind is judged differently from a boot action, where all bits count: 256 has a low byte of 0
// and acts as kind 0, so it accepts a code range and refuses a data range. Kind 2 is no error
// either; it answers 0 and the firmware goes on.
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
  // Measured in whole pages, since that is what the runner reserves: a code size of 5000 gives an
  // area of 8192, and lengths up to 8192 are still inside it.
  const std::uint32_t area = reserved_length(c.base == DEVICE_BASE_CODE ? sizes.code_size : sizes.data_size);
  // With an area of 8192, whole_area becomes 8192, area_plus_one becomes 8193, and a positive
  // length such as 0x1000 is taken as it is.
  const auto length = static_cast<std::uint32_t>(c.length < 0 ? area + (c.length + 1) : c.length == 0 ? area + 1 : c.length);
  const auto offset = static_cast<std::uint32_t>(c.offset);
  std::vector<DeviceStep> steps{step(DEVICE_OP_COMMIT, c.base, offset, length, c.kind)};
  // A range outside the area raises an exception in the runner instead of returning 0, so these
  // cases end the run and have no result to compare.
  if (!c.result) {
    expect_exception_ends_the_run(steps);
    return;
  }
  // A committed range is usable at both of its ends.
  if (*c.result == 1) {
    // For the range at 0x2000 with length 0x1000 the probes touch 0x2000 and 0x2FFF. A commit that
    // fell short at either end would fault there and change the log.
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
  // Steps 0 and 5 report the bases before and after the reboot, steps 1 and 2 the two folder
  // texts. The indexes below depend on this order in the delivered script.
  ASSERT_EQ(steps.size(), 6u);
  const auto text = [](const StepSeen& s) {
    // Takes the text up to its first zero, since the reported buffer may be longer than the text.
    // Without a zero all of it is taken, and the comparison fails on the excess.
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
    // The non-volatile area is used inside the mapped container, not in a copy, so its address is
    // the mapping's base plus the offset in the file.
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
  // `size` does not count the closing zero. "Dev1/" has 5 characters, so the three calls offer 6,
  // 5 and 0 bytes, and only the first has room for text and zero.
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
  // The buffer was filled with DEVICE_PATH_FILL before the call. Finding all of it intact rules
  // out a truncated text as well as a stray zero.
  EXPECT_EQ(steps[1].extra, Bytes(size, DEVICE_PATH_FILL)) << "nothing written";
  EXPECT_EQ(steps[2].step.result, 0u);
}

// ---- Entry conventions ----------------------------------------------------------

struct ClobberCase {
  const char* name;
  const char* container;
  // Each build reports its own tag, which proves that the entry with the intended convention ran.
  std::uint32_t tag;
};

const ClobberCase clobber_cases[] = {
    {"stdcall", "container.clobber-stdcall", DEVICE_FIRMWARE_CLOBBER_STDCALL},
    {"cdecl", "container.clobber-cdecl", DEVICE_FIRMWARE_CLOBBER_CDECL},
};

void PrintTo(const ClobberCase& c, std::ostream* out) { *out << c.name; }

class Clobber : public Firmware, public ::testing::WithParamInterface<ClobberCase> {};

// The evidence is indirect: after the entry returns, the runner still has to log "Terminate.",
// save the container and exit with 0, which it could not do reliably with lost registers or a
// wrong stack pointer. The two conventions differ in who removes the arguments from the stack: the
// called function for stdcall, the caller for cdecl.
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
  place_test_library();
  const auto result = boot(firmware_file("container." + for_platform("import")));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  const auto calls = report_now().data(DEVICE_DATA_IMPORT);
  ASSERT_EQ(calls.size(), 1u);
  // Both calls share one data record, so its exact size is checked before the second is read at
  // its offset.
  ASSERT_EQ(calls[0].size(), 2 * sizeof(DeviceImportCall));
  EXPECT_EQ(take<DeviceImportCall>(calls[0], 0).result, 42u);
  EXPECT_EQ(take<DeviceImportCall>(calls[0], sizeof(DeviceImportCall)).result, 0x10u) << "modulo 2^32";
}

// The demo imports from the C library and reboots once: the library loaded
// for the first boot serves the second.
TEST_F(Firmware, LibraryImportsSurviveAReboot) {
  // No test library is placed here, because the demo's imports come from the system's C library.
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
  // The unit is one page more than the whole pages in one and a half times the hint, so the hint
  // is two thirds of pages - 1 pages, rounded up. For 3 pages: (2 * 4096 * 2 + 2) / 3 = 5462, and
  // 5462 + 2731 = 8193 gives 2 + 1 pages, while 5461 would still give 2. `pages` must be at least
  // 1, or the subtraction wraps.
  const std::uint32_t hint = ((pages - 1) * page_size * 2 + 2) / 3;
  EXPECT_EQ(scratch_unit(hint), pages * page_size);
  return hint;
}

// A delivered container around `image`, its header changed to this scratch
// hint. Delivered, so that the first boot decodes the non-volatile initial
// contents too: the scripted firmware's largest section.
Bytes with_scratch_hint(Bytes image, std::uint32_t hint) {
  // Header fields are big-endian. The write has to come before delivered_around, which seals and
  // signs the header with the new value.
  write_be32(image.data(), header_field::scratch_hint, hint);
  return delivered_around(std::move(image));
}

TEST_F(Firmware, CodeThatNeedsASecondScratchAttemptStartsSilently) {
  const Bytes image = firmware_file("image.scripted");
  ASSERT_GE(image.size(), std::size_t{firmware_header_size});
  // The image's original hint serves as the size of its largest section.
  const std::uint32_t largest = read_be32(image.data(), header_field::scratch_hint);
  // Half the largest section, rounded up to pages: the first attempt's region
  // is too small, the second's just large enough.
  const std::uint32_t pages = (largest + 2 * page_size - 1) / (2 * page_size);
  // For a largest section of 20000 bytes `pages` is 3: one unit of 12288 is too small, two make
  // 24576 and suffice. A section of at most one page would fit the first attempt, and the test
  // would prove nothing.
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
  // Chosen so that even three units stay below the largest section: 30000 bytes give 2 pages, and
  // three units of 8192 reach only 24576.
  const std::uint32_t pages = largest / (3 * page_size);
  ASSERT_GT(pages, 0u) << "the image is too small to fail three attempts";
  // The division alone is not enough. A section of exactly 24576 bytes also gives 2 pages, and the
  // third attempt would then just fit.
  ASSERT_GT(largest, 3 * pages * page_size);
  const auto result = boot(with_scratch_hint(image, hint_for(pages)));
  EXPECT_EQ(result.exit_code, 0);
  // The runner gives up on the firmware but not on its own shut-down: it logs the failure,
  // terminates normally and still exits with 0.
  EXPECT_EQ(log(), (Strings{"Started.", "Error alloc decomp mem.", "Terminate."}));
  EXPECT_FALSE(report_now().present) << "the firmware did not run";
}

// ---- The firmware resolver -----------------------------------------------------------

struct ResolverCase {
  const char* name;
  const char* container;
  // False: the resolver declines every request, and the cells are expected to hold 0.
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
  // Besides an ordinary pair, the cells cover both ends of the range: 0 with 0, and 0xFFFF with
  // 0xFF.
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

TEST_F(Firmware, EntryCellOutsideTheCommittedCodeIsNotRead) {
  // The first offset lies far behind the code. The second is close to 2^32: adding the 4 bytes of
  // a cell wraps round to 2, so a bounds check on a 32-bit sum would let it through.
  for (const std::uint32_t offset : {0x00100000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(offset);
    // Loaded afresh in each round, so that only the entry cell offset differs from the built
    // image.
    Bytes image = firmware_file("image.scripted");
    ASSERT_GE(image.size(), std::size_t{firmware_header_size});
    write_be32(image.data(), header_field::entry_cell_offset, offset);
    const auto result = boot(delivered_around(image));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(log(), exception_run);
    EXPECT_TRUE(report_now().boots().empty());
    // Runs append to the same log, so without this the second round would find the first round's
    // entries in front of its own.
    std::filesystem::remove(folder() / "Dev1" / "device_log.txt");
  }
}

TEST_F(Firmware, FaultingResolverStopsTheLoad) {
  const auto result = boot(firmware_file("container.resolver-faults"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), exception_run);
  // The fault happens while the imports are resolved, before the entry is called, so the log reads
  // like any other exception but no boot is recorded.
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
    // The digest covers the bytes from range_start up to the slot itself. A shorter reported
    // length would mean that the recomputation below works on incomplete input.
    ASSERT_EQ(head.range_length, head.slot_offset - head.range_start) << "the whole range was reported";
    const std::size_t key_at = sizeof head;
    // A record holds the head, a key of 64 bytes if there is one, the 64 bytes of the slot, and
    // then the range. Without a key the slot follows the head directly.
    const std::size_t slot_at = key_at + (head.has_key ? 64 : 0);
    const std::size_t range_at = slot_at + 64;
    // Settles that all offsets lie inside the record before raw pointers into it are handed to the
    // digest.
    ASSERT_EQ(record.size(), range_at + head.range_length);

    KeyedDigest digest;
    keyed_digest_init(digest);
    // The key has to be set between the initialization and the first absorbed byte.
    if (head.has_key) keyed_digest_set_key(digest, record.data() + key_at);
    keyed_digest_absorb(digest, record.data() + range_at, head.range_length);
    // Bytes that keyed_digest_final does not write stay 0xFF and are compared with the slot as
    // such.
    Bytes expected(64, 0xFF);
    keyed_digest_final(digest, expected.data());
    EXPECT_EQ(Bytes(record.begin() + static_cast<long>(slot_at), record.begin() + static_cast<long>(range_at)), expected);
  }
}

// ---- The IDE's state file ---------------------------------------------------------

bool is_plain_hex(const std::string& text) {
  // Lower-case digits without prefix or leading zeros. A plain "0" is refused too, so a base of
  // zero does not pass as a published address.
  return !text.empty() && text[0] != '0' && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Tests that watch the state file while the runner works on it. They place a file, start the
// runner through boot_watching, which collects the device's section as it changes, and then check
// the collected states with expect_waiting and the final file with state_now.
class StateFile : public Firmware {
 protected:
  std::filesystem::path state_path() const { return folder() / "PC_DEVICES.DAT"; }
  // When the file cannot be looked at, this yields no lines rather than an error.
  Strings state_now() const { return e2e::look_at_state(state_path()).value_or(Strings{}); }
  void place_state(const Strings& lines) { e2e::write_state(state_path(), lines); }

  // Boots in debug mode, keeping every different state of the device's
  // section seen meanwhile; `answer` may act on each, as the IDE would.
  e2e::RunResult boot_watching(const Bytes& container, std::vector<Strings>& seen,
                               const std::function<void(const Strings&)>& answer = {}) {
    place_file("Dev1/device.bin", container);
    // The callback runs repeatedly until the runner ends; the references it captures stay valid
    // because run() returns only after that.
    return run({"-fw", "Dev1", "-uselogfile", "-debug"}, [&] {
      // One look serves all uses below, so an answer is built from the same lines that were
      // recorded.
      const Strings lines = state_now();
      const Strings section = e2e::section_lines(lines, "[Dev1]");
      // Only a repeat of the latest state is dropped; a state that comes back later is recorded
      // again. An absent section, as before the first publication or after the shut-down, is not
      // recorded.
      if (!section.empty() && (seen.empty() || seen.back() != section)) seen.push_back(section);
      // Checked at every look, so each test has to place this [Dev2] section before it boots.
      EXPECT_EQ(e2e::section_lines(lines, "[Dev2]"), (Strings{"[Dev2]", "Load=Start"})) << "another device's section";
      if (answer) answer(lines);
    });
  }

  // The section during a debugger wait: every key in the order of its first
  // publication, newest at the top, the IDE's line at the bottom.
  void expect_waiting(const Strings& section, bool running_before, const e2e::RunResult& result) {
    Strings keys;
    // The heading has no equals sign; find then returns npos and the whole line becomes its key.
    for (const std::string& line : section) keys.push_back(line.substr(0, line.find('=')));
    Strings expected{"[Dev1]", "WaitForDebugger", "nvol_base", "data_base", "code_base", "ProcessId", "Load", "Debugger"};
    // Device is first published after the first wait, so in a later wait it stands above the other
    // keys and moves them down by one.
    if (running_before) expected.insert(expected.begin() + 1, "Device");
    // Has to stop the check on a mismatch, because everything below reads the section by position.
    ASSERT_EQ(keys, expected);
    const auto value = [&](std::size_t i) { return section[i].substr(section[i].find('=') + 1); };
    const std::size_t first = running_before ? 2 : 1;
    // 120 is where the countdown starts, so the section passed in must have been caught before the
    // first second was counted off.
    EXPECT_EQ(value(first), "120");
    // The three lines after the countdown are the bases: positions 2 to 4 in a first wait, 3 to 5
    // once Device is on top.
    for (std::size_t i = first + 1; i < first + 4; ++i) EXPECT_TRUE(is_plain_hex(value(i))) << section[i];
    if (!windows()) {
      EXPECT_EQ(value(first + 4), std::to_string(result.process_id)) << "the emulator runs in the runner's process";
    }
    EXPECT_EQ(value(first + 5), "End");
    if (running_before) {
      EXPECT_EQ(value(1), "Running");
    }
  }
};

struct RebootCase {
  const char* name;
  // Called inside the test, so that a missing build result is reported as that test's failure and
  // not met while the table is built.
  std::function<Bytes()> container;
};

const RebootCase reboot_cases[] = {
    {"plain_reboot", [] { return firmware_file("container.scripted"); }},
    {"master_reset_reboot", [] { return scripted({step(DEVICE_OP_BOOT_ACTION, 2), step(DEVICE_OP_END_BOOT)}); }},
};

void PrintTo(const RebootCase& c, std::ostream* out) { *out << c.name; }

class StateFileReboot : public StateFile, public ::testing::WithParamInterface<RebootCase> {};

bool has_line_starting(const Strings& section, const std::string& start) {
  // rfind with position 0 can match only at the beginning, so this is a prefix test that does not
  // search the rest of the line.
  return std::any_of(section.begin(), section.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
}

TEST_P(StateFileReboot, EveryPassPublishesWaitsAndRuns) {
  place_state({"[Dev1]", "Debugger=Ready", "[Dev2]", "Load=Start"});
  std::vector<Strings> seen;
  const auto started = std::chrono::steady_clock::now();
  const auto result = boot_watching(GetParam().container(), seen);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  // The plain reboot keeps the report, which then holds both boots. The master reset erases the
  // first boot's record together with the area, leaving one. Wrapping the text in std::string
  // compares characters instead of pointers.
  EXPECT_EQ(report_now().boots().size(), 1u + (GetParam().name == std::string("plain_reboot")));
  EXPECT_EQ(state_now(), (Strings{"[Dev2]", "Load=Start"})) << "the section is gone, the other one kept";
  EXPECT_GE(took, std::chrono::seconds(2)) << "each of the two passes waits a second for the debugger";
  // A wait without Device belongs to the first pass, because nothing has run yet.
  const auto first_wait = std::find_if(seen.begin(), seen.end(), [](const Strings& s) {
    return has_line_starting(s, "WaitForDebugger=") && !has_line_starting(s, "Device=");
  });
  ASSERT_NE(first_wait, seen.end());
  expect_waiting(*first_wait, false, result);
  // The search starts at the first wait, so the state it finds is a later one. It must show the
  // full set of wait keys again with the count back at 120, which proves that the second pass
  // publishes everything anew.
  const auto running = std::find_if(first_wait, seen.end(), [](const Strings& s) {
    return has_line_starting(s, "Device=");
  });
  ASSERT_NE(running, seen.end());
  expect_waiting(*running, true, result);
}

INSTANTIATE_TEST_SUITE_P(Cases, StateFileReboot, ::testing::ValuesIn(reboot_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateFile, ImageNotAcceptedStillPublishesAndWaits) {
  Bytes image = firmware_file("image.scripted");
  ASSERT_GE(image.size(), std::size_t{firmware_header_size});
  // The image is sealed and signed again afterwards, so the version is the one thing the runner
  // can object to.
  write_be16(image.data(), header_field::header_version, accepted_header_version + 1);
  place_state({"[Dev1]", "Debugger=Ready", "[Dev2]", "Load=Start"});
  std::vector<Strings> seen;
  const auto result = boot_watching(delivered_around(image), seen);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run) << "a skipped image is not reported";
  EXPECT_FALSE(report_now().present) << "the firmware was not called";
  ASSERT_FALSE(seen.empty());
  // Eight lines are the heading and its seven keys, a completely published section. Smaller ones
  // were caught while the runner was still adding keys.
  const auto waiting = std::find_if(seen.begin(), seen.end(), [](const Strings& s) { return s.size() == 8; });
  ASSERT_NE(waiting, seen.end());
  expect_waiting(*waiting, false, result);
  EXPECT_EQ(state_now(), (Strings{"[Dev2]", "Load=Start"}));
}

TEST_F(StateFile, OnlyAValueBeginningWithReadyEndsTheWait) {
  // The value contains "Ready" but does not begin with it, so a plain search for the word would
  // end the wait too early.
  place_state({"[Dev1]", "Debugger=NotReady", "[Dev2]", "Load=Start"});
  std::vector<Strings> seen;
  bool counted_down = false;
  const auto result = boot_watching(firmware_file("container.scripted-full"), seen, [&](const Strings& lines) {
    const Strings section = e2e::section_lines(lines, "[Dev1]");
    // Two seconds below the start of 120, the wait has clearly outlived the one second that a
    // ready debugger gets.
    if (std::find(section.begin(), section.end(), "WaitForDebugger=118") != section.end()) counted_down = true;
    // Answers only while the line is still unanswered, which also guarantees that the search below
    // finds it. The emptiness test protects back() once the section is gone.
    if (!counted_down || section.empty() || section.back() != "Debugger=NotReady") return;
    // Answered as the IDE does, below the countdown; a write lost to the
    // runner's own is made again at the next look.
    Strings answered = lines;
    *std::find(answered.begin(), answered.end(), "Debugger=NotReady") = "Debugger=Ready";
    place_state(answered);
  });
  EXPECT_TRUE(counted_down) << "NotReady did not end the wait";
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  EXPECT_EQ(state_now(), (Strings{"[Dev2]", "Load=Start"}));
}

TEST_F(StateFile, SecondRunnerOnAContainerInUseIsRefusedAtTheOpenStep) {
  // There is no debugger line for Dev1, so the first runner keeps waiting with the container open
  // until the callback answers. That wait is the window in which the second runner is started.
  place_state({"[Dev2]", "Load=Start"});
  std::vector<Strings> seen;
  std::optional<e2e::RunResult> second;
  const auto first = boot_watching(firmware_file("container.scripted-full"), seen, [&](const Strings& lines) {
    const Strings section = e2e::section_lines(lines, "[Dev1]");
    // Passes only during an unanswered wait. An absent section has no countdown line either, so
    // back() is never reached on an empty one.
    if (!has_line_starting(section, "WaitForDebugger=") || section.back() == "Debugger=Ready") return;
    // Runs the second runner to its end inside the first one's callback, so the container is in
    // use all that time. It is started once, although the answer below may have to be written
    // repeatedly.
    if (!second) second = run({"-fw", "Dev1", "-uselogfile"});
    Strings answered = lines;
    // Inserting before [Dev2] puts the line at the bottom of Dev1's section, where the IDE's line
    // belongs.
    answered.insert(std::find(answered.begin(), answered.end(), "[Dev2]"), "Debugger=Ready");
    place_state(answered);
  });
  ASSERT_TRUE(second.has_value()) << "the first runner never waited for the debugger";
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_EQ(first.exit_code, 0);
  // Both runners write to one log: the second adds its own start and the refusal between the first
  // one's start and end. The single "Terminate." is the first runner's, which carries on
  // undisturbed.
  EXPECT_EQ(log(), (Strings{"Started.", "Started.", "Error: can't load Device.bin", "Terminate."}));
}

}  // namespace
