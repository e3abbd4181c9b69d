#include "device_folder.h"

#include <gtest/gtest.h>

#include <utility>

#include "platform.h"

namespace {

TEST(UnescapePercent, DecodesPairsAndStopsSafely) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"Proj%20A", u"Proj A"}, {u"%41%42", u"AB"},  {u"%2541", u"A"}, {u"ab%", u"ab"}, {u"ab%4", u"ab4"},
      {u"a%zzb", u"a"},         {u"a% 5b", u"a\x05" u"b"}, {u"%-1", u"\xFFFF"}, {u"%%41", u""}, {u"none", u"none"},
  };
  for (auto [input, expected] : cases) {
    unescape_percent(input);
    EXPECT_EQ(input, expected);
  }
}

TEST(DeviceFolderOfFwValue, IsTheFolderWithOneSeparatorEscapesDecoded) {
  const std::u16string s(1, platform::folder_separator());
  EXPECT_EQ(device_folder_of_fw_value(u""), u"");
  EXPECT_EQ(device_folder_of_fw_value(u"Dev1"), u"Dev1" + s);
  EXPECT_EQ(device_folder_of_fw_value(u"Proj%20A\\Dev%31\\"), u"Proj A" + s + u"Dev1" + s);
}

}  // namespace
