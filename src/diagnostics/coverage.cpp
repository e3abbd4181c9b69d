/*
 * Takes the gcov counters that a run left in the scene's memory and adds them to the .gcda files
 * under a folder. The symbol file, matched to the image by its SHA-256, tells where the counters
 * lie; all of them are read before a folder or lock file is made, so a failed read leaves the disk
 * as it was. Each object is then read back, summed and rewritten while one lock file is held,
 * since two runners doing this at once would lose counts. Failures go to stderr as single lines
 * and are not returned to the caller.
 */
#include "coverage.h"

#include <cstdio>
#include <memory>
#include <optional>

#include "platform.h"
#include "sha256.h"
#include "symbol_file.h"

namespace {

constexpr char16_t lock_file_name[] = u".devrunner-coverage.lock";
constexpr std::uint32_t coverage_wait_ms = 60000;

void say(const std::string& text) {
  std::fprintf(stderr, "devrunner: coverage %s\n", text.c_str());
  std::fflush(stderr);
}

// What stands where a .gcda file goes.
struct ExistingGcda {
  // The default makes an empty result mean absent. The first three kinds end in a write, the last
  // two leave the path alone.
  enum class Kind { absent, read, too_large, no_file, unreadable } kind = Kind::absent;
  std::string bytes;
};

ExistingGcda read_existing(const std::u16string& path) {
  const platform::FileInfo info = platform::stat_path(path);
  if (!info.exists) return {};
  if (!info.regular) return {ExistingGcda::Kind::no_file, {}};
  // The size is checked before the buffer is allocated, so a huge file costs no memory.
  if (info.size > max_gcda_size) return {ExistingGcda::Kind::too_large, {}};
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_regular_file(path), std::fclose);
  if (!file) return {ExistingGcda::Kind::unreadable, {}};
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  // A file that shrank since its size was taken reads short and counts as unreadable; an empty one
  // counts as read, with no bytes.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return {ExistingGcda::Kind::unreadable, {}};
  }
  return {ExistingGcda::Kind::read, std::move(bytes)};
}

// Earlier runs of the same compilation are summed in; a file of another
// compilation is replaced, as gcov replaces it, and one that is damaged or
// too large to be a runner's with a line. What is no file, or a file that
// cannot be read, is left as it is, with a line: the counts that it may hold
// are never lost without one.
void write_object(const std::u16string& folder, GcovObject& object) {
  if (const std::optional<std::string> refusal = refused_gcda_name(object.gcda_name)) {
    say(*refusal);
    return;
  }
  const std::optional<std::u16string> path = gcda_path(folder, object.gcda_name);
  if (!path) return;
  const std::string path_text = line_safe_text(platform::to_utf8(*path));
  const ExistingGcda existing = read_existing(*path);
  switch (existing.kind) {
    case ExistingGcda::Kind::absent:
      break;
    case ExistingGcda::Kind::read:
      if (add_gcda_counters(object, existing.bytes) == GcdaMerge::damaged) {
        say("replaces a .gcda file that is none of this compilation's: " + path_text);
      }
      break;
    case ExistingGcda::Kind::too_large:
      say("replaces a .gcda file larger than the " + std::to_string(max_gcda_size >> 20) +
          " MiB that a runner reads: " + path_text);
      break;
    case ExistingGcda::Kind::no_file:
      say("skips a .gcda path that holds no regular file: " + path_text);
      return;
    case ExistingGcda::Kind::unreadable:
      say("skips a .gcda file that cannot be read: " + path_text);
      return;
  }
  // With '/' as separator, "out/a/b.gcda" gives the parent "out/a". If that cannot be created, the
  // write is not tried.
  const std::size_t parent_end = path->find_last_of(platform::folder_separator());
  if (!platform::create_folders(path->substr(0, parent_end)) ||
      !platform::write_whole_file(*path, gcda_bytes(object))) {
    say("could not be written: " + path_text);
  }
}

// All or nothing: one section that cannot be read discards the objects of those before it. An
// empty list means that no section held counters, which is no error.
std::optional<std::vector<GcovObject>> read_counters(const CoverageScene& scene, const SymbolTable& symbols) {
  std::vector<GcovObject> objects;
  for (const SymbolSection& section : symbols.sections) {
    if (section.name != ".gcov_info" || section.area != DeviceArea::code) continue;
    std::string problem;
    std::optional<std::vector<GcovObject>> found =
        read_gcov_objects(scene.readable, scene.code_base + section.offset, section.size, problem);
    if (!found) {
      say("not written: " + problem);
      return std::nullopt;
    }
    for (GcovObject& object : *found) objects.push_back(std::move(object));
  }
  return objects;
}

// The lock file that runners writing into `folder` take turns on.
std::u16string lock_path_of(const std::u16string& folder) {
  return folder_without_trailing_separators(folder) + platform::folder_separator() + lock_file_name;
}

}  // namespace

std::u16string coverage_folder() { return platform::environment_variable(coverage_variable).value_or(u""); }

void write_coverage(const CoverageScene& scene) {
  const SymbolFileLoad symbols = load_symbol_file(scene.symbol_file, sha256(scene.image, scene.image_length));
  if (!symbols.table) {
    say("not written: no symbol file of this image at " + platform::to_utf8(scene.symbol_file));
    return;
  }
  std::optional<std::vector<GcovObject>> objects = read_counters(scene, *symbols.table);
  // A failed read has already printed its reason; an image without counters ends here silently.
  if (!objects || objects->empty()) return;
  if (!platform::create_folders(scene.folder)) {
    say("not written: the folder " + platform::to_utf8(scene.folder) + " cannot be created");
    return;
  }
  const std::u16string lock_path = lock_path_of(scene.folder);
  platform::LockResult locked = platform::LockResult::cannot_open;
  platform::FileLock lock = platform::lock_file(lock_path, coverage_wait_ms, locked);
  switch (locked) {
    case platform::LockResult::acquired:
      // One object that is skipped does not stop the rest.
      for (GcovObject& object : *objects) write_object(scene.folder, object);
      platform::unlock_file(lock);
      return;
    case platform::LockResult::timed_out:
      say("not written: another runner held the lock file " + platform::to_utf8(lock_path) + " too long");
      return;
    case platform::LockResult::cannot_open:
      break;
  }
  if (platform::stat_path(lock_path).exists) {
    say("not written: the lock file " + platform::to_utf8(lock_path) +
        " cannot be opened; every user of the folder must be able to read it (one left by another user?)");
  } else {
    say("not written: the lock file " + platform::to_utf8(lock_path) + " cannot be created");
  }
}
