#include "pkcs11_token.h"

#include <gtest/gtest.h>

#include "refused.h"

namespace {

using Attributes = std::map<std::string, std::string>;

TEST(Pkcs11Uri, AttributesArePercentDecodedAndTheQueryGivesOnlyThePinFile) {
  const struct {
    std::string text;
    std::string name;
    Attributes attributes;
    std::string pin_file;
  } cases[] = {
      {"pkcs11:token=release;object=firmware-key", "pkcs11:token=release;object=firmware-key",
       {{"token", "release"}, {"object", "firmware-key"}}, ""},
      {"pkcs11:token=My%20Token;id=%01%ff?pin-source=file:/run/release.pin", "pkcs11:token=My%20Token;id=%01%ff",
       {{"token", "My Token"}, {"id", "\x01\xff"}}, "/run/release.pin"},
      {"pkcs11:serial=42;type=private?pin-source=file:///run/pin", "pkcs11:serial=42;type=private",
       {{"serial", "42"}, {"type", "private"}}, "/run/pin"},
      {"pkcs11:", "pkcs11:", {}, ""},
  };
  for (const auto& c : cases) {
    const devkit::Pkcs11Uri uri = devkit::parse_pkcs11_uri(c.text);
    EXPECT_EQ(uri.name, c.name) << c.text;
    EXPECT_EQ(uri.attributes, c.attributes) << c.text;
    EXPECT_EQ(uri.pin_file, c.pin_file) << c.text;
  }
}

TEST(Pkcs11Uri, WhatCouldWidenTheMatchOrShowThePinIsRefused) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"pkcs11:token=release;slot-id=3", "does not take the attribute slot-id"},
      {"pkcs11:token=release;token=staging", "token is given twice"},
      {"pkcs11:object=key%2", "a % must be followed by two hex digits"},
      {"pkcs11:token", "\"token\" is not name=value"},
      {"pkcs11:object=key;type=cert", "type=cert is not a key"},
      {"pkcs11:object=key?pin-value=secret-4711", "a PIN is never written into a URI"},
      {"pkcs11:object=key?secret-4711", "a query item is not name=value"},
      {"pkcs11:object=key?pin-source=https://pins/release", "pin-source must be file:PATH"},
      {"pkcs11:object=key?module-path=/usr/lib/module.so", "does not take the query attribute module-path"},
      {"file:/keys/firmware.pem", "not a pkcs11: URI"},
  };
  for (const auto& c : cases) {
    try {
      devkit::parse_pkcs11_uri(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const devkit::Refused& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
      EXPECT_EQ(message.find("secret-4711"), std::string::npos) << message;
    }
  }
}

TEST(Pkcs11Uri, ObjectUriKeepsTheTokenAndTheQuery) {
  const devkit::Pkcs11Uri token = devkit::parse_pkcs11_uri("pkcs11:token=Release%3BA;serial=9?pin-source=file:/p");
  const std::string text = devkit::pkcs11_object_uri(token, "spec-key");
  EXPECT_EQ(text, "pkcs11:token=Release%3BA;serial=9;object=spec-key?pin-source=file:/p");
  const devkit::Pkcs11Uri object = devkit::parse_pkcs11_uri(text);
  EXPECT_EQ(object.attributes, (Attributes{{"token", "Release;A"}, {"serial", "9"}, {"object", "spec-key"}}));
  EXPECT_EQ(object.pin_file, "/p");
}

}  // namespace
