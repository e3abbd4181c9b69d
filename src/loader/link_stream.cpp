#include "link_stream.h"

#include <cstring>

#include "byte_order.h"

namespace {

constexpr std::uint8_t first_unknown_command = 17;

// The first data byte at or after `from` that begins a marker pair, or
// `end - 1` when none does (the last byte never begins a pair).
const std::uint8_t* find_marker(const std::uint8_t* from, const std::uint8_t* end, std::uint16_t marker) {
  const auto high = static_cast<std::uint8_t>(marker >> 8);
  const auto low = static_cast<std::uint8_t>(marker);
  const std::uint8_t* last = end - 1;
  while (from < last) {
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(from, high, static_cast<std::size_t>(last - from)));
    if (hit == nullptr) return last;
    if (hit[1] == low) return hit;
    from = hit + 1;
  }
  return last;
}

std::uint32_t offset_in(const LinkStreamReader& reader, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - reader.stream);
}

LinkItem final_item(LinkStreamReader& reader, LinkItemKind kind) {
  reader.ended = true;
  LinkItem item;
  item.kind = kind;
  return item;
}

LinkItemKind kind_of(std::uint8_t command) {
  switch (command) {
    case 0: return LinkItemKind::marker_pair;
    case 7: return LinkItemKind::resolver_value;
    case 9: return LinkItemKind::code_address;
    case 10: return LinkItemKind::data_address;
    case 11: return LinkItemKind::nvol_address;
    case 12: return LinkItemKind::absolute;
    case 13: return LinkItemKind::code_displacement;
    case 14: return LinkItemKind::import;
    case 16: return LinkItemKind::keyed_digest;
    default: break;
  }
  if (command == 8 || command >= first_unknown_command) return LinkItemKind::stop;
  return LinkItemKind::zero;
}

// Reads the command whose marker pair starts at `pair`; the next data run
// starts behind its payload.
LinkItem read_command(LinkStreamReader& reader, const std::uint8_t* pair) {
  const std::uint8_t* at = pair + 2;
  const std::uint8_t* end = reader.end;
  if (at >= end) return final_item(reader, LinkItemKind::truncated);
  LinkItem item;
  item.offset = offset_in(reader, pair);
  item.command = *at++;
  item.kind = kind_of(item.command);
  if (item.kind == LinkItemKind::stop) {
    reader.ended = true;
    return item;
  }
  const std::uint32_t payload = link_payload_size(item.command);
  if (static_cast<std::size_t>(end - at) < payload) return final_item(reader, LinkItemKind::truncated);
  switch (item.kind) {
    case LinkItemKind::resolver_value:
      item.resolver_id = read_be16(at, 0);
      item.selector = at[2];
      break;
    case LinkItemKind::keyed_digest:
      item.value = read_be32(at, 0);
      item.key = read_be32(at, 4);
      item.dest = read_be32(at, 8);
      break;
    case LinkItemKind::code_address:
    case LinkItemKind::data_address:
    case LinkItemKind::nvol_address:
    case LinkItemKind::absolute:
    case LinkItemKind::code_displacement:
    case LinkItemKind::import:
      item.value = read_be32(at, 0);
      break;
    default:
      break;
  }
  at += payload;
  if (item.kind == LinkItemKind::import) {
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(at, 0, static_cast<std::size_t>(end - at)));
    if (nul == nullptr) return final_item(reader, LinkItemKind::truncated);
    item.data = at;
    item.length = static_cast<std::uint32_t>(nul - at);
    at = nul + 1;
  }
  reader.next = at;
  return item;
}

}  // namespace

std::uint32_t link_payload_size(std::uint8_t command) {
  switch (command) {
    case 1: return 8;
    case 2: return 10;
    case 3: return 9;
    case 4: return 12;
    case 5: return 11;
    case 6: return 9;
    case 7: return 3;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: return 4;
    case 15: return 5;
    case 16: return 12;
    default: return 0;
  }
}

void start_link_stream(LinkStreamReader& reader, const std::uint8_t* stream, std::uint32_t length) {
  reader = LinkStreamReader{};
  if (length <= 2) return;
  reader.stream = stream;
  reader.marker = read_be16(stream, 0);
  reader.next = stream + 2;
  reader.end = stream + length;
  reader.ended = false;
}

LinkItem next_link_item(LinkStreamReader& reader) {
  if (reader.ended) return LinkItem{};
  const std::uint8_t* run = reader.next;
  if (run == reader.end) return final_item(reader, LinkItemKind::end);
  const std::uint8_t* pair = find_marker(run, reader.end, reader.marker);
  if (pair == run && pair + 1 < reader.end) return read_command(reader, pair);

  LinkItem item;
  item.kind = LinkItemKind::bytes;
  item.offset = offset_in(reader, run);
  item.data = run;
  item.length = static_cast<std::uint32_t>(pair - run);
  if (pair + 1 == reader.end) {
    // The stream's last byte is written unless it would complete a marker
    // pair with the byte before it; only a run's first byte can, since it is
    // paired with the marker's low byte, which is never compared in the scan.
    const bool completes_pair = pair == run && (reader.marker & 0xFF) == (reader.marker >> 8) &&
                                *pair == (reader.marker & 0xFF);
    if (!completes_pair) ++item.length;
    reader.next = reader.end;
  } else {
    reader.next = pair;
  }
  if (item.length == 0) return final_item(reader, LinkItemKind::end);
  return item;
}
