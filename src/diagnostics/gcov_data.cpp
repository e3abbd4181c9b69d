/*
 * Copies coverage counters out of the firmware's memory, turns them into .gcda bytes and reads
 * such bytes back. read_gcov_objects follows the firmware's 32-bit records through the
 * bounds-checked DeviceReader into GcovObject values. gcda_bytes rebuilds each one as native
 * records and lets libgcov serialise them, while parse_gcda fills the same type from a file's
 * bytes, so that add_counters can sum two of them. gcda_path maps the name stored in the firmware
 * to a path below a given folder. Failures while reading firmware memory leave a message in
 * `problem`; parsing, adding and path mapping only return an empty result or false.
 */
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

// ---- Reading the device's memory ----------------------------------------------

struct DeviceReader {
  // Both members are references: the ranges and the message belong to the caller and must outlive
  // the reader. This is also why the const method fail can write the message.
  const std::vector<DeviceRange>& readable;
  std::string& problem;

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
};

// A GCC release keeps the descriptions' layout through its minor versions;
// the version word's first character is the major one.
std::uint32_t gcc_major(std::uint32_t gcov_version) { return gcov_version >> 24; }

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Returns false only with a message set. True may also mean that the entry was left undescribed,
// which keeps its place in the list so that later functions keep their index.
bool read_function(const DeviceReader& reader, std::uint32_t object_address, std::uint32_t address,
                   GcovFunction& function) {
  if (address == 0) return true;
  const std::uint8_t* record = reader.bytes(address, device::function_size);
  if (record == nullptr) return reader.fail("a function description at " + hex(address) + " lies outside the firmware");
  std::uint32_t fields[device::function_size / 4];
  std::memcpy(fields, record, sizeof fields);
  // The key names the object whose counters these are. A record that belongs to another object is
  // left undescribed here, or its counters would be counted under both.
  if (fields[device::function_key / 4] != object_address) return true;
  function.described = true;
  function.ident = fields[device::function_ident / 4];
  function.lineno_checksum = fields[device::function_lineno_checksum / 4];
  function.cfg_checksum = fields[device::function_cfg_checksum / 4];
  const std::uint32_t count = fields[device::function_arcs_count / 4];
  const std::uint32_t values = fields[device::function_arcs_values / 4];
  // The product is formed in 64 bits: a count of 0x20000000 times 8 would be 0 in 32 bits and pass
  // the check. Checking before the resize also keeps a wild count from asking for that much
  // memory.
  const std::uint8_t* counters = reader.bytes(values, std::uint64_t{count} * 8);
  if (counters == nullptr) {
    return reader.fail("the " + std::to_string(count) + " counters at " + hex(values) + " lie outside the firmware");
  }
  function.arcs.resize(count);
  std::memcpy(function.arcs.data(), counters, std::size_t{count} * 8);
  return true;
}

std::optional<GcovObject> read_object(const DeviceReader& reader, std::uint32_t address) {
  const std::uint8_t* record = reader.bytes(address, device::info_size);
  if (record == nullptr) {
    reader.fail("a coverage description at " + hex(address) + " lies outside the firmware");
    return std::nullopt;
  }
  std::uint32_t fields[device::info_size / 4];
  std::memcpy(fields, record, sizeof fields);
  GcovObject object;
  object.version = fields[device::info_version / 4];
  // Tested before any further field is interpreted, because the offsets hold only for a matching
  // layout. Only the top byte counts: 0x4233332a and 0x4234302a both give 0x42.
  if (gcc_major(object.version) != gcc_major(libgcov_version())) {
    reader.fail("the firmware's coverage was compiled for gcov version " + hex(object.version) +
                ", whose descriptions the runner's libgcov (" + hex(libgcov_version()) + ") cannot read");
    return std::nullopt;
  }
  object.stamp = fields[device::info_stamp / 4];
  object.checksum = fields[device::info_checksum / 4];
  // Slot 0 is the arcs; a non-zero pointer in a later slot marks another kind in use. Such
  // functions would carry more counter entries than function_size covers.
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
  // An empty list's address is not looked at. For the others the whole list is checked at once,
  // which is why the loop below may dereference each word without a test.
  if (count > 0 && reader.bytes(list, std::uint64_t{count} * 4) == nullptr) {
    reader.fail("the list of " + std::to_string(count) + " functions at " + hex(list) + " lies outside the firmware");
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

struct GcdaReader {
  // `at` never passes bytes.size(), because each advance follows a check of what is left. The
  // subtractions bytes.size() - at rely on that. The view does not own the bytes.
  std::string_view bytes;
  std::size_t at = 0;

  std::optional<std::uint32_t> word() {
    if (bytes.size() - at < 4) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    at += 4;
    return value;
  }
};

// Refuses counters for an undescribed function, and a second record for one whose counters are
// already filled.
bool read_arcs(GcdaReader& reader, std::uint32_t length, GcovFunction& function) {
  if (!function.described || !function.arcs.empty()) return false;
  // A negative length: that many bytes of counters, all zero, left out.
  const bool zeros = static_cast<std::int32_t>(length) < 0;
  // A length of 0xfffffff0 is -16 as a signed number, so bytes becomes 16: two zero counters, with
  // nothing consumed from the input.
  const std::uint32_t bytes = zeros ? 0u - length : length;
  if (bytes % 8 != 0 || (!zeros && reader.bytes.size() - reader.at < bytes)) return false;
  function.arcs.assign(bytes / 8, 0);
  if (!zeros) {
    for (std::int64_t& value : function.arcs) {
      // The low word comes first: 5 followed by 1 gives 0x100000005. The size check above
      // guarantees that both words are there.
      const std::uint64_t low = *reader.word();
      const std::uint64_t high = *reader.word();
      value = static_cast<std::int64_t>(low | high << 32);
    }
  }
  return true;
}

bool read_record(GcdaReader& reader, std::uint32_t tag, GcovObject& object) {
  const std::optional<std::uint32_t> length = reader.word();
  if (!length) return false;
  if (tag == tag_function) {
    // Each function record opens a new entry, and an arcs record goes to the latest one, so the
    // order of records ties counters to functions. Length 0 stands for an undescribed function and
    // still takes a place.
    GcovFunction& function = object.functions.emplace_back();
    if (*length == 0) return true;
    if (*length != function_record_length || reader.bytes.size() - reader.at < function_record_length) return false;
    function.described = true;
    function.ident = *reader.word();
    function.lineno_checksum = *reader.word();
    function.cfg_checksum = *reader.word();
    return true;
  }
  if (tag == tag_arcs) return !object.functions.empty() && read_arcs(reader, *length, object.functions.back());
  // The summary is skipped, not kept, so it is absent from what parse_gcda returns. An unknown tag
  // or a summary cut short fails the parse.
  if (tag == tag_object_summary && reader.bytes.size() - reader.at >= *length) {
    reader.at += *length;
    return true;
  }
  return false;
}

// The equal arc counts are what let add_counters index both vectors with one subscript.
bool same_shape(const GcovFunction& a, const GcovFunction& b) {
  return a.described == b.described && a.ident == b.ident && a.lineno_checksum == b.lineno_checksum &&
         a.cfg_checksum == b.cfg_checksum && a.arcs.size() == b.arcs.size();
}

// Without the cast, bytes of 0x80 and above in UTF-8 names would be negative where char is signed,
// and be refused.
bool allowed_in_name(char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; }

}  // namespace

// All or nothing: one unreadable object discards those already read. The list is an array of
// 4-byte addresses, hence the multiple of 4.
std::optional<std::vector<GcovObject>> read_gcov_objects(const std::vector<DeviceRange>& readable, std::uint32_t list,
                                                         std::uint32_t list_size, std::string& problem) {
  const DeviceReader reader{readable, problem};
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

std::optional<GcovObject> parse_gcda(std::string_view bytes) {
  GcdaReader reader{bytes};
  GcovObject object;
  const std::optional<std::uint32_t> magic = reader.word();
  const std::optional<std::uint32_t> version = reader.word();
  const std::optional<std::uint32_t> stamp = reader.word();
  const std::optional<std::uint32_t> checksum = reader.word();
  // Testing the last word covers all four: a failed read does not advance, so the later ones fail
  // too. With 10 bytes, magic and version are read, then stamp and checksum both fail on the 2
  // bytes left.
  if (!checksum || *magic != gcda_magic) return std::nullopt;
  object.version = *version;
  object.stamp = *stamp;
  object.checksum = *checksum;
  // The records, up to the tag 0 that ends the file.
  while (true) {
    const std::optional<std::uint32_t> tag = reader.word();
    // Input that stops before the closing 0 tag is refused as a whole, so a truncated file yields
    // no partial counters.
    if (!tag) return std::nullopt;
    if (*tag == 0) return object;
    if (!read_record(reader, *tag, object)) return std::nullopt;
  }
}

bool add_counters(GcovObject& object, const GcovObject& earlier) {
  if (object.version != earlier.version || object.stamp != earlier.stamp || object.checksum != earlier.checksum ||
      object.functions.size() != earlier.functions.size()) {
    return false;
  }
  // All shapes are compared before the first addition, so a false result leaves `object`
  // unchanged.
  for (std::size_t i = 0; i < object.functions.size(); ++i) {
    if (!same_shape(object.functions[i], earlier.functions[i])) return false;
  }
  for (std::size_t i = 0; i < object.functions.size(); ++i) {
    std::vector<std::int64_t>& arcs = object.functions[i].arcs;
    for (std::size_t j = 0; j < arcs.size(); ++j) {
      // Added as unsigned, since overflow of a signed sum would be undefined; this one wraps.
      arcs[j] = static_cast<std::int64_t>(static_cast<std::uint64_t>(arcs[j]) +
                                          static_cast<std::uint64_t>(earlier.functions[i].arcs[j]));
    }
  }
  return true;
}

// Builds the path only and creates nothing. With folder "out", "/build/a.gcda" becomes out, build,
// a.gcda joined by the platform's separator, and "C:\build\a.gcda" gets an extra folder C in
// between. A relative name gives no path.
std::optional<std::u16string> gcda_path(const std::u16string& folder, std::string_view gcda_name) {
  if (gcda_name.size() > max_gcda_name || !gcda_name.ends_with(".gcda")) return std::nullopt;
  for (const char c : gcda_name) {
    if (!allowed_in_name(c)) return std::nullopt;
  }
  std::string_view rest = gcda_name;
  std::u16string path = folder;
  const bool drive = rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':' &&
                     (rest[2] == '/' || rest[2] == '\\');
  if (drive) {
    path += platform::folder_separator();
    path += static_cast<char16_t>(rest[0]);
    // Drops the letter and the colon but leaves the slash, so the loop below treats both forms
    // alike.
    rest.remove_prefix(2);
  } else if (rest.empty() || (rest[0] != '/' && rest[0] != '\\')) {
    return std::nullopt;
  }
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Leading and doubled slashes give empty components, which add nothing to the path.
    if (component.empty()) continue;
    // ".." would climb out of `folder`. A colon is accepted only in the drive prefix, already
    // removed here.
    if (component == "." || component == ".." || component.find(':') != std::string_view::npos) return std::nullopt;
    path += platform::folder_separator();
    path += platform::from_utf8(component);
  }
  return path;
}
