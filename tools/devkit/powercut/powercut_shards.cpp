/*
 * Writes one shard of a sweep as JSON and joins a full set of such files into the report of the
 * sweep run whole. What a file says is checked in stages: its form, its agreement with the first
 * file on the sweep, the order of its points, the completeness of the set, and at last each point
 * against the cut points that the options choose. Each stage relies on the ones before it, for
 * bounds and for divisors that are not zero. The join itself is then plain round-robin indexing.
 */
#include "powercut_shards.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "file_bytes.h"
#include "hex_text.h"
#include "json_text.h"
#include "refused.h"
#include "sha256.h"

namespace devkit {
namespace {

using Json = nlohmann::json;

// The identity's members, in the words of a refusal.
constexpr std::pair<const char*, const char*> identity_members[] = {
    {"container_sha256", "container's SHA-256"},
    {"runner_sha256", "runner's SHA-256"},
    {"every", "--every"},
    {"sample", "--sample"},
    {"seed", "--seed"},
    {"torn", "--torn"},
    {"checks", "--check"},
    {"timeout", "--timeout"},
};

// Deeper than a shard's JSON nests (the document, its "sweep", its
// "checks"): a file is parsed no deeper, so that nothing recurses as deep as
// a file says.
constexpr int deepest_nesting = 8;

// One file as read. The identity is kept as JSON, for comparison between files, and also decoded
// into `choice`, for working out which cut points are due.
struct ShardFile {
  std::string name;
  Shard shard;
  std::size_t chosen_points = 0;
  Json identity;
  CutChoice choice;  // the identity's
  SweepReport report;
};

std::string file_sha256(const std::string& path) {
  const std::vector<std::uint8_t> bytes = read_file_bytes(path);
  const Sha256Digest digest = sha256(bytes.data(), bytes.size());
  return to_hex(digest.data(), digest.size());
}

std::string check_text(const NvolCheck& check) {
  char text[40];
  // The text is a normal form: "nvol+16=1" and "nvol+0x10=0x01" both become "nvol+0x10=0x01", so
  // shards whose checks were spelt differently still agree. The longest text has 20 characters.
  std::snprintf(text, sizeof text, "nvol+0x%X=0x%02X", static_cast<unsigned>(check.offset),
                static_cast<unsigned>(check.value));
  return text;
}

// Callers lean on [[noreturn]]: read_point, for one, dereferences its outcome right after the call
// that refuses an unknown one.
[[noreturn]] void not_a_shard(const std::string& name, const std::string& why) {
  throw Refused(name + ": not a shard of `devkit powercut --shard I/N --json` (" + why + ")");
}

// The file's JSON, refused when it is none or nests deeper than any shard.
Json parsed_shard(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  bool too_deep = false;
  const Json::parser_callback_t bounded = [&too_deep](int depth, Json::parse_event_t event, const Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The outermost bracket opens at depth 0, so 8 levels open at depths 0 to 7 and a ninth sets
    // the flag. From then on the callback turns each value down, so that no deeper document is
    // built.
    if (opens && depth >= deepest_nesting) too_deep = true;
    return !too_deep;
  };
  // The last argument turns exceptions off: a syntax error gives a discarded value instead.
  Json document = Json::parse(bytes.begin(), bytes.end(), bounded, false);
  // Tested before is_discarded(), since turning values down can discard the document as well, and
  // "not JSON" would then be the wrong reason.
  if (too_deep) not_a_shard(name, "nested deeper than " + std::to_string(deepest_nesting) + " levels");
  if (document.is_discarded()) not_a_shard(name, "not JSON");
  return document;
}

// The result refers into `object`, so it is valid only as long as that lives; read_shard keeps the
// whole document until it returns.
const Json& member(const Json& object, const char* key, const std::string& name) {
  if (!object.is_object() || !object.contains(key)) not_a_shard(name, std::string("no \"") + key + "\"");
  return object.at(key);
}

std::uint64_t unsigned_member(const Json& object, const char* key, const std::string& name, std::uint64_t most) {
  const Json& value = member(object, key, name);
  // Only a number written as a non-negative integer passes, so -1 and 3.0 are refused. The bound
  // `most` is what makes the callers' casts to 32 bits lossless.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > most) {
    not_a_shard(name, std::string("\"") + key + "\" is not a whole number from 0 to " + std::to_string(most));
  }
  return value.get<std::uint64_t>();
}

std::string string_member(const Json& object, const char* key, const std::string& name) {
  const Json& value = member(object, key, name);
  if (!value.is_string()) not_a_shard(name, std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

PointResult read_point(const Json& point, const std::string& name) {
  PointResult result;
  result.cut = static_cast<std::uint32_t>(
      unsigned_member(point, "cut", name, std::numeric_limits<std::uint32_t>::max()));
  // Reading the cut above has already refused a point that is no object. A missing "written"
  // leaves 0, a cut before the event.
  if (point.contains("written")) {
    result.written = static_cast<std::uint32_t>(
        unsigned_member(point, "written", name, std::numeric_limits<std::uint32_t>::max()));
  }
  result.what = string_member(point, "what", name);
  const std::string outcome = string_member(point, "outcome", name);
  const auto known = outcome_named(outcome);
  if (!known) not_a_shard(name, "no outcome " + json_text(Json(outcome)));
  result.verdict = {*known, string_member(point, "detail", name)};
  for (const auto& [key, value] : {std::pair{"firmware_words", &result.words.text},
                                   std::pair{"place", &result.words.place}, std::pair{"code", &result.words.code},
                                   std::pair{"function", &result.words.function},
                                   std::pair{"source", &result.words.source}}) {
    // These texts may be missing; they then stay empty, and sweep_json leaves out an empty place,
    // code, function or source again when the merged report is written.
    if (point.contains(key)) *value = string_member(point, key, name);
  }
  return result;
}

CutChoice choice_of(const Json& identity, const std::string& name) {
  CutChoice choice;
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  choice.every = static_cast<std::uint32_t>(unsigned_member(identity, "every", name, most));
  // A step of 0 would divide by zero in chosen_count and keep every_kth from moving on.
  if (choice.every == 0) not_a_shard(name, "\"every\" is 0");
  choice.sample = static_cast<std::uint32_t>(unsigned_member(identity, "sample", name, most));
  choice.seed = unsigned_member(identity, "seed", name, std::numeric_limits<std::uint64_t>::max());
  const Json& torn = member(identity, "torn", name);
  if (!torn.is_boolean()) not_a_shard(name, "\"torn\" is not true or false");
  choice.torn = torn.get<bool>();
  return choice;
}

CutPoint cut_of(const PointResult& point) { return {point.cut, point.written}; }

bool comes_before(const CutPoint& one, const CutPoint& other) {
  // The cut before an event comes ahead of the cuts within it: 5, 5:1, 5:2, 6.
  return one.event != other.event ? one.event < other.event : one.written < other.written;
}

// Each point a cut before or in one of the sweep's write events, the points
// in the sweep's order.
void refuse_points_out_of_place(const ShardFile& file) {
  const std::vector<PointResult>& points = file.report.points;
  for (std::size_t at = 0; at < points.size(); ++at) {
    const CutPoint cut = cut_of(points[at]);
    if (cut.event == 0 || cut.event > file.report.write_events) {
      throw Refused(file.name + ": cut point " + cut_point_name(cut) + " is not one of the sweep's " +
                    std::to_string(file.report.write_events) + " write events");
    }
    // The order is strict, so a repeated cut point is refused here too.
    if (at > 0 && !comes_before(cut_of(points[at - 1]), cut)) {
      throw Refused(file.name + ": its cut points are out of order: " + cut_point_name(cut) + " after " +
                    cut_point_name(cut_of(points[at - 1])));
    }
  }
}

ShardFile read_shard(const std::string& name) {
  const Json document = parsed_shard(read_file_bytes(name), name);
  ShardFile file{name, {}, 0, {}, {}, {}};
  const Json& shard = member(document, "shard", name);
  constexpr std::uint64_t most = std::numeric_limits<std::uint32_t>::max();
  // The count is read and tested for 0 first, since the largest index allowed is count - 1. An
  // index in range is what later lets shards_in_order tell a complete set by its size alone.
  file.shard.count = static_cast<std::uint32_t>(unsigned_member(shard, "count", name, most));
  if (file.shard.count == 0) not_a_shard(name, "a sweep of 0 shards");
  file.shard.index = static_cast<std::uint32_t>(unsigned_member(shard, "index", name, file.shard.count - 1U));
  file.chosen_points = static_cast<std::size_t>(
      unsigned_member(shard, "chosen_points", name, std::numeric_limits<std::size_t>::max()));
  // Copied, because the document ends with this function.
  file.identity = member(document, "sweep", name);
  // refuse_other_sweep reads these members with at(), so each has to be present even where
  // choice_of does not decode it, as with the hashes.
  for (const auto& [key, words] : identity_members) member(file.identity, key, name);
  file.choice = choice_of(file.identity, name);
  file.report.write_events = static_cast<std::uint32_t>(unsigned_member(document, "write_events", name, most));
  const Json& points = member(document, "points", name);
  if (!points.is_array()) not_a_shard(name, "\"points\" is not a list");
  for (const Json& point : points) file.report.points.push_back(read_point(point, name));
  const Json& seconds = member(member(document, "summary", name), "seconds", name);
  if (!seconds.is_number() || seconds.get<double>() < 0) not_a_shard(name, "\"seconds\" is not a time");
  file.report.seconds = seconds.get<double>();
  return file;
}

[[noreturn]] void other_sweep(const ShardFile& shard, const ShardFile& first, const std::string& what,
                              const std::string& its, const std::string& first_one) {
  throw Refused(shard.name + " is not a shard of the sweep of " + first.name + ": its " + what + " is " + its +
                ", not " + first_one);
}

void refuse_other_sweep(const ShardFile& shard, const ShardFile& first) {
  // The first member that differs is the one named, in the order of identity_members. Comparing
  // the first shard with itself finds no difference, so merge_shards need not skip it.
  for (const auto& [key, words] : identity_members) {
    const Json& its = shard.identity.at(key);
    const Json& first_one = first.identity.at(key);
    if (its != first_one) other_sweep(shard, first, words, json_text(its), json_text(first_one));
  }
  if (shard.shard.count != first.shard.count) {
    other_sweep(shard, first, "number of shards", std::to_string(shard.shard.count),
                std::to_string(first.shard.count));
  }
  // The identity can agree and the count of write events still differ, if the uninterrupted runs
  // did; points numbered against different runs cannot be put together.
  if (shard.report.write_events != first.report.write_events) {
    other_sweep(shard, first, "count of write events (the runs did not repeat themselves)",
                std::to_string(shard.report.write_events), std::to_string(first.report.write_events));
  }
  if (shard.chosen_points != first.chosen_points) {
    other_sweep(shard, first, "sweep's number of cut points", std::to_string(shard.chosen_points),
                std::to_string(first.chosen_points));
  }
}

std::string shard_name(std::uint32_t index, std::uint32_t count) {
  return std::to_string(index) + "/" + std::to_string(count);
}

// The first few missing shards by name, then how many more.
[[noreturn]] void refuse_missing(const std::map<std::uint32_t, const ShardFile*>& given, std::uint32_t count) {
  constexpr std::size_t named_at_most = 8;
  // Needs fewer given shards than count, so there is at least one name and names.front() is valid.
  const std::size_t missing = count - given.size();
  std::vector<std::string> names;
  // Stops as soon as enough names are found, so a huge count in a file costs no long loop. With
  // shards 0 and 5 of 12 given, 10 are missing: 1 to 4 and 6 to 9 are named, "and 2 more" follows.
  for (std::uint32_t index = 0; index < count && names.size() < std::min(missing, named_at_most); ++index) {
    if (!given.contains(index)) names.push_back(shard_name(index, count));
  }
  std::string list = names.front();
  for (std::size_t at = 1; at < names.size(); ++at) list += ", " + names[at];
  if (missing > names.size()) list += " and " + std::to_string(missing - names.size()) + " more";
  throw Refused((missing == 1 ? "shard " : "shards ") + list + (missing == 1 ? " is" : " are") + " missing");
}

// The shards in the order of their index, each once, none missing.
std::vector<const ShardFile*> shards_in_order(const std::vector<ShardFile>& shards) {
  // Any shard would do for the count, since refuse_other_sweep has made it equal in all of them.
  const std::uint32_t count = shards.front().shard.count;
  std::map<std::uint32_t, const ShardFile*> given;
  for (const ShardFile& shard : shards) {
    // The map points into the caller's vector, which therefore must not grow or move while the
    // pointers are in use. Being keyed by index, the map also puts files given in any order into
    // shard order.
    const auto [place, added] = given.emplace(shard.shard.index, &shard);
    if (!added) {
      throw Refused(place->second->name + " and " + shard.name + " are both shard " +
                    shard_name(shard.shard.index, count));
    }
  }
  // The indexes are distinct and below count, so a full size means that none is missing.
  if (given.size() < count) refuse_missing(given, count);
  std::vector<const ShardFile*> ordered;
  for (const auto& [index, shard] : given) ordered.push_back(shard);
  return ordered;
}

// W of a torn point's "..., J of W bytes written", the words of the runner
// and the sweep for a cut in a store of W bytes after its first J; nothing
// when the description says no such thing of this point's J.
std::optional<std::uint32_t> stated_store_width(const PointResult& point) {
  constexpr std::string_view tail = " bytes written";
  const std::string head = ", " + std::to_string(point.written) + " of ";
  const std::string_view what = point.what;
  // The search runs from the end, so that an earlier phrase of the same form does not count. For a
  // point with 3 bytes written and a description ending in ", 3 of 4 bytes written", the digits
  // left between head and tail are "4".
  const std::size_t at = what.rfind(head);
  if (!what.ends_with(tail) || at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = what.substr(at + head.size(), what.size() - tail.size() - at - head.size());
  std::uint32_t width = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
  // The number must fill the whole space between head and tail; trailing characters or an overflow
  // give no width.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return width;
}

// The width of the store that the torn point cuts, as it and the torn points
// of its event before it (`width`) state it: each one that was reached says
// it. A point that states none, or another, or lies beyond the store's
// bytes, is refused.
std::optional<std::uint32_t> torn_store_width(const ShardFile& shard, const PointResult& point,
                                              std::optional<std::uint32_t> width) {
  const std::string name = cut_point_name(cut_of(point));
  // An empty description states nothing, so the width known so far is kept and the point is still
  // held to it below.
  if (!point.what.empty()) {
    const auto stated = stated_store_width(point);
    if (!stated || (width && *stated != *width)) {
      throw Refused(shard.name + ": cut point " + name + " does not say how many bytes of " +
                    (width ? "its store of " + std::to_string(*width) + " bytes" : std::string("its store")) +
                    " were written");
    }
    width = stated;
  }
  // A store of 4 bytes has torn points 1, 2 and 3; after 4 bytes it would be whole, so K:4 is
  // refused.
  if (width && point.written >= *width) {
    throw Refused(shard.name + ": cut point " + name + " is not in its store of " + std::to_string(*width) +
                  " bytes, which is cut after 1 to " + std::to_string(*width - 1) + " of them");
  }
  return width;
}

// Once the torn points of `last`'s event are over: all of them were there,
// up to the store's width less one, when a point stated that width.
void refuse_torn_points_missing(const ShardFile& due_in, const CutPoint& last, std::optional<std::uint32_t> width) {
  // Nothing is lacking if no width is known, if the last point was a cut before its event, or if
  // it was the last torn one. With width 4 and last point 7:2, 2 + 1 is less than 4, so 7:3 is
  // reported as missing.
  if (!width || last.written == 0 || last.written + 1 >= *width) return;
  throw Refused(due_in.name + ": shard " + shard_name(due_in.shard.index, due_in.shard.count) + " lacks cut point " +
                cut_point_name({last.event, last.written + 1}) + " of its share of the sweep: its store of " +
                std::to_string(*width) + " bytes is cut after 1 to " + std::to_string(*width - 1) + " of them");
}

// The sweep's cut points, taken in turn from the shards in the order of
// their index, are those that its options choose: before each chosen event,
// and with --torn, after it the cuts in its store after 1, 2, ... W - 1
// bytes, where the torn points state W. A point that is not due where it
// stands, and a torn point that is missing, is refused, naming its file.
void refuse_points_outside_shares(const std::vector<const ShardFile*>& ordered) {
  const ShardFile& first = *ordered.front();
  // Counted before the list is built. merge_shards has matched chosen_points with the points
  // actually read, so after this test the list is no longer than what the files hold, however
  // large a number of write events they state.
  const std::size_t events_chosen = chosen_count(first.report.write_events, first.choice);
  // Without torn cuts the two numbers must be equal. With them the chosen events are only a lower
  // bound, as the stores' widths are known from the points alone.
  if (first.choice.torn ? events_chosen > first.chosen_points : events_chosen != first.chosen_points) {
    throw Refused(first.name + ": its sweep has " + std::to_string(first.chosen_points) + " cut points, where its " +
                  "options choose " + std::to_string(events_chosen) + " of " +
                  std::to_string(first.report.write_events) + " write events" +
                  (first.choice.torn ? " and the torn stores' points" : ""));
  }
  const std::vector<std::uint32_t> events = choose_cut_points(first.report.write_events, first.choice);
  std::size_t next_event = 0;
  CutPoint last{};
  std::optional<std::uint32_t> width;  // of the store whose torn points these are, as they state it
  for (std::size_t at = 0; at < first.chosen_points; ++at) {
    // Undoes the round-robin of shard_of: of 3 shards, position 7 belongs to shard 1 (7 % 3) and
    // is its point at index 2 (7 / 3). The sizes checked in merge_shards keep both indexes in
    // range.
    const ShardFile& shard = *ordered[at % ordered.size()];
    const PointResult& point = shard.report.points[at / ordered.size()];
    const CutPoint cut = cut_of(point);
    // A point is due either as the next chosen event or as the next byte of the store just cut.
    // After 7:1 with event 9 chosen next, only 9 and 7:2 are accepted. The two cannot both hold,
    // as the first needs written 0 and the second at least 1.
    const bool event_due = next_event < events.size() && cut == CutPoint{events[next_event], 0};
    const bool torn_due = first.choice.torn && at > 0 && cut.event == last.event && cut.written == last.written + 1;
    if (!event_due && !torn_due) {
      throw Refused(shard.name + ": cut point " + cut_point_name(cut) + " is not in shard " +
                    shard_name(shard.shard.index, shard.shard.count) + "'s share of the sweep");
    }
    if (event_due) {
      // A new event closes the store before it. The shard whose turn it is gets named, because the
      // missing torn point was due at this very position. The width is cleared next, as it belongs
      // to the old store.
      refuse_torn_points_missing(shard, last, width);
      width.reset();
      ++next_event;
    } else {
      width = torn_store_width(shard, point, width);
    }
    last = cut;
  }
  // The last store has no following event to close it, so it is checked once more here. Its
  // missing point would have stood at position chosen_points, which gives the shard to name.
  refuse_torn_points_missing(*ordered[first.chosen_points % ordered.size()], last, width);
  // Possible only with torn cuts, whose points can use up the positions before all the chosen
  // events have had their turn.
  if (next_event < events.size()) {
    throw Refused("no shard holds cut point " + std::to_string(events[next_event]) +
                  ", which the sweep's options choose");
  }
}

}  // namespace

// Holds what shards must agree on to be merged. Other settings of the request, such as its jobs
// and its launcher, are left out, so machines may differ in them.
nlohmann::ordered_json sweep_identity(const SweepRequest& request) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  for (const NvolCheck& check : request.checks) checks.push_back(check_text(check));
  return {{"container_sha256", file_sha256(request.container)},
          {"runner_sha256", file_sha256(request.runner)},
          {"every", request.choice.every},
          {"sample", request.choice.sample},
          {"seed", request.choice.seed},
          {"torn", request.choice.torn},
          {"checks", checks},
          {"timeout", request.timeout_seconds}};
}

nlohmann::ordered_json shard_json(const SweepReport& report, const Shard& shard,
                                  const nlohmann::ordered_json& identity) {
  nlohmann::ordered_json document = {
      {"shard", {{"index", shard.index}, {"count", shard.count}, {"chosen_points", report.chosen_points}}},
      {"sweep", identity}};
  // Kept in a named variable because items() refers to the object it is called on.
  const nlohmann::ordered_json sweep = sweep_json(report);
  // Adds the report's members beside "shard" and "sweep", so a shard's file is the plain JSON
  // report with two members more.
  for (const auto& [key, value] : sweep.items()) document[key] = value;
  return document;
}

SweepReport merge_shards(const std::vector<std::string>& files) {
  if (files.empty()) throw Refused("no shards to merge");
  std::vector<ShardFile> shards;
  // All files are read before any pointer into the vector is taken below, as growth would move its
  // elements.
  for (const std::string& file : files) shards.push_back(read_shard(file));
  // Comes first, because the later steps take the shard count, the options and the number of
  // points from the first file on behalf of all.
  for (const ShardFile& shard : shards) refuse_other_sweep(shard, shards.front());
  for (const ShardFile& shard : shards) refuse_points_out_of_place(shard);
  const std::vector<const ShardFile*> ordered = shards_in_order(shards);
  for (const ShardFile* shard : ordered) {
    // With 10 points in 3 shards the shares are 4, 3 and 3. Equal sizes here let the walk over
    // positions index each shard's points without a test of its own.
    const std::size_t share = shard_size(shard->chosen_points, shard->shard);
    if (shard->report.points.size() != share) {
      throw Refused(shard->name + ": shard " + shard_name(shard->shard.index, shard->shard.count) + " holds " +
                    std::to_string(shard->report.points.size()) + " cut points, not the " + std::to_string(share) +
                    " of its share of the sweep's " + std::to_string(shard->chosen_points));
    }
  }
  refuse_points_outside_shares(ordered);
  // Each shard holds exactly its share now, so that the sweep's points are
  // all there, and the shards' points in turn give them in the sweep's order.
  SweepReport merged;
  merged.write_events = shards.front().report.write_events;
  merged.chosen_points = shards.front().chosen_points;
  merged.points.reserve(merged.chosen_points);
  for (std::size_t at = 0; at < merged.chosen_points; ++at) {
    merged.points.push_back(ordered[at % ordered.size()]->report.points[at / ordered.size()]);
  }
  // The times add up, although shards may have run side by side, so the merged rate is per second
  // of one machine's work: two shards of 50 points and 100 seconds each give 0.5 cut points/s.
  for (const ShardFile& shard : shards) merged.seconds += shard.report.seconds;
  return merged;
}

}  // namespace devkit
