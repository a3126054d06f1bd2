/*
 * Rewrites a C string into a bounded buffer one character at a time, with a UTF-8 length check
 * choosing how many bytes each step takes.
 */
#include "tools/camtool/shown_text.h"

#include <stdint.h>
#include <string.h>

namespace {

// Bytes of the valid UTF-8 character at p (at most nLeft bytes), or 0.
size_t static_Utf8Len(const uint8_t* p, size_t nLeft) {
  size_t nLen = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 && p[0] <= 0xdf ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid, which also keeps the reads below
  // inside it.
  if (nLen == 0 || nLen > nLeft) return 0;
  for (size_t i = 1; i < nLen; i++)
    if ((p[i] & 0xc0) != 0x80) return 0;
  // Overlong forms, surrogates and code points past U+10FFFF.
  if ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0) || (p[0] == 0xf0 && p[1] < 0x90) ||
      (p[0] == 0xf4 && p[1] >= 0x90)) {
    return 0;
  }
  return nLen;
}

}  // namespace

void Camtool_CopyShown(char* pszOut, size_t nSize, const char* pszIn) {
  if (pszOut == nullptr || nSize == 0) return;
  size_t nOut = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pszIn != nullptr ? pszIn : "");
  size_t nLeft = strlen(reinterpret_cast<const char*>(p));
  while (nLeft > 0) {
    char aShown[4];
    size_t nShown = 0, nTaken = 1;
    if (p[0] < 0x20 || p[0] == 0x7f) {
      aShown[0] = '^';
      aShown[1] = (char)(p[0] ^ 0x40);  // ESC -> '[', CR -> 'M', DEL -> '?'
      nShown = 2;
    } else if (p[0] < 0x80) {
      aShown[0] = (char)p[0];
      nShown = 1;
    } else if ((nTaken = static_Utf8Len(p, nLeft)) == 0 || (p[0] == 0xc2 && p[1] < 0xa0)) {
      // A rejected byte is skipped alone, so the loop advances and tries the next byte afresh; a
      // C1 control keeps its length of 2.
      nTaken = nTaken == 0 ? 1 : nTaken;
      aShown[0] = '?';
      nShown = 1;
    } else {
      memcpy(aShown, p, nTaken);
      nShown = nTaken;
    }
    // Equality stops too, leaving room for the terminator: with nSize 4 and nOut 2, a caret pair
    // is dropped whole.
    if (nOut + nShown >= nSize) break;
    memcpy(pszOut + nOut, aShown, nShown);
    nOut += nShown;
    p += nTaken;
    nLeft -= nTaken;
  }
  pszOut[nOut] = '\0';
}
