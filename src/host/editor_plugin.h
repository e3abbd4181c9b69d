#pragma once
// The bridge to the display editor plug-in "Vistal.dll". The firmware never
// sees the library: it imports VistalEnable, VistalInit and VistalAction from
// the runner, which forwards them to the plug-in's exports. The library is
// loaded only when the runner was started with a non-zero editor number and
// the firmware binds VistalEnable; it then lives in the library cache under
// "Vistal.dll" and stays loaded, created and initialised across reboots until
// shut-down. Nothing here reports anything: a missing library or export only
// makes the services answer 0.
//
// The exports take and return 32-bit values with the 32-bit standard calling
// convention; the two folder texts reach the plug-in as addresses of
// zero-terminated UTF-16 texts with their lengths in UTF-16 units. In 64-bit
// builds, where the plug-in is code of the same build, the exports are
// ordinary functions and the addresses whole pointers.

#include <cstdint>
#include <string>

#include "platform.h"

// What the command line gave; set once at start-up. The folder texts stay
// owned here until the process ends, since the plug-in keeps their addresses.
struct EditorPluginOptions {
  std::int32_t editor_number = 0;
  bool editor_debug = false;
  std::u16string base_folder;
  std::u16string device_folder;
};

// The process's one plug-in record.
struct EditorPlugin {
  platform::Module library = nullptr;
  void* create = nullptr;
  void* destroy = nullptr;
  void* init = nullptr;
  void* display_init = nullptr;
  void* display_action = nullptr;
  std::uint32_t stage = 0;  // 0 never created, 1 created but not initialised, 2 initialised
};

void set_editor_plugin_options(const EditorPluginOptions& options);
const EditorPlugin& editor_plugin();

// Runs each time an import binds VistalEnable: loads the library and looks up
// its five exports, unless the editor number is 0 or it is already loaded. A
// failed load is tried again at the next binding.
void load_editor_plugin();

// Shut-down, before the libraries are freed: destroys an editor that was
// created at least once. Afterwards the plug-in is never called again (the
// services answer 0 and a second close does nothing), since its library is
// about to be freed; the stage stays as it was.
void close_editor_plugin();

// For tests, which cannot load a 32-bit plug-in in every build: exports are
// looked up through `lookup` instead of platform::find_symbol (null restores
// it), and the record and the options go back to their state at process
// start.
void set_editor_plugin_symbol_lookup(void* (*lookup)(platform::Module, const std::string&));
void reset_editor_plugin();

extern "C" {
// 1 once the editor is created and initialised; otherwise creates and
// initialises it again, when all five exports exist, and says whether that
// succeeded.
std::uint32_t DEVRUNNER_STDCALL VistalEnable();
// Forward to the plug-in's display exports; 0 when the export is missing.
std::uint32_t DEVRUNNER_STDCALL VistalInit(std::uint32_t value);
std::uint32_t DEVRUNNER_STDCALL VistalAction(std::uint32_t value1, std::uint32_t value2);
}
