/*
 * Exercises the coverage reader from both ends: .gcda bytes that libgcov's serialiser wrote, and a
 * hand-built image of device memory. The first tests start from sample_object, turn it into bytes
 * and parse or merge it; the device tests start from device_with_one_function and spoil one word
 * or pointer at a time. Each refusal case gets a fresh object or image, so a change never leaks
 * into the next case. The last test needs neither and checks only how names map to paths.
 */
#include "gcov_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform.h"

namespace {

// Covers the shapes a round trip could lose: a counter above 32 bits, a function listed without a
// description between two described ones, and counters that are all zero.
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

// Leaves gcda_name out, because parse_gcda is given only the file's bytes and not the name it was
// stored under.
void expect_same_counters(const GcovObject& a, const GcovObject& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.stamp, b.stamp);
  EXPECT_EQ(a.checksum, b.checksum);
  EXPECT_EQ(a.functions, b.functions);
}

TEST(GcovData, TheSerialisersFileReadsBackAsTheSameCounters) {
  const GcovObject object = sample_object();
  const std::optional<GcovObject> read = parse_gcda(gcda_bytes(object));
  ASSERT_TRUE(read);
  expect_same_counters(*read, object);
}

TEST(GcovData, AddsEarlierRunsOnlyOfTheSameCompilation) {
  GcovObject object = sample_object();
  ASSERT_TRUE(add_counters(object, sample_object()));
  // Each sum is twice the sample's counter; 0x100000003 doubled is 0x200000006, so the addition
  // has to be done in 64 bits.
  EXPECT_EQ(object.functions[0].arcs, (std::vector<std::int64_t>{2, 4, 0x200000006}));
  EXPECT_EQ(object.functions[2].arcs, (std::vector<std::int64_t>{0, 0}));

  // Every entry breaks one part of the match and leaves the rest equal, so a refusal can come only
  // from that part. The fifth changes just the counter count, from 3 to 4.
  const std::vector<std::function<void(GcovObject&)>> other_compilations = {
      [](GcovObject& o) { o.stamp += 1; },
      [](GcovObject& o) { o.checksum += 1; },
      [](GcovObject& o) { o.functions.pop_back(); },
      [](GcovObject& o) { o.functions[0].cfg_checksum += 1; },
      [](GcovObject& o) { o.functions[0].arcs.push_back(0); },
      [](GcovObject& o) { o.functions[1].described = true; },
  };
  for (std::size_t i = 0; i < other_compilations.size(); ++i) {
    GcovObject earlier = sample_object();
    other_compilations[i](earlier);
    GcovObject current = sample_object();
    EXPECT_FALSE(add_counters(current, earlier)) << i;
    // A mismatch in a later function must not leave earlier counters already added, so the object
    // is compared after the refusal too.
    expect_same_counters(current, sample_object());
  }
}

TEST(GcovData, AnythingButAWholeGcdaFileReadsAsNone) {
  const std::string whole = gcda_bytes(sample_object());
  // Tries every shorter length, 0 included, so cuts between two records are covered as well as
  // cuts inside one.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(parse_gcda(whole.substr(0, length))) << length;
  }
  std::string wrong_magic = whole;
  wrong_magic[0] ^= 1;
  EXPECT_FALSE(parse_gcda(wrong_magic));
  std::string unknown_tag = whole;
  // The file starts with four 32-bit words (magic, version, stamp, checksum), so byte 16 begins
  // the first record's tag and byte 19 is its high byte in little-endian order.
  unknown_tag[16 + 3] = 0x7f;
  EXPECT_FALSE(parse_gcda(unknown_tag));
}

// A firmware's coverage descriptions as the compiler lays them out for the
// device, at made-up device addresses.
struct DeviceImage {
  static constexpr std::uint32_t base = 0x10000;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x400, 0);
  // There is no bounds check: an address must leave room for four bytes below base + 0x400. The
  // host's byte order is used, which has to be little-endian like the device's.
  void word(std::uint32_t address, std::uint32_t value) { std::memcpy(&bytes[address - base], &value, 4); }
  void text(std::uint32_t address, const std::string& value) {
    std::memcpy(&bytes[address - base], value.c_str(), value.size() + 1);
  }
  // The range points into `bytes`, so the image must outlive it and `bytes` must not be resized
  // meanwhile.
  std::vector<DeviceRange> readable() const { return {{base, bytes.data(), static_cast<std::uint32_t>(bytes.size())}}; }
};

constexpr std::uint32_t list = 0x10000;
constexpr std::uint32_t info = 0x10010;
constexpr std::uint32_t name = 0x10100;
constexpr std::uint32_t functions = 0x10200;
constexpr std::uint32_t function = 0x10210;
constexpr std::uint32_t counters = 0x10300;

// Builds one object with two function entries. Pointers are 4 bytes here, so the merge function
// pointers fill info + 20 to info + 51, one for each counter kind, and only the first, for arcs,
// is set.
DeviceImage device_with_one_function() {
  DeviceImage device;
  device.word(list, info);
  device.word(info + 0, libgcov_version());
  device.word(info + 8, 0x12345678);
  device.word(info + 12, 0x9abcdef0);
  device.word(info + 16, name);
  device.word(info + 20, 0x10380);  // the arcs' merge function
  device.word(info + 52, 2);
  device.word(info + 56, functions);
  device.text(name, "/build/obj/main.gcda");
  device.word(functions, function);
  // A null entry: the reader must keep its place in the list as an undescribed function.
  device.word(functions + 4, 0);
  // The function's key points back to its own object, which marks it as owned by that object.
  device.word(function + 0, info);
  device.word(function + 4, 7);
  device.word(function + 8, 0x111);
  device.word(function + 12, 0x222);
  device.word(function + 16, 3);
  device.word(function + 20, counters);
  device.word(counters, 5);
  device.word(counters + 8, 6);
  // Counters are 64 bits wide with the low word first, so these two words make 0x100000001.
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
  // Readable memory ends at 0x10400. The first two cases start inside it and run out. The large
  // counts wrap in 32 bits: 0x40000000 pointers of 4 bytes, or 0x20000000 counters of 8, come to
  // 0. Two counters at 0xfffffff8 end at 8 after wrapping.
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
  // Three bytes cannot hold a whole pointer; in the next call the list starts inside the memory,
  // but its second pointer lies past the end.
  EXPECT_FALSE(read_gcov_objects(device.readable(), list, 3, problem));
  EXPECT_FALSE(read_gcov_objects(device.readable(), 0x10400 - 4, 8, problem));
}

TEST(GcovData, GcdaFilesLandBelowTheFolderAtTheirWholePath) {
  const std::u16string s(1, platform::folder_separator());
  EXPECT_EQ(gcda_path(u"cov", "/build/obj/main.gcda"), u"cov" + s + u"build" + s + u"obj" + s + u"main.gcda");
  EXPECT_EQ(gcda_path(u"cov", "//build//main.gcda"), u"cov" + s + u"build" + s + u"main.gcda");
  EXPECT_EQ(gcda_path(u"cov", "C:\\work\\main.gcda"), u"cov" + s + u"C" + s + u"work" + s + u"main.gcda");
  // In order: a relative path, "..", ".", a wrong ending, a colon inside a component, a drive
  // without a root, a control character and an empty name.
  for (const char* refused : {"build/main.gcda", "/build/../../etc/main.gcda", "/build/./main.gcda", "/build/main.gcno",
                              "/a:b/main.gcda", "C:main.gcda", "/build/ma\nin.gcda", ""}) {
    EXPECT_FALSE(gcda_path(u"cov", refused)) << refused;
  }
}

}  // namespace
