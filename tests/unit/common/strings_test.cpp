#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringsTest, ComparisonsTakeNullsAsEqualToEachOtherOnly) {
  EXPECT_EQ(0, Common_StrCmp(nullptr, nullptr));
  EXPECT_EQ(-1, Common_StrCmp("a", nullptr));
  EXPECT_EQ(0, Common_StrCaseCmp("Kernel", "kERNEL"));
  EXPECT_EQ(0, Common_StrNCaseCmp("/Update/Updating/1", "/update/updating", 16));
}

// A line cut at its buffer, with the length the whole line would have.
TEST(StringsTest, FormatCutsAtTheSizeAndGivesTheWholeLength) {
  char sz[8];
  EXPECT_EQ(11, Common_StrFormat(sz, sizeof(sz), "item %d of %d", 2, 3));
  EXPECT_STREQ("item 2 ", sz);
  EXPECT_EQ(3, Common_StrFormat(sz, sizeof(sz), "%s", "abc"));
  EXPECT_STREQ("abc", sz);
  EXPECT_EQ(-1, Common_StrFormat(nullptr, 4, "x"));
  EXPECT_EQ(-1, Common_StrFormat(sz, 0, "x"));
}

}  // namespace
