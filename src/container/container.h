#pragma once
// The device container ("device.bin"): a signed fixed part (magic, version,
// map, device certificate, device specification), a signed base firmware
// image, two alternate image slots and the non-volatile area, whose first 32
// bytes are the boot control block. The runner maps the whole file read/write;
// the mapping is the device's serial flash.
//
// Every offset and length taken from the file is checked against the size
// that is actually mapped before it is used: a damaged container is refused
// with one of the messages below, never read or written outside the mapping.

#include <cstdint>
#include <string>

#include "device_sizes.h"
#include "platform.h"

// ---- Layout -------------------------------------------------------------------
inline constexpr char container_magic[8] = {'H', 'X', 'T', '3', '_', 'C', 'D', '_'};
inline constexpr std::uint8_t container_major = 1;
inline constexpr std::uint8_t container_minor = 0;
inline constexpr std::uint32_t container_map_offset = 16;
inline constexpr std::uint32_t container_map_end = container_map_offset + 7 * 4;  // the map's seven words
inline constexpr std::uint32_t spec_head_offset = 256;  // what the certificate and spec checks take
inline constexpr std::uint32_t device_sizes_offset = 448;
inline constexpr std::uint32_t fixed_part_size = 528;
inline constexpr std::uint32_t boot_control_size = 32;
inline constexpr std::uint32_t image_length_offset = 24;  // big-endian, inside every image

// The map at offset 16: seven little-endian words, four of them used.
struct ContainerMap {
  std::uint32_t base_image_offset = 0;  // word 2
  std::uint32_t alt_area_offset = 0;    // word 3: alternate slot 1
  std::uint32_t nvol_area_offset = 0;   // word 5: boot control, then non-volatile data
  std::uint32_t alt_slot2_offset = 0;   // word 6: counted from alt_area_offset
};
ContainerMap read_container_map(const std::uint8_t* container);
void write_container_map(std::uint8_t* container, const ContainerMap& map);

// Big-endian, at offset 448.
DeviceSizes read_device_sizes(const std::uint8_t* container);
void write_device_sizes(std::uint8_t* container, const DeviceSizes& sizes);
// storage_size_1 + storage_size_2, added as unsigned 32-bit values.
std::uint32_t full_size(const DeviceSizes& sizes);

// The first three bytes of the 32-byte block at nvol_area_offset; the other
// 29 are not interpreted.
struct BootControl {
  std::uint8_t boot_state = 0;   // bit 7 a flag, bits 0..6 the state number
  std::uint8_t boot_select = 0;  // for states 1 and 2: 1 slot 1, 2 slot 2, 0xFF pending slot 1
  std::uint8_t boot_taken = 0;
};
BootControl read_boot_control(const std::uint8_t* block);
void write_boot_control(std::uint8_t* block, const BootControl& control);

// ---- Messages (UTF-16, reported by the caller) --------------------------------
inline constexpr char16_t missing_message[] = u"Error: can't find device.bin";
inline constexpr char16_t too_short_message[] = u"Error: device.bin not an HXT3 TAVO DEVICE file.";
inline constexpr char16_t open_failed_message[] = u"Error: can't load Device.bin";
inline constexpr char16_t magic_message[] = u"Error: Device.bin not an HXT3 TAVO DEVICE file.";
inline constexpr char16_t version_message[] = u"Error: HXT3 TAVO DEVICE version not implemented.";
inline constexpr char16_t certificate_message[] = u"Error: HXT3 TAVO DEVICE device cert not ok.";
inline constexpr char16_t spec_message[] = u"Error: HXT3 TAVO DEVICE device spec not ok.";
inline constexpr char16_t size_message[] = u"Error: HXT3 TAVO DEVICE file size error.";
inline constexpr char16_t image_signature_message[] = u"Error: fw sign not ok.";
// The open step refuses files of this many bytes or fewer, before opening.
inline constexpr std::int64_t shortest_refused_file = 16;

// ---- The opened container -------------------------------------------------------
struct DeviceFile {
  platform::File file;
  platform::Mapping mapping;  // base is the serial flash base
  std::int32_t size = 0;      // from the file system just before opening; 0 if unreadable
};

// Records the size, opens the file (others may read it meanwhile) and maps all
// of it; while devices are held in memory (held_device.h), gives the held
// device instead. False leaves the DeviceFile closed.
bool open_device_file(const std::u16string& path, DeviceFile& device);
// Unmaps and closes (a held device stays held); does nothing on a closed
// DeviceFile.
void close_device_file(DeviceFile& device);

enum class BootPassMode : std::uint8_t { Normal = 0, Fresh = 1, MasterReset = 2 };

// ---- One boot pass's checks ---------------------------------------------------
// What a pass would do with a container, decided from its bytes alone without
// touching them; the signature of the image chosen to boot is not part of it
// (see chosen_image_fits and validate_container).
enum class PassDecision { ready, extend, failed };

struct ByteRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;  // begin == end: empty
};

struct PassPlan {
  PassDecision decision = PassDecision::failed;
  const char16_t* message = nullptr;  // failed only
  DeviceSizes sizes;                  // bytes, once the device spec check passed
  ContainerMap map;
  std::uint32_t file_size = 0;        // N: the smaller of the recorded and the mapped size
  std::uint32_t full_size = 0;        // F
  // ready: the image to boot, what to erase (0xFF) and what to write first.
  std::uint32_t image_offset = 0;
  ByteRange erase[2];
  bool write_control = false;
  BootControl control;                // bytes 0..2 to write when write_control
  bool take_up_pending = false;       // sets the boot mode value
  std::uint8_t boot_state = 0;        // handed to the firmware entry
};

// `size` must not exceed what is readable at `container`.
PassPlan plan_boot_pass(const std::uint8_t* container, std::uint32_t size, BootPassMode mode);

// The image at `offset` fits when its length field and its whole image_length
// lie inside `size`; then `length` is set.
bool chosen_image_fits(const std::uint8_t* container, std::uint32_t size, std::uint32_t offset,
                       std::uint32_t& length);

// ---- validate_container -------------------------------------------------------
enum class ValidationResult { ready, extended, failed };

struct ValidationOutcome {
  ValidationResult result = ValidationResult::failed;
  const char16_t* message = nullptr;  // failed: the text to report (UTF-16)
  const std::uint8_t* image = nullptr;  // ready: the chosen image inside the mapping
  std::uint32_t image_length = 0;       // ready: its image_length, inside the mapping
  std::uint8_t boot_state = 0;          // ready: for the firmware entry
  std::uint8_t* nvol_base = nullptr;    // ready: mapping base + nvol_area_offset
  // ready: the mode the pass ran in, which an unfinished pass decides (see
  // unfinished_pass.h); when `unfinished` is set, its marker stays until
  // the caller has made the pass's last write and clears it.
  BootPassMode mode = BootPassMode::Normal;
  bool unfinished = false;
};

// Runs one boot pass's checks on the opened container in `mode` (or in the
// mode of an unfinished pass that the marker beside the container names),
// makes the pass's writes (first-boot extension, Fresh and master-reset
// erasures, taking up a pending slot selection), and checks the chosen image's
// signature. `sizes` receives the device sizes in bytes. After `extended` the
// file has its full size and `device` is closed: open it again and run a Fresh
// pass. After `failed` nothing was written unless the chosen image's signature
// failed after the pass's writes; `device` may be closed. A first boot or
// master reset whose unfinished-pass marker cannot be written fails before
// its first write.
ValidationOutcome validate_container(const std::u16string& path, DeviceFile& device, BootPassMode mode,
                                     DeviceSizes& sizes);

// The boot mode value for GetBootMode: 0 at start, 1 for the rest of the
// process once a pending slot selection has been taken up.
std::uint32_t boot_mode();
