#include "host_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coverage_map.h"
#include "guard.h"
#include "platform.h"
#include "service_calls.h"

namespace {

// Sizes are multiples of the system's page, since memory is committed by whole pages and the tests
// place ranges at page edges.
const std::uint32_t page = platform::page_size();
const std::uint32_t code_length = 4 * page;
const std::uint32_t data_length = 2 * page;

// Freshly reserved code and data areas, nothing committed, handed to the
// services.
struct Areas {
  DeviceMemory memory;
  // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  Areas() {
    DeviceSizes sizes{code_length, data_length, 1, 1};
    EXPECT_TRUE(reserve_device_memory(sizes, memory));
    HostState state;
    state.memory = memory;
    state.code_length = code_length;
    state.data_length = data_length;
    set_host_state(state);
  }
  // The services' HostState still holds these addresses after the release. That does no harm as
  // long as the next Areas or TearDown replaces it before another CommitAddr.
  ~Areas() { EXPECT_TRUE(release_device_memory(memory)); }
};

// Starts each test without an error or a boot action left by an earlier one in the same process.
struct HostServices : ::testing::Test {
  void SetUp() override {
    clear_last_runner_error();
    clear_boot_action();
  }
  void TearDown() override {
    // Done here and not only in the tests, so that an injected failure cannot reach the next test
    // when an assertion ends this one early.
    platform::clear_faults();
    set_host_state({});
  }
};

// The volatile access keeps the compiler from dropping a store whose value nobody reads.
void write_byte(void* address) { *static_cast<volatile std::uint8_t*>(address) = 0x5A; }

// A write to an uncommitted page faults, and run_guarded turns that into false. A successful probe
// overwrites the byte, so it must not be used on contents that are compared later.
bool writable(std::uint32_t address) { return platform::run_guarded(write_byte, platform::to_pointer(address)); }

// A CommitAddr call as the firmware makes it: inside the guarded call, with
// firmware code after it that must not run when the service fails.
struct CommitCall {
  std::uint32_t start, length, kind;
  std::uint32_t result = 0;
  bool returned = false;
};

void call_commit(void* context) {
  auto& call = *static_cast<CommitCall*>(context);
  call.result = CommitAddr(call.start, call.length, call.kind);
  // Reached only if CommitAddr returns. The call record lives in the test's frame, outside the
  // guarded call, so it can still be read after the service has left.
  call.returned = true;
}

std::u16string_view error_text() {
  const char16_t* message = last_runner_error();
  // A null message becomes an empty view, because a string view must not be built from a null
  // pointer.
  return message == nullptr ? std::u16string_view() : message;
}

enum class Outcome { committed, ignored, code_error, data_error };
enum class Area { code, data };

TEST_F(HostServices, CommitAddrCommitsOnlyInsideTheChosenArea) {
  struct Case {
    const char* what;
    Area area;
    // Signed and wider than an address, so that -1 can name the byte below the base; the sum is
    // cut back to 32 bits when the call is made.
    std::int64_t offset;  // of the start, from the area's base
    std::uint32_t length;
    std::uint32_t kind;
    Outcome outcome;
    bool refuse_commit = false;
  };
  // In the wrapping case the start is base + page and the length 2^32 - page, so a 32-bit end
  // would equal the base and look valid. In the case with length 0 the start lies inside the area,
  // so the error there comes from the refused commit and not from the range test.
  const Case cases[] = {
      {"kind 2 is no area", Area::code, 0, page, 2, Outcome::ignored},
      {"kind 256 counts as 0", Area::code, 0, page, 256, Outcome::committed},
      {"kind 1 is the data area", Area::data, page, page, 1, Outcome::committed},
      {"the whole code area", Area::code, 0, code_length, 0, Outcome::committed},
      {"one byte more than the code area", Area::code, 0, code_length + 1, 0, Outcome::code_error},
      {"the last byte of the data area", Area::data, data_length - 1, 1, 1, Outcome::committed},
      {"one byte below the data area", Area::data, -1, 1, 1, Outcome::data_error},
      {"a start at the code area's end", Area::code, code_length, 1, 0, Outcome::code_error},
      {"an end that wraps past 2^32", Area::code, page, 0u - page, 0, Outcome::code_error},
      {"a length of 0 commits nothing and fails, as on Windows", Area::code, 1, 0, 0, Outcome::code_error},
      {"a refused code commit", Area::code, 0, page, 0, Outcome::code_error, true},
      {"a refused data commit", Area::data, 0, page, 1, Outcome::data_error, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reserved anew for each case; a page committed by an earlier case would make the checks for
    // unwritable memory fail.
    Areas areas;
    const std::uint32_t base = c.area == Area::code ? areas.memory.code_base : areas.memory.data_base;
    CommitCall call{static_cast<std::uint32_t>(base + c.offset), c.length, c.kind};
    // Armed only after the areas are reserved and cleared right after the call, so that it hits
    // the commit made by the service.
    if (c.refuse_commit) platform::fail_after(platform::Operation::commit);
    const bool completed = platform::run_guarded(call_commit, &call);
    platform::clear_faults();

    switch (c.outcome) {
      case Outcome::committed:
        EXPECT_TRUE(completed);
        EXPECT_EQ(call.result, 1u);
        EXPECT_EQ(last_runner_error(), nullptr);
        EXPECT_TRUE(writable(call.start));
        // Probing the last byte as well shows that the whole range was committed and not just its
        // first page.
        EXPECT_TRUE(writable(call.start + c.length - 1));
        break;
      case Outcome::ignored:
        EXPECT_TRUE(completed);
        EXPECT_EQ(call.result, 0u);
        EXPECT_EQ(last_runner_error(), nullptr);
        // Both areas are probed, since an unknown kind must commit in neither.
        EXPECT_FALSE(writable(areas.memory.code_base));
        EXPECT_FALSE(writable(areas.memory.data_base));
        break;
      case Outcome::code_error:
      case Outcome::data_error:
        EXPECT_FALSE(completed);
        EXPECT_FALSE(call.returned) << "no firmware code runs after the failing call";
        EXPECT_EQ(error_text(), c.outcome == Outcome::code_error ? code_too_large_message : data_too_large_message);
        // Holds also for the range one byte too long: the part that would fit is not committed
        // either.
        EXPECT_FALSE(writable(base));
        break;
    }
    // The message stays until it is cleared, and a following successful case expects null.
    clear_last_runner_error();
  }
}

TEST_F(HostServices, CommitAddrKeepsTheBytesOfCommittedPages) {
  Areas areas;
  CommitCall first{areas.memory.data_base, 2 * page, 1};
  ASSERT_TRUE(platform::run_guarded(call_commit, &first));
  std::uint8_t* bytes = platform::to_pointer(areas.memory.data_base);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats: i = 37 gives 259,
  // stored as 3. A page zeroed or moved by the second commit would show.
  for (std::uint32_t i = 0; i < 2 * page; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);

  CommitCall again{areas.memory.data_base + page - 1, 2, 1};  // straddles both pages
  ASSERT_TRUE(platform::run_guarded(call_commit, &again));
  EXPECT_EQ(again.result, 1u);
  for (std::uint32_t i = 0; i < 2 * page; ++i) ASSERT_EQ(bytes[i], static_cast<std::uint8_t>(i * 7)) << i;
}

TEST_F(HostServices, LastRegisteredBootActionCountsAndUnknownValuesStop) {
  struct Step {
    std::uint32_t action, result, boot_action;
  };
  // 257 is refused although its low byte is 1: unlike the kind of CommitAddr, the action is
  // compared in full. Each refused value follows a 1 or a 2, so the drop to 0 is visible.
  const Step steps[] = {
      {2, 1, 2}, {0, 1, 0}, {1, 1, 1}, {7, 0, 0}, {1, 1, 1}, {257, 0, 0}, {2, 1, 2}, {0xFFFFFFFF, 0, 0},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(RegisterBootAction(s.action), s.result) << s.action;
    EXPECT_EQ(boot_action(), s.boot_action) << s.action;
  }
  RegisterBootAction(1);
  clear_boot_action();
  EXPECT_EQ(boot_action(), 0u);
}

TEST_F(HostServices, FolderTextsAreWrittenOnlyWithTheirZeroByte) {
  HostState state;
  state.library_base_folder = u"C:\\Tools\\Caf\u00e9\\";
  state.device_folder = u"Proj A\\Dev1\\";
  set_host_state(state);

  // n counts the bytes of the 8-bit text, which may be more than its characters.
  const std::string base = platform::to_ansi(state.library_base_folder);
  // Leaves out the zero byte, so a size of n is one too small and n + 1 is the least that works.
  const auto n = static_cast<std::uint32_t>(base.size());
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetLibBasePath(buffer, n), 0u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x')) << "untouched when too small";
  EXPECT_EQ(GetLibBasePath(buffer, n + 1), 1u);
  EXPECT_EQ(std::string(buffer), base);

  EXPECT_EQ(GetLibDevicePath(buffer, sizeof buffer), 1u);
  EXPECT_EQ(std::string(buffer), platform::to_ansi(state.device_folder));

  state.device_folder.clear();  // started without -fw
  set_host_state(state);
  // Filled again, so that the last check can tell that a size of 1 wrote the zero byte and nothing
  // behind it.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(GetLibDevicePath(buffer, 0), 0u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(GetLibDevicePath(buffer, 1), 1u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
}

// A firmware may call a service with the direction flag set; the service's
// own copies (long enough here for the C library to copy by string
// instructions) must still run forwards.
std::uint32_t path_with_direction_flag_set(char* buffer, std::uint32_t size) {
  // The calling convention expects the flag clear, so the code between here and the cld is kept to
  // the one call. The memory clobber stops the compiler from moving memory accesses across either
  // instruction.
  __asm__ volatile("std" ::: "memory");
  const std::uint32_t result = GetLibBasePath(buffer, size);
  __asm__ volatile("cld" ::: "memory");
  return result;
}

TEST_F(HostServices, ServicesCopyForwardsWhateverTheDirectionFlag) {
  HostState state;
  state.library_base_folder = std::u16string(64 * 1024, u'a') + u"\\";
  set_host_state(state);
  const std::size_t size = state.library_base_folder.size() + 1;
  // The buffer is the middle third of the room. The text takes 65538 bytes with its zero, so a
  // copy running backwards from the buffer's start would land in the first third, where the check
  // sees it, and not outside the allocation.
  std::vector<char> room(3 * size, 'x');
  char* const buffer = room.data() + size;
  EXPECT_EQ(path_with_direction_flag_set(buffer, static_cast<std::uint32_t>(size)), 1u);
  EXPECT_EQ(std::string(buffer), platform::to_ansi(state.library_base_folder));
  EXPECT_EQ(std::string(room.data(), size), std::string(size, 'x')) << "nothing written below the buffer";
}

TEST_F(HostServices, AddressesAndBootModeAreThoseOfTheCurrentBoot) {
  HostState state;
  // Invented addresses are enough, because these services return them without touching the memory.
  state.memory.code_base = 0x10000;
  state.memory.data_base = 0x20000;
  state.memory.nvol_base = 0x31200;
  state.serial_flash_base = 0x30000;
  set_host_state(state);
  EXPECT_EQ(GetCodeBaseAddr(), 0x10000u);
  EXPECT_EQ(GetDataBaseAddr(), 0x20000u);
  EXPECT_EQ(GetNVolBaseAddr(), 0x31200u);
  EXPECT_EQ(GetSerialFlashBaseAddr(), 0x30000u);
  EXPECT_EQ(GetBootMode(), 0u) << "no pending selection has been taken up in this process";
}

TEST_F(HostServices, TableBindsTheTwelveNamesInImportOrder) {
  const char* const names[] = {
      "CommitAddr",
      "GetCodeBaseAddr",
      "GetDataBaseAddr",
      "GetNVolBaseAddr",
      "GetSerialFlashBaseAddr",
      "RegisterBootAction",
      "GetLibBasePath",
      "GetLibDevicePath",
      "VistalEnable",
      "VistalInit",
      "VistalAction",
      "GetBootMode",
      "ReportSelfCheck",
      "__sanitizer_cov_trace_pc",
  };
  const std::span<const HostService> table = host_service_table();
  ASSERT_EQ(table.size(), std::size(names));
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_STREQ(table[i].name, names[i]) << i;

  // The firmware reaches the services only through these addresses.
  using OneArgument = std::uint32_t(DEVRUNNER_STDCALL*)(std::uint32_t);
  using TextCopy = std::uint32_t(DEVRUNNER_STDCALL*)(char*, std::uint32_t);
  EXPECT_EQ(reinterpret_cast<OneArgument>(table[5].function)(2), 1u);
  EXPECT_EQ(boot_action(), 2u);
  HostState state;
  state.library_base_folder = u"B";
  state.device_folder = u"D";
  set_host_state(state);
  char buffer[2];
  EXPECT_EQ(reinterpret_cast<TextCopy>(table[6].function)(buffer, sizeof buffer), 1u);
  EXPECT_STREQ(buffer, "B");
  EXPECT_EQ(reinterpret_cast<TextCopy>(table[7].function)(buffer, sizeof buffer), 1u);
  EXPECT_STREQ(buffer, "D");
}

// Firmware built for fuzzing calls the coverage service at every block: it
// counts an edge where a map is attached, and is no service call that the
// crash report would name instead of the firmware's last real one.
TEST_F(HostServices, CoverageServiceCountsAnEdgeAndIsNoServiceCall) {
  HostState state;
  state.memory.code_base = 0x1000;
  set_host_state(state);
  EXPECT_EQ(GetBootMode(), 0u);
  std::vector<std::uint8_t> map(65536);
  TraceFirmwareEdge();  // no map: nothing
  attach_coverage_map(map.data(), static_cast<std::uint32_t>(map.size()));
  TraceFirmwareEdge();
  attach_coverage_map(nullptr, 0);
  std::size_t counted = 0;
  for (const std::uint8_t counter : map) counted += counter;
  EXPECT_EQ(counted, 1u);
  EXPECT_STREQ(last_service_call().name, "GetBootMode");
}

// Test tools read the verdict from standard error, the exit code from the
// failure kept; a passed check says nothing and does not undo a failure.
TEST_F(HostServices, ReportSelfCheckTellsOnlyAFailure) {
  clear_failed_self_check();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReportSelfCheck(1), 1u);
  EXPECT_FALSE(failed_self_check_reported());
  EXPECT_EQ(ReportSelfCheck(0), 1u);
  EXPECT_EQ(ReportSelfCheck(1), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), self_check_failed_line);
  EXPECT_TRUE(failed_self_check_reported());
  clear_failed_self_check();
  EXPECT_FALSE(failed_self_check_reported());
}

}  // namespace
