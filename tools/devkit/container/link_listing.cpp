#include "link_listing.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "device_memory.h"
#include "import_name.h"
#include "link_stream.h"
#include "lz_encoder.h"
#include "platform.h"
#include "refused.h"
#include "xz_decoder.h"

namespace devkit {
namespace {

using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t xz_first_byte = 0xFD;
constexpr std::uint8_t lz_stored_mode = 0x01;
constexpr std::uint32_t load_attempts = 3;
constexpr std::uint32_t cell_size = 4;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

struct Decoded {
  std::string format;
  std::optional<Bytes> stream;  // none: it does not decode
  std::string error;
};

// As the load loop does: a committed region per attempt, each larger.
std::optional<Bytes> decode_xz(const std::uint8_t* section, std::uint32_t length, std::uint32_t scratch_hint) {
  const std::uint32_t page = platform::page_size();
  for (std::uint32_t attempt = 1; attempt <= load_attempts; ++attempt) {
    ScratchRegion region{page, scratch_capacity(scratch_hint, page, attempt), 0, 0};
    if (region.capacity == 0 || !reserve_scratch(region)) continue;
    std::uint32_t position = region.scratch_base;
    std::optional<Bytes> out;
    if (commit_all_scratch(region) && decode_xz_section(position, scratch_reserved_size(region), section, length)) {
      out.emplace(platform::to_pointer(region.scratch_base), platform::to_pointer(position));
    }
    release_scratch(region);
    if (out) return out;
  }
  return std::nullopt;
}

Decoded decode(const std::uint8_t* section, std::uint32_t length, bool always_lz, std::uint32_t scratch_hint) {
  if (length == 0) return {"empty", Bytes{}, ""};
  if (!always_lz && section[0] == xz_first_byte) {
    Decoded d{"XZ", decode_xz(section, length, scratch_hint), ""};
    if (!d.stream) {
      d.error = "does not decode as XZ into the runner's " + std::to_string(load_attempts) +
                " scratch regions for scratch_hint " + std::to_string(scratch_hint);
    }
    return d;
  }
  Decoded d{section[0] == lz_stored_mode ? "LZ stored" : "LZ", std::nullopt, ""};
  try {
    d.stream = lz_decompress(section, length);
  } catch (const Refused& e) {
    d.error = std::string("does not decode as LZ: ") + e.what();
  }
  return d;
}

const char* kind_name(LinkItemKind kind) {
  switch (kind) {
    case LinkItemKind::bytes:
      return "bytes";
    case LinkItemKind::marker_pair:
      return "marker_pair";
    case LinkItemKind::zero:
      return "zero";
    case LinkItemKind::resolver_value:
      return "resolver_value";
    case LinkItemKind::code_address:
      return "code_address";
    case LinkItemKind::data_address:
      return "data_address";
    case LinkItemKind::nvol_address:
      return "nvol_address";
    case LinkItemKind::absolute:
      return "absolute";
    case LinkItemKind::code_displacement:
      return "code_displacement";
    case LinkItemKind::import:
      return "import";
    case LinkItemKind::keyed_digest:
      return "keyed_digest";
    case LinkItemKind::stop:
      return "stop";
    case LinkItemKind::truncated:
      return "truncated";
    case LinkItemKind::end:
      return "end";
  }
  return "?";
}

// Bytes of the area an item writes.
std::uint32_t output_width(const LinkItem& item) {
  switch (item.kind) {
    case LinkItemKind::bytes:
      return item.length;
    case LinkItemKind::marker_pair:
      return 2;
    case LinkItemKind::keyed_digest:
    case LinkItemKind::stop:
    case LinkItemKind::truncated:
    case LinkItemKind::end:
      return 0;
    default:
      return 4;
  }
}

// The name as the runner converts it, so that bytes that are not UTF-8 show
// as replacement characters.
std::string name_text(const LinkItem& item) {
  return platform::to_utf8(
      platform::from_utf8(std::string_view(reinterpret_cast<const char*>(item.data), item.length)));
}

json item_json(const LinkItem& item, std::uint32_t output) {
  json j;
  if (item.kind != LinkItemKind::truncated) j["offset"] = item.offset;
  j["output"] = output;
  if (item.kind != LinkItemKind::bytes && item.kind != LinkItemKind::truncated) j["command"] = item.command;
  j["kind"] = kind_name(item.kind);
  switch (item.kind) {
    case LinkItemKind::bytes:
      j["length"] = item.length;
      break;
    case LinkItemKind::resolver_value:
      j["id"] = item.resolver_id;
      j["selector"] = item.selector;
      break;
    case LinkItemKind::code_address:
    case LinkItemKind::data_address:
    case LinkItemKind::nvol_address:
    case LinkItemKind::absolute:
    case LinkItemKind::code_displacement:
      j["value"] = item.value;
      break;
    case LinkItemKind::import: {
      j["value"] = item.value;
      j["name"] = name_text(item);
      const std::optional<ImportName> name =
          decode_import_name(std::string_view(reinterpret_cast<const char*>(item.data), item.length));
      if (name) {
        j["module"] = name->module;
        j["function"] = name->function;
      } else {
        j["module"] = "(none: the runner binds nothing to this name)";
      }
      break;
    }
    case LinkItemKind::keyed_digest:
      j["start"] = item.value;
      j["key"] = item.key;
      j["dest"] = item.dest;
      break;
    default:
      break;
  }
  return j;
}

// An item with the area offset it writes at.
struct PlacedItem {
  LinkItem item;
  std::uint32_t output = 0;
};

// A section's decoded stream and its items, which point into it.
struct Listing {
  Bytes stream;
  std::uint16_t marker = 0;
  std::vector<PlacedItem> items;
};

std::string effect_text(const LinkItem& item) {
  switch (item.kind) {
    case LinkItemKind::zero:
      return "0";
    case LinkItemKind::resolver_value:
      return "the resolver's value for id " + hex(item.resolver_id) + ", selector " + hex(item.selector);
    case LinkItemKind::code_address:
      return "code_base + " + hex(item.value);
    case LinkItemKind::data_address:
      return "data_base + " + hex(item.value);
    case LinkItemKind::nvol_address:
      return "nvol_base + " + hex(item.value);
    case LinkItemKind::absolute:
      return hex(item.value);
    case LinkItemKind::code_displacement:
      return "a displacement to code offset " + hex(item.value);
    case LinkItemKind::import:
      return "a displacement to the import " + name_text(item);
    default:
      return "";
  }
}

// What a 4-byte cell of the code area holds once the stream has run.
std::string cell_text(const Listing& listing, std::uint32_t cell) {
  const std::uint8_t marker[2] = {static_cast<std::uint8_t>(listing.marker >> 8),
                                  static_cast<std::uint8_t>(listing.marker)};
  std::uint8_t bytes[cell_size] = {};
  unsigned plain = 0;
  for (const PlacedItem& p : listing.items) {
    const std::uint64_t end = std::uint64_t{p.output} + output_width(p.item);
    if (end <= cell || p.output >= std::uint64_t{cell} + cell_size) continue;
    if (p.item.kind == LinkItemKind::bytes || p.item.kind == LinkItemKind::marker_pair) {
      const std::uint64_t last = std::min(end, std::uint64_t{cell} + cell_size);
      for (std::uint64_t at = std::max<std::uint64_t>(p.output, cell); at < last; ++at) {
        const auto k = static_cast<std::uint32_t>(at - p.output);
        bytes[at - cell] = p.item.kind == LinkItemKind::bytes ? p.item.data[k] : marker[k];
        ++plain;
      }
    } else if (p.output == cell) {
      return effect_text(p.item) + " (command " + std::to_string(p.item.command) + ")";
    } else {
      return "partly written by command " + std::to_string(p.item.command);
    }
  }
  if (plain < cell_size) return "not written by the code stream";
  const std::uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
  return value == 0 ? "0" : "the plain value " + hex(value);
}

json section_json(const std::uint8_t* image, std::uint32_t length, std::uint32_t offset, std::uint32_t size,
                  bool always_lz, std::uint32_t scratch_hint, Listing& listing) {
  if (!section_fits(offset, size, length)) return {{"error", "not inside the image"}};
  Decoded decoded = decode(image + offset, size, always_lz, scratch_hint);
  json j = {{"stored_as", decoded.format}};
  if (!decoded.stream) {
    j["error"] = decoded.error;
    return j;
  }
  listing.stream = std::move(*decoded.stream);
  const Bytes& stream = listing.stream;
  j["decoded_length"] = stream.size();
  LinkStreamReader reader;
  start_link_stream(reader, stream.data(), static_cast<std::uint32_t>(stream.size()));
  if (stream.size() > 2) {
    listing.marker = reader.marker;
    char marker[8];
    std::snprintf(marker, sizeof marker, "0x%04X", reader.marker);
    j["marker"] = marker;
  }
  json list = json::array();
  std::uint32_t output = 0;
  for (LinkItem item = next_link_item(reader); item.kind != LinkItemKind::end; item = next_link_item(reader)) {
    list.push_back(item_json(item, output));
    listing.items.push_back({item, output});
    output += output_width(item);
  }
  j["items"] = std::move(list);
  j["output_length"] = output;
  return j;
}

}  // namespace

json list_link_streams(const std::uint8_t* image, std::uint32_t length, const FirmwareHeader& header) {
  Listing code;
  Listing data;
  Listing nvol;
  const std::uint32_t hint = header.scratch_hint;
  json report;
  report["code"] = section_json(image, length, header.code_offset, header.code_length, false, hint, code);
  report["data"] = section_json(image, length, header.data_offset, header.data_length, false, hint, data);
  report["nvol_init"] = section_json(image, length, header.nvol_init_offset, header.nvol_init_length, true, hint, nvol);
  report["cells"] = {
      {"entry", {{"offset", header.entry_cell_offset}, {"holds", cell_text(code, header.entry_cell_offset)}}},
      {"resolver", {{"offset", header.resolver_cell_offset}, {"holds", cell_text(code, header.resolver_cell_offset)}}}};
  return report;
}

}  // namespace devkit
