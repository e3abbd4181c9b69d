// A first boot or master reset cut short leaves its marker beside the
// container; the user then puts a backup of the same device in its place.
// The next start boots the backup as it is, its non-volatile data kept, and
// still finishes a cut pass on the container it was cut on. The careful
// counter firmware counts the device's boots in its non-volatile area.
//
// The Linux runner is cut with DEVRUNNER_POWER_CUT; devrunner.exe cannot be
// cut, so its cut is made the runner's way: the marker as the pass makes it,
// then the pass's first page written.
#include <filesystem>
#include <string>

#include "container.h"
#include "firmware_fixture.h"
#include "platform.h"
#include "power_cut.h"
#include "unfinished_pass.h"

namespace {

namespace fs = std::filesystem;
using e2e::Bytes;
using e2e::RunResult;

constexpr std::uint32_t counter_offset = 0x1000;  // in the non-volatile area, as counter.h has it
constexpr std::uint32_t page = 4096;

// The count of the counter's newer record: two records of sequence, count
// and check; an erased one has sequence 0xFFFFFFFF.
std::uint32_t count_in(const Bytes& container) {
  const std::size_t records = std::size_t{e2e::nvol_offset(container)} + counter_offset;
  const auto word = [&](std::size_t at) { return e2e::take<std::uint32_t>(container, records + at); };
  const std::uint32_t a = word(0), b = word(12);
  if (a == 0xFFFFFFFF) return b == 0xFFFFFFFF ? 0 : word(16);
  return b != 0xFFFFFFFF && b > a ? word(16) : word(4);
}

class UnfinishedPass : public e2e::Firmware {
 protected:
  std::filesystem::path container_path() const { return folder() / "Dev1" / "device.bin"; }
  bool marker_left() const { return std::filesystem::exists(folder() / "Dev1" / "device.bin.unfinished"); }
  RunResult boot_again(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"-fw", "Dev1", "-uselogfile"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }
  // Puts bytes in place as a restore does: the same file, rewritten.
  void restore(const Bytes& backup) { place_file("Dev1/device.bin", backup); }

  // Cuts the pass that this start makes: a first boot in its extension, a
  // master reset once it has erased the slots and the first page of the
  // non-volatile area (on this device the slots are erased already, and
  // a pass that has changed no byte yet cannot be told from a restored copy
  // of the same bytes).
  void cut_pass(BootPassMode mode) {
    Bytes c = container_now();
    const ContainerMap map = read_container_map(c.data());
    if (!windows()) {
      const std::uint32_t event = mode == BootPassMode::Fresh ? 2 : map.nvol_area_offset / page - map.alt_area_offset / page + 2;
      const e2e::ScopedEnvironment cut(power_cut_variable, std::to_string(event));
      const RunResult result = boot_again(mode == BootPassMode::MasterReset ? e2e::Strings{"-master_reset"} : e2e::Strings{});
      ASSERT_EQ(result.exit_code, power_cut_exit_status) << result.standard_error;
    } else {
      ASSERT_EQ(mark_unfinished_pass(container_path().u16string(), c.data(), static_cast<std::uint32_t>(c.size()), mode), MarkResult::written);
      if (mode == BootPassMode::MasterReset) {
        std::fill(c.begin() + map.alt_area_offset, c.begin() + map.nvol_area_offset, 0xFF);
        std::fill(c.begin() + map.nvol_area_offset + boot_control_size, c.begin() + (map.nvol_area_offset / page + 1) * page, 0xFF);
      } else {
        c.resize(c.size() + page, 0x00);  // the extension's first page
      }
      restore(c);
    }
    ASSERT_TRUE(marker_left());
  }
  void expect_booted_as_it_was(const RunResult& result, std::uint32_t count_before, const char* what) {
    EXPECT_EQ(result.exit_code, 0) << what;
    EXPECT_EQ(result.standard_error.find("failed self-check"), std::string::npos) << what << ": " << result.standard_error;
    EXPECT_EQ(count_in(container_now()), count_before + 1) << what;
    EXPECT_FALSE(marker_left()) << what << ": the marker did not belong";
  }
};

TEST_F(UnfinishedPass, ARestoredBackupBootsAsItIsAndACutPassIsStillFinished) {
  const Bytes delivered = e2e::firmware_file("container.counter-careful");
  ASSERT_EQ(boot(delivered).exit_code, 0);
  const Bytes some_boots_earlier = container_now();
  ASSERT_EQ(boot_again().exit_code, 0);
  ASSERT_EQ(boot_again().exit_code, 0);
  const Bytes just_before = container_now();
  ASSERT_EQ(count_in(just_before), 3u);

  cut_pass(BootPassMode::MasterReset);
  restore(just_before);
  expect_booted_as_it_was(boot_again(), 3, "master reset, a backup from just before");

  cut_pass(BootPassMode::MasterReset);
  restore(some_boots_earlier);
  expect_booted_as_it_was(boot_again(), 1, "master reset, a backup from some boots earlier");

  restore(delivered);
  cut_pass(BootPassMode::Fresh);
  restore(just_before);
  expect_booted_as_it_was(boot_again(), 3, "first boot, a backup of the device it became");

  // Left as it was cut, the pass is finished: marked, the counter erased.
  cut_pass(BootPassMode::MasterReset);
  const RunResult finished = boot_again();
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_NE(finished.standard_error.find("failed self-check"), std::string::npos) << finished.standard_error;
  const Bytes after = container_now();
  EXPECT_EQ(read_boot_control(after.data() + e2e::nvol_offset(after)).boot_state, 0x83);
  EXPECT_FALSE(marker_left());
}

// A pass that a cut could leave unfinishable is refused before its first
// write when its marker cannot be written: here a folder holds its name.
TEST_F(UnfinishedPass, APassWhoseMarkerCannotBeWrittenIsRefusedAndTheContainerKept) {
  const fs::path in_the_way = folder() / "Dev1" / "device.bin.unfinished";
  const Bytes delivered = e2e::firmware_file("container.counter-careful");
  const auto expect_refused = [&](const RunResult& result, const char16_t* message, const Bytes& before,
                                  const char* pass) {
    EXPECT_EQ(result.exit_code, 1) << pass << ": " << result.standard_error;
    EXPECT_EQ(log(), (e2e::Strings{"Started.", platform::to_utf8(message)})) << pass;
    EXPECT_TRUE(container_now() == before) << pass << ": the container was written";
  };

  place_file("Dev1/device.bin", delivered);
  fs::create_directories(in_the_way);
  expect_refused(boot_again(), first_boot_unmarked_message, delivered, "first boot");

  fs::remove_all(folder() / "Dev1");
  ASSERT_EQ(boot(delivered).exit_code, 0);
  const Bytes booted = container_now();
  fs::remove(folder() / "Dev1" / "device_log.txt");
  fs::create_directories(in_the_way);
  expect_refused(boot_again({"-master_reset"}), master_reset_unmarked_message, booted, "master reset");
}

}  // namespace
