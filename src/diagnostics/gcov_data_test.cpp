/*
 * Checks the coverage code from both ends: reading a firmware's counter descriptions out of device
 * memory, and merging, naming and placing the .gcda files made from them. The merge tests
 * serialise an object with gcda_bytes, change the object or the bytes, and feed the result to
 * add_gcda_counters. The reading tests build a small device memory by hand, spoil one thing in it
 * and expect read_gcov_objects to refuse it with a reason. The last tests need only strings, since
 * the path and name functions touch no file.
 */
#include "gcov_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform.h"

namespace {

// Three entries for the merge to tell apart: a function with counters, one listed but not
// described, and one whose counters are all zero. The counter 0x100000003 does not fit 32 bits, so
// a sum that dropped the high word would show.
GcovObject sample_object() {
  GcovObject object;
  object.gcda_name = "/build/obj/main.gcda";
  object.version = libgcov_version() + 0x100;  // another minor version: the same layout
  object.stamp = 0x12345678;
  object.checksum = 0x9abcdef0;
  object.functions = {{true, 7, 0x111, 0x222, {1, 2, 0x100000003}},
                      {false, 0, 0, 0, {}},
                      {true, 9, 0x333, 0x444, {0, 0}}};
  return object;
}

// GcovObject has no comparison of its own, so its fields are compared one by one; gcda_name is
// left out.
void expect_same_counters(const GcovObject& a, const GcovObject& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.stamp, b.stamp);
  EXPECT_EQ(a.checksum, b.checksum);
  EXPECT_EQ(a.functions, b.functions);
}

// The value's four bytes in the host's own order, for building .gcda records by hand.
std::string word(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

TEST(GcovData, AddsTheSerialisersFileOnlyOfTheSameCompilation) {
  GcovObject object = sample_object();
  // The file holds the same counts as the object, so each counter doubles: 0x100000003 becomes
  // 0x200000006, and the zeros stay zero.
  ASSERT_EQ(add_gcda_counters(object, gcda_bytes(sample_object())), GcdaMerge::added);
  EXPECT_EQ(object.functions[0].arcs, (std::vector<std::int64_t>{2, 4, 0x200000006}));
  EXPECT_EQ(object.functions[2].arcs, (std::vector<std::int64_t>{0, 0}));

  // A different stamp or checksum means another compilation, whose file may be replaced. With
  // those equal, any difference in the functions, their checksums or their counter counts can only
  // mean a file that does not belong, hence damaged.
  const struct {
    std::function<void(GcovObject&)> change;
    GcdaMerge merge;
  } others[] = {
      {[](GcovObject& o) { o.stamp += 1; }, GcdaMerge::other_compilation},
      {[](GcovObject& o) { o.checksum += 1; }, GcdaMerge::other_compilation},
      {[](GcovObject& o) { o.functions.pop_back(); }, GcdaMerge::damaged},
      {[](GcovObject& o) { o.functions.push_back(o.functions[0]); }, GcdaMerge::damaged},
      {[](GcovObject& o) { o.functions[0].cfg_checksum += 1; }, GcdaMerge::damaged},
      {[](GcovObject& o) { o.functions[0].arcs.push_back(0); }, GcdaMerge::damaged},
      {[](GcovObject& o) { o.functions[2].arcs.pop_back(); }, GcdaMerge::damaged},
      {[](GcovObject& o) { o.functions[1].described = true; }, GcdaMerge::damaged},
  };
  for (std::size_t i = 0; i < std::size(others); ++i) {
    GcovObject earlier = sample_object();
    // The change goes into the object that is serialised, so the file differs while the object
    // merged into is the plain sample.
    others[i].change(earlier);
    GcovObject current = sample_object();
    EXPECT_EQ(add_gcda_counters(current, gcda_bytes(earlier)), others[i].merge) << i;
    // A refused file must leave no trace, even where its first function matched and only a later
    // one did not.
    expect_same_counters(current, sample_object());
  }
}

TEST(GcovData, AnythingButAWholeGcdaFileOfTheObjectIsDamaged) {
  const std::string whole = gcda_bytes(sample_object());
  // Tries each cut from the empty file to one byte short of the whole. Late cuts come after the
  // first function's counters have been read in full, so the merge has to check the whole file
  // before it adds anything to the object.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    GcovObject object = sample_object();
    EXPECT_EQ(add_gcda_counters(object, whole.substr(0, length)), GcdaMerge::damaged) << length;
    expect_same_counters(object, sample_object());
  }
  std::string wrong_magic = whole;
  wrong_magic[0] ^= 1;
  std::string unknown_tag = whole;
  // The file header takes 16 bytes, so on a little-endian host byte 16 + 3 is the top byte of the
  // first record's tag.
  unknown_tag[16 + 3] = 0x7f;
  for (const std::string& bytes : {wrong_magic, unknown_tag}) {
    GcovObject object = sample_object();
    EXPECT_EQ(add_gcda_counters(object, bytes), GcdaMerge::damaged);
  }
}

// Lengths in a file are bounded by the object and the file: 48 bytes that
// claim 2 GiB of counters, all zero, ask for nothing.
TEST(GcovData, AFilesLengthsAreNeverTrustedBeyondTheObject) {
  GcovObject object = sample_object();
  const GcovFunction& first = object.functions[0];
  const std::string header = gcda_bytes(object).substr(0, 16);
  // A genuine function record, three words (12 bytes) long, with the first function's own values,
  // so that the refusal comes from the counter record after it.
  const std::string function = word(0x01000000) + word(12) + word(first.ident) + word(first.lineno_checksum) +
                               word(first.cfg_checksum);
  // The first function has three counters, 24 bytes. Taken as signed, 0x80000000 is a negative
  // length of 2 GiB, 0x7ffffff8 is just under 2 GiB, and 0xfffffff0 is -16, the size of two
  // counters. None of them matches 24.
  for (const std::uint32_t length : {0x80000000u, 0x7ffffff8u, 0xfffffff0u}) {
    const std::string bytes = header + function + word(0x01a10000) + word(length) + word(0);
    // 16 bytes of header, 20 of function record, and 12 for the counter record's tag, length and
    // single word of data.
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(add_gcda_counters(object, bytes), GcdaMerge::damaged) << length;
    // The two records once more, 80 bytes in all, so that the false length is also met with
    // further data behind it.
    EXPECT_EQ(add_gcda_counters(object, bytes + bytes.substr(16)), GcdaMerge::damaged) << length;
  }
  expect_same_counters(object, sample_object());
}

// A firmware's coverage descriptions as the compiler lays them out for the
// device, at made-up device addresses.
struct DeviceImage {
  static constexpr std::uint32_t base = 0x10000;
  // 0x400 bytes, so the readable addresses run from 0x10000 up to, but not including, 0x10400. The
  // tests place their bad pointers around that end.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x400, 0);
  // Does not check the address: all four bytes must lie within `bytes`. A test that needs more
  // room resizes `bytes` first.
  void word(std::uint32_t address, std::uint32_t value) { std::memcpy(&bytes[address - base], &value, 4); }
  void text(std::uint32_t address, const std::string& value) {
    // The extra byte is the terminating zero, by which a reader finds the name's end.
    std::memcpy(&bytes[address - base], value.c_str(), value.size() + 1);
  }
  // The range points into `bytes`, so it holds only while this image lives and `bytes` is not
  // resized.
  std::vector<DeviceRange> readable() const { return {{base, bytes.data(), static_cast<std::uint32_t>(bytes.size())}}; }
};

// Where the parts lie: the pointer list names `info`, which names the file name and the function
// list; that names `function`, which names its counters. The gaps between them leave room for each
// part.
constexpr std::uint32_t list = 0x10000;
constexpr std::uint32_t info = 0x10010;
constexpr std::uint32_t name = 0x10100;
constexpr std::uint32_t functions = 0x10200;
constexpr std::uint32_t function = 0x10210;
constexpr std::uint32_t counters = 0x10300;

DeviceImage device_with_one_function() {
  DeviceImage device;
  device.word(list, info);
  device.word(info + 0, libgcov_version());
  device.word(info + 8, 0x12345678);
  device.word(info + 12, 0x9abcdef0);
  device.word(info + 16, name);
  device.word(info + 20, 0x10380);  // the arcs' merge function
  // The words from +20 up to here are the merge functions, one for each kind of counter. Only the
  // first is set, which marks an object with arc counters alone.
  device.word(info + 52, 2);
  device.word(info + 56, functions);
  device.text(name, "/build/obj/main.gcda");
  device.word(functions, function);
  // A null entry: the object lists this function without describing it.
  device.word(functions + 4, 0);
  // The function's record points back to the object that owns it; an entry owned by another object
  // counts as not described.
  device.word(function + 0, info);
  device.word(function + 4, 7);
  device.word(function + 8, 0x111);
  device.word(function + 12, 0x222);
  device.word(function + 16, 3);
  device.word(function + 20, counters);
  // Counters are 64 bits wide, low word first. The first two have a zero high word; the third has
  // 1 in both words, which reads as 0x100000001.
  device.word(counters, 5);
  device.word(counters + 8, 6);
  device.word(counters + 16, 1);
  device.word(counters + 20, 1);
  return device;
}

TEST(GcovData, ReadsTheDescriptionsOutOfTheDevicesMemory) {
  const DeviceImage device = device_with_one_function();
  std::string problem;
  const auto objects = read_gcov_objects(device.readable(), list, 4, problem);
  ASSERT_TRUE(objects) << problem;
  ASSERT_EQ(objects->size(), 1u);
  const GcovObject& object = objects->front();
  EXPECT_EQ(object.gcda_name, "/build/obj/main.gcda");
  EXPECT_EQ(object.stamp, 0x12345678u);
  ASSERT_EQ(object.functions.size(), 2u);
  EXPECT_EQ(object.functions[0], (GcovFunction{true, 7, 0x111, 0x222, {5, 6, 0x100000001}}));
  EXPECT_FALSE(object.functions[1].described);
}

TEST(GcovData, RefusesDescriptionsThatLeaveTheReadableMemoryOrAnotherLayout) {
  // Several values are chosen to overflow 32-bit arithmetic. 0x40000000 list entries of 4 bytes,
  // or 0x20000000 counters of 8, come to 2^32 bytes, which wraps to 0 and would look as if it
  // fitted. Two counters at 0xfffffff8 end at address 8 after wrapping. The unterminated name has
  // two letters before the memory ends, and the first description has 8 readable bytes where it
  // needs 60.
  const struct {
    const char* says;
    std::function<void(DeviceImage&)> spoil;
  } cases[] = {
      {"description outside", [](DeviceImage& d) { d.word(list, 0x10400 - 8); }},
      {"name unterminated", [](DeviceImage& d) { d.word(info + 16, 0x10400 - 2); d.word(0x10400 - 4, 0x41414141); }},
      {"name pointer outside", [](DeviceImage& d) { d.word(info + 16, 0x20000); }},
      {"function list too long", [](DeviceImage& d) { d.word(info + 52, 0x40000000); }},
      {"function outside", [](DeviceImage& d) { d.word(functions, 0xfffffff0); }},
      {"counters outside", [](DeviceImage& d) { d.word(function + 16, 0x20000000); }},
      {"counters wrap around", [](DeviceImage& d) { d.word(function + 20, 0xfffffff8); d.word(function + 16, 2); }},
      {"another major GCC", [](DeviceImage& d) { d.word(info, libgcov_version() + 0x01000000); }},
      {"value profiling", [](DeviceImage& d) { d.word(info + 24, 0x10380); }},
  };
  for (const auto& c : cases) {
    DeviceImage device = device_with_one_function();
    c.spoil(device);
    std::string problem;
    EXPECT_FALSE(read_gcov_objects(device.readable(), list, 4, problem)) << c.says;
    EXPECT_FALSE(problem.empty()) << c.says;
  }
  std::string problem;
  const DeviceImage device = device_with_one_function();
  // Three bytes hold no whole 4-byte pointer.
  EXPECT_FALSE(read_gcov_objects(device.readable(), list, 3, problem));
  // The list starts in the last readable word, and its second pointer lies past the end.
  EXPECT_FALSE(read_gcov_objects(device.readable(), 0x10400 - 4, 8, problem));
}

// Entries that name one counter block again and again would take the square
// of the memory; together the records never take more than it holds.
TEST(GcovData, RefusesDescriptionsThatNameMoreThanTheMemoryHolds) {
  DeviceImage device = device_with_one_function();
  device.word(function + 16, 0x200 / 8);  // half the memory
  device.word(function + 20, DeviceImage::base);
  std::string problem;
  // Naming half the memory once is accepted, although these counters overlap the descriptions
  // themselves: overlap alone is no reason to refuse.
  ASSERT_TRUE(read_gcov_objects(device.readable(), list, 4, problem)) << problem;

  constexpr std::uint32_t long_list = 0x10300;
  device.word(info + 52, 0x40);
  device.word(info + 56, long_list);
  // 64 entries name the same function with its 512 bytes of counters: 32 KiB of records out of 1
  // KiB of memory.
  for (std::uint32_t i = 0; i < 0x40; ++i) device.word(long_list + 4 * i, function);
  EXPECT_FALSE(read_gcov_objects(device.readable(), list, 4, problem));
  EXPECT_NE(problem.find("more than the firmware's memory holds"), std::string::npos) << problem;

  device = device_with_one_function();
  // The same repetition one level up: 64 list entries name one description. At 60 bytes each, the
  // descriptions alone would come to 3840 bytes, against 1024 readable.
  for (std::uint32_t i = 0; i < 0x40; ++i) device.word(DeviceImage::base + 0x300 + 4 * i, info);
  EXPECT_FALSE(read_gcov_objects(device.readable(), DeviceImage::base + 0x300, 0x100, problem));
}

// A list of null entries takes a few bytes of the device for each, and far
// more in the runner for the record and the .gcda record of each: an entry
// costs what the function description it stands for would.
TEST(GcovData, RefusesAListOfMoreFunctionsThanTheMemoryHoldsDescriptionsOf) {
  DeviceImage device = device_with_one_function();
  device.bytes.resize(0x800);
  constexpr std::uint32_t null_list = 0x10400;
  // 128 entries fill only 512 bytes of the list, and the resize has left them zero. At the 24
  // bytes of a function's description each, they cost 3072, more than the 2048 readable.
  device.word(info + 52, 0x80);
  device.word(info + 56, null_list);
  std::string problem;
  EXPECT_FALSE(read_gcov_objects(device.readable(), list, 4, problem)) << "0x80 null entries in 0x800 bytes";
  EXPECT_NE(problem.find("more than the firmware's memory holds"), std::string::npos) << problem;
}

// No .gcda file is written that a runner would not read back: one function
// with 64 MiB of counters, all in the device's memory, is refused.
TEST(GcovData, RefusesAnObjectWhoseGcdaFileWouldBeLargerThanARunnerReads) {
  DeviceImage device = device_with_one_function();
  // The counters alone take exactly max_gcda_size, so the header and the record around them push
  // the file over the limit.
  const std::uint32_t arcs = max_gcda_size / 8;
  device.bytes.resize(device.bytes.size() + std::size_t{arcs} * 8);
  device.word(function + 16, arcs);
  device.word(function + 20, DeviceImage::base + 0x400);
  std::string problem;
  EXPECT_FALSE(read_gcov_objects(device.readable(), list, 4, problem));
  // The memory does hold all these counters, so the message must give the file's size as the
  // reason, not the memory's.
  EXPECT_NE(problem.find("64 MiB"), std::string::npos) << problem;
}

// A function without counters: none are read, wherever its pointer points.
TEST(GcovData, AFunctionWithoutCountersHasNone) {
  // Address 0 lies outside the readable memory, so a pointer check made before looking at the
  // count would refuse this function.
  for (const std::uint32_t values : {counters, 0u}) {
    DeviceImage device = device_with_one_function();
    device.word(function + 16, 0);
    device.word(function + 20, values);
    std::string problem;
    const auto objects = read_gcov_objects(device.readable(), list, 4, problem);
    ASSERT_TRUE(objects) << problem;
    EXPECT_EQ(objects->front().functions[0], (GcovFunction{true, 7, 0x111, 0x222, {}})) << values;
  }
}

TEST(GcovData, GcdaFilesLandBelowTheFolderAtTheirWholePath) {
  const std::u16string s(1, platform::folder_separator());
  EXPECT_EQ(gcda_path(u"cov", "/build/obj/main.gcda"), u"cov" + s + u"build" + s + u"obj" + s + u"main.gcda");
  EXPECT_EQ(gcda_path(u"cov", "//build//main.gcda"), u"cov" + s + u"build" + s + u"main.gcda");
  EXPECT_EQ(gcda_path(u"cov", "C:\\work\\main.gcda"), u"cov" + s + u"C" + s + u"work" + s + u"main.gcda");
  // The folder's own separator is dropped before the name is joined; otherwise the path would
  // start with two, which Windows takes for a network path.
  EXPECT_EQ(gcda_path(s, "/build/main.gcda"), s + u"build" + s + u"main.gcda") << "no network path";
  // Windows takes "/" for a separator too: DIR=/ is the root there as well.
  EXPECT_EQ(gcda_path(u"/", "/build/main.gcda"), s + u"build" + s + u"main.gcda") << "no network path";
  EXPECT_EQ(gcda_path(u"cov" + s, "/build/main.gcda"), u"cov" + s + u"build" + s + u"main.gcda");
  // In order: a relative path, "..", ".", another extension, a colon that belongs to no drive, a
  // drive without a separator after it, a control character, and an empty name.
  for (const char* refused : {"build/main.gcda", "/build/../../etc/main.gcda", "/build/./main.gcda", "/build/main.gcno",
                              "/a:b/main.gcda", "C:main.gcda", "/build/ma\nin.gcda", ""}) {
    EXPECT_FALSE(gcda_path(u"cov", refused)) << refused;
  }
}

TEST(GcovData, WindowsDeviceNamesAreNeverWritten) {
  // What counts is the part of a component before its first dot, with trailing spaces ignored, as
  // in "prn .c.gcda". Folders count as much as the file's own name.
  for (const char* device : {"/src/aux.gcda", "/src/aux.c.gcda", "/src/NUL.gcda", "/con/main.gcda", "/src/Com1.x.gcda",
                             "/src/lpt9.gcda", "/src/prn .c.gcda", "C:\\nul\\main.gcda", "/src/com\xc2\xb9.gcda",
                             "/src/conin$.gcda", "/src/COM0.gcda"}) {
    EXPECT_TRUE(names_windows_device(device)) << device;
    EXPECT_FALSE(gcda_path(u"cov", device)) << device;
  }
  // Near misses that must still be written: a device name that is only a prefix, two digits or no
  // digit after COM or LPT, and "aux" after the first dot.
  for (const char* plain : {"/src/auxiliary.gcda", "/src/con_main.gcda", "/src/com10.gcda", "/src/lpt.gcda",
                            "/src/main.aux.gcda", "/nulls/main.gcda", "/src/comx.gcda"}) {
    EXPECT_FALSE(names_windows_device(plain)) << plain;
    EXPECT_TRUE(gcda_path(u"cov", plain)) << plain;
  }
}

// A refused name is told in a line that it cannot break or end: a firmware
// could otherwise write lines of its own ("write events: 5") that a sweep reads.
TEST(GcovData, ARefusedNameIsToldInALineThatItCannotBreak) {
  // The first name is also a Windows device, "aux", yet it is reported for its control characters,
  // so that check comes first. In the last name \xc3 opens a two-byte character that "(" cannot
  // continue: only \xc3 is escaped and "(" stays.
  const struct {
    std::string name;
    const char* reason;
    const char* shown;
  } cases[] = {
      {"/x/aux.c\nwrite events: 5.gcda", "holds control characters", "/x/aux.c\\nwrite events: 5.gcda"},
      {"/x/a\r\x1b[2K\x7f.gcda", "holds control characters", "/x/a\\r\\x1b[2K\\x7f.gcda"},
      {"/x/a\xc2\x85" "b.gcda", "holds control characters", "/x/a\\u0085b.gcda"},
      {"/x/a\xe2\x80\xa8.gcda", "holds control characters", "/x/a\\u2028.gcda"},
      {"/x/aux.gcda", "names a Windows device", "/x/aux.gcda"},
      {"/x/aux.\xff\xc3.gcda", "names a Windows device", "/x/aux.\\xff\\xc3.gcda"},
      {"x/main\xc3\x28.gcda", "is no absolute path in the folder", "x/main\\xc3(.gcda"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> refusal = refused_gcda_name(c.name);
    ASSERT_TRUE(refusal) << c.shown;
    EXPECT_EQ(*refusal, std::string("skips a .gcda name that ") + c.reason + ": " + c.shown);
  }
  EXPECT_FALSE(refused_gcda_name("/src/caf\xc3\xa9/main.gcda"));
  // The bytes 0x98 and 0x80 would be control codes on their own, but here they are part of a
  // well-formed four-byte character and stay as they are.
  EXPECT_EQ(line_safe_text("/src/caf\xc3\xa9/m\xf0\x9f\x98\x80.gcda"), "/src/caf\xc3\xa9/m\xf0\x9f\x98\x80.gcda");
  // An encoded surrogate and an overlong "/" are not well-formed UTF-8, so each of their bytes is
  // escaped. The backslash in the text is not doubled, so the escaped form cannot be turned back
  // into the original without doubt.
  EXPECT_EQ(line_safe_text("\xed\xa0\x80\xc0\xaf\tC:\\x"), "\\xed\\xa0\\x80\\xc0\\xaf\\tC:\\x");
}

}  // namespace
