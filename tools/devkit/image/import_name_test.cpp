#include "import_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using devkit::ImportName;

TEST(ImportName, ReadsNamesTheWayTheRunnerSplitsAndUnescapesThem) {
  const struct {
    std::string name;
    std::optional<ImportName> read;
  } cases[] = {
      {"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr", ImportName{"T3_TAVO_DEVICE", "CommitAddr"}},
      {"xKERNEL32_HXESC_2EDLL_GetTickCount", ImportName{"KERNEL32.DLL", "GetTickCount"}},
      {"xT3_TAVO_DEVICE_CommitAddr", ImportName{"T3", "TAVO_DEVICE_CommitAddr"}},
      {"xm_f_HXESC_5FHXESC_41", ImportName{"m", "fA"}},  // a produced "_" completes the next escape
      {"xm_a_HXESC_4Gb", ImportName{"m",
                                    "a\x04"
                                    "b"}},
      {"xm_a_HXESC_00b", ImportName{"m", "a"}},  // code 0 ends the text
      {"xm_a_HXESC_", ImportName{"m", "a"}},     // a marker without digits reads as code 0
      {"xm_a_HXESC_E9", ImportName{"m", "a\xC3\xA9"}},
      {"x_T3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr", std::nullopt},  // the split comes first
      {"xT3_HXESC_5FTAVO", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<ImportName> read = devkit::decode_import_name(c.name);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->module, c.read->module) << c.name;
    EXPECT_EQ(read->function, c.read->function) << c.name;
  }
}

TEST(ImportName, WritesOnlyNamesThatReadBackAsThemselves) {
  EXPECT_EQ(devkit::encode_import_name({"libc.so.6", "puts"}), "xlibc_HXESC_2Eso_HXESC_2E6_puts");
  EXPECT_EQ(devkit::encode_import_name({"T3_TAVO_DEVICE", "CommitAddr"}), "xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr");
  EXPECT_EQ(devkit::encode_import_name({"my_lib.dll", "do_it_now"}), "xmy_HXESC_5Flib_HXESC_2Edll_do_it_now");
  EXPECT_EQ(devkit::encode_import_name({"", "puts"}), "");
  EXPECT_EQ(devkit::encode_import_name({"libc.so.6", ""}), "");
  EXPECT_EQ(devkit::encode_import_name({"a_HXESC.", "f"}), "") << "the decoded _ would start a new escape";
  EXPECT_EQ(devkit::encode_import_name({"m", "f_HXESC_41"}), "") << "the runner unescapes function names too";
}

TEST(ImportName, HostServicesAreFoundByNameInTheRunnersOrder) {
  EXPECT_EQ(devkit::host_service_for("GetCodeBaseAddrX"), "GetCodeBaseAddr");
  EXPECT_EQ(devkit::host_service_for("_CommitAddr@12"), "CommitAddr");
  EXPECT_EQ(devkit::host_service_for("GetBootModeCommitAddr"), "CommitAddr");
  EXPECT_EQ(devkit::host_service_for("puts"), "");
  EXPECT_TRUE(devkit::is_host_module("libT3_TAVO_DEVICE.so"));
  EXPECT_FALSE(devkit::is_host_module("T3_TAVO"));
}

}  // namespace
