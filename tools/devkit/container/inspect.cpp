#include "inspect.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "byte_order.h"
#include "container.h"
#include "ecdsa.h"
#include "firmware_header.h"
#include "hex_text.h"
#include "json_text.h"
#include "link_listing.h"
#include "platform.h"
#include "sha256.h"
#include "signatures.h"

namespace devkit {

namespace {

using json = nlohmann::ordered_json;


std::string hex_byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string utf8(const char16_t* text) { return platform::to_utf8(text); }

// Bytes from the file as text: JSON holds only UTF-8, and a file that is not
// a container may begin with anything.
std::string printable(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '\\') {
      text += static_cast<char>(bytes[i]);
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", bytes[i]);
      text += escape;
    }
  }
  return text;
}

// The three checks, either with the given key set or with the built-in keys.
struct SignatureCheck {
  const KeySet* keys;

  bool certificate(const std::uint8_t* c) const {
    const std::uint8_t* fixed_part = c + spec_head_offset;
    if (keys == nullptr) return verify_device_certificate(fixed_part);
    return verify_device_certificate_with(keys->certificate_key.data(), fixed_part);
  }
  bool spec(const std::uint8_t* c) const {
    const std::uint8_t* fixed_part = c + spec_head_offset;
    if (keys == nullptr) return verify_device_spec(fixed_part);
    return verify_device_spec_with(keys->spec_key.data(), keys->spec_prefix.data(), fixed_part);
  }
  bool image(const std::uint8_t* image, std::uint32_t length, std::uint32_t available) const {
    if (keys == nullptr) return verify_firmware_image(image, length, available);
    return verify_firmware_image_with(keys->firmware_key.data(), image, length, available);
  }
};

const char* verdict_name(HeaderVerdict verdict) {
  switch (verdict) {
    case HeaderVerdict::pass:
      return "pass";
    case HeaderVerdict::skip:
      return "skip";
    case HeaderVerdict::fail:
      return "fail";
  }
  return "?";
}

json section(const std::uint8_t* image, std::uint32_t length, std::uint32_t offset, std::uint32_t size,
             const std::uint16_t* stored_checksum) {
  json s = {{"offset", offset}, {"length", size}, {"inside_image", section_fits(offset, size, length)}};
  if (stored_checksum != nullptr) {
    s["stored_checksum"] = *stored_checksum;
    s["checksum_ok"] = s["inside_image"].get<bool>() &&
                       checksum16(size == 0 ? image : image + offset, size, swap16(*stored_checksum)) == 0;
  }
  return s;
}

json header_fields(const FirmwareHeader& h) {
  return {{"header_kind", h.header_kind},
          {"header_length", h.header_length},
          {"header_version", h.header_version},
          {"image_length", h.image_length},
          {"entry_cell_offset", h.entry_cell_offset},
          {"scratch_hint", h.scratch_hint},
          {"code_ref1_offset", h.code_ref1_offset},
          {"code_ref2_offset", h.code_ref2_offset},
          {"data_ref_offset", h.data_ref_offset},
          {"nvol_ref_offset", h.nvol_ref_offset},
          {"resolver_cell_offset", h.resolver_cell_offset}};
}

bool all_erased(const std::uint8_t* bytes, std::uint32_t length) {
  for (std::uint32_t i = 0; i < length; ++i) {
    if (bytes[i] != 0xFF) return false;
  }
  return true;
}

json image_report(const std::vector<std::uint8_t>& c, std::uint32_t n, const char* name, std::uint32_t offset,
                  const SignatureCheck& check, const SymbolTable* symbols) {
  json r = {{"name", name}, {"offset", offset}};
  std::uint32_t length = 0;
  if (!chosen_image_fits(c.data(), n, offset, length)) {
    const bool length_readable = std::uint64_t{offset} + image_length_offset + 4 <= n;
    r["fits"] = false;
    if (length_readable) {
      r["image_length"] = read_be32(c.data(), offset + image_length_offset);
      r["erased"] = all_erased(c.data() + offset, image_length_offset + 4);
    }
    return r;
  }
  const std::uint8_t* image = c.data() + offset;
  r["fits"] = true;
  r["image_length"] = length;
  r["signature_ok"] = check.image(image, length, n - offset);
  if (symbols != nullptr) r["symbols_match"] = sha256(image, length) == symbols->image_digest;
  FirmwareHeader h;
  if (!read_firmware_header(image, length, h)) {
    r["header"] = "shorter than a header";
    r["header_check"] = verdict_name(HeaderVerdict::skip);
    return r;
  }
  r["header"] = header_fields(h);
  r["header_checksum_ok"] = h.header_length <= length && checksum16(image, h.header_length, 0) == 0;
  r["sections"] = {{"code", section(image, length, h.code_offset, h.code_length, &h.code_checksum)},
                   {"data", section(image, length, h.data_offset, h.data_length, &h.data_checksum)},
                   {"nvol_init", section(image, length, h.nvol_init_offset, h.nvol_init_length, nullptr)}};
  json links = list_link_streams(image, length, h);
  for (const char* name : {"code", "data", "nvol_init"}) r["sections"][name]["link_stream"] = std::move(links[name]);
  r["cells"] = std::move(links["cells"]);
  r["header_check"] = verdict_name(check_firmware_header(image, length).verdict);
  return r;
}

std::string image_name(const ContainerMap& map, std::uint32_t offset) {
  if (offset == map.base_image_offset) return "base";
  if (offset == map.alt_area_offset) return "slot 1";
  return "slot 2";
}

json refused(const char16_t* message) {
  return {{"outcome", "failed"},
          {"message", utf8(message)},
          {"exit_code", 1},
          {"summary", "reports \"" + utf8(message) + "\" and ends with exit code 1"}};
}

// The header check's part of the verdict once an image is chosen.
void add_header_verdict(json& verdict, const std::uint8_t* image, std::uint32_t length) {
  const HeaderCheck header = check_firmware_header(image, length);
  verdict["header_check"] = verdict_name(header.verdict);
  std::string& summary = verdict["summary"].get_ref<std::string&>();
  switch (header.verdict) {
    case HeaderVerdict::pass:
      summary += "; its header and checksums pass and it is loaded";
      verdict["exit_code"] = 0;
      break;
    case HeaderVerdict::skip:
      summary += "; its header check skips it: the firmware is not started, nothing is reported, exit code 0";
      verdict["exit_code"] = 0;
      break;
    case HeaderVerdict::fail:
      summary += "; then reports \"" + utf8(header.message) + "\" and ends with exit code 1";
      verdict["message"] = utf8(header.message);
      verdict["exit_code"] = 1;
      break;
  }
}

json runner_verdict(const std::vector<std::uint8_t>& c, std::uint32_t n) {
  if (n <= shortest_refused_file) return refused(too_short_message);
  const PassPlan plan = plan_boot_pass(c.data(), n, BootPassMode::Normal);
  if (plan.decision == PassDecision::failed) return refused(plan.message);
  const ContainerMap& map = plan.map;
  if (plan.decision == PassDecision::extend) {
    const std::uint32_t length = n - map.base_image_offset;
    json verdict = {{"outcome", "extended"},
                    {"image", "base"},
                    {"boot_state", hex_byte(0x80)},
                    {"summary", "extends the file from " + std::to_string(n) + " to " +
                                    std::to_string(plan.full_size) +
                                    " bytes, erases everything behind the base image and boots the base "
                                    "image in a fresh pass with boot state 0x80"}};
    add_header_verdict(verdict, c.data() + map.base_image_offset, length);
    return verdict;
  }
  std::uint32_t length = 0;
  if (!chosen_image_fits(c.data(), n, plan.image_offset, length) ||
      !verify_firmware_image(c.data() + plan.image_offset, length, n - plan.image_offset)) {
    json verdict = refused(image_signature_message);
    verdict["image"] = image_name(map, plan.image_offset);
    return verdict;
  }
  json verdict = {{"outcome", "ready"},
                  {"image", image_name(map, plan.image_offset)},
                  {"boot_state", hex_byte(plan.boot_state)},
                  {"takes_up_pending_selection", plan.take_up_pending}};
  std::string summary = "boots the " + image_name(map, plan.image_offset) + " image at offset " +
                        std::to_string(plan.image_offset) + " with boot state " + hex_byte(plan.boot_state);
  if (plan.take_up_pending) summary += ", taking up the pending selection of slot 1 (GetBootMode returns 1)";
  verdict["summary"] = summary;
  add_header_verdict(verdict, c.data() + plan.image_offset, length);
  return verdict;
}

std::string form_of(std::uint32_t n, std::uint32_t full) {
  if (n < full) return "delivered (shorter than its full size)";
  if (n == full) return "full size";
  return "longer than its full size";
}

std::string scalar_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > 9) {
    char text[48];
    std::snprintf(text, sizeof text, "%llu (0x%llX)", static_cast<unsigned long long>(value.get<std::uint64_t>()),
                  static_cast<unsigned long long>(value.get<std::uint64_t>()));
    return text;
  }
  return json_text(value);
}

bool is_flat_object(const json& value) {
  if (!value.is_object()) return false;
  for (const json& field : value) {
    if (field.is_structured()) return false;
  }
  return true;
}

// Lists of flat records (such as link-stream items) take one line each.
void render(std::ostringstream& out, const json& value, int depth) {
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_array() && is_flat_object(*it)) {
      std::string line;
      for (auto field = it->begin(); field != it->end(); ++field) {
        line += (line.empty() ? "" : ", ") + field.key() + ": " + scalar_text(*field);
      }
      out << indent << "- " << line << "\n";
      continue;
    }
    const std::string key = value.is_array() ? "-" : it.key();
    if (it->is_structured()) {
      out << indent << key << ":\n";
      render(out, *it, depth + 1);
    } else {
      out << indent << key << ": " << scalar_text(*it) << "\n";
    }
  }
}

}  // namespace

json inspect_container(const std::vector<std::uint8_t>& container, const KeySet* keys, const SymbolTable* symbols) {
  const std::uint8_t* c = container.data();
  const std::uint32_t n =
      container.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::uint32_t>(container.size());
  json report = {{"file_size", n}};
  if (n >= sizeof container_magic) {
    report["magic"] = printable(c, sizeof container_magic);
    report["magic_ok"] = std::memcmp(c, container_magic, sizeof container_magic) == 0;
  }
  if (n >= 10) report["version"] = std::to_string(c[8]) + "." + std::to_string(c[9]);
  if (n >= fixed_part_size) {
    const SignatureCheck check{keys};
    report["map"] = {{"word0", read_le32(c, 16)},
                     {"word1", read_le32(c, 20)},
                     {"base_image_offset", read_le32(c, 24)},
                     {"alt_area_offset", read_le32(c, 28)},
                     {"word4", read_le32(c, 32)},
                     {"nvol_area_offset", read_le32(c, 36)},
                     {"alt_slot2_offset", read_le32(c, 40)}};
    report["spec_head"] = to_hex(c + spec_head_offset, 32);
    report["certificate_body"] = to_hex(c + certificate_body_offset, certificate_body_size);
    const DeviceSizes sizes = read_device_sizes(c);
    report["device_sizes"] = {{"code_size", sizes.code_size},
                              {"data_size", sizes.data_size},
                              {"storage_size_1", sizes.storage_size_1},
                              {"storage_size_2", sizes.storage_size_2},
                              {"full_size", full_size(sizes)}};
    report["form"] = form_of(n, full_size(sizes));
    report["signatures"] = {{"certificate_ok", check.certificate(c)}, {"spec_ok", check.spec(c)}};

    const ContainerMap map = read_container_map(c);
    if (std::uint64_t{map.nvol_area_offset} + boot_control_size <= n) {
      const BootControl control = read_boot_control(c + map.nvol_area_offset);
      report["boot_control"] = {{"boot_state", hex_byte(control.boot_state)},
                                {"boot_select", hex_byte(control.boot_select)},
                                {"boot_taken", hex_byte(control.boot_taken)}};
    } else {
      report["boot_control"] = "not inside the file";
    }
    const std::uint64_t slot2 = std::uint64_t{map.alt_area_offset} + map.alt_slot2_offset;
    report["images"] = json::array({image_report(container, n, "base", map.base_image_offset, check, symbols)});
    if (n > map.alt_area_offset) {
      report["images"].push_back(image_report(container, n, "slot 1", map.alt_area_offset, check, symbols));
      if (slot2 < n) {
        report["images"].push_back(image_report(container, n, "slot 2", static_cast<std::uint32_t>(slot2), check, symbols));
      }
    }
  }
  report["runner"] = runner_verdict(container, n);
  return report;
}

json inspect_image(const std::vector<std::uint8_t>& image, const KeySet* keys, const SymbolTable* symbols) {
  const std::uint32_t n = image.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::uint32_t>(image.size());
  return {{"file_size", n}, {"image", image_report(image, n, "image", 0, SignatureCheck{keys}, symbols)}};
}

bool is_firmware_image_file(const std::vector<std::uint8_t>& file) {
  if (file.size() >= sizeof container_magic && std::memcmp(file.data(), container_magic, sizeof container_magic) == 0) {
    return false;
  }
  return file.size() >= firmware_header_size && read_be32(file.data(), header_field::image_length) == file.size();
}

std::string inspection_text(const json& report) {
  std::ostringstream out;
  render(out, report, 0);
  return out.str();
}

}  // namespace devkit
