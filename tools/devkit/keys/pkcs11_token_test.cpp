/*
 * Checks how pkcs11: URIs are parsed, refused, shown in messages and rebuilt; no test here calls a
 * function that takes a module. The larger tests walk a table of cases and print the case's text
 * on a failure, and since EXPECT_* and ADD_FAILURE do not end a test, the later rows still run.
 * Each parse is given /keys as the key set's folder, which only relative pin-source paths depend
 * on. Refusals are judged by the text of the Refused they throw: what it must say, and the PIN
 * text it must not.
 */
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
    // Empty when the URI has no pin-source, which is a valid URI and not an error.
    std::string pin_file;
  } cases[] = {
      {"pkcs11:token=release;object=firmware-key", "pkcs11:token=release;object=firmware-key",
       {{"token", "release"}, {"object", "firmware-key"}}, ""},
      {"pkcs11:token=My%20Token;id=%01%ff?pin-source=file:/run/release.pin", "pkcs11:token=My%20Token;id=%01%ff",
       {{"token", "My Token"}, {"id", "\x01\xff"}}, "/run/release.pin"},
      {"pkcs11:serial=42;type=private?pin-source=file:///run/pin", "pkcs11:serial=42;type=private",
       {{"serial", "42"}, {"type", "private"}}, "/run/pin"},
      {"pkcs11:object=k?pin-source=file:secrets/release.pin", "pkcs11:object=k", {{"object", "k"}},
       "/keys/secrets/release.pin"},
      {"pkcs11:", "pkcs11:", {}, ""},
      // Only a name counts as PIN text in the query: a file's path is the user's own.
      {"pkcs11:object=k?pin-source=file:/run/pin-value.txt", "pkcs11:object=k", {{"object", "k"}},
       "/run/pin-value.txt"},
  };
  for (const auto& c : cases) {
    const devkit::Pkcs11Uri uri = devkit::parse_pkcs11_uri(c.text, "/keys");
    EXPECT_EQ(uri.name, c.name) << c.text;
    EXPECT_EQ(uri.attributes, c.attributes) << c.text;
    EXPECT_EQ(uri.pin_file, c.pin_file) << c.text;
  }
}

// A table of one broken rule a row. A misspelt or repeated attribute has to fail here, because a
// dropped one would let the URI match more keys than the user meant.
TEST(Pkcs11Uri, WhatCouldWidenTheMatchOrShowThePinIsRefused) {
  const struct {
    const char* text;
    // Only a part of the message, so the wording around it may change without breaking the test.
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
      devkit::parse_pkcs11_uri(c.text, "/keys");
      // Reached only when the parse did not throw; without it a wrongly accepted URI would pass
      // unnoticed.
      ADD_FAILURE() << c.text << " was taken";
    } catch (const devkit::Refused& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
      // The PIN stands in two rows, once as a pin-value and once as a query item without a name,
      // and neither refusal may repeat it.
      EXPECT_EQ(message.find("secret-4711"), std::string::npos) << message;
    }
  }
}

// A PIN typed where it does not belong: after a ; instead of a ?, after an &
// without a ?, in a URI that is not one. No message shows it, nor any text
// of pin-value.
TEST(Pkcs11Uri, NoRefusalShowsAPinWhereverItStands) {
  const struct {
    const char* text;
    // The first two rows also pin down the URI shown before the colon: it must stop ahead of the
    // item that holds the PIN.
    const char* message;
  } cases[] = {
      {"pkcs11:token=release;object=k;pin-value=4711", "pkcs11:token=release;object=k: a PIN is never written"},
      {"pkcs11:object=k?pin-source=file:/p&pin-value=4711", "pkcs11:object=k: a PIN is never written"},
      {"pkcs11:token=release&pin-value=4711", "a PIN is never written"},
      {"PKCS11:object=k?PIN-VALUE=4711", "a PIN is never written"},
      {"pkcs11:object=k%3Bpin-value=4711", "a PIN is never written"},
      {"pkcs11:object=k;pin-value=47;11", "a PIN is never written"},
      {"pkcs11 object=k;pin-value=4711", "not a pkcs11: URI"},
      {"pin-value=4711", "not a pkcs11: URI"},
      {"pkcs11:object=k;pin-source=file:/run/4711", "pin-source may be given once, in the query"},
      {"pkcs11:object=k?pin-source=file:/run/4711&pin-source=file:/run/4711", "pin-source is given twice"},
      {"pkcs11:object=k?pin-source=4711", "pin-source must be file:PATH"},
  };
  for (const auto& c : cases) {
    try {
      devkit::parse_pkcs11_uri(c.text, "/keys");
      ADD_FAILURE() << c.text << " was taken";
    } catch (const devkit::Refused& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << c.text << ": " << message;
      // std::string::find minds case, so the name is looked for in both spellings the table uses.
      // pin-source is not in the list because some of the expected messages name it themselves.
      for (const char* secret : {"4711", "pin-value", "PIN-VALUE"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << c.text << ": " << message;
      }
    }
  }
}

// In pin-value=47;11;object=k the item 11 has no name, so it counts as the rest of the PIN and
// goes too, and the text resumes at object=k. In k%3Bpin%2Dvalue=4711 the separator is encoded, so
// the whole object item is dropped and only the scheme is left. When nothing would be left, a
// fixed phrase stands in.
TEST(Pkcs11Uri, AKeyLocationIsShownWithoutItsPinText) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"pkcs11:token=release;object=k;pin-value=4711", "pkcs11:token=release;object=k"},
      {"pkcs11:token=release;pin-value=47;11;object=k", "pkcs11:token=release;object=k"},
      {"pkcs11:object=k?pin-source=file:/run/4711&module-name=p11", "pkcs11:object=k?module-name=p11"},
      {"pkcs11:object=k?pin-value=47?11", "pkcs11:object=k"},
      {"PKCS11:Pin-Value=4711;object=k", "PKCS11:object=k"},
      {"pkcs11:object=k%3Bpin%2Dvalue=4711", "pkcs11:"},
      {"/keys/firmware.pem", "/keys/firmware.pem"},
      {"pin-value=4711", "(PIN text left out)"},
  };
  for (const auto& c : cases) EXPECT_EQ(devkit::shown_key_location(c.text), c.shown) << c.text;
}

// The colon belongs to the scheme, so the bare word pkcs11 is not a URI. The parse at the end
// shows that an upper-case scheme is taken there too.
TEST(Pkcs11Uri, TheSchemeIsCaseInsensitive) {
  EXPECT_TRUE(devkit::is_pkcs11_uri("PKCS11:object=k"));
  EXPECT_TRUE(devkit::is_pkcs11_uri("Pkcs11:object=k"));
  EXPECT_FALSE(devkit::is_pkcs11_uri("pkcs11"));
  EXPECT_EQ(devkit::parse_pkcs11_uri("PKCS11:token=release;object=k", "/keys").attributes,
            (Attributes{{"token", "release"}, {"object", "k"}}));
}

// A round trip: the new object attribute must land before the ?, and the token's name must stay
// encoded. Were %3B written out as a plain ;, parsing the text again would split Release;A into
// two items.
TEST(Pkcs11Uri, ObjectUriKeepsTheTokenAndTheQuery) {
  const devkit::Pkcs11Uri token =
      devkit::parse_pkcs11_uri("pkcs11:token=Release%3BA;serial=9?pin-source=file:/p", "/keys");
  const std::string text = devkit::pkcs11_object_uri(token, "spec-key");
  EXPECT_EQ(text, "pkcs11:token=Release%3BA;serial=9;object=spec-key?pin-source=file:/p");
  const devkit::Pkcs11Uri object = devkit::parse_pkcs11_uri(text, "/keys");
  EXPECT_EQ(object.attributes, (Attributes{{"token", "Release;A"}, {"serial", "9"}, {"object", "spec-key"}}));
  EXPECT_EQ(object.pin_file, "/p");
}

}  // namespace
