// The display editor plug-in bridge with real firmware and the mock plug-in
// "Vistal.dll", which writes every call it receives to vistal_calls.txt in
// the runner's working folder: when the runner loads it, what it hands it,
// and that the editor is destroyed once before the library goes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "firmware_report.h"
#include "harness.h"

namespace {

using e2e::Bytes;
using e2e::step;
using Strings = std::vector<std::string>;

const Strings clean_run{"Started.", "Terminate."};

// UTF-16 units of a UTF-8 text: one per sequence, two for a four-byte one.
std::uint32_t utf16_units(const std::string& text) {
  std::uint32_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

enum class Mock { full, missing_exports };

class Plugin : public e2e::FirmwareTest {
 protected:
  // Where the runner finds the plug-in by its bare name: devrunner.exe beside
  // itself; the Linux runner, whose dlopen searches no folder of its own,
  // through LD_LIBRARY_PATH (see `boot`).
  void place_plugin(Mock mock) {
    const std::string variant = mock == Mock::full ? "vistal" : "vistal-missing-exports";
    if (windows()) {
      place_file("Runner/Vistal.dll", e2e::firmware_file("library." + variant + "-windows"));
    } else {
      place_file("plugin/Vistal.dll", e2e::firmware_file("library." + variant + "-linux"));
    }
  }

  // `device_folder` as written after -fw and as the folder it names.
  e2e::RunResult boot(const Bytes& container, const Strings& extra, const std::string& device_argument = "Dev1",
                      const std::string& device_folder = "Dev1") {
    device_folder_ = device_folder;
    place_file(device_folder + "/device.bin", container);
    Strings arguments{"-fw", device_argument, "-uselogfile"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (windows()) return run(arguments);
    const e2e::ScopedEnvironment library_path("LD_LIBRARY_PATH", (folder() / "plugin").string());
    return run(arguments);
  }

  Strings log() const { return log_entries(device_folder_); }
  e2e::Report report_now() const { return e2e::read_report(read_file(device_folder_ + "/device.bin")); }
  std::vector<std::uint32_t> step_results() const {
    std::vector<std::uint32_t> results;
    for (const e2e::StepSeen& s : report_now().steps()) {
      EXPECT_EQ(s.step.status, DEVICE_STEP_DONE) << "step " << s.step.index;
      results.push_back(s.step.result);
    }
    return results;
  }

  bool plugin_loaded() const { return std::filesystem::exists(folder() / "vistal_calls.txt"); }
  Strings plugin_calls() const {
    std::ifstream in(folder() / "vistal_calls.txt");
    Strings lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The folder texts as the runner hands them to the plug-in.
  std::string base_folder_text() const {
    std::string text = (windows() ? "Z:" : "") + folder().string() + "/";
    if (windows()) std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }
  std::string device_folder_text() const { return device_folder_ + (windows() ? "\\" : "/"); }

  // The mock's line for Vistal_edit_init with this debug flag and result.
  std::string init_call(int debug, int result) const {
    const std::string base = base_folder_text();
    const std::string device = device_folder_text();
    return "Vistal_edit_init " + quoted(base) + " " + std::to_string(utf16_units(base)) + " " + quoted(device) +
           " " + std::to_string(utf16_units(device)) + " " + std::to_string(debug) + " -> " + std::to_string(result);
  }

 private:
  std::string device_folder_ = "Dev1";
};

const std::vector<DeviceStep> every_service{
    step(DEVICE_OP_VISTAL_ENABLE),
    step(DEVICE_OP_VISTAL_INIT, 7),
    step(DEVICE_OP_VISTAL_ACTION, 2, 3),
};

// ---- When the plug-in is left alone -------------------------------------------

struct NotLoadedCase {
  const char* name;
  bool scripted;  // else the demo, which imports none of the three services
  Strings arguments;
};

const NotLoadedCase not_loaded_cases[] = {
    {"without_vistal", true, {}},
    {"with_vistal_0", true, {"-vistal", "0", "-vistal_debug"}},
    {"firmware_without_vistal_enable", false, {"-vistal", "5"}},
};

void PrintTo(const NotLoadedCase& c, std::ostream* out) { *out << c.name; }

class NotLoaded : public Plugin, public ::testing::WithParamInterface<NotLoadedCase> {};

TEST_P(NotLoaded, ThePlugInIsNeverLoadedAndTheServicesAnswer0) {
  place_plugin(Mock::full);
  const Bytes container = GetParam().scripted ? e2e::scripted(every_service)
                                              : e2e::firmware_file(windows() ? "container.demo-windows"
                                                                             : "container.demo-linux");
  const auto result = boot(container, GetParam().arguments);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  EXPECT_FALSE(plugin_loaded()) << "the mock logged: " << ::testing::PrintToString(plugin_calls());
  if (GetParam().scripted) {
    EXPECT_EQ(step_results(), (std::vector<std::uint32_t>{0, 0, 0}));
  } else {
    EXPECT_EQ(report_now().boots().size(), 2u) << "the demo ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NotLoaded, ::testing::ValuesIn(not_loaded_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An editor that initialises ------------------------------------------------

// A device folder with a character outside ASCII (given as %E9): the lengths
// handed over count UTF-16 units, not the bytes of some 8-bit form.
TEST_F(Plugin, EditorIsCreatedOnceAndDestroyedBeforeTheLibraryGoes) {
  place_plugin(Mock::full);
  const auto result = boot(e2e::scripted({
                               step(DEVICE_OP_VISTAL_INIT, 7),
                               step(DEVICE_OP_VISTAL_ENABLE),
                               step(DEVICE_OP_VISTAL_ENABLE),
                               step(DEVICE_OP_VISTAL_INIT, 5),
                               step(DEVICE_OP_VISTAL_ACTION, 2, 0xFFFFFFFF),
                           }),
                           {"-vistal", "5", "-vistal_debug"}, "D%E9v1", "D\u00e9v1");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  EXPECT_EQ(step_results(), (std::vector<std::uint32_t>{VISTAL_MOCK_INIT_RESULT(7), 1, 1, VISTAL_MOCK_INIT_RESULT(5),
                                                        VISTAL_MOCK_ACTION_RESULT(2, 0xFFFFFFFF)}));
  EXPECT_EQ(plugin_calls(), (Strings{
                                "load",
                                "Vistal_display_edit_init 7 -> 4103",
                                "Vistal_edit_create 5",
                                init_call(1, 1),
                                "Vistal_display_edit_init 5 -> 4101",
                                "Vistal_display_edit_action 2 4294967295 -> 5",
                                "Vistal_edit_destroy",
                                "unload",
                            }));
}

TEST_F(Plugin, AfterARebootTheInitialisedEditorIsNotCalledAgain) {
  place_plugin(Mock::full);
  const auto result = boot(e2e::scripted({
                               step(DEVICE_OP_VISTAL_ENABLE),
                               step(DEVICE_OP_BOOT_ACTION, 1),
                               step(DEVICE_OP_END_BOOT),
                               step(DEVICE_OP_VISTAL_ENABLE),
                               step(DEVICE_OP_VISTAL_INIT, 9),
                           }),
                           {"-vistal", "-3"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  EXPECT_EQ(report_now().boots().size(), 2u);
  EXPECT_EQ(step_results(), (std::vector<std::uint32_t>{1, 1, 0, 1, VISTAL_MOCK_INIT_RESULT(9)}));
  EXPECT_EQ(plugin_calls(), (Strings{
                                "load",
                                "Vistal_edit_create -3",
                                init_call(0, 1),
                                "Vistal_display_edit_init 9 -> 4105",
                                "Vistal_edit_destroy",
                                "unload",
                            }));
}

// ---- An editor whose init fails ------------------------------------------------

struct InitFailsCase {
  const char* name;
  const char* switches;
  std::vector<std::uint32_t> enable_results;  // of three VistalEnable calls
  int creates;                                // create + init pairs, all but the last failing
  bool last_init_succeeds;
};

const InitFailsCase init_fails_cases[] = {
    {"once", "init_fails_once", {0, 1, 1}, 2, true},
    {"always", "init_fails", {0, 0, 0}, 3, false},
};

void PrintTo(const InitFailsCase& c, std::ostream* out) { *out << c.name; }

class InitFails : public Plugin, public ::testing::WithParamInterface<InitFailsCase> {};

// Every call creates the editor again until its init succeeds; an editor
// created but never initialised is still destroyed once.
TEST_P(InitFails, EditorIsCreatedAgainUntilItsInitSucceeds) {
  place_plugin(Mock::full);
  const std::string switches = GetParam().switches;
  place_file("vistal_switches.txt", Bytes(switches.begin(), switches.end()));
  const DeviceStep enable = step(DEVICE_OP_VISTAL_ENABLE);
  const auto result = boot(e2e::scripted({enable, enable, enable}), {"-vistal", "5"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  EXPECT_EQ(step_results(), GetParam().enable_results);

  Strings expected{"load"};
  for (int i = 0; i < GetParam().creates; ++i) {
    const bool last = i + 1 == GetParam().creates;
    expected.push_back("Vistal_edit_create 5");
    expected.push_back(init_call(0, last && GetParam().last_init_succeeds ? 1 : 0));
  }
  expected.push_back("Vistal_edit_destroy");
  expected.push_back("unload");
  EXPECT_EQ(plugin_calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitFails, ::testing::ValuesIn(init_fails_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A plug-in the editor is never created with -------------------------------

TEST_F(Plugin, LoadedButNeverEnabledEditorIsNotDestroyed) {
  place_plugin(Mock::full);
  const auto result = boot(e2e::scripted({step(DEVICE_OP_VISTAL_INIT, 1)}), {"-vistal", "5"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(step_results(), (std::vector<std::uint32_t>{VISTAL_MOCK_INIT_RESULT(1)}));
  EXPECT_EQ(plugin_calls(), (Strings{"load", "Vistal_display_edit_init 1 -> 4097", "unload"}));
}

// Without Vistal_edit_destroy and Vistal_display_edit_action.
TEST_F(Plugin, MissingExportsLeaveTheEditorUncreatedAndTheOtherServicesForwarding) {
  place_plugin(Mock::missing_exports);
  const auto result = boot(e2e::scripted(every_service), {"-vistal", "5", "-vistal_debug"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log(), clean_run);
  EXPECT_EQ(step_results(), (std::vector<std::uint32_t>{0, VISTAL_MOCK_INIT_RESULT(7), 0}));
  EXPECT_EQ(plugin_calls(), (Strings{"load", "Vistal_display_edit_init 7 -> 4103", "unload"}));
}

}  // namespace
