#include "tools/camtool/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Shown(const char* pszIn, size_t nSize = 128) {
  char aOut[256];
  Camtool_CopyShown(aOut, nSize, pszIn);
  return aOut;
}

TEST(ShownText, ControlCharactersAndBrokenUtf8BecomeVisibleText) {
  struct Case {
    const char* pszIn;
    const char* pszShown;
  };
  const Case aCases[] = {
      {"NC-2M V2.1.0", "NC-2M V2.1.0"},
      {"", ""},
      // Retitle, clear screen, carriage return, bell, backspace, DEL.
      {"\x1b]0;owned\x07\x1b[2J\rX\b\x7f", "^[]0;owned^G^[[2J^MX^H^?"},
      {"tab\there\nnext", "tab^Ihere^Jnext"},
      // UTF-8 passes; C1 controls (CSI as U+009B) and broken sequences do not.
      {"Kamera \xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb7", "Kamera \xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb7"},
      {"a\xc2\x9b"
       "2Jb",
       "a?2Jb"},
      {"raw \x9b"
       "2J",
       "raw ?2J"},
      {"cut \xe2\x82", "cut ??"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong ?? ???"},
      {"surrogate \xed\xa0\x80", "surrogate ???"},
  };
  for (const Case& t : aCases) EXPECT_EQ(t.pszShown, Shown(t.pszIn)) << t.pszIn;
}

TEST(ShownText, CutsBetweenCharactersAndHandlesNone) {
  EXPECT_EQ("abc", Shown("abcdef", 4));
  // "^[" is not split to "^": the cut falls before it.
  EXPECT_EQ("ab", Shown("ab\x1b", 4));
  EXPECT_EQ("a", Shown("a\xe2\x82\xac", 4));
  EXPECT_EQ("", Shown(nullptr));
  char aOne[1] = {'x'};
  Camtool_CopyShown(aOne, sizeof(aOne), "text");
  EXPECT_EQ('\0', aOne[0]);
}

}  // namespace
