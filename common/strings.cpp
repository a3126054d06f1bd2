#include "common/strings.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// 1 when either side is null, with the comparison result in *pnResult.
static int static_Str_Nulls(const char* pszA, const char* pszB, int* pnResult) {
  if (pszA != nullptr && pszB != nullptr) return 0;
  *pnResult = (pszA == nullptr && pszB == nullptr) ? 0 : -1;
  return 1;
}

int Common_StrCmp(const char* pszA, const char* pszB) {
  int nResult;
  return static_Str_Nulls(pszA, pszB, &nResult) ? nResult : strcmp(pszA, pszB);
}

int Common_StrCaseCmp(const char* pszA, const char* pszB) {
  int nResult;
  return static_Str_Nulls(pszA, pszB, &nResult) ? nResult : strcasecmp(pszA, pszB);
}

int Common_StrNCmp(const char* pszA, const char* pszB, size_t nLen) {
  int nResult;
  return static_Str_Nulls(pszA, pszB, &nResult) ? nResult : strncmp(pszA, pszB, nLen);
}

int Common_StrNCaseCmp(const char* pszA, const char* pszB, size_t nLen) {
  int nResult;
  return static_Str_Nulls(pszA, pszB, &nResult) ? nResult : strncasecmp(pszA, pszB, nLen);
}

int Common_StrFormat(char* pszOut, size_t nSize, const char* pszFormat, ...) {
  if (pszOut == nullptr || nSize == 0 || pszFormat == nullptr) return -1;
  va_list ap;
  va_start(ap, pszFormat);
  const int nLen = vsnprintf(pszOut, nSize, pszFormat, ap);
  va_end(ap);
  return nLen;
}
