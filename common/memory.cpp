#include "common/memory.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

#include "common/lock.h"

namespace {

constexpr size_t kMemTagMax = 64;            // characters of a tag name kept
constexpr int kMemIntervalMin = 3;           // an interval of 2 s or less becomes this
constexpr int kMemIntervalMaxSec = 2592000;  // 30 days; more becomes kMemIntervalFallback
constexpr int kMemIntervalFallback = 3600;
constexpr int kMemPreviewMax = 64;
constexpr int kMemEntriesPerRow = 17;

struct MemBlock {
  void* pAddr;
  long nSize;
  MemBlock* pNext;
};

struct MemTag {
  char* pszTag;  // null when the caller passed none or an empty one
  int nLine;
  int64_t nBytesHeld;
  int64_t nMallocs;
  int64_t nFrees;
  uint32_t uExceptions;
  MemBlock* pBlocks;
  int64_t nLiveBlocks;
  MemTag* pNext;
};

struct MemException {
  void* pAddr;
  char* pszTag;
  int nLine;
  MemException* pNext;
};

struct MemMgr {
  Common_LockHandle hLock;
  MemTag* pTags;
  MemException* pExceptions;
  int nInterval;
  char* pszPath;
  bool bThreadRunning;
  bool bThreadStop;
};

std::atomic<int> g_nMemDebug{0};
std::atomic<Common_Mem_AllocFn> g_pfnMemAlloc{nullptr};
std::atomic<Common_Mem_FreeFn> g_pfnMemFree{nullptr};
MemMgr g_tMemMgr;
pthread_once_t g_tMemMgrOnce = PTHREAD_ONCE_INIT;

void static_Mem_InitMgr() { Common_Lock_Create(&g_tMemMgr.hLock, "CommonMemoryMgr"); }

// Accounting is enabled only after this has run once, so the lock creation
// above (whose name copy goes through the allocator) never re-enters it.
MemMgr* static_Mem_Mgr() {
  pthread_once(&g_tMemMgrOnce, static_Mem_InitMgr);
  return &g_tMemMgr;
}

char* static_Mem_CopyTag(const char* pszTag) {
  if (pszTag == nullptr || pszTag[0] == '\0') return nullptr;
  return strndup(pszTag, kMemTagMax);
}

bool static_Mem_SameTag(const MemTag* pTag, const char* pszTag, int nLine) {
  if (pTag->nLine != nLine) return false;
  bool bNone = pszTag == nullptr || pszTag[0] == '\0';
  if (pTag->pszTag == nullptr || bNone) return pTag->pszTag == nullptr && bNone;
  return strncmp(pTag->pszTag, pszTag, kMemTagMax) == 0;
}

void static_Mem_CountAlloc(void* pAddr, long nSize, const char* pszTag, int nLine) {
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  MemTag* pTag = pMgr->pTags;
  while (pTag != nullptr && !static_Mem_SameTag(pTag, pszTag, nLine)) pTag = pTag->pNext;
  if (pTag != nullptr) {
    uintptr_t uStart = reinterpret_cast<uintptr_t>(pAddr);
    for (MemBlock* pBlock = pTag->pBlocks; pBlock != nullptr; pBlock = pBlock->pNext) {
      uintptr_t uOther = reinterpret_cast<uintptr_t>(pBlock->pAddr);
      if (uStart < uOther + static_cast<uintptr_t>(pBlock->nSize) && uOther < uStart + static_cast<uintptr_t>(nSize)) {
        pTag->uExceptions++;
        break;
      }
    }
  } else {
    pTag = static_cast<MemTag*>(calloc(1, sizeof(MemTag)));
    if (pTag == nullptr) return;
    pTag->pszTag = static_Mem_CopyTag(pszTag);
    pTag->nLine = nLine;
    pTag->pNext = pMgr->pTags;
    pMgr->pTags = pTag;
  }
  MemBlock* pBlock = static_cast<MemBlock*>(malloc(sizeof(MemBlock)));
  if (pBlock == nullptr) return;
  pBlock->pAddr = pAddr;
  pBlock->nSize = nSize;
  pBlock->pNext = pTag->pBlocks;
  pTag->pBlocks = pBlock;
  pTag->nBytesHeld += nSize;
  pTag->nMallocs++;
  pTag->nLiveBlocks++;
}

void static_Mem_FreeTag(MemTag* pTag) {
  while (pTag->pBlocks != nullptr) {
    MemBlock* pNext = pTag->pBlocks->pNext;
    free(pTag->pBlocks);
    pTag->pBlocks = pNext;
  }
  free(pTag->pszTag);
  free(pTag);
}

void static_Mem_CountFree(void* pAddr, const char* pszTag, int nLine) {
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  for (MemTag** ppTag = &pMgr->pTags; *ppTag != nullptr; ppTag = &(*ppTag)->pNext) {
    MemTag* pTag = *ppTag;
    for (MemBlock** ppBlock = &pTag->pBlocks; *ppBlock != nullptr; ppBlock = &(*ppBlock)->pNext) {
      MemBlock* pBlock = *ppBlock;
      if (pBlock->pAddr != pAddr) continue;
      pTag->nFrees++;
      pTag->nBytesHeld -= pBlock->nSize;
      *ppBlock = pBlock->pNext;
      free(pBlock);
      pTag->nLiveBlocks--;
      if (pTag->pBlocks == nullptr) {
        *ppTag = pTag->pNext;
        static_Mem_FreeTag(pTag);
      }
      return;
    }
  }
  MemException* pExc = static_cast<MemException*>(calloc(1, sizeof(MemException)));
  if (pExc == nullptr) return;
  pExc->pAddr = pAddr;
  pExc->pszTag = static_Mem_CopyTag(pszTag);
  pExc->nLine = nLine;
  pExc->pNext = pMgr->pExceptions;
  pMgr->pExceptions = pExc;
}

void* static_Mem_Raw(long nSize, const char* pszTag, int nLine) {
  Common_Mem_AllocFn pfn = g_pfnMemAlloc.load();
  return pfn != nullptr ? pfn(nSize, 0, pszTag, nLine) : malloc(static_cast<size_t>(nSize));
}

void static_Mem_Preview(FILE* pOut, const void* pAddr, long nSize) {
  const unsigned char* p = static_cast<const unsigned char*>(pAddr);
  long nMax = nSize < kMemPreviewMax ? nSize : kMemPreviewMax;
  char cPrev = '\0';
  for (long i = 0; i < nMax; i++) {
    unsigned char c = p[i];
    if (c >= '!' && c <= '~') {
      fputc(c, pOut);
      cPrev = static_cast<char>(c);
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      if (cPrev != '\0' && strchr(" ,;:{}\"", cPrev) != nullptr) continue;
      fputc(' ', pOut);
      cPrev = ' ';
    } else {
      break;
    }
  }
}

void static_Mem_Row(FILE* pOut, int* pnCount) {
  if (*pnCount % kMemEntriesPerRow == 0) fputc('\t', pOut);
  (*pnCount)++;
}

void static_Mem_RowEnd(FILE* pOut, int nCount) {
  if (nCount % kMemEntriesPerRow == 0) fputc('\n', pOut);
}

void* static_Mem_DebugThread(void*) {
  prctl(PR_SET_NAME, "MemoryDebug", 0, 0, 0);
  MemMgr* pMgr = static_Mem_Mgr();
  int nLastInterval = -1;
  int nCountdown = 0;
  for (;;) {
    bool bDump = false;
    {
      Common_LockGuard tGuard(pMgr->hLock);
      if (pMgr->bThreadStop) {
        pMgr->bThreadRunning = false;
        return nullptr;
      }
      if (pMgr->nInterval != nLastInterval) {
        nLastInterval = pMgr->nInterval;
        nCountdown = nLastInterval;
        bDump = true;
      } else if (--nCountdown <= 0) {
        nCountdown = nLastInterval;
        bDump = true;
      }
    }
    if (bDump) Common_Mem_Dump(nullptr);
    sleep(1);
  }
}

}  // namespace

void* Common_Mem_Malloc(long nSize, int nReserved, const char* pszTag, int nLine) {
  (void)nReserved;
  if (nSize <= 0) return nullptr;
  char* p = static_cast<char*>(static_Mem_Raw(nSize, pszTag, nLine));
  if (p == nullptr) return nullptr;
  p[0] = '\0';
  if (g_nMemDebug.load()) static_Mem_CountAlloc(p, nSize, pszTag, nLine);
  return p;
}

void* Common_Mem_Calloc(long nCount, long nSize, const char* pszTag, int nLine) {
  if (nCount <= 0 || nSize <= 0 || nCount > __LONG_MAX__ / nSize) return nullptr;
  void* p = Common_Mem_Malloc(nCount * nSize, 0, pszTag, nLine);
  if (p != nullptr) memset(p, 0, static_cast<size_t>(nCount * nSize));
  return p;
}

void* Common_Mem_Realloc(void* pBlock, long nSize, const char* pszTag, int nLine) {
  if (pBlock == nullptr) return Common_Mem_Malloc(nSize, 0, pszTag, nLine);
  if (nSize <= 0) {
    Common_Mem_Free(pBlock, pszTag, nLine);
    return nullptr;
  }
  // Counted before the call: the old address is dead once realloc returns.
  bool bDebug = g_nMemDebug.load() != 0;
  if (bDebug) static_Mem_CountFree(pBlock, pszTag, nLine);
  void* pNew = realloc(pBlock, static_cast<size_t>(nSize));
  if (pNew == nullptr) {
    if (bDebug) static_Mem_CountAlloc(pBlock, nSize, pszTag, nLine);  // still live
    return nullptr;
  }
  if (bDebug) static_Mem_CountAlloc(pNew, nSize, pszTag, nLine);
  return pNew;
}

char* Common_Mem_Strdup(const char* pszText, const char* pszTag, int nLine) {
  if (pszText == nullptr) return nullptr;
  size_t nLen = strlen(pszText);
  char* p = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nLen + 1), 0, pszTag, nLine));
  if (p != nullptr) memcpy(p, pszText, nLen + 1);
  return p;
}

char* Common_Mem_Strndup(const char* pszText, long nLen, const char* pszTag, int nLine) {
  if (pszText == nullptr || nLen < 0) return nullptr;
  size_t nCopy = strnlen(pszText, static_cast<size_t>(nLen));
  char* p = static_cast<char*>(Common_Mem_Malloc(static_cast<long>(nCopy + 1), 0, pszTag, nLine));
  if (p == nullptr) return nullptr;
  memcpy(p, pszText, nCopy);
  p[nCopy] = '\0';
  return p;
}

void Common_Mem_Free(void* pBlock, const char* pszTag, int nLine) {
  if (pBlock == nullptr) return;
  if (g_nMemDebug.load()) static_Mem_CountFree(pBlock, pszTag, nLine);
  Common_Mem_FreeFn pfn = g_pfnMemFree.load();
  if (pfn != nullptr)
    pfn(pBlock, pszTag, nLine);
  else
    free(pBlock);
}

void Common_Mem_SetHooks(Common_Mem_AllocFn pfnAlloc, Common_Mem_FreeFn pfnFree) {
  g_pfnMemAlloc.store(pfnAlloc);
  g_pfnMemFree.store(pfnFree);
}

int Common_Mem_IsDebug(void) { return g_nMemDebug.load(); }

int Common_Mem_DebugStart(int bPeriodic, int nIntervalSec, const char* pszPath) {
  MemMgr* pMgr = static_Mem_Mgr();
  if (pMgr->hLock == nullptr) return -1;
  Common_LockGuard tGuard(pMgr->hLock);
  g_nMemDebug.store(1);
  if (!bPeriodic) {
    // The thread sees the flag within a second and ends by itself.
    pMgr->bThreadStop = true;
    return 0;
  }
  if (nIntervalSec <= 2)
    nIntervalSec = kMemIntervalMin;
  else if (nIntervalSec > kMemIntervalMaxSec)
    nIntervalSec = kMemIntervalFallback;
  pMgr->nInterval = nIntervalSec;
  free(pMgr->pszPath);
  pMgr->pszPath = pszPath != nullptr ? strdup(pszPath) : nullptr;
  pMgr->bThreadStop = false;
  if (!pMgr->bThreadRunning) {
    pthread_t tThread;
    pthread_attr_t tAttr;
    pthread_attr_init(&tAttr);
    pthread_attr_setdetachstate(&tAttr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&tThread, &tAttr, static_Mem_DebugThread, nullptr) == 0) pMgr->bThreadRunning = true;
    pthread_attr_destroy(&tAttr);
  }
  return 0;
}

int Common_Mem_DebugStop(void) {
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  g_nMemDebug.store(0);
  pMgr->bThreadStop = true;
  while (pMgr->pTags != nullptr) {
    MemTag* pNext = pMgr->pTags->pNext;
    static_Mem_FreeTag(pMgr->pTags);
    pMgr->pTags = pNext;
  }
  while (pMgr->pExceptions != nullptr) {
    MemException* pNext = pMgr->pExceptions->pNext;
    free(pMgr->pExceptions->pszTag);
    free(pMgr->pExceptions);
    pMgr->pExceptions = pNext;
  }
  return 0;
}

int Common_Mem_Dump(const char* pszPath) {
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  const char* pszTarget = pszPath != nullptr ? pszPath : pMgr->pszPath;
  FILE* pOut = stdout;
  if (pszTarget != nullptr) {
    pOut = fopen(pszTarget, "w+");
    if (pOut == nullptr) return -1;
  }
  long long nTotal = 0;
  for (MemTag* pTag = pMgr->pTags; pTag != nullptr; pTag = pTag->pNext) {
    fprintf(pOut, "\n[%s.%d]>Malloc[%lld] Free[%lld] Size[%lld] Exception[%u] Hold[%lld]:\n",
            pTag->pszTag != nullptr ? pTag->pszTag : "null", pTag->nLine, static_cast<long long>(pTag->nMallocs),
            static_cast<long long>(pTag->nFrees), static_cast<long long>(pTag->nBytesHeld), pTag->uExceptions,
            static_cast<long long>(pTag->nLiveBlocks));
    int nCount = 0;
    for (MemBlock* pBlock = pTag->pBlocks; pBlock != nullptr; pBlock = pBlock->pNext) {
      static_Mem_Row(pOut, &nCount);
      fprintf(pOut, "[%08x,%08x:", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pBlock->pAddr)),
              static_cast<unsigned>(pBlock->nSize));
      static_Mem_Preview(pOut, pBlock->pAddr, pBlock->nSize);
      fputc(']', pOut);
      static_Mem_RowEnd(pOut, nCount);
    }
    nTotal += pTag->nBytesHeld;
  }
  if (pMgr->pExceptions != nullptr) {
    fprintf(pOut, "\nFree Memory Exception:\n");
    int nCount = 0;
    for (MemException* pExc = pMgr->pExceptions; pExc != nullptr; pExc = pExc->pNext) {
      static_Mem_Row(pOut, &nCount);
      fprintf(pOut, "[%s.%d.%08x]", pExc->pszTag != nullptr ? pExc->pszTag : "null", pExc->nLine,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(pExc->pAddr)));
      static_Mem_RowEnd(pOut, nCount);
    }
  }
  fprintf(pOut, "\nTotal Mem Size:%d\n", static_cast<int>(nTotal));
  if (pOut != stdout)
    fclose(pOut);
  else
    fflush(pOut);
  return 0;
}

int Common_Mem_GetTagStat(const char* pszTag, Common_MemTagStat* pStat) {
  if (pStat == nullptr) return -1;
  memset(pStat, 0, sizeof(*pStat));
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  int nFound = 0;
  for (MemTag* pTag = pMgr->pTags; pTag != nullptr; pTag = pTag->pNext) {
    bool bMatch = (pszTag == nullptr || pszTag[0] == '\0')
                      ? pTag->pszTag == nullptr
                      : pTag->pszTag != nullptr && strcmp(pTag->pszTag, pszTag) == 0;
    if (!bMatch) continue;
    nFound++;
    pStat->nBytesHeld += pTag->nBytesHeld;
    pStat->nMallocs += pTag->nMallocs;
    pStat->nFrees += pTag->nFrees;
    pStat->nLiveBlocks += pTag->nLiveBlocks;
    pStat->uExceptions += pTag->uExceptions;
  }
  return nFound;
}

int Common_Mem_GetExceptionCount(void) {
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  int n = 0;
  for (MemException* pExc = pMgr->pExceptions; pExc != nullptr; pExc = pExc->pNext) n++;
  return n;
}

int Common_Mem_GetDumpSettings(int* pnIntervalSec, char* pszPath, size_t nPathSize) {
  MemMgr* pMgr = static_Mem_Mgr();
  Common_LockGuard tGuard(pMgr->hLock);
  if (pnIntervalSec != nullptr) *pnIntervalSec = pMgr->nInterval;
  if (pszPath != nullptr && nPathSize > 0) snprintf(pszPath, nPathSize, "%s", pMgr->pszPath ? pMgr->pszPath : "");
  return 0;
}
