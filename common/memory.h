// The tagged allocator. Every heap block of the program comes from here, tagged
// with the calling function's name and source line; with accounting on, live
// blocks are counted per tag and releases of unknown addresses are recorded.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void* (*Common_Mem_AllocFn)(long nSize, int nReserved, const char* pszTag, int nLine);
typedef void (*Common_Mem_FreeFn)(void* pBlock, const char* pszTag, int nLine);

// A block of nSize bytes whose first byte is 0; null for nSize <= 0 or when
// memory runs out. The caller releases it with Common_Mem_Free.
void* Common_Mem_Malloc(long nSize, int nReserved, const char* pszTag, int nLine);
// nCount * nSize zeroed bytes; null when the product is 0, negative or overflows.
void* Common_Mem_Calloc(long nCount, long nSize, const char* pszTag, int nLine);
// Heap reallocation; accounting sees the old block released and the new one made.
void* Common_Mem_Realloc(void* pBlock, long nSize, const char* pszTag, int nLine);
// Copy of pszText with its terminator; null for null text.
char* Common_Mem_Strdup(const char* pszText, const char* pszTag, int nLine);
// Copy of at most nLen characters, always terminated; null for null text.
char* Common_Mem_Strndup(const char* pszText, long nLen, const char* pszTag, int nLine);
// Releases pBlock; nothing for null.
void Common_Mem_Free(void* pBlock, const char* pszTag, int nLine);

// Replaces the heap calls (null restores the heap).
void Common_Mem_SetHooks(Common_Mem_AllocFn pfnAlloc, Common_Mem_FreeFn pfnFree);
// 1 while accounting is on.
int Common_Mem_IsDebug(void);
// Switches accounting on. With bPeriodic, a "MemoryDebug" thread dumps the
// report to pszPath every nIntervalSec seconds (clamped: <= 2 gives 3, more
// than 30 days gives 3600); without, a running dump thread is stopped.
int Common_Mem_DebugStart(int bPeriodic, int nIntervalSec, const char* pszPath);
// Switches accounting off and forgets every record.
int Common_Mem_DebugStop(void);
// Writes the report to pszPath, else the stored path, else standard output.
int Common_Mem_Dump(const char* pszPath);

// Read-only view of the accounting, for tests and diagnostics.
struct Common_MemTagStat {
  int64_t nBytesHeld;
  int64_t nMallocs;
  int64_t nFrees;
  int64_t nLiveBlocks;
  uint32_t uExceptions;
};
// Sums the records of pszTag (every line). Returns the number of records found.
int Common_Mem_GetTagStat(const char* pszTag, Common_MemTagStat* pStat);
// Number of recorded release exceptions.
int Common_Mem_GetExceptionCount(void);
// Interval and path the dump thread uses (path copied into the buffer).
int Common_Mem_GetDumpSettings(int* pnIntervalSec, char* pszPath, size_t nPathSize);

// Tagged with the enclosing function and line, as every caller must.
#define COMMON_MALLOC(n) Common_Mem_Malloc((long)(n), 0, __func__, __LINE__)
#define COMMON_CALLOC(c, n) Common_Mem_Calloc((long)(c), (long)(n), __func__, __LINE__)
#define COMMON_REALLOC(p, n) Common_Mem_Realloc((p), (long)(n), __func__, __LINE__)
#define COMMON_STRDUP(s) Common_Mem_Strdup((s), __func__, __LINE__)
#define COMMON_STRNDUP(s, n) Common_Mem_Strndup((s), (long)(n), __func__, __LINE__)
#define COMMON_FREE(p) Common_Mem_Free((p), __func__, __LINE__)
