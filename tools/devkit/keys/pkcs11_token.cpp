#include "pkcs11_token.h"

#include <openssl/crypto.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "hex_text.h"
#include "platform.h"
#include "refused.h"

namespace devkit {
namespace {

// DER of the named curve prime256v1 (1.2.840.10045.3.1.7), as CKA_EC_PARAMS holds it.
constexpr CK_BYTE p256_parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::size_t p256_point_size = 65;  // 0x04, X, Y

const char* path_attributes[] = {"token", "manufacturer", "model", "serial", "object", "id", "type"};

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

std::string percent_decoded(const std::string& uri, const std::string& value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      text += value[i];
      continue;
    }
    const int high = i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(value[i + 2]) : -1;
    if (low < 0) throw Refused(uri + ": a % must be followed by two hex digits");
    text += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return text;
}

// name=value items split at `separator`; an empty text has none. A query
// item is not shown in a refusal: it might hold a PIN.
std::vector<std::pair<std::string, std::string>> split_attributes(const std::string& uri, const std::string& text,
                                                                  char separator) {
  std::vector<std::pair<std::string, std::string>> items;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find(separator, begin), text.size());
    const std::string item = text.substr(begin, end - begin);
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw Refused(uri + ": " + (separator == ';' ? "\"" + item + "\"" : std::string("a query item")) +
                    " is not name=value");
    }
    items.emplace_back(item.substr(0, equals), percent_decoded(uri, item.substr(equals + 1)));
    begin = end + 1;
  }
  return items;
}

std::string pin_file_of(const std::string& uri, const std::string& source) {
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
  return path;
}

// A field of CK_TOKEN_INFO: fixed length, padded with blanks.
std::string blank_padded(const CK_UTF8CHAR* field, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(field), length);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string read_pin(const Pkcs11Uri& uri) {
  if (uri.pin_file.empty()) {
    const char* pin = std::getenv(pkcs11_pin_variable);
    return pin == nullptr ? std::string() : pin;
  }
  std::ifstream in(uri.pin_file, std::ios::binary);
  if (!in) throw Refused(uri.name + ": the pin-source file " + uri.pin_file + " cannot be read");
  std::string pin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  return pin;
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
    if (session != CK_INVALID_HANDLE) calls->C_CloseSession(session);
    if (initialized) calls->C_Finalize(nullptr);
    if (module != nullptr) platform::free_module(module);
  }
};

void load_module(TokenSession& token, const std::string& path) {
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
  token.initialized = rv == CKR_OK;
}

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
  CK_RV rv = token.calls->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK && count > 0) rv = token.calls->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) throw Refused(uri.name + ": the module cannot list its tokens: " + result_name(rv));
  slots.resize(count);
  std::vector<std::pair<CK_SLOT_ID, CK_FLAGS>> matches;
  std::string present;
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (token.calls->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
    const std::string label = blank_padded(info.label, sizeof info.label);
    present += (present.empty() ? "" : ", ") + ("\"" + label + "\"");
    if (!token_matches(uri, info)) continue;
    matches.emplace_back(slot, info.flags);
    token.token = label;
  }
  if (matches.empty()) {
    throw Refused(uri.name + ": no such token (tokens present: " + (present.empty() ? "none" : present) + ")");
  }
  if (matches.size() > 1) {
    throw Refused(uri.name + ": " + std::to_string(matches.size()) + " tokens match; name one by serial=");
  }
  return matches.front();
}

// As the token's user, or (CKU_CONTEXT_SPECIFIC) once more for a key that
// asks for the PIN at every use.
void log_in(TokenSession& token, const Pkcs11Uri& uri, CK_FLAGS flags, CK_USER_TYPE user) {
  std::string pin = read_pin(uri);
  if (pin.empty() && (flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
    throw Refused("token \"" + token.token + "\" needs its user PIN: give pin-source=file:PATH in the URI or set " +
                  pkcs11_pin_variable);
  }
  const CK_RV rv = token.calls->C_Login(token.session, user,
                                        pin.empty() ? nullptr : reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                                        static_cast<CK_ULONG>(pin.size()));
  OPENSSL_cleanse(pin.data(), pin.size());
  if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED || rv == CKR_PIN_EXPIRED || rv == CKR_PIN_LEN_RANGE) {
    throw Refused("token \"" + token.token + "\" refused the PIN: " + result_name(rv));
  }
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
    token.session = CK_INVALID_HANDLE;
    throw Refused("token \"" + token.token + "\": cannot open a session: " + result_name(rv));
  }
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
  while (token.calls->C_FindObjects(token.session, batch, 16, &count) == CKR_OK && count > 0) {
    found.insert(found.end(), batch, batch + count);
  }
  token.calls->C_FindObjectsFinal(token.session);
  return found;
}

// The one key of `object_class` with the URI's label and id.
CK_OBJECT_HANDLE find_key(TokenSession& token, const Pkcs11Uri& uri, CK_OBJECT_CLASS object_class) {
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
  if (!std::equal(parameters.begin(), parameters.end(), std::begin(p256_parameters), std::end(p256_parameters))) {
    throw Refused(uri.name + ": an EC key on another curve; devkit signs with P-256 keys");
  }
}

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
  std::copy(point.begin() + 1, point.end(), raw.begin());
  return raw;
}

PublicKey generate_key_pair(TokenSession& token, std::string label) {
  CK_OBJECT_CLASS public_class = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS private_class = CKO_PRIVATE_KEY;
  CK_KEY_TYPE ec = CKK_EC;
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  const auto label_size = static_cast<CK_ULONG>(label.size());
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
  return public_point(token, "token \"" + token.token + "\", key " + label, public_key);
}

}  // namespace

bool is_pkcs11_uri(const std::string& text) { return text.rfind("pkcs11:", 0) == 0; }

Pkcs11Uri parse_pkcs11_uri(const std::string& text) {
  if (!is_pkcs11_uri(text)) throw Refused(text + ": not a pkcs11: URI");
  Pkcs11Uri uri;
  const std::size_t question = text.find('?');
  uri.name = text.substr(0, question);
  if (question != std::string::npos) uri.query = text.substr(question + 1);
  for (auto& [name, value] : split_attributes(uri.name, uri.name.substr(7), ';')) {
    if (std::find(std::begin(path_attributes), std::end(path_attributes), name) == std::end(path_attributes)) {
      throw Refused(uri.name + ": devkit does not take the attribute " + name);
    }
    if (!uri.attributes.emplace(name, value).second) throw Refused(uri.name + ": " + name + " is given twice");
  }
  for (const auto& [name, value] : split_attributes(uri.name, uri.query, '&')) {
    if (name == "pin-source") {
      uri.pin_file = pin_file_of(uri.name, value);
    } else if (name == "pin-value") {
      throw Refused(uri.name + ": a PIN is never written into a URI; use pin-source=file:PATH or " +
                    pkcs11_pin_variable);
    } else {
      throw Refused(uri.name + ": devkit does not take the query attribute " + name);
    }
  }
  const auto type = uri.attributes.find("type");
  if (type != uri.attributes.end() && type->second != "private" && type->second != "public") {
    throw Refused(uri.name + ": type=" + type->second + " is not a key");
  }
  return uri;
}

std::string pkcs11_object_uri(const Pkcs11Uri& token, const std::string& label) {
  std::string uri = "pkcs11:";
  for (const char* attribute : {"token", "manufacturer", "model", "serial"}) {
    const auto it = token.attributes.find(attribute);
    if (it == token.attributes.end()) continue;
    std::string value;
    for (const char c : it->second) {
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      value += plain ? std::string(1, c) : std::string(escaped);
    }
    uri += std::string(attribute) + "=" + value + ";";
  }
  uri += "object=" + label;
  if (!token.query.empty()) uri += "?" + token.query;
  return uri;
}

std::string pkcs11_module_path(const std::string& option) {
  if (!option.empty()) return option;
  const char* variable = std::getenv(pkcs11_module_variable);
  if (variable != nullptr && *variable != '\0') return variable;
  throw Refused(std::string("a key lies in a PKCS#11 token: name its module with --pkcs11-module or ") +
                pkcs11_module_variable);
}

Signature pkcs11_sign(const std::string& module, const Pkcs11Uri& key, const std::uint8_t digest[32]) {
  if (const auto type = key.attributes.find("type"); type != key.attributes.end() && type->second != "private") {
    throw Refused(key.name + ": signing needs the private key (type=private)");
  }
  TokenSession token;
  open_session(token, module, key, false);
  const CK_OBJECT_HANDLE private_key = find_key(token, key, CKO_PRIVATE_KEY);
  check_p256_key(token, key, private_key);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_RV rv = token.calls->C_SignInit(token.session, &ecdsa, private_key);
  if (rv == CKR_OK && asks_pin_at_every_use(token, private_key)) log_in(token, key, token.flags, CKU_CONTEXT_SPECIFIC);
  Signature signature{};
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

PublicKey pkcs11_public_key(const std::string& module, const Pkcs11Uri& key) {
  TokenSession token;
  open_session(token, module, key, false);
  const CK_OBJECT_HANDLE public_key = find_key(token, key, CKO_PUBLIC_KEY);
  check_p256_key(token, key, public_key);
  return public_point(token, key.name, public_key);
}

std::vector<PublicKey> pkcs11_generate_key_pairs(const std::string& module, const Pkcs11Uri& token_uri,
                                                 const std::vector<std::string>& labels) {
  TokenSession token;
  open_session(token, module, token_uri, true);
  for (std::string label : labels) {
    if (!find_objects(token, {{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())}}).empty()) {
      throw Refused("token \"" + token.token + "\" holds an object labelled " + label +
                    " already; a key is never replaced");
    }
  }
  std::vector<PublicKey> public_keys;
  for (const std::string& label : labels) public_keys.push_back(generate_key_pair(token, label));
  return public_keys;
}

}  // namespace devkit
