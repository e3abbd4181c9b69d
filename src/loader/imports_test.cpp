/*
 * Checks the split and the decoding with tables of texts, and resolve_import with fake host
 * services and one real system library. The services' functions are addresses inside a char array
 * that are compared and never called. Injected faults, cached libraries, installed services and
 * the load counter are process-wide, so the fixture resets them before and after each of its
 * tests. Making library loads fail serves both to provoke a failure and to show that a result
 * needed no load.
 */
#include "imports.h"

#include <gtest/gtest.h>

#include <string>

#include "library_cache.h"
#include "platform.h"
#include "test_system_library.h"

namespace {

TEST(FindSymbolSplit, TakesTheFirstUnderscoreThatNeitherStartsNorEndsAnEscape) {
  // In the case with split 30, the underscores at 2 and 8 enclose the first marker and those at 15
  // and 21 the second, which leaves the one at 30. In "_HXESC__" the marker takes 0 and 6, so 7
  // splits.
  const struct {
    std::u16string text;
    std::ptrdiff_t split;
  } cases[] = {
      {u"", -1},
      {u"abc", -1},
      {u"_", 0},
      {u"a_b", 1},
      {u"T3_TAVO_DEVICE_CommitAddr", 2},
      {u"T3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr", 30},
      {u"_HXESC_5F", -1},
      {u"x_HXESC_x", -1},
      {u"_HXESC_HXESC_", -1},  // the middle underscore ends one marker and starts the next
      {u"_HXESC__", 7},
      {u"a_HXESC", 1},  // too short to start a marker
      {u"HXESC_x", 5},  // too near the start to end one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_symbol_split(c.text), c.split) << std::string(c.text.begin(), c.text.end());
  }
}

TEST(UnescapeSymbolText, ReplacesEveryEscapeSearchingFromTheStartAgain) {
  // The chained case runs in two passes: "_HXESC_5FHXESC_41" first becomes "_HXESC_41", which is
  // now a marker with its digits and becomes "A".
  const struct {
    std::u16string text;
    std::u16string decoded;
  } cases[] = {
      {u"", u""},
      {u"plain", u"plain"},
      {u"T3_HXESC_5FTAVO_HXESC_5FDEVICE", u"T3_TAVO_DEVICE"},
      {u"KERNEL32_HXESC_2EDLL", u"KERNEL32.DLL"},
      {u"_HXESC_5FHXESC_41", u"A"},  // the produced "_" completes the next marker
      {u"_HXESC_41_HXESC_62", u"Ab"},
      {u"a_HXESC_e9", u"a\u00E9"},
      {u"a_HXESC_4Gb", u"a\u0004b"},  // reading stops at the first non-digit
      {u"a_HXESC_ 7b", u"a\u0007b"},  // leading white space
      {u"a_HXESC_+Fb", u"a\u000Fb"},
      {u"a_HXESC_-1b", u"a\uFFFFb"},  // the low 16 bits of -1
      {u"a_HXESC_00b", u"a"},  // code 0 ends the text
      {u"a_HXESC_zzb", u"a"},  // no digit reads as 0
      {u"a_HXESC_", u"a"},     // truncated: no character reads as 0
      {u"a_HXESC_4", u"a\u0004"},
      {u"a_HXESC_G", u"a"},
      {u"_HXESC", u"_HXESC"},  // not a marker
  };
  for (const auto& c : cases) {
    // Decoding works in place, so a copy is used and the original text stays available for the
    // failure message.
    std::u16string text = c.text;
    unescape_symbol_text(text);
    EXPECT_EQ(text, c.decoded) << std::string(c.text.begin(), c.text.end());
  }
}

// Fake services: each one's "function" is a distinct address.
char service_bodies[12];
// Counts the runs of the on_bind hook, the one effect of a binding that the returned address does
// not show.
int vistal_loads = 0;
void load_vistal() { ++vistal_loads; }

// The order is part of the tests: CommitAddr stands before GetBootMode, so a name containing both
// binds CommitAddr.
const HostService fake_services[] = {
    {"CommitAddr", &service_bodies[0]},
    {"GetCodeBaseAddr", &service_bodies[1]},
    {"GetDataBaseAddr", &service_bodies[2]},
    {"GetNVolBaseAddr", &service_bodies[3]},
    {"GetSerialFlashBaseAddr", &service_bodies[4]},
    {"RegisterBootAction", &service_bodies[5]},
    {"GetLibBasePath", &service_bodies[6]},
    {"GetLibDevicePath", &service_bodies[7]},
    {"VistalEnable", &service_bodies[8], load_vistal},
    {"VistalInit", &service_bodies[9]},
    {"VistalAction", &service_bodies[10]},
    {"GetBootMode", &service_bodies[11]},
};

// The module part of a symbol name for `module`, its points escaped.
std::u16string escaped_module(const std::u16string& module) {
  std::u16string out;
  // Points alone are escaped, so "a.b" becomes "a_HXESC_2Eb". A module name with a plain
  // underscore would be split there and must not be passed in.
  for (const char16_t c : module) out += c == u'.' ? std::u16string(u"_HXESC_2E") : std::u16string(1, c);
  return out;
}

std::u16string symbol_name(const std::u16string& module, const std::string& function) {
  // The "x" is the character resolve_import skips. The function may contain underscores as it
  // stands, because the split before it is found first.
  return u"x" + escaped_module(module) + u"_" + platform::from_utf8(function);
}

class ResolveImportTest : public testing::Test {
 protected:
  void SetUp() override {
    // Also done before the test, in case something outside this fixture left libraries or services
    // behind.
    forget_everything();
    install_host_services(fake_services, std::size(fake_services));
  }
  void TearDown() override { forget_everything(); }

  static void forget_everything() {
    platform::clear_faults();
    unload_import_libraries();
    // With a count of 0 the null pointer is never read, and the list ends up empty.
    install_host_services(nullptr, 0);
    vistal_loads = 0;
  }
};

TEST_F(ResolveImportTest, NamesWithoutAModuleBeforeTheSplitBindNothingAndLoadNothing) {
  const char16_t* const names[] = {
      nullptr,
      u"",
      u"x",
      u"xCommitAddr",
      u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE",           // no split outside the escapes
      u"x_T3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr",  // the split comes first
  };
  for (const char16_t* name : names) {
    EXPECT_EQ(resolve_import(name), nullptr) << (name == nullptr ? "null" : "");
  }
  // A load creates the cache even when it fails, so a null cache shows that none was attempted.
  EXPECT_EQ(library_cache(), nullptr);
}

TEST_F(ResolveImportTest, HostFunctionsBindTheFirstServiceTheyContainInTableOrder) {
  // Matching is by containment on both sides: "libT3_TAVO_DEVICE.so" counts as the host module,
  // and "_GetBootMode@0" still finds GetBootMode. The function part "GetBootModeCommitAddr"
  // contains two services and takes the earlier one.
  const struct {
    const char16_t* name;
    const void* bound;
  } cases[] = {
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_CommitAddr", &service_bodies[0]},
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_GetCodeBaseAddrX", &service_bodies[1]},
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE__GetBootMode@0", &service_bodies[11]},
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_GetBootModeCommitAddr", &service_bodies[0]},
      {u"xlibT3_HXESC_5FTAVO_HXESC_5FDEVICE_HXESC_2Eso_VistalInit", &service_bodies[9]},  // contains the host name
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_puts", nullptr},
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_commitaddr", nullptr},  // case-sensitive
      {u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_", nullptr},
  };
  // If a host name were wrongly sent to the library cache, the load would fail here instead of
  // depending on what the machine has installed.
  platform::fail_after(platform::Operation::load_module, 0);
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_import(c.name), c.bound) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  EXPECT_EQ(library_cache(), nullptr) << "nothing is loaded for the host module";
  // VistalInit was bound above, which must not run the hook that belongs to VistalEnable.
  EXPECT_EQ(vistal_loads, 0);
}

TEST_F(ResolveImportTest, BindingVistalEnableLoadsThePlugInEveryTime) {
  EXPECT_EQ(resolve_import(u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_VistalEnable"), &service_bodies[8]);
  EXPECT_EQ(resolve_import(u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_VistalEnable"), &service_bodies[8]);
  // One run for each binding, although both bound the same service.
  EXPECT_EQ(vistal_loads, 2);
}

TEST_F(ResolveImportTest, UnescapedHostModuleUnderscoresSplitAfterT3AndLoadALibrary) {
  // The plain underscores make the module "T3" and the function "TAVO_DEVICE_CommitAddr". The
  // forced failure keeps the test independent of any real library called T3.
  platform::fail_after(platform::Operation::load_module, 0);
  EXPECT_EQ(resolve_import(u"xT3_TAVO_DEVICE_CommitAddr"), nullptr);
  ASSERT_NE(library_cache(), nullptr) << "a load was attempted";
  EXPECT_TRUE(library_cache()->entries.empty());
}

TEST_F(ResolveImportTest, ExportsOfOtherLibrariesAreBoundThroughTheCache) {
  const TestSystemLibrary library = test_system_library();
  // Looked up directly through the platform, so the expected address does not come from the code
  // under test.
  void* const expected = platform::find_symbol(platform::load_module(library.name), library.export_name);
  ASSERT_NE(expected, nullptr);

  EXPECT_EQ(resolve_import(symbol_name(library.name, library.export_name).c_str()), expected);
  // From here a fresh load would fail, so the name in other case can bind only through the entry
  // already cached.
  platform::fail_after(platform::Operation::load_module, 0);
  EXPECT_EQ(resolve_import(symbol_name(library.name_in_other_case, library.export_name).c_str()), expected);
  EXPECT_EQ(resolve_import(symbol_name(library.name, "no_such_export_for_devrunner_tests").c_str()), nullptr);
  // Three lookups, one of them for a missing export, share a single entry.
  EXPECT_EQ(library_cache()->entries.size(), 1u);
}

TEST_F(ResolveImportTest, AnEmptyFunctionNameStillLoadsAndCachesTheLibrary) {
  const TestSystemLibrary library = test_system_library();
  // The name ends right after the split, so the null comes from the empty function and not from a
  // failed load.
  EXPECT_EQ(resolve_import(symbol_name(library.name, "").c_str()), nullptr);
  EXPECT_NE(library_cache_find(library.name), nullptr);
}

TEST_F(ResolveImportTest, ALibraryThatFailedToLoadIsTriedAgain) {
  const TestSystemLibrary library = test_system_library();
  const std::u16string name = symbol_name(library.name, library.export_name);
  platform::fail_after(platform::Operation::load_module, 0);
  EXPECT_EQ(resolve_import(name.c_str()), nullptr);
  // A failed load leaves no entry behind, which is what lets the second call try again.
  EXPECT_EQ(library_cache_find(library.name), nullptr);
  platform::clear_faults();
  EXPECT_NE(resolve_import(name.c_str()), nullptr);
}

TEST_F(ResolveImportTest, AModuleNameThatDecodesToNothingLoadsNothing) {
  // The POSIX loader would take an empty name for the runner's own program.
  const TestSystemLibrary library = test_system_library();
  // After the skipped character the split is at 9, past the escape, so the module part is not
  // empty until it is decoded: its code 0 cuts the text to nothing.
  EXPECT_EQ(resolve_import((u"x_HXESC_00_" + platform::from_utf8(library.export_name)).c_str()), nullptr);
  EXPECT_EQ(library_cache_find(u""), nullptr);
}

}  // namespace
