#pragma once
// A cut point in the firmware's words, beside the runner's ("a firmware
// store at container offset 0x7004"): where the event writes, as the area of
// the container and the offset in it ("nvol+0x44", the form --check takes;
// "base", "slot1", "slot2" and "fixed" for the images and the fixed part),
// and for a firmware store that the listing placed in the firmware's code
// ("by code+0x1a2b"), with the container's symbol file, the function and the
// source line of the storing instruction. The text says plainly that the
// point is the cut before the event, or in it for a torn store.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "powercut_points.h"
#include "powercut_verdict.h"
#include "symbol_file.h"

namespace devkit {

struct FirmwareWords {
  std::string text;      // "before the store at nvol+0x44 by counter_save at naive.c:31"
  std::string place;     // "nvol+0x44"; empty where the event writes nowhere known
  std::string code;      // "code+0x1a2b": the storing instruction; empty where not known
  std::string function;  // the instruction's function, from the symbol file
  std::string source;    // "naive.c:31", likewise
  bool operator==(const FirmwareWords&) const = default;
};

// The container's areas, from its map. Nothing for a container too short
// for its map or whose map does not lay its parts out in order.
struct ContainerAreas {
  std::uint32_t base_image = 0, slot1 = 0, slot2 = 0, nvol = 0;
};
std::optional<ContainerAreas> container_areas(const std::vector<std::uint8_t>& container);

// "nvol+0x44" and the like for a container offset.
std::string area_place(const ContainerAreas& areas, std::uint32_t offset);

// The words for a cut at `point` in `event`; `symbols` may be null, and is
// used only when it matches the image whose code stored.
FirmwareWords firmware_words(const ListedEvent& event, const CutPoint& point,
                             const std::optional<ContainerAreas>& areas, const SymbolTable* symbols);

// The symbol file at `path` when it was made for the container's base image;
// nothing, after a line on standard error that says why, for one that was
// not or cannot be read. Nothing, silently, when `path` is empty.
std::optional<SymbolTable> symbols_of_base_image(const std::vector<std::uint8_t>& container, const std::string& path);

}  // namespace devkit
