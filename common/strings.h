// Null-safe string comparisons: two nulls are equal (0), one null gives -1.
// And a bounded format for lines that may be cut.
#pragma once

#include <stddef.h>

int Common_StrCmp(const char* pszA, const char* pszB);
int Common_StrCaseCmp(const char* pszA, const char* pszB);
int Common_StrNCmp(const char* pszA, const char* pszB, size_t nLen);
int Common_StrNCaseCmp(const char* pszA, const char* pszB, size_t nLen);

// Formats into pszOut, cut to nSize with its terminator, as a line that may
// name long paths is: the cut is wanted. The length the whole text would
// have (vsnprintf's result), or -1 for no buffer.
int Common_StrFormat(char* pszOut, size_t nSize, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
