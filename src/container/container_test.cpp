// The container checks, erasures and image choice on signed containers made
// by devkit's builder, through real files and mappings.
#include "container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "byte_order.h"
#include "container_builder.h"
#include "key_set.h"
#include "raw_image.h"
#include "unfinished_pass.h"

namespace {

namespace fs = std::filesystem;
using devkit::Bytes;

// The marker goes into both the code and the data, so images built with different markers differ
// in their bytes while their parts keep the same lengths. The result is signed with the default
// devkit keys, which the checks under test accept.
Bytes image_with_code(std::uint8_t marker) {
  devkit::RawImageParts parts;
  parts.code = {0x55, 0x89, 0xE5, marker, 0xC3};
  parts.data = {marker, 2, 3};
  parts.nvol_init = {0xAA};
  return devkit::build_raw_image(parts, devkit::default_keys_dir());
}

// With full_size false the container is in its delivered form, which ends with the last byte of
// the base image; with true it already has its full size, slots and non-volatile area included.
// The three markers keep the images distinct.
devkit::ContainerRecipe recipe(bool full_size) {
  devkit::ContainerRecipe r;
  r.base_image = image_with_code(0xB0);
  r.slot1_image = image_with_code(0xB1);
  r.slot2_image = image_with_code(0xB2);
  r.full_size = full_size;
  return r;
}

Bytes build(const devkit::ContainerRecipe& r) { return devkit::build_container(r, devkit::default_keys_dir()); }

// Each test writes its bytes to a real device.bin, runs passes over it through validate(), and
// then compares either the open mapping or the closed file. device_ stays open between calls, so
// consecutive validate() calls act on one mapping until write() or close_device_file() ends it.
class ContainerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the directory name, so tests running at the same time in separate
    // processes don't share a container or its marker.
    dir_ = fs::temp_directory_path() /
           ("container_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an aborted earlier run left behind; an old marker beside the container would
    // change the mode of the next pass.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "device.bin";
  }
  void TearDown() override {
    // The mapping and the handle go first, because Windows refuses to delete a file that is still
    // mapped or open.
    close_device_file(device_);
    // A test that stops at a failed ASSERT may not reach its own clear_faults(), and a fault still
    // set would then hit the next test.
    platform::clear_faults();
    fs::remove_all(dir_);
  }

  void write(const Bytes& bytes) {
    // The old mapping has to be gone before the file is truncated: Windows refuses to truncate a
    // mapped file, and on POSIX systems touching mapped pages beyond the new end raises a signal.
    close_device_file(device_);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // following open sees the whole file. A marker beside the container is left as it is.
    std::ofstream(path_, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                    static_cast<std::streamsize>(bytes.size()));
  }
  // Reads through the file system and not through the mapping. Close device_ first when the bytes
  // written by a pass are to be compared.
  Bytes read() const {
    std::ifstream in(path_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  ValidationOutcome validate(BootPassMode mode) {
    // Opens only a closed device. A test can therefore open it beforehand to set a fault or alter
    // device_.size, and a second call without a close repeats the pass on the same mapping. After
    // an extension, which closes the device, the next call opens it again at its new size.
    if (device_.file.handle < 0) {
      EXPECT_TRUE(open_device_file(path_.u16string(), device_));
    }
    return validate_container(path_.u16string(), device_, mode, sizes_);
  }
  // Runs one pass on `bytes` and expects it to fail with `message`, leaving the file as it was.
  void expect_refused(const Bytes& bytes, BootPassMode mode, const char16_t* message, const std::string& name) {
    write(bytes);
    const ValidationOutcome outcome = validate(mode);
    EXPECT_EQ(outcome.result, ValidationResult::failed) << name;
    // A null message is compared as an empty string, so a refusal without a text shows up as a
    // mismatch and not as a crash.
    EXPECT_EQ(std::u16string(outcome.message ? outcome.message : u""), message) << name;
    close_device_file(device_);
    EXPECT_TRUE(read() == bytes) << name << ": the file was changed";
  }
  // An address inside the current mapping, valid only until device_ is closed. Comparing
  // outcome.image with it proves which place in the file was chosen, not merely that the contents
  // match.
  const std::uint8_t* mapped(std::uint32_t offset) const { return device_.mapping.base + offset; }

  fs::path dir_;
  fs::path path_;
  DeviceFile device_;
  DeviceSizes sizes_;
};

// Each case damages one thing in an otherwise good container, and its message tells which check
// stopped it. A file of 17 bytes is the shortest that the open step lets through. Up to 528 bytes,
// exactly the fixed part, a file with the right magic gets the version message although its
// version bytes are right; byte 529 lets the signature checks run.
TEST_F(ContainerFile, FixedPartChecksInOrder) {
  const Bytes full = build(recipe(true));
  auto changed = [&](std::function<void(Bytes&)> change) {
    Bytes b = full;
    change(b);
    return b;
  };
  auto prefix = [&](std::size_t length) { return Bytes(full.begin(), full.begin() + length); };
  // One flipped bit is enough to break a signature. The offsets used below are first and last
  // bytes of the checked ranges, such as 288 and 383 for the certificate body, so a range that is
  // one byte short at either end would be noticed.
  auto flip = [&](std::size_t offset) { return changed([=](Bytes& b) { b[offset] ^= 0x01; }); };
  struct Case {
    std::string name;
    Bytes bytes;
    const char16_t* message;
  };
  const Case cases[] = {
      {"17 bytes, wrong magic", changed([](Bytes& b) { b.resize(17); b[0] = 'h'; }), magic_message},
      {"17 bytes, right magic", prefix(17), version_message},
      {"528 bytes", prefix(528), version_message},
      // One byte more passes both signatures and reaches the size checks.
      {"529 bytes", prefix(529), size_message},
      {"version 1.1", changed([](Bytes& b) { b[9] = 1; }), version_message},
      {"version 2.0", changed([](Bytes& b) { b[8] = 2; }), version_message},
      {"version 0.0", changed([](Bytes& b) { b[8] = 0; }), version_message},
      {"spec head", flip(256), spec_message},
      {"spec head end", flip(287), spec_message},
      {"certificate body", flip(288), certificate_message},
      {"certificate body end", flip(383), certificate_message},
      {"certificate signature", flip(447), certificate_message},
      {"device sizes", flip(448), spec_message},
      {"device sizes end", flip(463), spec_message},
      {"spec signature", flip(464), spec_message},
      {"longer than its full size", changed([](Bytes& b) { b.push_back(0xFF); }), size_message},
  };
  for (const Case& c : cases) expect_refused(c.bytes, BootPassMode::Normal, c.message, c.name);
}

TEST_F(ContainerFile, FieldsThatAreNotInterpretedChangeNothing) {
  Bytes bytes = build(recipe(true));
  // Bytes 10 and 15 lie between the version and the map; 16, 20 and 32 are map words 0, 1 and 4;
  // 44 is the first byte behind the seven words (16 + 7 * 4), and 255 the last before the spec
  // head. None of them is covered by a signature, so the pass must still be ready.
  for (std::uint32_t offset : {10u, 15u, 16u, 20u, 32u, 44u, 255u}) bytes[offset] ^= 0x5A;
  const std::uint32_t base = read_container_map(bytes.data()).base_image_offset;
  // The image's length is read from its own big-endian field at offset 24. For a length of 1000
  // the changed byte is number 935 of the image, the one just before its last 64 bytes.
  bytes[base + read_be32(bytes.data(), base + 24) - 65] ^= 0xFF;  // the image's unhashed trailer byte
  write(bytes);
  EXPECT_EQ(validate(BootPassMode::Normal).result, ValidationResult::ready);
}

TEST_F(ContainerFile, DeliveredContainerIsExtendedThenErasedInTheFreshPass) {
  const Bytes delivered = build(recipe(false));
  const Bytes full = build(recipe(true));
  const ContainerMap map = read_container_map(delivered.data());
  const std::uint32_t f = static_cast<std::uint32_t>(full.size());
  // A delivered container is extended whichever of these modes is asked for. The erasure is left
  // to the pass after it.
  for (BootPassMode mode : {BootPassMode::Normal, BootPassMode::MasterReset}) {
    write(delivered);
    EXPECT_EQ(validate(mode).result, ValidationResult::extended);
    EXPECT_LT(device_.file.handle, 0) << "the container stays closed after the extension";
    Bytes extended = read();
    // An ASSERT, because the comparison below reads delivered.size() bytes from the extended file
    // and needs them to be there.
    ASSERT_EQ(extended.size(), f);
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), extended.begin()));
  }

  // Whatever the new bytes hold, the Fresh pass erases them.
  Bytes dirty = read();
  // 0x3C is neither the erased value nor a likely fill of a grown file, so each byte that the
  // Fresh pass misses shows in the final comparison.
  std::fill(dirty.begin() + static_cast<std::ptrdiff_t>(delivered.size()), dirty.end(), 0x3C);
  write(dirty);
  const ValidationOutcome outcome = validate(BootPassMode::Fresh);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  // Bit 7 is the flag and the state number is 0: the mark of a first boot.
  EXPECT_EQ(outcome.boot_state, 0x80);
  EXPECT_EQ(outcome.image, mapped(map.base_image_offset));
  // Holds because the delivered form ends with the base image: its length is everything from its
  // offset to the end of the file.
  EXPECT_EQ(outcome.image_length, delivered.size() - map.base_image_offset);
  EXPECT_EQ(outcome.nvol_base, mapped(map.nvol_area_offset));
  EXPECT_EQ(sizes_.code_size, 0x100000u);
  EXPECT_EQ(full_size(sizes_), f);

  close_device_file(device_);
  Bytes expected = delivered;
  expected.resize(f, 0xFF);
  // Only the three interpreted bytes are set; the other 29 of the block keep the 0xFF of the
  // erasure.
  write_boot_control(expected.data() + map.nvol_area_offset, {0x80, 0, 0});
  EXPECT_TRUE(read() == expected);
}

// Before extending, a pass requires the base image to end exactly at the end of the file and to
// carry a good signature, and the full size to be usable. One byte too many or too few is refused
// alike. All of these give the size message, even the broken image signature, and leave the file
// untouched.
TEST_F(ContainerFile, DeliveredContainerThatCannotBeExtendedIsLeftAlone) {
  const Bytes delivered = build(recipe(false));
  const std::uint32_t m = read_container_map(delivered.data()).base_image_offset;
  auto changed = [&](std::function<void(Bytes&)> change) {
    Bytes b = delivered;
    change(b);
    return b;
  };
  auto with_sizes = [&](std::uint32_t s1, std::uint32_t s2) {
    return changed([=](Bytes& b) {
      DeviceSizes s = read_device_sizes(b.data());
      s.storage_size_1 = s1;
      s.storage_size_2 = s2;
      write_device_sizes(b.data(), s);
      // The sizes are covered by the spec signature, so the fixed part is signed again after they
      // are written. Without this the case would stop at the spec message and never reach the size
      // checks.
      devkit::sign_fixed_part(b, devkit::default_keys_dir());
    });
  };
  // The map is not covered by the signatures, so no new signing is needed. An offset of 0xFFFFFFF0
  // plus 24 would wrap to 8 in 32 bits, and an offset 27 bytes before the end leaves the length
  // field, bytes 24 to 27, one byte short.
  auto with_map = [&](std::function<void(ContainerMap&)> change) {
    return changed([=](Bytes& b) {
      ContainerMap map = read_container_map(b.data());
      change(map);
      write_container_map(b.data(), map);
    });
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"base image ends before the file", changed([](Bytes& b) { b.push_back(0); })},
      {"base image runs past the file", changed([](Bytes& b) { b.pop_back(); })},
      {"image_length 0", changed([=](Bytes& b) { write_be32(b.data(), m + 24, 0); })},
      {"base image signature", changed([=](Bytes& b) { b[m + 300] ^= 1; })},
      {"base image offset past the file", with_map([](ContainerMap& map) { map.base_image_offset = 0xFFFFFFF0; })},
      {"length field not inside the file",
       with_map([&](ContainerMap& map) { map.base_image_offset = static_cast<std::uint32_t>(delivered.size() - 27); })},
      {"boot control past the full size", with_map([](ContainerMap& map) { map.nvol_area_offset = 0x7FFFFF00; })},
      {"full size past 2 GiB", with_sizes(0x80000000, 0x1000)},
  };
  for (const Case& c : cases) expect_refused(c.bytes, BootPassMode::Normal, size_message, c.name);
}

TEST_F(ContainerFile, ExtensionFailuresGiveTheSizeMessage) {
  const Bytes delivered = build(recipe(false));
  for (platform::Operation op : {platform::Operation::open_file, platform::Operation::resize_file}) {
    write(delivered);
    // Opened here, before the fault is set, so that the fault strikes the extension's own open or
    // resize and not the first opening of the container.
    ASSERT_TRUE(open_device_file(path_.u16string(), device_));
    platform::fail_after(op);
    const ValidationOutcome outcome = validate(BootPassMode::Normal);
    // Cleared at once, or the open in the next round would fail as well.
    platform::clear_faults();
    EXPECT_EQ(outcome.result, ValidationResult::failed);
    EXPECT_EQ(std::u16string(outcome.message), size_message);
    EXPECT_LT(device_.file.handle, 0);
    EXPECT_EQ(read().size(), delivered.size());
  }
}

TEST_F(ContainerFile, FreshPassRefusesABaseImageRunningPastTheFile) {
  Bytes full = build(recipe(true));
  const std::uint32_t m = read_container_map(full.data()).base_image_offset;
  // The length is set to that of the whole file, but the image starts at m, so it would end m
  // bytes behind the file. The Fresh pass erases what follows the base image and so must refuse a
  // length it can't rely on; it reports the size message, not the signature one.
  write_be32(full.data(), m + 24, static_cast<std::uint32_t>(full.size()));
  expect_refused(full, BootPassMode::Fresh, size_message, "fresh");
}

TEST_F(ContainerFile, MasterResetErasesSlotsAndNonVolatileData) {
  devkit::ContainerRecipe r = recipe(true);
  Bytes bytes = build(r);
  const ContainerMap map = read_container_map(bytes.data());
  // The block gets the values 1 to 32, each different, so a change to any of the 29 uninterpreted
  // bytes would be seen. Its first three bytes read as state 1 with slot 2 selected, yet the reset
  // must boot the base image.
  for (std::uint32_t i = 0; i < boot_control_size; ++i) bytes[map.nvol_area_offset + i] = static_cast<std::uint8_t>(i + 1);
  std::fill(bytes.begin() + map.nvol_area_offset + boot_control_size, bytes.end(), 0x42);
  write(bytes);

  const ValidationOutcome outcome = validate(BootPassMode::MasterReset);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  EXPECT_EQ(outcome.boot_state, 0x83);
  EXPECT_EQ(outcome.image, mapped(map.base_image_offset));
  close_device_file(device_);

  Bytes expected = bytes;
  // The reset erases two ranges, the slots up to the non-volatile area and the data behind the
  // boot control block. The block between them is kept, apart from its first three bytes, which
  // become the mark 0x83: flag plus state 3.
  std::fill(expected.begin() + map.alt_area_offset, expected.begin() + map.nvol_area_offset, 0xFF);
  std::fill(expected.begin() + map.nvol_area_offset + boot_control_size, expected.end(), 0xFF);
  write_boot_control(expected.data() + map.nvol_area_offset, {0x83, 0, 0});
  EXPECT_TRUE(read() == expected);
}

// An offset of n - 31 leaves 31 bytes for the 32-byte boot control, and 0xFFFFFFF0 + 32 would wrap
// to 16. An alternate area behind the non-volatile one would turn the erase range round, and one
// at 100 would erase signed bytes of the fixed part. A Normal pass looks at the base image only
// once it is chosen, hence the signature message for that case.
TEST_F(ContainerFile, BadMapOffsetsAreRefusedBeforeAnythingIsWritten) {
  const Bytes full = build(recipe(true));
  const std::uint32_t n = static_cast<std::uint32_t>(full.size());
  auto with_map = [&](std::function<void(ContainerMap&)> change) {
    Bytes b = full;
    ContainerMap map = read_container_map(b.data());
    change(map);
    write_container_map(b.data(), map);
    return b;
  };
  struct Case {
    std::string name;
    Bytes bytes;
    BootPassMode mode;
    const char16_t* message;
  };
  const Case cases[] = {
      {"boot control past the file", with_map([=](ContainerMap& m) { m.nvol_area_offset = n - 31; }),
       BootPassMode::Normal, size_message},
      {"boot control offset wraps", with_map([](ContainerMap& m) { m.nvol_area_offset = 0xFFFFFFF0; }),
       BootPassMode::Fresh, size_message},
      {"alternate area behind the non-volatile area",
       with_map([](ContainerMap& m) { m.alt_area_offset = m.nvol_area_offset + 1; }), BootPassMode::MasterReset,
       size_message},
      {"alternate area inside the fixed part", with_map([](ContainerMap& m) { m.alt_area_offset = 100; }),
       BootPassMode::MasterReset, size_message},
      {"base image past the file", with_map([](ContainerMap& m) { m.base_image_offset = 0xFFFFFFFF; }),
       BootPassMode::Normal, image_signature_message},
  };
  for (const Case& c : cases) expect_refused(c.bytes, c.mode, c.message, c.name);
}

// Bit 7 of the state plays no part in the choice. For states 1 and 2 the select byte alone
// decides, so state 1 with select 2 boots slot 2, and an unknown select such as 7 falls back to
// the base image. In other states, 3 or 0x7F for instance, select is ignored and the base image
// boots.
TEST_F(ContainerFile, NormalPassChoosesTheImageFromBootControl) {
  // The values index offsets[] below, so both must keep the same order.
  enum Choice { base, slot1, slot2 };
  struct Case {
    std::uint8_t state;
    std::uint8_t select;
    Choice expected;
  };
  const Case cases[] = {
      {0x00, 1, base},  {0x80, 1, base},  {0x01, 1, slot1}, {0x81, 1, slot1}, {0x02, 2, slot2},
      {0x82, 2, slot2}, {0x01, 2, slot2}, {0x02, 1, slot1}, {0x03, 1, base},  {0x83, 2, base},
      {0x01, 7, base},  {0x02, 0, base},  {0x7F, 1, base},  {0xFF, 2, base},
  };
  const Bytes full = build(recipe(true));
  const ContainerMap map = read_container_map(full.data());
  // The offset of slot 2 is counted from the alternate area and not from the start of the file.
  const std::uint32_t offsets[] = {map.base_image_offset, map.alt_area_offset,
                                   map.alt_area_offset + map.alt_slot2_offset};
  for (const Case& c : cases) {
    Bytes bytes = full;
    // The third byte is set to 0x5A so that the comparison at the end of the loop also shows that
    // a plain choice doesn't touch boot_taken.
    write_boot_control(bytes.data() + map.nvol_area_offset, {c.state, c.select, 0x5A});
    write(bytes);
    const ValidationOutcome outcome = validate(BootPassMode::Normal);
    ASSERT_EQ(outcome.result, ValidationResult::ready) << int(c.state) << "/" << int(c.select);
    EXPECT_EQ(outcome.image, mapped(offsets[c.expected])) << int(c.state) << "/" << int(c.select);
    EXPECT_EQ(outcome.boot_state, c.state);
    close_device_file(device_);
    EXPECT_TRUE(read() == bytes) << "a plain choice writes nothing";
  }
}

// boot_mode() keeps the value 1 until the process ends, so a check for 0 would depend on running
// before this test.
TEST_F(ContainerFile, PendingSelectionIsTakenUpOnceAndSetsTheBootMode) {
  Bytes bytes = build(recipe(true));
  const ContainerMap map = read_container_map(bytes.data());
  write_boot_control(bytes.data() + map.nvol_area_offset, {0x81, 0xFF, 0});
  write(bytes);

  // The first pass turns select 0xFF into 1 and sets boot_taken. The second finds an ordinary
  // selection of slot 1, so it boots the same image and the control bytes stay as they are.
  for (int pass = 0; pass < 2; ++pass) {  // the second pass is a reboot on the same mapping
    const ValidationOutcome outcome = validate(BootPassMode::Normal);
    ASSERT_EQ(outcome.result, ValidationResult::ready);
    EXPECT_EQ(outcome.image, mapped(map.alt_area_offset));
    EXPECT_EQ(outcome.boot_state, 0x81);
    EXPECT_EQ(boot_mode(), 1u);
    const BootControl control = read_boot_control(mapped(map.nvol_area_offset));
    EXPECT_EQ(control.boot_select, 1);
    EXPECT_EQ(control.boot_taken, 1);
  }
}

TEST_F(ContainerFile, ChosenImageThatDoesNotFitOrVerifyIsRefused) {
  devkit::ContainerRecipe erased = recipe(true);
  erased.slot1_image.clear();
  const Bytes full = build(recipe(true));
  const ContainerMap map = read_container_map(full.data());
  auto selecting = [&](Bytes bytes, std::uint8_t state, std::uint8_t select) {
    write_boot_control(bytes.data() + map.nvol_area_offset, {state, select, 0});
    return bytes;
  };
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes bad_slot2 = selecting(full, 2, 2);
  // Changes a byte within the image, which still fits, so only the signature check can refuse it.
  bad_slot2[map.alt_area_offset + map.alt_slot2_offset + 300] ^= 1;
  Bytes far_slot2 = selecting(full, 2, 2);
  // Offset 40 is map word 6 (16 + 6 * 4), the slot 2 offset, little-endian. Added in 32 bits,
  // 0xFFFFFF00 would wrap to 256 bytes before the alternate area, a place inside the file; the sum
  // has to be refused, not wrapped.
  write_le32(far_slot2.data(), 40, 0xFFFFFF00);
  Bytes long_slot1 = selecting(full, 1, 1);
  write_be32(long_slot1.data(), map.alt_area_offset + 24, static_cast<std::uint32_t>(full.size()));
  const Case cases[] = {
      {"erased slot 1", selecting(build(erased), 1, 1)},
      {"slot 2 signature", bad_slot2},
      {"slot 2 offset past 4 GiB", far_slot2},
      {"slot 1 length past the file", long_slot1},
  };
  for (const Case& c : cases) expect_refused(c.bytes, BootPassMode::Normal, image_signature_message, c.name);

  // A pending selection of an erased slot is still taken up before the refusal.
  Bytes pending = selecting(build(erased), 1, 0xFF);
  // expect_refused() doesn't fit here, since the control bytes are written before the signature is
  // checked and the file does change. The line after the refusal reads them through the mapping,
  // so it needs device_ to be still open.
  write(pending);
  EXPECT_EQ(std::u16string(validate(BootPassMode::Normal).message), image_signature_message);
  EXPECT_EQ(read_boot_control(mapped(map.nvol_area_offset)).boot_select, 1);
}

TEST_F(ContainerFile, SizeIsTheSmallerOfTheRecordedAndTheMappedSize) {
  write(build(recipe(true)));
  ASSERT_TRUE(open_device_file(path_.u16string(), device_));
  // If the recorded size were used as it stands, the container would count as longer than its full
  // size and get the size message; ready shows that the mapped size was taken.
  device_.size += 4096;  // a stale, larger size must not let anything read past the mapping
  EXPECT_EQ(validate(BootPassMode::Normal).result, ValidationResult::ready);
}

// What an uninterrupted first boot leaves before the firmware runs: the
// delivered bytes, 0xFF behind them and the first-boot mark.
Bytes first_boot_result(const Bytes& delivered, std::uint32_t full, const ContainerMap& map) {
  Bytes expected = delivered;
  expected.resize(full, 0xFF);
  write_boot_control(expected.data() + map.nvol_area_offset, {0x80, 0, 0});
  return expected;
}

// Wherever a first boot was cut, the marker it made before its first write
// sends the next start through the rest of it; the Fresh pass keeps the
// marker for the caller, which clears it after the initial contents.
TEST_F(ContainerFile, FirstBootCutAnywhereIsFinishedByTheNextStart) {
  const Bytes delivered = build(recipe(false));
  const ContainerMap map = read_container_map(delivered.data());
  const std::uint32_t n = static_cast<std::uint32_t>(delivered.size());
  const std::uint32_t f = static_cast<std::uint32_t>(build(recipe(true)).size());
  const Bytes expected = first_boot_result(delivered, f, map);
  auto extended_to = [&](std::uint32_t length) {
    Bytes b = delivered;
    b.resize(length, 0);
    return b;
  };
  Bytes half_erased = extended_to(f);
  std::fill(half_erased.begin() + n, half_erased.begin() + (n + f) / 2, 0xFF);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"before the extension", delivered},
      {"one byte into the extension", extended_to(n + 1)},
      {"half way through the extension", extended_to((n + f) / 2)},
      {"one byte before the full size", extended_to(f - 1)},
      {"after the extension", extended_to(f)},
      {"half way through the erasure", half_erased},
  };
  for (const Case& c : cases) {
    write(c.bytes);
    ASSERT_EQ(mark_unfinished_pass(path_.u16string(), delivered.data(), n, BootPassMode::Fresh), MarkResult::written);
    ValidationOutcome outcome = validate(BootPassMode::Normal);
    if (outcome.result == ValidationResult::extended) outcome = validate(BootPassMode::Normal);
    ASSERT_EQ(outcome.result, ValidationResult::ready) << c.name;
    EXPECT_EQ(outcome.mode, BootPassMode::Fresh) << c.name;
    EXPECT_EQ(outcome.boot_state, 0x80) << c.name;
    EXPECT_TRUE(outcome.unfinished) << c.name;
    close_device_file(device_);
    EXPECT_TRUE(read() == expected) << c.name;
    EXPECT_TRUE(fs::exists(unfinished_pass_path(path_.u16string()))) << c.name;
    clear_unfinished_pass(path_.u16string());
  }

  // Without it, as before there was one: a file cut during its extension is
  // refused, and one cut after it boots as Normal with its new part never
  // erased, for ever.
  expect_refused(extended_to((n + f) / 2), BootPassMode::Normal, size_message, "no marker, short");
  write(extended_to(f));
  const ValidationOutcome unmarked = validate(BootPassMode::Normal);
  EXPECT_EQ(unmarked.mode, BootPassMode::Normal);
  EXPECT_EQ(unmarked.boot_state, 0);
}

TEST_F(ContainerFile, ExtensionMarksTheFirstBootBeforeItsFirstWrite) {
  const Bytes delivered = build(recipe(false));
  write(delivered);
  // The resize is the first change to the container. Making it fail shows that the marker was
  // written earlier, and that it names Fresh although the pass was started as Normal.
  platform::fail_after(platform::Operation::resize_file);
  EXPECT_EQ(validate(BootPassMode::Normal).result, ValidationResult::failed);
  platform::clear_faults();
  const std::optional<BootPassMode> unfinished =
      unfinished_pass(path_.u16string(), delivered.data(), static_cast<std::uint32_t>(delivered.size()));
  EXPECT_EQ(unfinished, BootPassMode::Fresh);
}

TEST_F(ContainerFile, MasterResetCutHalfWayIsFinishedByTheNextStart) {
  Bytes bytes = build(recipe(true));
  const ContainerMap map = read_container_map(bytes.data());
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  std::fill(bytes.begin() + map.nvol_area_offset + boot_control_size, bytes.end(), 0x42);
  write_boot_control(bytes.data() + map.nvol_area_offset, {0x01, 1, 1});
  Bytes expected = bytes;
  std::fill(expected.begin() + map.alt_area_offset, expected.begin() + map.nvol_area_offset, 0xFF);
  std::fill(expected.begin() + map.nvol_area_offset + boot_control_size, expected.end(), 0xFF);
  write_boot_control(expected.data() + map.nvol_area_offset, {0x83, 0, 0});

  // The slots are erased, the non-volatile data not yet, the mark not made.
  std::fill(bytes.begin() + map.alt_area_offset, bytes.begin() + map.nvol_area_offset, 0xFF);
  write(bytes);
  ASSERT_EQ(mark_unfinished_pass(path_.u16string(), bytes.data(), n, BootPassMode::MasterReset), MarkResult::written);
  const ValidationOutcome outcome = validate(BootPassMode::Normal);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  EXPECT_EQ(outcome.mode, BootPassMode::MasterReset);
  EXPECT_EQ(outcome.boot_state, 0x83);
  EXPECT_TRUE(outcome.unfinished);
  close_device_file(device_);
  EXPECT_TRUE(read() == expected);
}

TEST_F(ContainerFile, MarkerOfAnotherContainerIsIgnored) {
  devkit::ContainerRecipe other = recipe(true);
  other.base_image = image_with_code(0xC0);
  const Bytes other_bytes = build(other);
  const Bytes bytes = build(recipe(true));
  write(bytes);
  ASSERT_EQ(mark_unfinished_pass(path_.u16string(), other_bytes.data(),
                                   static_cast<std::uint32_t>(other_bytes.size()), BootPassMode::Fresh), MarkResult::written);
  const ValidationOutcome outcome = validate(BootPassMode::Normal);
  ASSERT_EQ(outcome.result, ValidationResult::ready);
  EXPECT_EQ(outcome.mode, BootPassMode::Normal);
  EXPECT_FALSE(outcome.unfinished);
  close_device_file(device_);
  EXPECT_TRUE(read() == bytes);
}

}  // namespace
