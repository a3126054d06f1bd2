// Files, descriptors and the process's own name.
#pragma once

#include <stddef.h>

// Writes the base name of the running executable into pszBuf (at most
// nSize - 2 characters) and returns pszBuf; null on failure.
char* Common_GetProcName(char* pszBuf, int nSize);
