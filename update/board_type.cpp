#include "update/board_type.h"

#include <stdio.h>
#include <string.h>

namespace {

bool static_IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

uint32_t Update_BoardTypeFromSerial(const char* pszSerial) {
  if (pszSerial == nullptr || !static_IsHex(pszSerial[0])) return 0;
  char szPart[kUpdateBoardTypeSerialChars + 1] = {0};
  memcpy(szPart, pszSerial, strnlen(pszSerial, kUpdateBoardTypeSerialChars));
  unsigned uValue = 0;
  if (sscanf(szPart, "%08x", &uValue) != 1) return 0;
  return uValue;
}

int Update_BoardTypeFromText(const char* pszText, size_t nLen, uint32_t* puBoardType) {
  if (pszText == nullptr || puBoardType == nullptr) return -1;
  size_t nStart = 0;
  bool bInValue = false;
  for (size_t i = 0; i < nLen; ++i) {
    char c = pszText[i];
    if (c == '#') {
      if (!bInValue) {
        bInValue = true;
        nStart = i + 1;
        continue;
      }
      size_t nValueLen = i - nStart;
      if (nValueLen == 0) return -1;
      if (nValueLen > 4) nValueLen = 4;
      char szValue[5] = {0};
      memcpy(szValue, pszText + nStart, nValueLen);
      unsigned uValue = 0;
      if (sscanf(szValue, "%x", &uValue) != 1) return -1;
      *puBoardType = uValue;
      return 0;
    }
    if (!static_IsHex(c)) return -1;
  }
  return -1;
}
