// Write events on a real mapped file: the runner's writes by first touch of
// a page in a pass, the firmware's (stores inside a guarded call) one by one,
// the extension page by page, the cut that ends the process before one, and
// the journal of a recording run, which gives what each cut leaves.
#include "power_cut.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "container.h"
#include "guard.h"
#include "unfinished_pass.h"
#include "write_journal.h"

namespace {

namespace fs = std::filesystem;

TEST(PowerCutSetting, ParsesCountListOrAnEventNumberWithTheBytesOfATornStore) {
  struct Case {
    const char* value;
    std::optional<PowerCutSetting> expected;
  };
  const Case cases[] = {
      {nullptr, PowerCutSetting{}},
      {"count", PowerCutSetting{PowerCutMode::count, 0}},
      {"list", PowerCutSetting{PowerCutMode::list, 0}},
      {"record", PowerCutSetting{PowerCutMode::record, 0}},
      {"1", PowerCutSetting{PowerCutMode::cut, 1}},
      {"21:2", PowerCutSetting{PowerCutMode::cut, 21, 2}},
      {"21:999999999", PowerCutSetting{PowerCutMode::cut, 21, 999999999}},
      {"21:0", std::nullopt},
      {"21:", std::nullopt},
      {":2", std::nullopt},
      {"21:2:1", std::nullopt},
      {"21:1000000000", std::nullopt},
      {"9999999999999999999", PowerCutSetting{PowerCutMode::cut, 9999999999999999999ull}},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"12a", std::nullopt},
      {"Count", std::nullopt},
      {"records", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<PowerCutSetting> parsed = parse_power_cut(c.value);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << (c.value ? c.value : "(unset)");
    if (!parsed) continue;
    EXPECT_EQ(*parsed, *c.expected) << c.value;
  }
  EXPECT_FALSE(start_power_cut("often"));
}

// A store of exactly one instruction, so that one spanning two pages stays
// one; in registers that need no prefix in 64-bit code either, so that its
// width is read off it (mov [ecx], eax).
void store_word(std::uint8_t* at, std::uint32_t value) {
  __asm__ volatile("movl %1, (%0)" : : "c"(at), "a"(value) : "memory");
}

struct FirmwareStores {
  std::uint8_t* base;
  std::uint32_t page;
};

void three_firmware_stores(void* context) {
  const auto* stores = static_cast<const FirmwareStores*>(context);
  store_word(stores->base + 0x10, 1);
  store_word(stores->base + 0x10, 2);
  store_word(stores->base + stores->page - 2, 0xA1B2C3D4);  // across two pages
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("power_cut_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "device.bin";
    page_ = platform::page_size();
  }
  void TearDown() override {
    close_device_file(device_);
    start_power_cut(nullptr);
    fs::remove_all(dir_);
  }

  void open_file_of(std::uint32_t length) {
    std::ofstream created(path_);
    created.close();
    fs::resize_file(path_, length);
    ASSERT_TRUE(open_device_file(path_.u16string(), device_));
  }
  std::uint8_t* base() const { return device_.mapping.base; }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void run_firmware() {
    FirmwareStores stores{base(), page_};
    ASSERT_TRUE(platform::run_guarded(three_firmware_stores, &stores));
  }
  std::optional<std::string> read_marker() const {
    const fs::path marker = path_.string() + ".unfinished";
    if (!fs::exists(marker)) return std::nullopt;
    std::ifstream in(marker, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path path_;
  DeviceFile device_;
  std::uint32_t page_ = 0;
};

TEST_F(PowerCut, CountsRunnerPagesPerPassAndEveryFirmwareStore) {
  ASSERT_TRUE(start_power_cut("count"));
  open_file_of(3 * page_);
  begin_write_pass();
  std::memset(base(), 0x11, 2 * page_);  // two pages
  base()[5] = 0x22;                        // a page already written in this pass
  EXPECT_EQ(write_events(), 2u);
  run_firmware();
  EXPECT_EQ(write_events(), 5u);
  base()[page_ + 1] = 0x33;  // written before the firmware ran: no new event
  EXPECT_EQ(write_events(), 5u);
  begin_write_pass();
  base()[7] = 0x44;
  EXPECT_EQ(write_events(), 6u);

  const std::string bytes = read();
  EXPECT_EQ(bytes[5], 0x22);
  EXPECT_EQ(bytes[7], 0x44);
  EXPECT_EQ(bytes[0x10], 2);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[page_ - 2]), 0xD4);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[page_ + 1]), 0x33);

  close_device_file(device_);
  testing::internal::CaptureStderr();
  finish_power_cut();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "write events: 6\n");
}

// Without the variable the mapping stays writable: were it protected with no
// watch behind it, the firmware's stores would fault.
TEST_F(PowerCut, WithoutTheVariableNothingIsProtectedOrCounted) {
  ASSERT_TRUE(start_power_cut(nullptr));
  open_file_of(2 * page_);
  begin_write_pass();
  base()[5] = 0x22;
  run_firmware();
  EXPECT_EQ(write_events(), 0u);
  close_device_file(device_);
  const std::string bytes = read();
  EXPECT_EQ(bytes[5], 0x22);
  EXPECT_EQ(bytes[0x10], 2);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[page_ - 2]), 0xD4);
  testing::internal::CaptureStderr();
  finish_power_cut();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PowerCut, ExtensionIsOneEventPerPageItTouches) {
  ASSERT_TRUE(start_power_cut("count"));
  open_file_of(page_ + 100);
  close_device_file(device_);
  platform::File file = platform::open_read_write(path_.u16string());
  ASSERT_TRUE(extend_container_file(file, page_ + 100, 4 * page_ + 1));
  platform::close(file);
  EXPECT_EQ(write_events(), 4u);  // pages 1 to 4
  EXPECT_EQ(fs::file_size(path_), 4 * page_ + 1);
}

using PowerCutDeathTest = PowerCut;

// The cut ends the process before the event: what came before it is in the
// file, the event itself is not.
TEST_F(PowerCutDeathTest, CutEndsTheProcessJustBeforeItsEvent) {
  struct Case {
    const char* cut_at;
    const char* line;
    std::uint8_t byte_0x10;
  };
  const Case cases[] = {
      {"1", "power cut before write event 1 \\(the runner's first write into the container page at offset 0x0\\)",
       0},
      {"3", "power cut before write event 3 \\(a firmware store at container offset 0x10\\)", 0x55},
      {"4", "power cut before write event 4 \\(a firmware store at container offset 0x10\\)", 1},
  };
  for (const Case& c : cases) {
    open_file_of(2 * page_);
    close_device_file(device_);
    EXPECT_EXIT(
        {
          start_power_cut(c.cut_at);
          ASSERT_TRUE(open_device_file(path_.u16string(), device_));
          begin_write_pass();
          base()[0x10] = 0x55;
          base()[page_] = 0x66;
          run_firmware();
        },
        ::testing::ExitedWithCode(power_cut_exit_status), c.line);
    EXPECT_EQ(static_cast<std::uint8_t>(read()[0x10]), c.byte_0x10) << c.cut_at;
  }
}

// A torn store: the first bytes of the store across two pages reach the
// file, the rest keep what was there. A store no wider than the bytes to
// keep is cut before, as without them.
TEST_F(PowerCutDeathTest, ATornStoreWritesOnlyItsFirstBytes) {
  struct Case {
    const char* cut;
    const char* line;
    std::uint32_t written;
  };
  const Case cases[] = {
      {"5:3",
       "power cut in write event 5 \\(a firmware store at container offset 0x[0-9a-f]*ffe, 3 of 4 bytes written\\)", 3},
      {"5:4", "power cut before write event 5 \\(a firmware store at container offset 0x[0-9a-f]*ffe\\)", 0},
      {"5:9", "power cut before write event 5 \\(a firmware store at container offset 0x[0-9a-f]*ffe\\)", 0},
  };
  const std::uint8_t store[] = {0xD4, 0xC3, 0xB2, 0xA1};
  const std::uint8_t before[] = {0, 0, 0x66, 0};
  for (const Case& c : cases) {
    open_file_of(2 * page_);
    close_device_file(device_);
    EXPECT_EXIT(
        {
          start_power_cut(c.cut);
          ASSERT_TRUE(open_device_file(path_.u16string(), device_));
          begin_write_pass();
          base()[0] = 0x55;
          base()[page_] = 0x66;
          run_firmware();
        },
        ::testing::ExitedWithCode(power_cut_exit_status), c.line);
    const std::string bytes = read();
    for (std::uint32_t i = 0; i < sizeof store; ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(bytes[page_ - 2 + i]), i < c.written ? store[i] : before[i])
          << c.cut << " byte " << i;
    }
    EXPECT_EQ(bytes[0x10], 2) << "the stores before it were";
  }
}

// In a process of its own: the lines go straight to standard error.
TEST_F(PowerCutDeathTest, ListTellsEachEventAndAStoresWidth) {
  open_file_of(2 * page_);
  close_device_file(device_);
  EXPECT_EXIT(
      {
        start_power_cut("list");
        ASSERT_TRUE(open_device_file(path_.u16string(), device_));
        begin_write_pass();
        base()[0] = 0x55;
        run_firmware();
        close_device_file(device_);
        finish_power_cut();
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^write event 1: the runner's first write into the container page at offset 0x0\n"
      "write event 2: a firmware store at container offset 0x10, 4 bytes\n"
      "write event 3: a firmware store at container offset 0x10, 4 bytes\n"
      "write event 4: a firmware store at container offset 0x[0-9a-f]*ffe, 4 bytes\n"
      "write events: 4\n$");
}

TEST_F(PowerCutDeathTest, CutInsideTheExtensionLeavesTheLengthReached) {
  open_file_of(page_ + 100);
  close_device_file(device_);
  EXPECT_EXIT(
      {
        start_power_cut("2");
        platform::File file = platform::open_read_write(path_.u16string());
        extend_container_file(file, page_ + 100, 4 * page_);
      },
      ::testing::ExitedWithCode(power_cut_exit_status),
      "power cut before write event 2 \\(the extension of the container to 0x[0-9a-f]+ bytes\\)");
  EXPECT_EQ(fs::file_size(path_), 2 * page_);
}

// ---- The write journal ----------------------------------------------------

// The device folder as a cut leaves it.
struct Folder {
  std::string container;
  std::optional<std::string> marker;
  bool operator==(const Folder&) const = default;
};

// What a journal gives: the folder before each event, from 1, and at the end.
struct Replay {
  std::vector<Folder> before_event;
  std::optional<Folder> end;
};

// devkit's reading in small: every field checked against what is left.
void replay(const std::string& journal, Folder folder, Replay& replayed) {
  ASSERT_GE(journal.size(), 12u);
  ASSERT_EQ(journal.substr(0, 8), std::string(write_journal_magic, 8));
  std::size_t at = 8;
  const auto word = [&](std::uint32_t& value) {
    ASSERT_LE(at + 4, journal.size());
    value = read_le32(reinterpret_cast<const std::uint8_t*>(journal.data()), static_cast<std::uint32_t>(at));
    at += 4;
  };
  const auto bytes = [&](std::uint32_t length, std::string& value) {
    ASSERT_LE(at + length, journal.size());
    value = journal.substr(at, length);
    at += length;
  };
  std::uint32_t length = 0;
  ASSERT_NO_FATAL_FAILURE(word(length));
  ASSERT_EQ(length, folder.container.size());
  while (at < journal.size() && !replayed.end) {
    const char tag = journal[at++];
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::string part;
    switch (static_cast<JournalTag>(tag)) {
      case JournalTag::bytes:
        ASSERT_NO_FATAL_FAILURE(word(first));
        ASSERT_NO_FATAL_FAILURE(word(second));
        ASSERT_NO_FATAL_FAILURE(bytes(second, part));
        ASSERT_LE(std::uint64_t{first} + second, folder.container.size());
        folder.container.replace(first, second, part);
        break;
      case JournalTag::length:
        ASSERT_NO_FATAL_FAILURE(word(first));
        folder.container.resize(first, '\0');
        break;
      case JournalTag::marker:
        ASSERT_NO_FATAL_FAILURE(word(first));
        ASSERT_NO_FATAL_FAILURE(bytes(first, part));
        folder.marker = part;
        break;
      case JournalTag::no_marker:
        folder.marker.reset();
        break;
      case JournalTag::event:
        ASSERT_NO_FATAL_FAILURE(word(first));
        ASSERT_EQ(first, replayed.before_event.size() + 1);
        replayed.before_event.push_back(folder);
        break;
      case JournalTag::end:
        replayed.end = folder;
        break;
      default:
        FAIL() << "tag " << tag << " at " << at - 1;
    }
  }
  EXPECT_EQ(at, journal.size()) << "the end is the last record";
}

class PowerCutJournalDeathTest : public PowerCut {
 protected:
  // A small container that a marker binds to: a base image at 0x300 of 0x20
  // bytes, in a file shorter than a first boot leaves it.
  std::string small_container() const {
    std::string bytes(page_ + 100, '\0');
    auto* c = reinterpret_cast<std::uint8_t*>(bytes.data());
    write_le32(c, container_map_offset + 8, 0x300);
    write_be32(c, 0x300 + image_length_offset, 0x20);
    return bytes;
  }
  void put_back(const std::string& container) {
    fs::remove(path_.string() + ".unfinished");
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << container;
  }

  // A first boot in small, with a second pass: the marker, the extension,
  // the runner's writes (one after the firmware ran, into a page it had
  // written: no event), the firmware's stores, the marker's removal.
  void first_boot() {
    ASSERT_TRUE(open_device_file(path_.u16string(), device_));
    begin_write_pass();
    ASSERT_EQ(mark_unfinished_pass(path_.u16string(), base(), device_.mapping.size, BootPassMode::Fresh), MarkResult::written);
    close_device_file(device_);
    platform::File file = platform::open_read_write(path_.u16string());
    ASSERT_TRUE(extend_container_file(file, page_ + 100, 3 * page_ + 8));
    platform::close(file);
    ASSERT_TRUE(open_device_file(path_.u16string(), device_));
    begin_write_pass();
    base()[0x400] = 0x55;
    base()[3 * page_ + 4] = 0x66;
    run_firmware();
    base()[3 * page_ + 5] = 0x56;
    clear_unfinished_pass(path_.u16string());
    begin_write_pass();
    base()[0x402] = 0x57;
    base()[0x403] = 0x58;
    close_device_file(device_);
  }
};

// Each state the journal gives before an event is the folder that a cut
// there leaves, and its end is the folder the run leaves.
TEST_F(PowerCutJournalDeathTest, ReplayGivesWhatACutAtEachEventLeaves) {
  const std::string initial = small_container();
  put_back(initial);
  EXPECT_EXIT(
      {
        start_power_cut("record");
        first_boot();
        finish_power_cut();
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "write event 3: the extension of the container to 0x[0-9a-f]+ bytes\n"
      "write event 4: the runner's first write into the container page at offset 0x0\n"
      "(.*\n){4}"
      "write event 9: the runner's first write into the container page at offset 0x0\n"
      "write events: 9\n$");
  const Folder ended{read(), read_marker()};
  std::ifstream in(path_.string() + write_journal_suffix, std::ios::binary);
  Replay replayed;
  ASSERT_NO_FATAL_FAILURE(replay(std::string(std::istreambuf_iterator<char>(in), {}), {initial, {}}, replayed));
  ASSERT_EQ(replayed.before_event.size(), 9u);
  ASSERT_TRUE(replayed.end.has_value());
  EXPECT_TRUE(*replayed.end == ended) << "the end";
  EXPECT_FALSE(ended.marker.has_value());
  EXPECT_EQ(ended.container.size(), 3 * page_ + 8);

  for (std::size_t k = 1; k <= replayed.before_event.size(); ++k) {
    put_back(initial);
    const std::string cut = std::to_string(k);
    EXPECT_EXIT(
        {
          start_power_cut(cut.c_str());
          first_boot();
        },
        ::testing::ExitedWithCode(power_cut_exit_status), "power cut before write event");
    const Folder left{read(), read_marker()};
    const Folder& recorded = replayed.before_event[k - 1];
    EXPECT_EQ(recorded.container.size(), left.container.size()) << "cut at " << k;
    EXPECT_TRUE(recorded.container == left.container) << "cut at " << k;
    EXPECT_EQ(recorded.marker.has_value(), left.marker.has_value()) << "cut at " << k;
    EXPECT_TRUE(recorded.marker == left.marker) << "cut at " << k;
  }
}

// A journal that cannot be written leaves the run listing.
TEST_F(PowerCutJournalDeathTest, ARunWhoseJournalCannotBeWrittenGoesOnListing) {
  open_file_of(2 * page_);
  close_device_file(device_);
  fs::create_directories(path_.string() + write_journal_suffix);
  EXPECT_EXIT(
      {
        start_power_cut("record");
        ASSERT_TRUE(open_device_file(path_.u16string(), device_));
        begin_write_pass();
        base()[0] = 0x55;
        close_device_file(device_);
        finish_power_cut();
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^devrunner: cannot write the write journal [^\n]*device.bin.write-journal: listing only\n"
      "write event 1: the runner's first write into the container page at offset 0x0\n"
      "write events: 1\n$");
}

}  // namespace
