#include "common/files.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {
constexpr size_t kProcLinkMax = 511;
}

char* Common_GetProcName(char* pszBuf, int nSize) {
  if (pszBuf == nullptr || nSize <= 0) return nullptr;
  char szLink[kProcLinkMax + 1];
  ssize_t nLen = readlink("/proc/self/exe", szLink, kProcLinkMax);
  if (nLen <= 0) return nullptr;
  szLink[nLen] = '\0';
  const char* pszSlash = strrchr(szLink, '/');
  if (pszSlash == nullptr) return nullptr;
  // The bound of nSize - 1 bytes includes the terminator: nSize - 2 characters.
  snprintf(pszBuf, static_cast<size_t>(nSize - 1), "%s", pszSlash + 1);
  return pszBuf;
}
