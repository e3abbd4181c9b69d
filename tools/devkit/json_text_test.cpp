/*
 * Checks json_text on strings that are and are not UTF-8, as values and as a key, and on escapes
 * and indentation.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// Each sequence that is not UTF-8 becomes U+FFFD, whatever way it breaks the
// encoding; text that is UTF-8 stays as it is, and the result parses back.
TEST(JsonText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The number of replacements depends on where decoding gives up: E2 82 is one valid beginning
  // cut short and gives one U+FFFD, while ED cannot be followed by A0, so ED, A0 and 80 give one
  // each.
  const struct {
    const char* what;
    std::string text;
    std::string written;
  } cases[] = {
      {"ASCII", "fw sign not ok", "fw sign not ok"},
      {"UTF-8 of two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C"},
      {"a Latin-1 byte", "caf\xE9!", "caf\xEF\xBF\xBD!"},
      {"a sequence cut short at the end", "x\xE2\x82", "x\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::string text = devkit::json_text(nlohmann::ordered_json{{"detail", c.text}});
    EXPECT_EQ(text, "{\"detail\":\"" + c.written + "\"}") << c.what;
    EXPECT_EQ(nlohmann::json::parse(text)["detail"], c.written) << c.what;
  }
  EXPECT_EQ(devkit::json_text(nlohmann::json{{"\xFF", 1}}), "{\"\xEF\xBF\xBD\":1}") << "a key";
}

TEST(JsonText, AQuotedValueStaysOnOneLineAndADocumentIsIndented) {
  EXPECT_EQ(devkit::json_text(nlohmann::json("fi\nne\t\"q\"\x01")), R"("fi\nne\t\"q\"\u0001")");
  EXPECT_EQ(devkit::json_text(nlohmann::ordered_json{{"a", {1}}}, 2), "{\n  \"a\": [\n    1\n  ]\n}");
}

}  // namespace
