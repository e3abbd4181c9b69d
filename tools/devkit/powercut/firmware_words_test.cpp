/*
 * Checks the naming of offsets and cuts against a made-up container of 0x6000 bytes that holds
 * nothing but its map. The first test names offsets at and around the area starts, then tries maps
 * that must give no areas. The second passes events and cut points, with and without a hand-built
 * symbol table, and compares every field of the words that come back.
 */
#include "firmware_words.h"

#include <gtest/gtest.h>

#include "container.h"

namespace {

using devkit::ContainerAreas;
using devkit::ListedEvent;

// The base image at 0x210, slot 1 at 0x1000, slot 2 at 0x3000, the
// non-volatile area at 0x5000.
std::vector<std::uint8_t> mapped_container(ContainerMap map = {0x210, 0x1000, 0x5000, 0x2000}) {
  // The map's values stand in the order base image, alt area, nvol area, slot 2. The last is
  // relative to the alt area, so 0x1000 + 0x2000 puts slot 2 at 0x3000.
  std::vector<std::uint8_t> container(0x6000, 0);
  write_container_map(container.data(), map);
  return container;
}

TEST(FirmwareWords, AContainerOffsetIsNamedByItsAreaAsCheckTakesIt) {
  const auto areas = devkit::container_areas(mapped_container());
  ASSERT_TRUE(areas);
  const struct {
    std::uint32_t offset;
    const char* place;
  } cases[] = {{0x5044, "nvol+0x44"}, {0x5000, "nvol+0x0"}, {0x4fff, "slot2+0x1fff"}, {0x3000, "slot2+0x0"},
               {0x1004, "slot1+0x4"},  {0x210, "base+0x0"},  {0x20, "fixed+0x20"}};
  for (const auto& c : cases) EXPECT_EQ(devkit::area_place(*areas, c.offset), c.place) << c.offset;
  EXPECT_FALSE(devkit::container_areas(mapped_container({0x210, 0x1000, 0x800, 0x2000}))) << "nvol before slot 2";
  EXPECT_FALSE(devkit::container_areas(mapped_container({0x10, 0x1000, 0x5000, 0x2000}))) << "image in the fixed part";
  // Slot 2 would begin at 0x100001F00, beyond 32 bits; a sum that wrapped would look as if it lay
  // below the nvol area.
  EXPECT_FALSE(devkit::container_areas(mapped_container({0x210, 0xFFFFFF00, 0xFFFFFFFF, 0x2000})));
  EXPECT_FALSE(devkit::container_areas(std::vector<std::uint8_t>(100, 0)));
}

SymbolTable counter_symbols() {
  SymbolTable table;
  table.symbols = {{SymbolKind::function, DeviceArea::code, 0x100, 0x40, "counter_save"}};
  table.files = {"src/naive.c"};
  table.lines = {{DeviceArea::code, 0x100, 1, 30}, {DeviceArea::code, 0x118, 1, 31}, {DeviceArea::code, 0x140, 1, 0}};
  return table;
}

// Before the event, or in a torn store; by function and line with the
// symbols, by code offset without; the runner's own writes by the page's
// area, anything else in the runner's words.
TEST(FirmwareWords, EachCutIsTheCutBeforeItsEventInTheFirmwaresWords) {
  const auto areas = devkit::container_areas(mapped_container());
  const SymbolTable symbols = counter_symbols();
  // The place is parsed from the text, so the offset there decides the expected words. The 4 is
  // the width that a torn store reports, and the last value is the code offset, left out for a
  // store from outside the code.
  const ListedEvent store{"a firmware store at container offset 0x5044", 4, 0x5044, 0x11c};
  const ListedEvent library_store{"a firmware store at container offset 0x5048", 4, 0x5048, std::nullopt};
  const ListedEvent page{"the runner's first write into the container page at offset 0x5000", 0, std::nullopt,
                         std::nullopt};
  const ListedEvent extension{"the extension of the container to 0x6000 bytes", 0, std::nullopt, std::nullopt};
  const struct {
    const char* what;
    ListedEvent event;
    devkit::CutPoint point;
    const SymbolTable* symbols;
    devkit::FirmwareWords words;
  } cases[] = {
      {"a store with symbols", store, {3}, &symbols,
       {"before the store at nvol+0x44 by counter_save at src/naive.c:31", "nvol+0x44", "code+0x11c", "counter_save",
        "src/naive.c:31"}},
      {"a torn store", store, {3, 2}, &symbols,
       {"in the store at nvol+0x44 by counter_save at src/naive.c:31, after 2 of its 4 bytes", "nvol+0x44",
        "code+0x11c", "counter_save", "src/naive.c:31"}},
      {"a store without symbols", store, {3}, nullptr,
       {"before the store at nvol+0x44 by the instruction at code+0x11c", "nvol+0x44", "code+0x11c", "", ""}},
      {"a store from outside the code", library_store, {4}, &symbols,
       {"before the store at nvol+0x48", "nvol+0x48", "", "", ""}},
      {"the runner's write", page, {1}, &symbols,
       {"before the runner's first write into the page at nvol+0x0", "nvol+0x0", "", "", ""}},
      {"the extension", extension, {2}, &symbols, {"before the extension of the container to 0x6000 bytes", "", "", "", ""}},
  };
  // Whole structs are compared, so a field that should stay empty is checked as strictly as the
  // text.
  for (const auto& c : cases) EXPECT_EQ(devkit::firmware_words(c.event, c.point, areas, c.symbols), c.words) << c.what;
  // Symbols are passed here too, yet without areas the event's text is kept and no function is
  // named.
  EXPECT_EQ(devkit::firmware_words(store, {3}, std::nullopt, &symbols).text,
            "before a firmware store at container offset 0x5044")
      << "a container whose map tells no areas";
}

}  // namespace
