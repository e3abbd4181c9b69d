/*
 * Tests the plug-in bridge against a fake plug-in built from functions in this program. A test
 * sets the options, places the fake handle in the library cache and binds VistalEnable through
 * resolve_import, which makes the bridge look up its exports; it then calls the services and
 * compares the recorded events. The fake and the bridge are both global state, so the fixture
 * resets them around each test, and two tests call SetUp again for each case of their loop.
 */
#include "editor_plugin.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "host_services.h"
#include "imports.h"
#include "library_cache.h"
#include "platform.h"

namespace {

// A plug-in made of this program's own functions: a 32-bit plug-in cannot be
// loaded by every build. Its handle is cached under "Vistal.dll" by the tests
// and its exports are found through the bridge's symbol lookup. Every call,
// and the freeing of the library, is written to `events` in order.
struct FakePlugin {
  int library = 0;  // only its address counts: the handle
  std::vector<std::string> events;
  std::vector<std::string> lookups;
  std::set<std::string> missing;        // exports that the library lacks
  std::deque<std::uint32_t> init_results;  // one per init call; 1 when used up
};
FakePlugin fake;

// Reads the unit just past the given length, so a length that is wrong or counts the terminator
// shows up in the event text.
std::string text(const char16_t* address, std::uint32_t length) {
  if (address[length] != 0) return "<not zero-terminated>";
  return platform::to_utf8(std::u16string_view(address, length));
}

std::uint32_t DEVRUNNER_STDCALL fake_create(std::int32_t editor_number) {
  fake.events.push_back("create " + std::to_string(editor_number));
  // Neither 0 nor 1, so a bridge that passed on this result as the answer of VistalEnable would
  // fail the tests.
  return 7;
}
std::uint32_t DEVRUNNER_STDCALL fake_destroy() {
  fake.events.push_back("destroy");
  return 7;
}
std::uint32_t DEVRUNNER_STDCALL fake_init(const char16_t* base, std::uint32_t base_length, const char16_t* device,
                                          std::uint32_t device_length, std::uint32_t debug) {
  std::uint32_t result = 1;
  if (!fake.init_results.empty()) {
    result = fake.init_results.front();
    fake.init_results.pop_front();
  }
  fake.events.push_back("init " + text(base, base_length) + " " + std::to_string(base_length) + " " +
                        text(device, device_length) + " " + std::to_string(device_length) + " " +
                        std::to_string(debug) + " -> " + std::to_string(result));
  return result;
}
std::uint32_t DEVRUNNER_STDCALL fake_display_init(std::uint32_t value) {
  fake.events.push_back("display_init " + std::to_string(value));
  // The sum wraps at 32 bits: 0xFFFFFFFF gives 0xFFF.
  return value + 0x1000;
}
std::uint32_t DEVRUNNER_STDCALL fake_display_action(std::uint32_t value1, std::uint32_t value2) {
  fake.events.push_back("display_action " + std::to_string(value1) + " " + std::to_string(value2));
  // The factor makes swapped arguments visible: (2, 3) gives 9, but (3, 2) would give 11.
  return value1 * 3 + value2;
}

void* fake_lookup(platform::Module module, const std::string& name) {
  // Recorded before the checks, so lookups of missing exports count as well.
  fake.lookups.push_back(name);
  if (module != &fake.library || fake.missing.contains(name)) return nullptr;
  if (name == "Vistal_edit_create") return reinterpret_cast<void*>(&fake_create);
  if (name == "Vistal_edit_destroy") return reinterpret_cast<void*>(&fake_destroy);
  if (name == "Vistal_edit_init") return reinterpret_cast<void*>(&fake_init);
  if (name == "Vistal_display_edit_init") return reinterpret_cast<void*>(&fake_display_init);
  if (name == "Vistal_display_edit_action") return reinterpret_cast<void*>(&fake_display_action);
  return nullptr;
}

// Stands in for the real freeing, since the fake handle is only the address of an int.
bool record_free(platform::Module module) {
  fake.events.push_back(module == &fake.library ? "free Vistal.dll" : "free another library");
  return true;
}

using Events = std::vector<std::string>;

const std::u16string base_folder = u"C:\\Tools\\";
const std::u16string device_folder = u"Caf\u00e9 A\\Dev1\\";  // 12 UTF-16 units, 13 bytes in UTF-8
// The start of an init event; each test appends the debug flag and the result, as in "1 -> 1".
const std::string init_line = "init C:\\Tools\\ 9 Caf\u00e9 A\\Dev1\\ 12 ";

class EditorPluginTest : public testing::Test {
 protected:
  void SetUp() override {
    // Needed here as well as in TearDown, because the looping tests call SetUp without a TearDown
    // in between.
    forget_everything();
    set_editor_plugin_symbol_lookup(fake_lookup);
    set_library_free_function(record_free);
    const auto services = host_service_table();
    install_host_services(services.data(), services.size());
  }
  void TearDown() override { forget_everything(); }

  static void forget_everything() {
    platform::clear_faults();
    // Must run while record_free is still installed, or the fake handle would go to the real free
    // function. The fake itself is reset last, since this freeing still writes an event into it.
    unload_import_libraries();
    set_library_free_function(nullptr);
    set_editor_plugin_symbol_lookup(nullptr);
    reset_editor_plugin();
    install_host_services(nullptr, 0);
    fake = FakePlugin{};
  }

  static void start(std::int32_t editor_number, bool editor_debug = false) {
    set_editor_plugin_options({editor_number, editor_debug, base_folder, device_folder});
  }
  // With the handle already in the cache, library_cache_load finds it there and no file is needed.
  static void place_library() { library_cache_add(u"Vistal.dll", &fake.library); }

  // The firmware's import of VistalEnable, as every boot's linking binds it.
  static void bind_vistal_enable() {
    EXPECT_EQ(resolve_import(u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_VistalEnable"), reinterpret_cast<void*>(&VistalEnable));
  }

  static void expect_services_answer_0() {
    EXPECT_EQ(VistalEnable(), 0u);
    EXPECT_EQ(VistalInit(7), 0u);
    EXPECT_EQ(VistalAction(2, 3), 0u);
  }
};

// The library is in place and debug is on, so the number 0 alone keeps the plug-in out.
TEST_F(EditorPluginTest, EditorNumber0NeverLoadsThePlugIn) {
  start(0, true);
  place_library();
  bind_vistal_enable();
  EXPECT_EQ(editor_plugin().library, nullptr);
  EXPECT_TRUE(fake.lookups.empty());
  expect_services_answer_0();
  close_editor_plugin();
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(EditorPluginTest, WithoutABindingOfVistalEnableNothingIsLoaded) {
  start(5);
  place_library();
  // The service resolves, but only the binding of VistalEnable triggers the load.
  EXPECT_NE(resolve_import(u"xT3_HXESC_5FTAVO_HXESC_5FDEVICE_VistalInit"), nullptr);
  EXPECT_EQ(editor_plugin().library, nullptr);
  expect_services_answer_0();
  EXPECT_TRUE(fake.events.empty());
}

TEST_F(EditorPluginTest, InitialisedEditorIsCreatedOnceAndThenCallsNothing) {
  // A negative number counts as non-zero and must reach the plug-in with its sign.
  start(-3, true);
  place_library();
  bind_vistal_enable();
  EXPECT_EQ(editor_plugin().library, &fake.library);
  EXPECT_EQ(fake.lookups, (Events{"Vistal_edit_create", "Vistal_edit_destroy", "Vistal_edit_init",
                                  "Vistal_display_edit_init", "Vistal_display_edit_action"}));

  EXPECT_EQ(VistalEnable(), 1u);
  EXPECT_EQ(fake.events, (Events{"create -3", init_line + "1 -> 1"}));
  EXPECT_EQ(editor_plugin().stage, 2u);

  // Later calls, also after the next boot has bound the service again.
  fake.events.clear();
  bind_vistal_enable();
  EXPECT_EQ(VistalEnable(), 1u);
  EXPECT_EQ(VistalEnable(), 1u);
  EXPECT_TRUE(fake.events.empty());
  EXPECT_EQ(fake.lookups.size(), 5u) << "the library is not looked at again";

  EXPECT_EQ(VistalInit(0xFFFFFFFF), 0xFFFu);
  // 2 * 3 + 0xFFFFFFFF wraps to 5.
  EXPECT_EQ(VistalAction(2, 0xFFFFFFFF), 5u) << "32-bit values, unchanged, in order";
  EXPECT_EQ(fake.events, (Events{"display_init 4294967295", "display_action 2 4294967295"}));
}

// Through the table's addresses, as the firmware calls them: a wrong
// convention would unbalance the stack of a 32-bit build.
TEST_F(EditorPluginTest, ServicesAreReachedThroughTheTable) {
  start(1);
  place_library();
  bind_vistal_enable();
  using NoArgument = std::uint32_t(DEVRUNNER_STDCALL*)();
  using OneArgument = std::uint32_t(DEVRUNNER_STDCALL*)(std::uint32_t);
  using TwoArguments = std::uint32_t(DEVRUNNER_STDCALL*)(std::uint32_t, std::uint32_t);
  const auto table = host_service_table();
  // The indexes 8, 9 and 10 are the places of the three services in the host table. If the table's
  // order changes, they must follow, or a function would be called through a type that does not
  // fit it.
  EXPECT_EQ(reinterpret_cast<NoArgument>(table[8].function)(), 1u);
  EXPECT_EQ(reinterpret_cast<OneArgument>(table[9].function)(1), 0x1001u);
  EXPECT_EQ(reinterpret_cast<TwoArguments>(table[10].function)(4, 5), 17u);
}

TEST_F(EditorPluginTest, FailedInitCreatesTheEditorAgainAtTheNextCall) {
  start(5);
  place_library();
  bind_vistal_enable();
  // The third VistalEnable finds stage 2 and calls nothing. The failed editor is not destroyed
  // before the second create, so no "destroy" appears among the events.
  fake.init_results = {0, 1};
  EXPECT_EQ(VistalEnable(), 0u);
  EXPECT_EQ(editor_plugin().stage, 1u);
  EXPECT_EQ(VistalEnable(), 1u);
  EXPECT_EQ(VistalEnable(), 1u);
  EXPECT_EQ(fake.events, (Events{"create 5", init_line + "0 -> 0", "create 5", init_line + "0 -> 1"}));
  EXPECT_EQ(editor_plugin().stage, 2u);
}

TEST_F(EditorPluginTest, AMissingExportLeavesTheEditorUncreated) {
  const char* const exports[] = {"Vistal_edit_create", "Vistal_edit_destroy", "Vistal_edit_init",
                                 "Vistal_display_edit_init", "Vistal_display_edit_action"};
  for (const char* missing : exports) {
    SCOPED_TRACE(missing);
    // Starts each case afresh; otherwise the library kept from the previous case would prevent a
    // new lookup.
    SetUp();
    fake.missing = {missing};
    start(5);
    place_library();
    bind_vistal_enable();
    EXPECT_EQ(VistalEnable(), 0u);
    EXPECT_EQ(editor_plugin().stage, 0u);
    EXPECT_TRUE(fake.events.empty()) << "nothing is called";

    // The display services need only their own export.
    const bool has_display_init = std::string(missing) != "Vistal_display_edit_init";
    const bool has_display_action = std::string(missing) != "Vistal_display_edit_action";
    EXPECT_EQ(VistalInit(7), has_display_init ? 0x1007u : 0u);
    EXPECT_EQ(VistalAction(2, 3), has_display_action ? 9u : 0u);

    // Drops the display events from above, so that only what the close does is left.
    fake.events.clear();
    close_editor_plugin();
    EXPECT_TRUE(fake.events.empty()) << "an editor never created is not destroyed";
  }
}

TEST_F(EditorPluginTest, CloseDestroysACreatedEditorOnceBeforeTheLibraryIsFreed) {
  struct Case {
    const char* what;
    std::deque<std::uint32_t> init_results;
    int enables;
    std::uint32_t stage;
    Events events;
  };
  // In the last case the second VistalEnable adds nothing, as the editor is already initialised.
  const Case cases[] = {
      {"never created", {}, 0, 0, {"free Vistal.dll"}},
      {"created, init failed", {0}, 1, 1, {"destroy", "free Vistal.dll"}},
      {"initialised", {1}, 2, 2, {"destroy", "free Vistal.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    start(5);
    place_library();
    bind_vistal_enable();
    fake.init_results = c.init_results;
    for (int i = 0; i < c.enables; ++i) VistalEnable();
    ASSERT_EQ(editor_plugin().stage, c.stage);

    fake.events.clear();
    close_editor_plugin();
    // The second close must not add another "destroy" to the events.
    close_editor_plugin();
    expect_services_answer_0();  // the editor is gone and its library about to be freed
    unload_import_libraries();
    EXPECT_EQ(fake.events, c.events);
    EXPECT_EQ(editor_plugin().stage, c.stage) << "the stage never goes back";
  }
}

TEST_F(EditorPluginTest, AFailedLoadIsTriedAgainAtTheNextBinding) {
  start(5);
  // The library is not placed in the cache here, so the load goes to the platform, where this
  // makes it fail.
  platform::fail_after(platform::Operation::load_module);
  bind_vistal_enable();
  EXPECT_EQ(editor_plugin().library, nullptr);
  ASSERT_NE(library_cache(), nullptr);
  EXPECT_TRUE(library_cache()->entries.empty()) << "a failed load is not cached";
  expect_services_answer_0();

  // The next boot's linking finds the library, under any letter case.
  platform::clear_faults();
  // Cached in capitals, while the bridge asks for "Vistal.dll": the cache must match names without
  // regard to case.
  library_cache_add(u"VISTAL.DLL", &fake.library);
  bind_vistal_enable();
  EXPECT_EQ(editor_plugin().library, &fake.library);
  EXPECT_EQ(VistalEnable(), 1u);
}

}  // namespace
