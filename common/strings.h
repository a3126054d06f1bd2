// Null-safe string comparisons: two nulls are equal (0), one null gives -1.
#pragma once

#include <stddef.h>

int Common_StrCmp(const char* pszA, const char* pszB);
int Common_StrCaseCmp(const char* pszA, const char* pszB);
int Common_StrNCmp(const char* pszA, const char* pszB, size_t nLen);
int Common_StrNCaseCmp(const char* pszA, const char* pszB, size_t nLen);
