/*
 * Holds module handles in one process-wide optional that comes into being on the first non-empty
 * load or non-null add. A load searches the entries first and hands a miss to the platform, then
 * to the add function. Unloading resets the optional, so a later load starts afresh.
 */
#include "library_cache.h"

#include <optional>
#include <utility>

namespace {

std::optional<LibraryCache> cache;
bool (*free_library)(platform::Module) = platform::free_module;

LibraryCache& created_cache() {
  if (!cache) cache.emplace();
  return *cache;
}

}  // namespace

const LibraryCache* library_cache() { return cache ? &*cache : nullptr; }

platform::Module library_cache_find(std::u16string_view name) {
  if (!cache) return nullptr;
  for (const LibraryCacheEntry& entry : cache->entries) {
    if (platform::compare_ignore_case(entry.name, name) == 0) return entry.handle;
  }
  return nullptr;
}

platform::Module library_cache_load(const std::u16string& name) {
  if (name.empty()) return nullptr;
  // Created before the load is tried, so even a failed load leaves an empty cache behind.
  created_cache();
  if (const platform::Module cached = library_cache_find(name)) return cached;
  const platform::Module loaded = platform::load_module(name);
  library_cache_add(name, loaded);
  return loaded;
}

void library_cache_add(std::u16string name, platform::Module handle) {
  if (handle == nullptr) return;
  // Equal names are not merged: lookups stop at the earlier entry, yet unloading frees both
  // handles.
  created_cache().entries.push_back({std::move(name), handle});
}

void unload_import_libraries() {
  if (!cache) return;
  for (auto entry = cache->entries.rbegin(); entry != cache->entries.rend(); ++entry) {
    if (entry->handle == nullptr) continue;
    free_library(entry->handle);
    entry->handle = nullptr;
  }
  cache.reset();
}

void set_library_free_function(bool (*free_function)(platform::Module)) {
  free_library = free_function != nullptr ? free_function : platform::free_module;
}
