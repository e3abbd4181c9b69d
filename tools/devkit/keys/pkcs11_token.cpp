/*
 * Parses pkcs11: URIs and works with the PKCS#11 tokens they name: it signs digests with P-256
 * keys, reads public keys and makes new key pairs. parse_pkcs11_uri checks a URI and turns it into
 * a Pkcs11Uri; the token operations then build a TokenSession from that and a module path, and its
 * destructor undoes whatever steps were reached. open_session comes first, since the key search
 * and the calls on keys need its session. Failures are thrown as Refused, with URI text that has
 * passed through shown_key_location. The PIN from the environment is state of the whole process,
 * taken once and copied for a login.
 */
#include "pkcs11_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "external_tools.h"
#include "hex_text.h"
#include "platform.h"
#include "refused.h"

namespace devkit {
namespace {

// DER of the named curve prime256v1 (1.2.840.10045.3.1.7), as CKA_EC_PARAMS holds it.
constexpr CK_BYTE p256_parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::size_t p256_point_size = 65;  // 0x04, X, Y

// The path attribute names that parse_pkcs11_uri accepts. token, manufacturer, model and serial
// are compared in token_matches, object and id narrow the search in find_key, and type is checked
// while parsing and before signing.
const char* path_attributes[] = {"token", "manufacturer", "model", "serial", "object", "id", "type"};

// A code outside the table still gets a text, in hex: CKR_HOST_MEMORY, which is 2, comes out as
// "CKR 0x2". The buffer has room for the six leading characters, sixteen hex digits and the
// terminator.
std::string result_name(CK_RV rv) {
  static const std::map<CK_RV, const char*> names = {
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
  };
  const auto it = names.find(rv);
  if (it != names.end()) return it->second;
  char text[32];
  std::snprintf(text, sizeof text, "CKR 0x%lX", static_cast<unsigned long>(rv));
  return text;
}

// Decodes once, from left to right: "a%20b" becomes "a b", and "%2541" becomes "%41", not "A". A %
// without two hex digits after it is refused, and the message names only the URI, because the
// value may come from the query.
std::string percent_decoded(const std::string& uri, const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      text += value[i];
      continue;
    }
    // The second digit sits at i + 2, so that index must lie inside the value; "%4" at the end
    // fails here and never reads past it. A negative high also keeps low negative, so one test
    // covers both digits.
    const int high = i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(value[i + 2]) : -1;
    if (low < 0) throw Refused(uri + ": a % must be followed by two hex digits");
    text += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return text;
}

// Lower case, and percent-decoded where that can be: only to be looked at.
std::string plain_lower_case(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unlike percent_decoded, a malformed % is kept as it stands, since this text serves only for
    // searching and a refusal here would get in the way of building messages. "%50IN-Value"
    // becomes "pin-value", so neither case nor escapes hide the word.
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    const char c = low >= 0 ? static_cast<char>(high << 4 | low) : text[i];
    if (low >= 0) i += 2;
    plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return plain;
}

// Tells pin-value apart from pin-source, which holds_pin_text also finds, so that refuse_pin_text
// can pick its message.
bool holds_pin_value(const std::string& text) { return plain_lower_case(text).find("pin-value") != std::string::npos; }

// The items of `part` (split at ; and &) that a message may show, each after
// the separator it had. `after_pin` carries over from an item with PIN text
// to the items without a name that follow it: the rest of a PIN that held a
// separator.
std::string shown_items(const std::string& part, bool& after_pin) {
  std::string shown;
  char separator = '\0';
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(part.find_first_of(";&", begin), part.size());
    const std::string item = part.substr(begin, end - begin);
    // With "token=a;pin-value=12;34;object=k" the second item sets after_pin, "34" has no = and is
    // dropped as well, and "object=k" clears the flag and is shown, which leaves
    // "token=a;object=k".
    if (holds_pin_text(item)) {
      after_pin = true;
    } else if (!after_pin || item.find('=') != std::string::npos) {
      after_pin = false;
      // The separator is the one that stood before this item, and the first item shown gets none:
      // "pin-value=1;object=k" gives "object=k" without a leading semicolon.
      if (!shown.empty()) shown += separator;
      shown += item;
    }
    if (end == part.size()) return shown;
    separator = part[end];
    begin = end + 1;
  }
}

// Takes the item only to choose between the two messages; its text must stay out of both.
[[noreturn]] void refuse_pin_text(const std::string& uri, const std::string& item) {
  if (holds_pin_value(item)) {
    throw Refused(uri + ": a PIN is never written into a URI; use pin-source=file:PATH or " + pkcs11_pin_variable);
  }
  throw Refused(uri + ": pin-source may be given once, in the query (after a ?), as pin-source=file:PATH");
}

// name=value items split at `separator`; an empty text has none. A query
// item is not shown in a refusal: it might hold a PIN.
std::vector<std::pair<std::string, std::string>> split_attributes(const std::string& uri, const std::string& text,
                                                                  char separator) {
  std::vector<std::pair<std::string, std::string>> items;
  // A separator at the very end adds no item, so "a=1;" gives one, while "a=1;;b=2" has an empty
  // item in the middle and is refused.
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find(separator, begin), text.size());
    const std::string item = text.substr(begin, end - begin);
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw Refused(uri + ": " + (separator == ';' ? "\"" + item + "\"" : std::string("a query item")) +
                    " is not name=value");
    }
    // The text is split before values are decoded, so an escaped separator such as %3B stays
    // inside its value. Only the first = divides: "a=b=c" gives the name a and the value "b=c".
    // Names are not decoded.
    items.emplace_back(item.substr(0, equals), percent_decoded(uri, item.substr(equals + 1)));
    begin = end + 1;
  }
  return items;
}

// Before anything else looks at the URI's items, so that no message about
// an item shows one with PIN text: pin-value anywhere, pin-source in the
// path or in another item's value.
void refuse_misplaced_pin_text(const std::string& uri, const std::string& path, const std::string& query) {
  // The bound is <= so that an empty text still makes one pass; the step to end + 1 after the last
  // item then ends the loop.
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find(';', begin), path.size());
    const std::string item = path.substr(begin, end - begin);
    if (holds_pin_text(item)) refuse_pin_text(uri, item);
    begin = end + 1;
  }
  for (std::size_t begin = 0; begin <= query.size();) {
    const std::size_t end = std::min(query.find('&', begin), query.size());
    const std::string item = query.substr(begin, end - begin);
    // The pin-source's value is a path, which may hold any text.
    const bool is_pin_source = item.rfind("pin-source=", 0) == 0;
    // The exemption holds for the exact lower-case name at the start of a query item.
    // "pin-source=file:/x/pin-value" passes, while "PIN-SOURCE=file:/x" and "a=pin-source" are
    // refused.
    if (!is_pin_source && holds_pin_text(item)) refuse_pin_text(uri, item);
    begin = end + 1;
  }
}

std::string pin_file_of(const std::string& uri, const std::string& source, const std::filesystem::path& folder) {
  // file:/path and file:///path name the same file; a host part is not ours to reach.
  std::string path;
  if (source.rfind("file://", 0) == 0) {
    path = source.substr(7);
  } else if (source.rfind("file:", 0) == 0) {
    path = source.substr(5);
  }
  if (path.empty() || (source.rfind("file://", 0) == 0 && path.front() != '/')) {
    throw Refused(uri + ": pin-source must be file:PATH");
  }
  // A relative path is taken from the folder passed in, not from the working directory; an
  // absolute one replaces the folder, as operator/ of std::filesystem::path does.
  return (folder / path).string();
}

// A field of CK_TOKEN_INFO: fixed length, padded with blanks.
std::string blank_padded(const CK_UTF8CHAR* field, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(field), length);
  // For a field of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, which
  // gives an empty text.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// A PIN in memory of its own, wiped when it goes; one byte more than a PIN
// may have, to tell a longer one.
struct Pin {
  std::array<char, pkcs11_pin_limit + 1> bytes{};
  std::size_t size = 0;

  Pin() = default;
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// DEVKIT_PKCS11_PIN as take_environment_pin found it.
Pin& taken_environment_pin() {
  static Pin pin;
  return pin;
}

// Takes the PIN out of the environment first, so a caller gets the right answer whether or not
// take_environment_pin has run before.
const Pin& environment_pin() {
  take_environment_pin();
  return taken_environment_pin();
}

// The pin-source file's bytes, looked at before they are read: a regular
// file (opened without waiting, so that a FIFO with no writer cannot hold
// devkit up), that only its owner may have access to, and no more than a
// PIN's bytes are read.
void read_pin_file(const Pkcs11Uri& uri, Pin& pin) {
  const std::string what = uri.name + ": the pin-source file " + uri.pin_file;
  const int fd = open(uri.pin_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw Refused(what + " cannot be read");
  // The checks use fstat on the open descriptor, not stat on the path, so they are about the very
  // file that is read afterwards, even if the path is pointed elsewhere in between.
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    throw Refused(what + " cannot be read");
  }
  // The mask covers the permission bits of group and others: mode 0644 leaves 044 and is refused,
  // mode 0600 leaves 0 and passes. The descriptor has no owner object, so it must be closed before
  // each throw.
  if ((status.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw Refused(what + " is open to others (mode " + mode + "): only its owner may read and write it (chmod 600)");
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    throw Refused(what + " is not a file");
  }
  ssize_t n = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the end of the file, a
  // full buffer or an error; an interrupted read is tried again. Afterwards n is negative only
  // after a real error.
  while (pin.size < pin.bytes.size() &&
         ((n = read(fd, pin.bytes.data() + pin.size, pin.bytes.size() - pin.size)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) pin.size += static_cast<std::size_t>(n);
  }
  close(fd);
  if (n < 0) throw Refused(what + " cannot be read");
  if (pin.size > pkcs11_pin_limit) {
    throw Refused(what + " holds more than " + std::to_string(pkcs11_pin_limit) + " bytes: no PIN");
  }
  // Editors and echo end a file with a line break, which is no part of the PIN; "1234\r\n" is cut
  // to "1234". A file with nothing but line breaks ends up as size 0, which log_in treats as no
  // PIN.
  while (pin.size > 0 && (pin.bytes[pin.size - 1] == '\n' || pin.bytes[pin.size - 1] == '\r')) {
    pin.bytes[--pin.size] = 0;
  }
}

// A pin-source file in the URI wins, and the environment is then not consulted. The PIN is copied
// into the caller's Pin, so the shared one stays as it is for a later login.
void read_pin(const Pkcs11Uri& uri, Pin& pin) {
  if (!uri.pin_file.empty()) return read_pin_file(uri, pin);
  const Pin& taken = environment_pin();
  if (taken.size > pkcs11_pin_limit) {
    throw Refused(std::string(pkcs11_pin_variable) + " holds more than " + std::to_string(pkcs11_pin_limit) +
                  " bytes: no PIN");
  }
  std::memcpy(pin.bytes.data(), taken.bytes.data(), taken.size);
  pin.size = taken.size;
}

// A session on the one token a URI names, logged in as its user when the
// token asks for that; everything is closed and the module unloaded when it
// ends.
struct TokenSession {
  platform::Module module = nullptr;
  CK_FUNCTION_LIST* calls = nullptr;
  bool initialized = false;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  std::string token;  // the token's label, for messages
  CK_FLAGS flags = 0;  // the token's

  TokenSession() = default;
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;
  ~TokenSession() {
    // The order matters: the session is closed while the library is still initialized, and calls
    // points into the module, so unloading comes last. Each step runs only if its counterpart
    // succeeded, so a throw halfway through open_session is cleaned up too.
    if (session != CK_INVALID_HANDLE) calls->C_CloseSession(session);
    if (initialized) calls->C_Finalize(nullptr);
    if (module != nullptr) platform::free_module(module);
  }
};

void load_module(TokenSession& token, const std::string& path) {
  // Checked apart from loading so that a mistyped path gets its own message and is not reported as
  // a file of the wrong kind.
  if (!std::filesystem::exists(path)) throw Refused("PKCS#11 module " + path + ": no such file");
  token.module = platform::load_module(platform::from_utf8(path));
  if (token.module == nullptr) {
    throw Refused("PKCS#11 module " + path + " cannot be loaded: not a shared library for this system");
  }
  const auto get_list = reinterpret_cast<CK_C_GetFunctionList>(platform::find_symbol(token.module, "C_GetFunctionList"));
  if (get_list == nullptr) throw Refused(path + " is not a PKCS#11 module: it has no C_GetFunctionList");
  CK_RV rv = get_list(&token.calls);
  if (rv != CKR_OK || token.calls == nullptr) {
    throw Refused("PKCS#11 module " + path + " gives no function list: " + result_name(rv));
  }
  rv = token.calls->C_Initialize(nullptr);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    throw Refused("PKCS#11 module " + path + " does not start: " + result_name(rv));
  }
  // If the library was already initialized in this process, it is used but not finalized at the
  // end, since C_Finalize would end it for whoever started it.
  token.initialized = rv == CKR_OK;
}

// An attribute the URI leaves out matches any token, so a URI with none of the four matches every
// token. The comparison is exact and on the decoded value, with the padding blanks removed from
// the token's side.
bool token_matches(const Pkcs11Uri& uri, const CK_TOKEN_INFO& info) {
  const std::pair<const char*, std::string> fields[] = {
      {"token", blank_padded(info.label, sizeof info.label)},
      {"manufacturer", blank_padded(info.manufacturerID, sizeof info.manufacturerID)},
      {"model", blank_padded(info.model, sizeof info.model)},
      {"serial", blank_padded(info.serialNumber, sizeof info.serialNumber)},
  };
  for (const auto& [attribute, value] : fields) {
    const auto wanted = uri.attributes.find(attribute);
    if (wanted != uri.attributes.end() && wanted->second != value) return false;
  }
  return true;
}

// The slot of the one token that matches the URI, and the token's flags.
std::pair<CK_SLOT_ID, CK_FLAGS> find_token(TokenSession& token, const Pkcs11Uri& uri) {
  CK_ULONG count = 0;
  // The first call, with no buffer, asks only for the number of slots. The second takes count as
  // the room available and sets it to the number written, so the vector is cut to that in case a
  // token has gone in the meantime.
  CK_RV rv = token.calls->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK && count > 0) rv = token.calls->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) throw Refused(uri.name + ": the module cannot list its tokens: " + result_name(rv));
  slots.resize(count);
  std::vector<std::pair<CK_SLOT_ID, CK_FLAGS>> matches;
  std::string present;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    // A token that cannot be read or has not been initialized is passed over, and does not appear
    // among the tokens present in the refusal either.
    if (token.calls->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    const std::string label = blank_padded(info.label, sizeof info.label);
    present += (present.empty() ? "" : ", ") + ("\"" + label + "\"");
    if (!token_matches(uri, info)) continue;
    matches.emplace_back(slot, info.flags);
    // Kept for later messages. It is overwritten at each match, but the function returns only when
    // there was exactly one, so the label then belongs to the slot returned.
    token.token = label;
  }
  if (matches.empty()) {
    throw Refused(uri.name + ": no such token (tokens present: " + (present.empty() ? "none" : present) + ")");
  }
  // Two tokens may carry the same label, so the choice is left to the user and never made by slot
  // order.
  if (matches.size() > 1) {
    throw Refused(uri.name + ": " + std::to_string(matches.size()) + " tokens match; name one by serial=");
  }
  return matches.front();
}

// As the token's user, or (CKU_CONTEXT_SPECIFIC) once more for a key that
// asks for the PIN at every use.
void log_in(TokenSession& token, const Pkcs11Uri& uri, CK_FLAGS flags, CK_USER_TYPE user) {
  // A local Pin, so that its destructor wipes the bytes on return and on every throw below.
  Pin pin;
  read_pin(uri, pin);
  // An empty PIN is allowed only if the token has a protected authentication path, such as a
  // reader with its own keypad. The null pointer passed to C_Login then tells the module to ask
  // for the PIN there.
  if (pin.size == 0 && (flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
    throw Refused("token \"" + token.token + "\" needs its user PIN: give pin-source=file:PATH in the URI or set " +
                  pkcs11_pin_variable);
  }
  const CK_RV rv = token.calls->C_Login(token.session, user,
                                        pin.size == 0 ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(pin.bytes.data()),
                                        static_cast<CK_ULONG>(pin.size));
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_EXPIRED || rv == CKR_PIN_LEN_RANGE) {
    throw Refused("token \"" + token.token + "\" refused the PIN: " + result_name(rv));
  }
  // Login state in PKCS#11 belongs to the application's use of the token and not to one session,
  // so finding the user logged in already is as good as success.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    throw Refused("token \"" + token.token + "\": logging in failed: " + result_name(rv));
  }
}

void open_session(TokenSession& token, const std::string& module, const Pkcs11Uri& uri, bool read_write) {
  load_module(token, module);
  const auto [slot, flags] = find_token(token, uri);
  const CK_FLAGS session_flags = CKF_SERIAL_SESSION | (read_write ? CKF_RW_SESSION : 0);
  const CK_RV rv = token.calls->C_OpenSession(slot, session_flags, nullptr, nullptr, &token.session);
  if (rv != CKR_OK) {
    // Whatever the failed call left in the handle is discarded, so that the destructor does not
    // try to close a session that was never opened.
    token.session = CK_INVALID_HANDLE;
    throw Refused("token \"" + token.token + "\": cannot open a session: " + result_name(rv));
  }
  // Kept because pkcs11_sign needs the flags again if the key wants a second login.
  token.flags = flags;
  if ((flags & CKF_LOGIN_REQUIRED) != 0) log_in(token, uri, flags, CKU_USER);
}

const char* class_name(CK_OBJECT_CLASS object_class) {
  return object_class == CKO_PRIVATE_KEY ? "private key" : "public key";
}

std::vector<CK_OBJECT_HANDLE> find_objects(TokenSession& token, std::vector<CK_ATTRIBUTE> search) {
  std::vector<CK_OBJECT_HANDLE> found;
  if (token.calls->C_FindObjectsInit(token.session, search.data(), static_cast<CK_ULONG>(search.size())) != CKR_OK) {
    throw Refused("token \"" + token.token + "\": cannot search its objects");
  }
  CK_OBJECT_HANDLE batch[16];
  CK_ULONG count = 0;
  // Handles come in batches of up to 16 until a call gives none: 20 matches arrive as 16, 4 and 0.
  while (token.calls->C_FindObjects(token.session, batch, 16, &count) == CKR_OK && count > 0) {
    found.insert(found.end(), batch, batch + count);
  }
  // A session can have only one search active, so without this the next C_FindObjectsInit on it
  // would fail; pkcs11_generate_key_pairs searches once per label on the same session.
  token.calls->C_FindObjectsFinal(token.session);
  return found;
}

// The one key of `object_class` with the URI's label and id.
CK_OBJECT_HANDLE find_key(TokenSession& token, const Pkcs11Uri& uri, CK_OBJECT_CLASS object_class) {
  // The attributes hold pointers to object_class, label and id, not copies. Those three must
  // outlive the search and must not change once their data() has been taken.
  std::vector<CK_ATTRIBUTE> search = {{CKA_CLASS, &object_class, sizeof object_class}};
  std::string label;
  std::string id;
  if (const auto it = uri.attributes.find("object"); it != uri.attributes.end()) {
    label = it->second;
    search.push_back({CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())});
  }
  if (const auto it = uri.attributes.find("id"); it != uri.attributes.end()) {
    id = it->second;
    search.push_back({CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())});
  }
  // An empty object= or id= counts as none. Without this check a URI that names only a token would
  // pick whatever single key happens to be on it.
  if (label.empty() && id.empty()) throw Refused(uri.name + ": name the key with object= or id=");
  const std::vector<CK_OBJECT_HANDLE> found = find_objects(token, search);
  if (found.empty()) {
    throw Refused(uri.name + ": token \"" + token.token + "\" holds no such " + class_name(object_class));
  }
  if (found.size() > 1) {
    throw Refused(uri.name + ": " + std::to_string(found.size()) + " " + class_name(object_class) +
                  "s match; add id= to name one");
  }
  return found.front();
}

// The value of a variable-length attribute.
std::vector<CK_BYTE> attribute_bytes(TokenSession& token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // Asked twice: with a null pointer the module only reports the length, and the second call fills
  // a buffer of that size. An empty result stands for an attribute that could not be read;
  // check_p256_key and public_point both refuse it, because no valid value there is empty.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (token.calls->C_GetAttributeValue(token.session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return {};
  }
  std::vector<CK_BYTE> value(attribute.ulValueLen);
  attribute.pValue = value.data();
  if (token.calls->C_GetAttributeValue(token.session, object, &attribute, 1) != CKR_OK) return {};
  value.resize(attribute.ulValueLen);
  return value;
}

void check_p256_key(TokenSession& token, const Pkcs11Uri& uri, CK_OBJECT_HANDLE key) {
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE attribute{CKA_KEY_TYPE, &type, sizeof type};
  if (token.calls->C_GetAttributeValue(token.session, key, &attribute, 1) != CKR_OK || type != CKK_EC) {
    throw Refused(uri.name + ": not an EC key; devkit signs with P-256 keys");
  }
  const std::vector<CK_BYTE> parameters = attribute_bytes(token, key, CKA_EC_PARAMS);
  // With both ends given, std::equal also compares the lengths, so missing, shorter or longer
  // parameters count as another curve.
  if (!std::equal(parameters.begin(), parameters.end(), std::begin(p256_parameters), std::end(p256_parameters))) {
    throw Refused(uri.name + ": an EC key on another curve; devkit signs with P-256 keys");
  }
}

// A module that does not know the attribute fails the call, and that is taken as no.
bool asks_pin_at_every_use(TokenSession& token, CK_OBJECT_HANDLE key) {
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
  return token.calls->C_GetAttributeValue(token.session, key, &attribute, 1) == CKR_OK && always == CK_TRUE;
}

PublicKey public_point(TokenSession& token, const std::string& name, CK_OBJECT_HANDLE key) {
  std::vector<CK_BYTE> point = attribute_bytes(token, key, CKA_EC_POINT);
  // PKCS#11 wraps the point in a DER OCTET STRING; some modules hand it bare.
  if (point.size() == p256_point_size + 2 && point[0] == 0x04 && point[1] == p256_point_size) {
    point.erase(point.begin(), point.begin() + 2);
  }
  if (point.size() != p256_point_size || point[0] != 0x04) {
    throw Refused(name + ": the public key is not an uncompressed P-256 point");
  }
  PublicKey raw{};
  // The leading 0x04 is left out: the 64 bytes of X and Y go into raw.
  std::copy(point.begin() + 1, point.end(), raw.begin());
  return raw;
}

// The new pair's handles go into `made` as soon as it exists, so that a
// failure after it can destroy it.
PublicKey generate_key_pair(TokenSession& token, std::string label, std::vector<CK_OBJECT_HANDLE>& made) {
  CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ec = CKK_EC;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  const auto label_size = static_cast<CK_ULONG>(label.size());
  // The label serves as CKA_LABEL and as CKA_ID on both halves, so either object= or id= finds the
  // pair again. CKA_TOKEN makes the objects lasting; without it they would vanish with the
  // session. The templates point into the locals above, which must live until C_GenerateKeyPair
  // returns.
  CK_ATTRIBUTE public_template[] = {
      {CKA_CLASS, &public_class, sizeof public_class},
      {CKA_KEY_TYPE, &ec, sizeof ec},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_VERIFY, &yes, sizeof yes},
      {CKA_ENCRYPT, &no, sizeof no},
      {CKA_WRAP, &no, sizeof no},
      {CKA_EC_PARAMS, const_cast<CK_BYTE*>(p256_parameters), sizeof p256_parameters},
      {CKA_LABEL, label.data(), label_size},
      {CKA_ID, label.data(), label_size},
  };
  // CKA_SENSITIVE and the refusal of CKA_EXTRACTABLE keep the private value from being read out or
  // wrapped, so there can be no copy of it elsewhere. Signing is the one use allowed.
  CK_ATTRIBUTE private_template[] = {
      {CKA_CLASS, &private_class, sizeof private_class},
      {CKA_KEY_TYPE, &ec, sizeof ec},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &yes, sizeof yes},
      {CKA_SENSITIVE, &yes, sizeof yes},
      {CKA_EXTRACTABLE, &no, sizeof no},
      {CKA_SIGN, &yes, sizeof yes},
      {CKA_DECRYPT, &no, sizeof no},
      {CKA_UNWRAP, &no, sizeof no},
      {CKA_DERIVE, &no, sizeof no},
      {CKA_LABEL, label.data(), label_size},
      {CKA_ID, label.data(), label_size},
  };
  CK_MECHANISM generate{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE private_key = CK_INVALID_HANDLE;
  const CK_RV rv = token.calls->C_GenerateKeyPair(token.session, &generate, public_template, std::size(public_template),
                                                  private_template, std::size(private_template), &public_key,
                                                  &private_key);
  if (rv != CKR_OK) {
    throw Refused("token \"" + token.token + "\" cannot make the key pair " + label + ": " + result_name(rv));
  }
  made.insert(made.end(), {public_key, private_key});
  // This may still throw if the module hands back a point in another form; the handles are in made
  // by then, so the caller can destroy the pair.
  return public_point(token, "token \"" + token.token + "\", key " + label, public_key);
}

// Destroys what a failed keygen made: what could not be destroyed, for the
// refusal to say.
std::string destroy_objects(TokenSession& token, const std::vector<CK_OBJECT_HANDLE>& made) {
  std::size_t left = 0;
  // Goes on after a failure, so that one stubborn object does not keep the others from being
  // destroyed; each comparison adds 1 for a call that failed.
  for (const CK_OBJECT_HANDLE object : made) left += token.calls->C_DestroyObject(token.session, object) != CKR_OK;
  if (left == 0) return {};
  return "; " + std::to_string(left) + " of the objects made could not be destroyed: the token \"" + token.token +
         "\" still holds them";
}

}  // namespace

static_assert(std::string_view(secret_variables[0]) == pkcs11_pin_variable,
              "the PIN's variable is one that no program devkit starts is given");

// Works once per process: a later call does nothing, and a value set in the environment afterwards
// is not seen. An unset variable leaves the stored PIN at size 0.
void take_environment_pin() {
  static std::once_flag taken;
  std::call_once(taken, [] {
    char* value = std::getenv(pkcs11_pin_variable);
    if (value == nullptr) return;
    // From here on the PIN is in devkit's memory: no core file shows it, and
    // no debugger of the user's attaches to read it.
    prctl(PR_SET_DUMPABLE, 0);
    Pin& pin = taken_environment_pin();
    const std::size_t size = std::strlen(value);
    // An overlong value is cut to one byte over the limit, which is enough for read_pin to see
    // that it is too long and refuse it, not use a shortened PIN.
    pin.size = std::min(size, pin.bytes.size());
    std::memcpy(pin.bytes.data(), value, pin.size);
    // The bytes are wiped in place before the variable is removed, because unsetenv only drops the
    // entry and need not clear its text. Both must come after the copy.
    OPENSSL_cleanse(value, size);
    unsetenv(pkcs11_pin_variable);
  });
}

// The scheme is matched without regard to case, so "PKCS11:" counts too. The size is tested first
// because std::equal reads as many characters of the text as the scheme has.
bool is_pkcs11_uri(const std::string& text) {
  constexpr std::string_view scheme = "pkcs11:";
  return text.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

bool holds_pin_text(const std::string& text) {
  const std::string plain = plain_lower_case(text);
  return plain.find("pin-value") != std::string::npos || plain.find("pin-source") != std::string::npos;
}

std::string shown_key_location(const std::string& text) {
  const std::size_t scheme = is_pkcs11_uri(text) ? 7 : 0;
  const std::size_t question = text.find('?', scheme);
  bool after_pin = false;
  // Without a ? question is npos, and npos less the scheme's length still reaches past the end, so
  // substr takes the whole rest. The flag is handed on to the query because a PIN may itself hold
  // a ?: in "pkcs11:pin-value=12?34" the "34" is dropped as well.
  std::string shown = text.substr(0, scheme) + shown_items(text.substr(scheme, question - scheme), after_pin);
  if (question != std::string::npos) {
    const std::string query = shown_items(text.substr(question + 1), after_pin);
    if (!query.empty()) shown += "?" + query;
  }
  // Reached with nothing to show when a text without the scheme is all PIN, such as "pin-value=1";
  // a message then still has something to name.
  return shown.empty() ? "(PIN text left out)" : shown;
}

Pkcs11Uri parse_pkcs11_uri(const std::string& text, const std::filesystem::path& key_set_folder) {
  if (!is_pkcs11_uri(text)) throw Refused(shown_key_location(text) + ": not a pkcs11: URI");
  Pkcs11Uri uri;
  const std::size_t question = text.find('?');
  // The name used in messages ends before the ?, so the query does not get into them by way of the
  // name.
  uri.name = shown_key_location(text.substr(0, question));
  if (question != std::string::npos) uri.query = text.substr(question + 1);
  // 7 is the length of "pkcs11:". In "pkcs11:object=k?pin-source=file:p" the ? is at 15, so 8
  // characters are taken: "object=k".
  const std::string path = text.substr(7, question == std::string::npos ? std::string::npos : question - 7);
  refuse_misplaced_pin_text(uri.name, path, uri.query);
  for (auto& [name, value] : split_attributes(uri.name, path, ';')) {
    if (std::find(std::begin(path_attributes), std::end(path_attributes), name) == std::end(path_attributes)) {
      throw Refused(uri.name + ": devkit does not take the attribute " + name);
    }
    // emplace leaves an existing entry alone and reports false, so a repeated attribute is refused
    // and does not quietly lose one of its values.
    if (!uri.attributes.emplace(name, value).second) throw Refused(uri.name + ": " + name + " is given twice");
  }
  bool pin_source_given = false;
  for (const auto& [name, value] : split_attributes(uri.name, uri.query, '&')) {
    if (name != "pin-source") throw Refused(uri.name + ": devkit does not take the query attribute " + name);
    if (pin_source_given) throw Refused(uri.name + ": pin-source is given twice");
    pin_source_given = true;
    uri.pin_file = pin_file_of(uri.name, value, key_set_folder);
  }
  const auto type = uri.attributes.find("type");
  if (type != uri.attributes.end() && type->second != "private" && type->second != "public") {
    throw Refused(uri.name + ": type=" + type->second + " is not a key");
  }
  return uri;
}

// Builds the URI of one object on the token: the attributes that name the token are kept, while an
// object, id or type in the given URI is dropped. Parsing the result gives the same label back.
std::string pkcs11_object_uri(const Pkcs11Uri& token, const std::string& label) {
  const auto escaped = [](const std::string& value) {
    std::string text;
    for (const char c : value) {
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
      char code[4];
      // The cast keeps bytes from 0x80 up from being sign-extended, so each fits in two digits:
      // 0xE9 gives "%E9" and a blank "%20". code holds just that and the terminator.
      std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      text += plain ? std::string(1, c) : std::string(code);
    }
    return text;
  };
  std::string uri = "pkcs11:";
  for (const char* attribute : {"token", "manufacturer", "model", "serial"}) {
    const auto it = token.attributes.find(attribute);
    if (it != token.attributes.end()) uri += std::string(attribute) + "=" + escaped(it->second) + ";";
  }
  uri += "object=" + escaped(label);
  // The query was stored undecoded, so it is appended without escaping; a relative pin-source
  // stays relative, and is resolved against the folder given when the new URI is parsed.
  if (!token.query.empty()) uri += "?" + token.query;
  return uri;
}

// The option wins over the variable, and a variable set to an empty text counts as unset.
std::string pkcs11_module_path(const std::string& option) {
  if (!option.empty()) return option;
  const char* variable = std::getenv(pkcs11_module_variable);
  if (variable != nullptr && *variable != '\0') return variable;
  throw Refused(std::string("a key lies in a PKCS#11 token: name its module with --pkcs11-module or ") +
                pkcs11_module_variable);
}

Signature pkcs11_sign(const std::string& module, const Pkcs11Uri& key, const std::uint8_t digest[32]) {
  // Refused before the module is loaded or a PIN is read. A URI without type passes, since the
  // search below asks for private keys anyway.
  if (const auto type = key.attributes.find("type"); type != key.attributes.end() && type->second != "private") {
    throw Refused(key.name + ": signing needs the private key (type=private)");
  }
  TokenSession token;
  open_session(token, module, key, false);
  const CK_OBJECT_HANDLE private_key = find_key(token, key, CKO_PRIVATE_KEY);
  check_p256_key(token, key, private_key);
  // CKM_ECDSA signs the bytes it is given and does no hashing, so the caller must pass the
  // finished 32-byte digest.
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_RV rv = token.calls->C_SignInit(token.session, &ecdsa, private_key);
  // PKCS#11 wants this login between C_SignInit and C_Sign: it authorizes the operation that has
  // just been started, and the ordinary login in open_session does not stand in for it.
  if (rv == CKR_OK && asks_pin_at_every_use(token, private_key)) log_in(token, key, token.flags, CKU_CONTEXT_SPECIFIC);
  Signature signature{};
  // In and out: the room in the buffer going in, the bytes written coming back. The check below
  // needs the second, as a shorter result would otherwise pass with zeros at its end.
  CK_ULONG length = signature.size();
  if (rv == CKR_OK) {
    rv = token.calls->C_Sign(token.session, const_cast<CK_BYTE*>(digest), 32, signature.data(), &length);
  }
  if (rv != CKR_OK) throw Refused(key.name + ": token \"" + token.token + "\" refused to sign: " + result_name(rv));
  if (length != signature.size()) {
    throw Refused(key.name + ": the token gave a " + std::to_string(length) + "-byte signature, not a P-256 one");
  }
  return signature;
}

// The URI's type is not looked at: one with type=private gives the public half that has the same
// label or id. The token must hold the public key as an object of its own, because it is not
// derived from the private key.
PublicKey pkcs11_public_key(const std::string& module, const Pkcs11Uri& key) {
  TokenSession token;
  open_session(token, module, key, false);
  const CK_OBJECT_HANDLE public_key = find_key(token, key, CKO_PUBLIC_KEY);
  check_p256_key(token, key, public_key);
  return public_point(token, key.name, public_key);
}

void pkcs11_generate_key_pairs(const std::string& module, const Pkcs11Uri& token_uri,
                               const std::vector<std::string>& labels,
                               const std::function<void(const std::vector<PublicKey>&)>& keep) {
  TokenSession token;
  open_session(token, module, token_uri, true);
  // All labels are checked before the first pair is made, so a name already in use leaves the
  // token unchanged. Objects of any class count, not only keys.
  for (std::string label : labels) {
    if (!find_objects(token, {{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())}}).empty()) {
      throw Refused("token \"" + token.token + "\" holds an object labelled " + label +
                    " already; a key is never replaced");
    }
  }
  std::vector<CK_OBJECT_HANDLE> made;
  try {
    std::vector<PublicKey> public_keys;
    for (const std::string& label : labels) public_keys.push_back(generate_key_pair(token, label, made));
    // Called inside the try, with the keys in the order of labels: if the caller cannot keep them
    // and throws, the new pairs are destroyed, and no keys stay on the token that nothing refers
    // to.
    keep(public_keys);
  } catch (const Refused& failure) {
    // A refusal is thrown anew so that it can also say what is left on the token; any other
    // exception goes on unchanged after the same clean-up.
    throw Refused(failure.what() + destroy_objects(token, made));
  } catch (...) {
    destroy_objects(token, made);
    throw;
  }
}

}  // namespace devkit
