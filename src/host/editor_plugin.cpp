/*
 * Forwards three firmware services to a plug-in library that is loaded on demand. Options are set
 * first, load_editor_plugin then fills the plug-in record, and VistalEnable creates and
 * initialises the editor, with the stage recording how far that got. The services test the export
 * addresses in the record, so close_editor_plugin turns them off by clearing those addresses. The
 * record, the options and the lookup function are plain globals without a lock.
 */
#include "editor_plugin.h"

#include "library_cache.h"
#include "service_calls.h"

namespace {

constexpr char16_t library_name[] = u"Vistal.dll";

// The exports as the plug-in defines them. A text address is one 32-bit
// argument on 32-bit x86, where pointers are 32 bits wide.
using CreateEntry = std::uint32_t(DEVRUNNER_STDCALL*)(std::int32_t editor_number);
using DestroyEntry = std::uint32_t(DEVRUNNER_STDCALL*)();
using InitEntry = std::uint32_t(DEVRUNNER_STDCALL*)(const char16_t* base_folder, std::uint32_t base_length,
                                                    const char16_t* device_folder, std::uint32_t device_length,
                                                    std::uint32_t editor_debug);
using DisplayInitEntry = std::uint32_t(DEVRUNNER_STDCALL*)(std::uint32_t value);
using DisplayActionEntry = std::uint32_t(DEVRUNNER_STDCALL*)(std::uint32_t value1, std::uint32_t value2);

// VistalEnable hands out the addresses of these folder texts, so replacing them after an init can
// leave the plug-in with stale addresses.
EditorPluginOptions options;
EditorPlugin plugin;
void* (*find_export)(platform::Module, const std::string&) = platform::find_symbol;

template <typename Entry>
Entry entry(void* address) {
  return reinterpret_cast<Entry>(address);
}

bool all_exports_found() {
  return plugin.create != nullptr && plugin.destroy != nullptr && plugin.init != nullptr &&
         plugin.display_init != nullptr && plugin.display_action != nullptr;
}

std::uint32_t length_in_units(const std::u16string& text) { return static_cast<std::uint32_t>(text.size()); }

}  // namespace

void set_editor_plugin_options(const EditorPluginOptions& given) { options = given; }

const EditorPlugin& editor_plugin() { return plugin; }

void load_editor_plugin() {
  // close_editor_plugin leaves the library set, so a binding after it stops here and cannot bring
  // the exports back.
  if (options.editor_number == 0 || plugin.library != nullptr) return;
  plugin.library = library_cache_load(library_name);
  if (plugin.library == nullptr) return;
  plugin.create = find_export(plugin.library, "Vistal_edit_create");
  plugin.destroy = find_export(plugin.library, "Vistal_edit_destroy");
  plugin.init = find_export(plugin.library, "Vistal_edit_init");
  plugin.display_init = find_export(plugin.library, "Vistal_display_edit_init");
  plugin.display_action = find_export(plugin.library, "Vistal_display_edit_action");
}

void close_editor_plugin() {
  // Stage 1 counts too: an editor whose init failed was still created.
  if (plugin.library != nullptr && plugin.destroy != nullptr && plugin.stage != 0) {
    entry<DestroyEntry>(plugin.destroy)();
  }
  plugin.create = plugin.destroy = plugin.init = plugin.display_init = plugin.display_action = nullptr;
}

void set_editor_plugin_symbol_lookup(void* (*lookup)(platform::Module, const std::string&)) {
  find_export = lookup != nullptr ? lookup : platform::find_symbol;
}

// Leaves find_export as it is and destroys no editor.
void reset_editor_plugin() {
  options = EditorPluginOptions{};
  plugin = EditorPlugin{};
}

extern "C" {

std::uint32_t DEVRUNNER_STDCALL VistalEnable() {
  platform::clear_direction_flag();
  note_service_call("VistalEnable", __builtin_return_address(0));
  // Must come before the stage test: after a close the stage may still be 2, and the answer would
  // be 1 for a destroyed editor.
  if (plugin.create == nullptr) return 0;
  if (plugin.stage > 1) return 1;
  if (!all_exports_found()) return 0;
  entry<CreateEntry>(plugin.create)(options.editor_number);
  // Set before init runs, so that a failed init still leaves an editor for close_editor_plugin to
  // destroy.
  plugin.stage = 1;
  const std::uint32_t ready = entry<InitEntry>(plugin.init)(
      options.base_folder.c_str(), length_in_units(options.base_folder), options.device_folder.c_str(),
      length_in_units(options.device_folder), options.editor_debug ? 1 : 0);
  if (ready != 0) plugin.stage = 2;
  return plugin.stage == 2 ? 1 : 0;
}

std::uint32_t DEVRUNNER_STDCALL VistalInit(std::uint32_t value) {
  platform::clear_direction_flag();
  note_service_call("VistalInit", __builtin_return_address(0), {value});
  // The stage is not tested, so this forwards even before VistalEnable has succeeded.
  if (plugin.display_init == nullptr) return 0;
  return entry<DisplayInitEntry>(plugin.display_init)(value);
}

std::uint32_t DEVRUNNER_STDCALL VistalAction(std::uint32_t value1, std::uint32_t value2) {
  platform::clear_direction_flag();
  note_service_call("VistalAction", __builtin_return_address(0), {value1, value2});
  if (plugin.display_action == nullptr) return 0;
  return entry<DisplayActionEntry>(plugin.display_action)(value1, value2);
}

}  // extern "C"
