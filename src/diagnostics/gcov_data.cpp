#include "gcov_data.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform.h"

// libgcov's description records, as GCC 12 and later lay them out (libgcov.h);
// the runner hands the serialiser records of its own in this layout. The
// version check below keeps firmware of another layout away from them.
struct gcov_info;
namespace {

// Sizes the native merge array and also fixes the device offsets behind it, so a wrong count would
// shift n_functions and functions in both layouts.
constexpr int gcov_counter_kinds = 8;
using MergeFunction = void (*)(std::int64_t*, unsigned);

struct NativeCounters {
  unsigned num;
  std::int64_t* values;
};

// libgcov expects one ctrs entry for each counter kind whose merge slot is set. The single entry
// here is enough only because gcda_bytes and libgcov_version set merge[0] alone.
struct NativeFunction {
  const gcov_info* key;
  unsigned ident;
  unsigned lineno_checksum;
  unsigned cfg_checksum;
  NativeCounters ctrs[1];  // arcs only
};

}  // namespace

struct gcov_info {
  unsigned version;
  gcov_info* next;
  unsigned stamp;
  unsigned checksum;
  const char* filename;
  MergeFunction merge[gcov_counter_kinds];
  unsigned n_functions;
  const NativeFunction* const* functions;
};

extern "C" void __gcov_info_to_gcda(const gcov_info* info, void (*filename_fn)(const char*, void*),
                                    void (*dump_fn)(const void*, unsigned, void*),
                                    void* (*allocate_fn)(unsigned, void*), void* arg);

namespace {

// The firmware's 32-bit layout of the same records.
namespace device {
// Byte offsets with 4-byte pointers, kept apart from the native structs, whose pointers may be
// wider. The gap at offset 4 is the `next` link, which is not followed because the firmware's list
// names each record. With 8 counter kinds n_functions lies at 20 + 32 = 52, functions at 56, and
// the record takes 60 bytes.
constexpr std::uint32_t info_version = 0;
constexpr std::uint32_t info_stamp = 8;
constexpr std::uint32_t info_checksum = 12;
constexpr std::uint32_t info_filename = 16;
constexpr std::uint32_t info_merge = 20;
constexpr std::uint32_t info_n_functions = info_merge + 4 * gcov_counter_kinds;
constexpr std::uint32_t info_functions = info_n_functions + 4;
constexpr std::uint32_t info_size = info_functions + 4;
constexpr std::uint32_t function_key = 0;
constexpr std::uint32_t function_ident = 4;
constexpr std::uint32_t function_lineno_checksum = 8;
constexpr std::uint32_t function_cfg_checksum = 12;
constexpr std::uint32_t function_arcs_count = 16;
constexpr std::uint32_t function_arcs_values = 20;
constexpr std::uint32_t function_size = 24;
}  // namespace device

constexpr std::uint32_t gcda_magic = 0x67636461;  // "gcda"
constexpr std::uint32_t tag_function = 0x01000000;
constexpr std::uint32_t tag_arcs = 0x01a10000;
constexpr std::uint32_t tag_object_summary = 0xa1000000;
constexpr std::uint32_t function_record_length = 12;
constexpr std::size_t max_gcda_name = 4096;
// The most that libgcov writes of an object besides its functions: the
// header (magic, version, stamp, checksum), the object summary record and
// the tag that ends the file; and of each listed function, the function
// record's tag and length, and for one it describes, the record's words and
// its arcs record's tag and length before the counters.
constexpr std::uint64_t gcda_object_bytes = 16 + 16 + 4;
constexpr std::uint64_t gcda_listed_function_bytes = 8;
constexpr std::uint64_t gcda_described_function_bytes = function_record_length + 8;

// ---- Reading the device's memory ----------------------------------------------

struct DeviceReader {
  const std::vector<DeviceRange>& readable;
  std::string& problem;
  // What the records read so far may still take, in bytes of the device: a
  // compiler lays the descriptions, their lists and their counters out apart,
  // so that all of them fit the readable memory once. Each listed function
  // takes a function description's bytes, whether the list describes it or
  // not, so that a list of null entries costs as much as the records it
  // stands for. Records that name one stretch again and again run out of it
  // instead of growing without bound.
  std::uint64_t budget = 0;
  // What the .gcda file of the object being read may still take: no file is
  // written that a runner would not read back.
  std::uint64_t gcda_room = 0;

  // The bytes of [address, address + size) when one readable range holds
  // them all.
  const std::uint8_t* bytes(std::uint32_t address, std::uint64_t size) const {
    // The address is compared with the base before subtracting, so the differences cannot wrap.
    // For a range at 0x1000 of 0x100 bytes, address 0x10f0 leaves 0x10: a size of 0x10 is
    // accepted, 0x11 is not. Two adjoining ranges are not joined.
    for (const DeviceRange& range : readable) {
      if (address >= range.base && address - range.base <= range.size &&
          size <= range.size - (address - range.base)) {
        return range.bytes + (address - range.base);
      }
    }
    return nullptr;
  }

  std::optional<std::uint32_t> word(std::uint32_t address) const {
    const std::uint8_t* at = bytes(address, 4);
    if (at == nullptr) return std::nullopt;
    std::uint32_t value = 0;
    // Copied rather than dereferenced, since a firmware address need not be aligned for the host.
    std::memcpy(&value, at, 4);
    return value;
  }

  // A NUL-terminated text of at most `limit` bytes, all in one range.
  std::optional<std::string> text(std::uint32_t address, std::size_t limit) const {
    // Grows the request by one byte at a time, so a text that ends just before the end of its
    // range is still found. The limit counts the NUL: with 4096 the longest text has 4095
    // characters.
    for (std::size_t length = 0; length < limit; ++length) {
      const std::uint8_t* at = bytes(address, length + 1);
      if (at == nullptr) return std::nullopt;
      if (at[length] == 0) return std::string(reinterpret_cast<const char*>(at), length);
    }
    return std::nullopt;
  }

  // Returns false so that a bool function can record the reason and leave in one statement.
  bool fail(const std::string& why) const {
    problem = why;
    return false;
  }

  // Takes `size` bytes of the budget; false, with the problem, when they
  // are not left.
  bool take(std::uint64_t size) {
    if (size > budget) return fail("the coverage descriptions name more than the firmware's memory holds");
    budget -= size;
    return true;
  }

  // Takes `size` bytes of the object's .gcda file; false, with the problem,
  // when the file would be larger than a runner reads.
  bool write(std::uint64_t size) {
    if (size > gcda_room) {
      return fail("a coverage description names more counters than a .gcda file of " +
                  std::to_string(max_gcda_size >> 20) + " MiB, the most a runner reads, holds");
    }
    gcda_room -= size;
    return true;
  }
};

std::uint64_t readable_size(const std::vector<DeviceRange>& readable) {
  std::uint64_t size = 0;
  for (const DeviceRange& range : readable) size += range.size;
  return size;
}

// A GCC release keeps the descriptions' layout through its minor versions;
// the version word's first character is the major one.
std::uint32_t gcc_major(std::uint32_t gcov_version) { return gcov_version >> 24; }

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

bool read_function(DeviceReader& reader, std::uint32_t object_address, std::uint32_t address,
                   GcovFunction& function) {
  if (address == 0) return true;
  const std::uint8_t* record = reader.bytes(address, device::function_size);
  if (record == nullptr) return reader.fail("a function description at " + hex(address) + " lies outside the firmware");
  std::uint32_t fields[device::function_size / 4];
  std::memcpy(fields, record, sizeof fields);
  if (fields[device::function_key / 4] != object_address) return true;
  function.described = true;
  function.ident = fields[device::function_ident / 4];
  function.lineno_checksum = fields[device::function_lineno_checksum / 4];
  function.cfg_checksum = fields[device::function_cfg_checksum / 4];
  const std::uint32_t count = fields[device::function_arcs_count / 4];
  const std::uint32_t values = fields[device::function_arcs_values / 4];
  if (!reader.take(std::uint64_t{count} * 8) ||
      !reader.write(gcda_described_function_bytes + std::uint64_t{count} * 8)) {
    return false;
  }
  if (count == 0) return true;
  const std::uint8_t* counters = reader.bytes(values, std::uint64_t{count} * 8);
  if (counters == nullptr) {
    return reader.fail("the " + std::to_string(count) + " counters at " + hex(values) + " lie outside the firmware");
  }
  function.arcs.resize(count);
  std::memcpy(function.arcs.data(), counters, std::size_t{count} * 8);
  return true;
}

std::optional<GcovObject> read_object(DeviceReader& reader, std::uint32_t address) {
  const std::uint8_t* record = reader.bytes(address, device::info_size);
  if (record == nullptr) {
    reader.fail("a coverage description at " + hex(address) + " lies outside the firmware");
    return std::nullopt;
  }
  std::uint32_t fields[device::info_size / 4];
  std::memcpy(fields, record, sizeof fields);
  GcovObject object;
  object.version = fields[device::info_version / 4];
  if (gcc_major(object.version) != gcc_major(libgcov_version())) {
    reader.fail("the firmware's coverage was compiled for gcov version " + hex(object.version) +
                ", whose descriptions the runner's libgcov (" + hex(libgcov_version()) + ") cannot read");
    return std::nullopt;
  }
  object.stamp = fields[device::info_stamp / 4];
  object.checksum = fields[device::info_checksum / 4];
  for (int kind = 1; kind < gcov_counter_kinds; ++kind) {
    if (fields[device::info_merge / 4 + kind] != 0) {
      reader.fail("a coverage description holds counters other than arcs (compile with --coverage alone)");
      return std::nullopt;
    }
  }
  const std::optional<std::string> name = reader.text(fields[device::info_filename / 4], max_gcda_name);
  if (!name) {
    reader.fail("the .gcda name at " + hex(fields[device::info_filename / 4]) + " is not a text in the firmware");
    return std::nullopt;
  }
  object.gcda_name = *name;
  const std::uint32_t count = fields[device::info_n_functions / 4];
  const std::uint32_t list = fields[device::info_functions / 4];
  if (count > 0 && reader.bytes(list, std::uint64_t{count} * 4) == nullptr) {
    reader.fail("the list of " + std::to_string(count) + " functions at " + hex(list) + " lies outside the firmware");
    return std::nullopt;
  }
  const std::uint64_t listed_function = 4 + device::function_size;
  reader.gcda_room = max_gcda_size;
  if (!reader.take(device::info_size + name->size() + 1 + count * listed_function) ||
      !reader.write(gcda_object_bytes + count * gcda_listed_function_bytes)) {
    return std::nullopt;
  }
  object.functions.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!read_function(reader, address, *reader.word(list + 4 * i), object.functions[i])) return std::nullopt;
  }
  return object;
}

// ---- Serialising --------------------------------------------------------------

void no_merge(std::int64_t*, unsigned) {}
// The serialiser hands over the file name separately from the data; it is dropped because the
// GcovObject already carries it.
void take_name(const char*, void*) {}
// `out` is the string that serialise passes as the last argument; the pieces must be appended in
// the order they arrive.
void append_bytes(const void* bytes, unsigned length, void* out) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(bytes), length);
}
// Only counter kinds other than arcs ask for memory; those never reach here.
void* no_memory(unsigned, void*) { return nullptr; }

std::string serialise(gcov_info& info) {
  std::string bytes;
  __gcov_info_to_gcda(&info, take_name, append_bytes, no_memory, &bytes);
  return bytes;
}

// ---- Reading a .gcda file -----------------------------------------------------
// The file is read against the object it is to be added to, record by
// record, so that nothing in it is allocated: a length in it is trusted
// only as far as the object's functions and the file's own size allow.

struct GcdaReader {
  // `at` never passes bytes.size(), because each advance follows a check of what is left. The
  // subtractions bytes.size() - at rely on that. The view does not own the bytes.
  std::string_view bytes;
  std::size_t at = 0;

  std::size_t left() const { return bytes.size() - at; }
  std::optional<std::uint32_t> word() {
    if (left() < 4) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    at += 4;
    return value;
  }
};

// Where the records stand: the next function of the object that the file
// must describe, and whether the last one described has had its counters.
struct GcdaWalk {
  GcovObject& object;
  bool add = false;  // false: only check that the file holds together
  std::size_t next_function = 0;
  bool counters_due = false;
};

bool read_function_record(GcdaReader& reader, std::uint32_t length, GcdaWalk& walk) {
  if (walk.counters_due || walk.next_function == walk.object.functions.size()) return false;
  const GcovFunction& function = walk.object.functions[walk.next_function++];
  if (length == 0) return !function.described;
  if (length != function_record_length || reader.left() < function_record_length || !function.described) {
    return false;
  }
  const std::uint32_t ident = *reader.word();
  const std::uint32_t lineno_checksum = *reader.word();
  const std::uint32_t cfg_checksum = *reader.word();
  walk.counters_due = true;
  return ident == function.ident && lineno_checksum == function.lineno_checksum &&
         cfg_checksum == function.cfg_checksum;
}

// A negative length stands for that many bytes of counters, all zero, left out.
bool read_arcs_record(GcdaReader& reader, std::uint32_t length, GcdaWalk& walk) {
  if (!walk.counters_due) return false;
  walk.counters_due = false;
  std::vector<std::int64_t>& arcs = walk.object.functions[walk.next_function - 1].arcs;
  const std::uint64_t bytes = std::uint64_t{arcs.size()} * 8;
  if (length == static_cast<std::uint32_t>(0u - bytes)) return true;
  if (length != bytes || reader.left() < bytes) return false;
  for (std::int64_t& value : arcs) {
    const std::uint64_t low = *reader.word();
    const std::uint64_t high = *reader.word();
    if (walk.add) value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) + (low | high << 32));
  }
  return true;
}

bool read_record(GcdaReader& reader, std::uint32_t tag, GcdaWalk& walk) {
  const std::optional<std::uint32_t> length = reader.word();
  if (!length) return false;
  if (tag == tag_function) return read_function_record(reader, *length, walk);
  if (tag == tag_arcs) return read_arcs_record(reader, *length, walk);
  if (tag == tag_object_summary && reader.left() >= *length) {
    reader.at += *length;
    return true;
  }
  return false;
}

GcdaMerge walk_gcda(GcovObject& object, std::string_view bytes, bool add) {
  GcdaReader reader{bytes};
  const std::optional<std::uint32_t> magic = reader.word();
  const std::optional<std::uint32_t> version = reader.word();
  const std::optional<std::uint32_t> stamp = reader.word();
  const std::optional<std::uint32_t> checksum = reader.word();
  if (!checksum || *magic != gcda_magic) return GcdaMerge::damaged;
  if (*version != object.version || *stamp != object.stamp || *checksum != object.checksum) {
    return GcdaMerge::other_compilation;
  }
  GcdaWalk walk{object, add};
  // The records, up to the tag 0 that ends the file.
  while (true) {
    const std::optional<std::uint32_t> tag = reader.word();
    if (!tag) return GcdaMerge::damaged;
    if (*tag == 0) break;
    if (!read_record(reader, *tag, walk)) return GcdaMerge::damaged;
  }
  const bool whole = !walk.counters_due && walk.next_function == object.functions.size();
  return whole ? GcdaMerge::added : GcdaMerge::damaged;
}

// The length of the well-formed UTF-8 sequence at text[at], with its code
// point in `c`; 0 where none begins there.
std::size_t utf8_sequence_at(std::string_view text, std::size_t at, char32_t& c) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80               ? 1
                             : (lead & 0xe0) == 0xc0 ? 2
                             : (lead & 0xf0) == 0xe0 ? 3
                             : (lead & 0xf8) == 0xf0 ? 4
                                                     : 0;
  if (length == 0 || text.size() - at < length) return 0;
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  c = length == 1 ? lead : lead & (0x7fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    c = c << 6 | (next & 0x3f);
  }
  if (c < least[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return length;
}

// What a terminal or a reader of lines takes for a control: C0, DEL, C1 and
// the line and paragraph separators.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

std::string escaped_byte(unsigned char byte) {
  switch (byte) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", byte);
      return text;
    }
  }
}

std::string escaped_code_point(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
  return text;
}

// Bytes that are no part of well-formed UTF-8 are none.
bool holds_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence_at(text, at, c);
    if (length != 0 && is_control(c)) return true;
    at += length == 0 ? 1 : length;
  }
  return false;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Windows takes a component for a device by what stands before its first
// dot, trailing spaces left out.
bool is_device_component(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* name : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (same_letters(stem, name)) return true;
  }
  if (stem.size() < 4 || !(same_letters(stem.substr(0, 3), "com") || same_letters(stem.substr(0, 3), "lpt"))) {
    return false;
  }
  const std::string_view number = stem.substr(3);
  const bool digit = number.size() == 1 && number[0] >= '0' && number[0] <= '9';
  const bool superscript = number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
  return digit || superscript;
}

// The components of a path with `/` or `\\` between them; empty ones left out.
template <typename Visit>
bool every_component(std::string_view path, Visit visit) {
  while (!path.empty()) {
    const std::size_t end = path.find_first_of("/\\");
    const std::string_view component = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (!component.empty() && !visit(component)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<GcovObject>> read_gcov_objects(const std::vector<DeviceRange>& readable, std::uint32_t list,
                                                         std::uint32_t list_size, std::string& problem) {
  DeviceReader reader{readable, problem, readable_size(readable)};
  if (list_size % 4 != 0 || reader.bytes(list, list_size) == nullptr) {
    reader.fail("the list of coverage descriptions lies outside the firmware");
    return std::nullopt;
  }
  std::vector<GcovObject> objects;
  for (std::uint32_t at = 0; at < list_size; at += 4) {
    std::optional<GcovObject> object = read_object(reader, *reader.word(list + at));
    if (!object) return std::nullopt;
    objects.push_back(std::move(*object));
  }
  return objects;
}

std::string gcda_bytes(const GcovObject& object) {
  gcov_info info{};
  info.version = object.version;
  info.stamp = object.stamp;
  info.checksum = object.checksum;
  info.filename = object.gcda_name.c_str();
  // The pointer marks the arcs as the one kind present; the remaining slots stay null from the
  // initialiser.
  info.merge[0] = no_merge;
  // Copies, because the native record wants a pointer to non-const counters. When the outer vector
  // grows, the inner vectors are moved and keep their buffers, so the data() pointers stored below
  // stay valid.
  std::vector<std::vector<std::int64_t>> arcs;
  // Sized up front: `pointers` holds addresses of these elements, which growth would invalidate.
  // All these locals must live until serialise returns.
  std::vector<NativeFunction> functions(object.functions.size());
  std::vector<const NativeFunction*> pointers(object.functions.size());
  for (std::size_t i = 0; i < object.functions.size(); ++i) {
    const GcovFunction& from = object.functions[i];
    NativeFunction& to = functions[i];
    std::vector<std::int64_t>& values = arcs.emplace_back(from.arcs);
    // A key equal to the object's own address makes libgcov write the function; a null key gives
    // an empty record, which read_record turns back into an undescribed entry.
    to.key = from.described ? &info : nullptr;
    to.ident = from.ident;
    to.lineno_checksum = from.lineno_checksum;
    to.cfg_checksum = from.cfg_checksum;
    to.ctrs[0] = {static_cast<unsigned>(values.size()), values.data()};
    pointers[i] = &to;
  }
  info.n_functions = static_cast<unsigned>(functions.size());
  info.functions = pointers.data();
  std::string bytes = serialise(info);
  // The serialiser writes its own version; gcov pairs the counters with the
  // compiler's notes by the version of the compiler that made them.
  if (bytes.size() >= 8) std::memcpy(bytes.data() + 4, &object.version, 4);
  return bytes;
}

std::uint32_t libgcov_version() {
  // Found by serialising an object without functions and reading the word after the magic. It runs
  // once, and the result is kept for later calls.
  static const std::uint32_t version = [] {
    gcov_info empty{};
    empty.merge[0] = no_merge;
    const std::string bytes = serialise(empty);
    std::uint32_t value = 0;
    if (bytes.size() >= 8) std::memcpy(&value, bytes.data() + 4, 4);
    return value;
  }();
  return version;
}

GcdaMerge add_gcda_counters(GcovObject& object, std::string_view bytes) {
  const GcdaMerge checked = walk_gcda(object, bytes, false);
  if (checked == GcdaMerge::added) walk_gcda(object, bytes, true);
  return checked;
}

std::optional<std::u16string> gcda_path(const std::u16string& folder, std::string_view gcda_name) {
  if (gcda_name.size() > max_gcda_name || !gcda_name.ends_with(".gcda")) return std::nullopt;
  if (holds_control(gcda_name)) return std::nullopt;
  std::string_view rest = gcda_name;
  std::u16string path = folder_without_trailing_separators(folder);
  const bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
                     (rest[2] == '/' || rest[2] == '\\');
  if (drive) {
    path += platform::folder_separator();
    path += static_cast<char16_t>(rest[0]);
    rest.remove_prefix(2);
  } else if (rest.empty() || (rest[0] != '/' && rest[0] != '\\')) {
    return std::nullopt;
  }
  const bool inside = every_component(rest, [&path](std::string_view component) {
    if (component == "." || component == ".." || component.find(':') != std::string_view::npos ||
        is_device_component(component)) {
      return false;
    }
    path += platform::folder_separator();
    path += platform::from_utf8(component);
    return true;
  });
  if (!inside) return std::nullopt;
  return path;
}

bool names_windows_device(std::string_view gcda_name) {
  return !every_component(gcda_name, [](std::string_view component) { return !is_device_component(component); });
}

std::u16string folder_without_trailing_separators(std::u16string folder) {
  while (!folder.empty() && (folder.back() == u'/' || platform::is_folder_separator(folder.back()))) folder.pop_back();
  return folder;
}

std::optional<std::string> refused_gcda_name(std::string_view gcda_name) {
  const std::string shown = line_safe_text(gcda_name);
  if (holds_control(gcda_name)) return "skips a .gcda name that holds control characters: " + shown;
  if (names_windows_device(gcda_name)) return "skips a .gcda name that names a Windows device: " + shown;
  if (!gcda_path(u"", gcda_name)) return "skips a .gcda name that is no absolute path in the folder: " + shown;
  return std::nullopt;
}

std::string line_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence_at(text, at, c);
    if (length == 0) {
      out += escaped_byte(static_cast<unsigned char>(text[at++]));
    } else if (!is_control(c)) {
      out.append(text, at, length);
      at += length;
    } else {
      out += c < 0x80 ? escaped_byte(static_cast<unsigned char>(c)) : escaped_code_point(c);
      at += length;
    }
  }
  return out;
}
