#pragma once
// Binding the firmware's imports by name. An import symbol name is one
// character that is skipped, the module name, the split "_", then the function
// name. Characters that cannot stand plainly in a name (the module's own
// underscores and points among them) are written as the marker "_HXESC_"
// followed by two hexadecimal digits, the character's code.
//
// Functions of the host module (any module whose decoded name contains
// "T3_TAVO_DEVICE") are the runner's own services, installed from outside so
// that the loader does not depend on them; every other module is loaded on
// demand through the library cache (library_cache.h, which also frees them at
// shut-down) and asked for the export. Every failure gives null and reports
// nothing.

#include <cstddef>
#include <string>
#include <string_view>

// One host service as the firmware imports it. `on_bind`, when set, runs every
// time an import binds this service, before `resolve_import` returns (the
// display editor plug-in is loaded that way); its outcome does not change the
// result.
struct HostService {
  const char* name;
  void* function;
  void (*on_bind)() = nullptr;
};

// Replaces the host module's services. A function name binds the first service,
// in this order, whose name it contains, so a prefix or a suffix (a size
// decoration) still binds. The records are copied; records without a name are
// left out, since an empty name would be found in every function name.
void install_host_services(const HostService* services, std::size_t count);

// The address of the function that `name` (zero-terminated UTF-16) names, or
// null: null or empty names, names without a split after the module, host
// functions that match no service, libraries that cannot be loaded (tried again
// next time), empty function names and missing exports all give null.
void* resolve_import(const char16_t* name);

// Index of the split in `text`: the first "_" that neither starts nor ends an
// escape marker; -1 when there is none.
std::ptrdiff_t find_symbol_split(std::u16string_view text);

// Replaces every escape in `text`, searching from the start again after each,
// so that a character produced by one escape can complete the next marker.
// The two characters after a marker are read as a C library base-16 long is:
// leading white space and a sign are accepted, reading stops at the first
// character that is not a hexadecimal digit, and no digit reads as 0; the
// character produced is the low 16 bits. A produced code 0 ends the text there.
// A marker with fewer than two characters after it, at the end of the text,
// reads the characters that are there as though the end were a non-digit: no
// character gives code 0 (the marker is dropped and the text ends), one digit
// gives that digit's code.
void unescape_symbol_text(std::u16string& text);
