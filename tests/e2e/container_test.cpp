// The container checks, first-boot extension, master reset and image choice,
// seen from outside the runner: its messages, exit codes and what it leaves in
// the file.
#include <algorithm>
#include <functional>

#include "byte_order.h"
#include "container_builder.h"
#include "fifo_watch.h"
#include "firmware_header.h"
#include "harness.h"
#include "key_set.h"
#include "raw_image.h"

namespace {

using devkit::Bytes;
using Strings = std::vector<std::string>;

Bytes signed_image(const devkit::RawImageParts& parts) { return devkit::build_raw_image(parts, devkit::default_keys_dir()); }

devkit::RawImageParts small_image() {
  devkit::RawImageParts parts;
  parts.code = {0x01, 0xAA, 0x55, 0, 0, 0, 0};  // stored: the entry cell holds 0, so nothing is started
  parts.data = {0x01, 0x00, 0x00};
  return parts;
}

// With full_size false the container has its delivered form, which the runner extends on the first
// boot; with true it already has its final size.
devkit::ContainerRecipe recipe(bool full_size) {
  devkit::ContainerRecipe r;
  r.base_image = signed_image(small_image());
  r.full_size = full_size;
  return r;
}

Bytes build(const devkit::ContainerRecipe& r) { return devkit::build_container(r, devkit::default_keys_dir()); }

class Container : public e2e::RunnerTest {
 protected:
  // Writes the container first and lets the runner change it in place, so container_now gives the
  // state after the run. Extra arguments follow the fixed ones.
  e2e::RunResult run_on(const Bytes& container, std::vector<std::string> extra = {}) {
    place_file("Dev1/device.bin", container);
    std::vector<std::string> arguments{"-fw", "Dev1", "-uselogfile"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }
  Bytes container_now() const { return read_file("Dev1/device.bin"); }
};

// One damaged container and the log line it must cause. The container is made by a function, so it
// is built and signed when its test runs and not while the table is initialised.
struct Refusal {
  const char* name;
  Bytes (*make)();
  const char* message;
};

// Needs a size of at least 10: eight bytes of magic, then the major and minor version. The rest
// stays zero, so a refusal comes from the size or the version.
Bytes with_magic_and_version(std::size_t size, std::uint8_t minor) {
  Bytes bytes(size, 0);
  const std::string magic = "HXT3_CD_";
  std::copy(magic.begin(), magic.end(), bytes.begin());
  bytes[8] = 1;
  bytes[9] = minor;
  return bytes;
}

const Refusal refusals[] = {
    {"wrong magic", [] { return Bytes(17, 'x'); }, "Error: Device.bin not an HXT3 TAVO DEVICE file."},
    {"seventeen bytes", [] { return with_magic_and_version(17, 0); }, "Error: HXT3 TAVO DEVICE version not implemented."},
    {"no room for the fixed part", [] { return with_magic_and_version(528, 0); },
     "Error: HXT3 TAVO DEVICE version not implemented."},
    {"version 1.1",
     [] {
       // Byte 9 is the minor version, as in with_magic_and_version; the rest of the container
       // stays as built.
       Bytes c = build(recipe(true));
       c[9] = 1;
       return c;
     },
     "Error: HXT3 TAVO DEVICE version not implemented."},
    {"certificate changed",
     [] {
       // Flipping a bit changes the byte whatever it held, where storing a fixed value might
       // happen to match.
       Bytes c = build(recipe(true));
       c[300] ^= 1;
       return c;
     },
     "Error: HXT3 TAVO DEVICE device cert not ok."},
    {"device sizes changed",
     [] {
       Bytes c = build(recipe(true));
       c[450] ^= 1;
       return c;
     },
     "Error: HXT3 TAVO DEVICE device spec not ok."},
    {"longer than its full size",
     [] {
       // One byte past the full size is enough to be refused.
       Bytes c = build(recipe(true));
       c.push_back(0xFF);
       return c;
     },
     "Error: HXT3 TAVO DEVICE file size error."},
    {"delivered with a byte after the base image",
     [] {
       Bytes c = build(recipe(false));
       c.push_back(0);
       return c;
     },
     "Error: HXT3 TAVO DEVICE file size error."},
    {"delivered with a bad base image signature",
     [] {
       // In the delivered form the base image follows the fixed part, so this hits byte 300 of the
       // image. The expected message is the one for a wrong size, not the one for a bad signature.
       Bytes c = build(recipe(false));
       c[fixed_part_size + 300] ^= 1;
       return c;
     },
     "Error: HXT3 TAVO DEVICE file size error."},
    {"chosen slot badly signed",
     [] {
       devkit::ContainerRecipe r = recipe(true);
       r.slot1_image = signed_image(small_image());
       // The image is damaged after signing and before the container is built around it, so only
       // the slot's own signature is wrong.
       r.slot1_image[300] ^= 1;
       r.boot_control = {1, 1, 0};
       return build(r);
     },
     "Error: fw sign not ok."},
    {"chosen slot erased", [] {
       // Boot control names slot 2, but the recipe gives that slot no image.
       devkit::ContainerRecipe r = recipe(true);
       r.boot_control = {2, 2, 0};
       return build(r);
     },
     "Error: fw sign not ok."},
    {"data checksum wrong",
     [] {
       Bytes image = signed_image(small_image());
       // The data's place is read from the image's own big-endian header, so the row holds if the
       // code changes length.
       const auto offset = read_be32(image.data(), header_field::data_offset);
       image[offset + 1] ^= 1;
       // Signed again after the change: otherwise the signature check would refuse the image
       // before its checksum was looked at.
       devkit::sign_image(image, devkit::default_keys_dir());
       devkit::ContainerRecipe r = recipe(true);
       r.base_image = image;
       return build(r);
     },
     "Error firmware checksum not ok."},
};

class ContainerRefusal : public Container, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ContainerRefusal, IsReportedAndEndsTheRun) {
  const Bytes container = GetParam().make();
  const auto result = run_on(container);
  EXPECT_EQ(result.exit_code, 1);
  // The whole log is compared, so a refused run must not add the Terminate line that a completed
  // one writes.
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", GetParam().message}));
}

// GoogleTest finds this by the argument's type and prints the case's name instead of the struct's
// raw bytes.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

// Test names may hold only letters, digits and underscores, so spaces are replaced and dots
// dropped: "version 1.1" becomes version_11. Two names must not end up the same.
INSTANTIATE_TEST_SUITE_P(Cases, ContainerRefusal, ::testing::ValuesIn(refusals), [](const auto& info) {
  std::string name = info.param.name;
  std::replace(name.begin(), name.end(), ' ', '_');
  name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
  return name;
});

TEST_F(Container, DeliveredContainerIsExtendedAndErasedOnDisk) {
  const devkit::ContainerRecipe r = recipe(false);
  const devkit::ContainerLayout layout = devkit::container_layout(r);
  const Bytes delivered = build(r);
  // Master reset is asked for on purpose, to show that a container still in delivered form gets a
  // Fresh pass instead.
  const auto result = run_on(delivered, {"-master_reset"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", "Terminate."}));

  const Bytes after = container_now();
  ASSERT_EQ(after.size(), std::size_t{layout.sizes.storage_size_1} + layout.sizes.storage_size_2);
  EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), after.begin())) << "the delivered bytes stay";
  const std::size_t control = layout.map.nvol_area_offset;
  EXPECT_EQ(Bytes(after.begin() + static_cast<long>(control), after.begin() + static_cast<long>(control) + 3),
            (Bytes{0x80, 0, 0}))
      << "a Fresh pass, not the master reset asked for";
  // Everything added behind the delivered bytes must be erased, except the three boot control
  // bytes checked above.
  for (std::size_t i = delivered.size(); i < after.size(); ++i) {
    if (i >= control && i < control + 3) continue;
    ASSERT_EQ(after[i], 0xFF) << "at " << i;
  }
}

TEST_F(Container, MasterResetErasesSlotsAndNonVolatileData) {
  devkit::ContainerRecipe r = recipe(true);
  r.slot1_image = signed_image(small_image());
  r.boot_control = {0x01, 0x01, 0x01};
  Bytes container = build(r);
  const devkit::ContainerLayout layout = devkit::container_layout(r);
  const std::size_t control = layout.map.nvol_area_offset;
  // Fills all that follows the three control bytes with 0x5A, so that an erased byte, 0xFF, can be
  // told from a kept one.
  std::fill(container.begin() + static_cast<long>(control) + 3, container.end(), 0x5A);

  const auto result = run_on(container, {"-master_reset"});
  EXPECT_EQ(result.exit_code, 0);
  const Bytes after = container_now();
  ASSERT_EQ(after.size(), container.size());
  // Nothing before the alternate area may change, so the base image survives the reset.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + layout.map.alt_area_offset, container.begin()));
  EXPECT_TRUE(std::all_of(after.begin() + layout.map.alt_area_offset, after.begin() + static_cast<long>(control),
                          [](std::uint8_t b) { return b == 0xFF; }));
  // The first byte is 0x83 here, against 0x80 after the Fresh pass above.
  EXPECT_EQ(Bytes(after.begin() + static_cast<long>(control), after.begin() + static_cast<long>(control) + 3),
            (Bytes{0x83, 0, 0}));
  EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(control) + 3,
                         after.begin() + static_cast<long>(control) + 32,
                         container.begin() + static_cast<long>(control) + 3))
      << "the rest of the boot control block stays";
  // The boot control block takes 32 bytes: bytes 3 to 31 keep their 0x5A, and from 32 on the
  // non-volatile area is erased.
  EXPECT_TRUE(std::all_of(after.begin() + static_cast<long>(control) + 32, after.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(Container, PendingSlotSelectionIsTakenUp) {
  devkit::ContainerRecipe r = recipe(true);
  r.slot1_image = signed_image(small_image());
  // Slot 1 is requested but not yet taken up. After the run the first byte is unchanged and the
  // other two have both become 1; the slot needs a well signed image, or the run would be refused.
  r.boot_control = {0x81, 0xFF, 0x00};
  const Bytes container = build(r);
  const std::size_t control = devkit::container_layout(r).map.nvol_area_offset;
  EXPECT_EQ(run_on(container).exit_code, 0);
  const Bytes after = container_now();
  EXPECT_EQ(Bytes(after.begin() + static_cast<long>(control), after.begin() + static_cast<long>(control) + 3),
            (Bytes{0x81, 1, 1}));
}

TEST_F(Container, ImageWithAnUnknownHeaderVersionIsSkippedSilently) {
  devkit::RawImageParts parts = small_image();
  // Set before signing, so the signature fits the odd version and the version alone decides the
  // outcome.
  parts.header_version = 4;
  devkit::ContainerRecipe r = recipe(true);
  r.base_image = signed_image(parts);
  const auto result = run_on(build(r));
  EXPECT_EQ(result.exit_code, 0);
  // The log is that of an ordinary run: no message tells that the image was passed over.
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", "Terminate."}));
}

// A FIFO named like the unfinished-pass marker is no marker: the runner
// neither waits on it for a writer nor takes it for one.
TEST_F(Container, AFifoInTheMarkersPlaceIsNotRead) {
  const Bytes container = build(recipe(true));
  place_file("Dev1/device.bin", container);
  // Made before the runner starts, so the FIFO is already in place when the runner looks for a
  // marker.
  e2e::FifoWatch fifo(folder() / "Dev1" / "device.bin.unfinished", std::chrono::seconds(10));
  ASSERT_TRUE(fifo.made());
  // Passed by reference, so that the object questioned below is the one that took part in the run.
  const auto result = run({"-fw", "Dev1", "-uselogfile"}, std::ref(fifo));
  EXPECT_FALSE(fifo.held_up_the_runner());
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(log_entries("Dev1"), (Strings{"Started.", "Terminate."}));
  // Compared inside EXPECT_TRUE, so a failure does not print two whole containers.
  EXPECT_TRUE(container_now() == container);
}

}  // namespace
