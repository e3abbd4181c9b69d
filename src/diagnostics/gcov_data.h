#pragma once
// The coverage counters of a firmware built with GCC's --coverage
// -fprofile-info-section. The compiler leaves, for each object, a
// description (the .gcda file's name, stamps, and per function its arc
// counters) and a list of pointers to them in the section .gcov_info, which
// devkit places in the code area and names in the symbol file.
//
// The descriptions live in the device's memory, which the firmware may have
// overwritten before it crashed: they are read into plain records here, with
// every pointer, count and name checked against the memory that is readable,
// and written out by libgcov's own serialiser from the records, never from
// the device's memory. Only arc counters are known (the only kind --coverage
// makes); an object with any other kind is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A readable stretch of the device's memory: `size` bytes at device address
// `base`, held at `bytes` in this process.
struct DeviceRange {
  std::uint32_t base = 0;
  const std::uint8_t* bytes = nullptr;
  std::uint32_t size = 0;
};

struct GcovFunction {
  // False for a function the object lists without describing it (a null
  // entry, or one that another object owns): its record stays empty.
  bool described = false;
  std::uint32_t ident = 0;
  std::uint32_t lineno_checksum = 0;
  std::uint32_t cfg_checksum = 0;
  std::vector<std::int64_t> arcs;
  bool operator==(const GcovFunction&) const = default;
};

struct GcovObject {
  std::string gcda_name;  // where the compiler would have written the counters
  std::uint32_t version = 0;
  std::uint32_t stamp = 0;
  std::uint32_t checksum = 0;
  std::vector<GcovFunction> functions;
};

// The largest .gcda file that a runner reads, and so the largest it writes:
// far above the counters of any firmware that fits the device.
inline constexpr std::uint32_t max_gcda_size = 64 << 20;

// Every description that the pointer list at [list, list + list_size) names.
// Nullopt, with `problem` saying why, when anything in it lies outside
// `readable`, does not hold together, names more descriptions and counters
// than `readable` holds in all (records that name one stretch again and
// again, or list functions they do not describe), names more counters than
// a .gcda file of max_gcda_size holds, or was made by a compiler whose
// descriptions this runner's libgcov does not read (another major GCC
// version). The records take at most a few times the readable memory.
std::optional<std::vector<GcovObject>> read_gcov_objects(const std::vector<DeviceRange>& readable, std::uint32_t list,
                                                         std::uint32_t list_size, std::string& problem);

// The .gcda file's bytes, from libgcov's __gcov_info_to_gcda, marked with
// the object's own gcov version, that of the compiler that made its notes.
std::string gcda_bytes(const GcovObject& object);
// The GCOV_VERSION of the libgcov linked in.
std::uint32_t libgcov_version();

// What adding a .gcda file that is already there gave.
enum class GcdaMerge {
  added,
  other_compilation,  // another version or stamps: the file is to be replaced, as gcov replaces it
  damaged,            // no whole .gcda file of this object: cut short, or records that do not match it
};
// Adds the arc counters of the .gcda file `bytes` to `object`'s, as gcov
// merges runs, when the file holds the same compilation (version, stamps,
// functions and their counter counts); otherwise `object` stays unchanged.
// The file is read against `object`, never allocated from: a length in it
// counts only as far as the object's functions and the file's size allow.
GcdaMerge add_gcda_counters(GcovObject& object, std::string_view bytes);

// Whether a component of the path `gcda_name` is a name that Windows keeps
// for a device (CON, PRN, AUX, NUL, COM0..COM9, LPT0..LPT9, COM and LPT with
// a superscript 1..3, CONIN$, CONOUT$), in any case and with any extension
// ("aux.c.gcda"): Windows writes such a file to the device. Both runners
// skip such names, so that a folder shared with Windows never holds them and
// one firmware leaves the same files on either.
bool names_windows_device(std::string_view gcda_name);

// Why the .gcda name `gcda_name`, from the firmware, is not written: the end
// of a line ("skips a .gcda name that ...: NAME"), the name in it as
// line_safe_text shows it; nullopt for a name that gcda_path places.
std::optional<std::string> refused_gcda_name(std::string_view gcda_name);
// `text` as a line may hold it: control characters (C0, DEL, C1, the line
// and paragraph separators) escaped ("\n", "\x1b", "\u0085"), and each byte
// that is no part of well-formed UTF-8 as "\xHH"; nothing else changes.
std::string line_safe_text(std::string_view text);

// Where a .gcda file named `gcda_name` goes below `folder`: the name's whole
// path under it, as GCOV_PREFIX places it (a drive "C:" becomes a folder
// "C"). The name comes from the firmware: nullopt for one that is not an
// absolute path ending in ".gcda", or that holds "." or ".." components,
// control characters or a Windows device's name, so that nothing lands
// outside `folder` or in a device.
std::optional<std::u16string> gcda_path(const std::u16string& folder, std::string_view gcda_name);

// `folder` without the separators it ends in ("/" and "C:\" give "" and
// "C:"), so that joining a separator and a name makes no network path of it
// on Windows. "/" counts as a separator on every system, as Windows' own file
// functions take it.
std::u16string folder_without_trailing_separators(std::u16string folder);
