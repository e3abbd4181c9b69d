// Write events on a real mapped file: the runner's writes by first touch of
// a page in a pass, the firmware's (stores inside a guarded call) one by one,
// the extension page by page, and the cut that ends the process before one.
#include "power_cut.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "container.h"
#include "guard.h"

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

}  // namespace
