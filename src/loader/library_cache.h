#pragma once
// LibraryCache: the libraries that the runner loads for imports and for the
// display editor plug-in, each under the name it was asked for, in load order.
// They stay loaded from first use to shut-down, across reboots, so a library
// is loaded once per process and the same handle serves every later boot.
// Names are compared without regard to letter case; the first equal name wins.
// Only successful loads are kept, so a library that failed to load is tried
// again the next time it is asked for.

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

struct LibraryCacheEntry {
  std::u16string name;
  platform::Module handle = nullptr;
};

struct LibraryCache {
  std::vector<LibraryCacheEntry> entries;
};

// The process's cache; null before its first use and after unloading.
const LibraryCache* library_cache();

// The handle cached under `name`, or null.
platform::Module library_cache_find(std::u16string_view name);

// The cached handle, else the library loaded by `name` through the platform's
// usual search and cached; null when it cannot be loaded (nothing is cached).
// An empty name loads nothing: the POSIX loader would hand out the runner's own
// program for it.
platform::Module library_cache_load(const std::u16string& name);

// Caches a library loaded elsewhere; the cache owns it from now on. A null
// handle is not cached.
void library_cache_add(std::u16string name, platform::Module handle);

// Shut-down: frees every cached library, the last loaded first, each exactly
// once, and drops the cache.
void unload_import_libraries();

// Unloading goes through `platform::free_module`; tests put an observer in its
// place to see the order. Null restores `platform::free_module`.
void set_library_free_function(bool (*free_function)(platform::Module));
