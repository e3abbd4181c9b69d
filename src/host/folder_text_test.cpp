/*
 * Pins down how copy_folder_text answers and writes: 1 when the text and its zero byte fit the
 * given size, otherwise 0 with the buffer left as it was, even for an empty text.
 */
#include "folder_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CopyFolderText, WritesOnlyWhatFits) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(copy_folder_text(u"", buffer, 8), 1);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(copy_folder_text(u"", buffer, 0), 0);
  EXPECT_EQ(copy_folder_text(u"abcdefg", buffer, 8), 1) << "seven bytes and the zero fit exactly";
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(copy_folder_text(u"abcdefgh", buffer, 8), 0);
  EXPECT_STREQ(buffer, "abcdefg") << "untouched when too long";
  EXPECT_EQ(copy_folder_text(u"", nullptr, 8), 0) << "a null buffer holds nothing";
}

}  // namespace
