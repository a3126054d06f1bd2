#include "service/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "common/clock.h"
#include "common/files.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/json_path.h"

namespace {

constexpr int32_t kJournalFormat = 1;
constexpr const char* kJournalTempSuffix = ".tmp";
constexpr const char* kJournalBadSuffix = ".bad";

constexpr const char* kResultNames[] = {"running", "ok", "failed", "cancelled", "interrupted"};
constexpr int kResultCount = sizeof(kResultNames) / sizeof(kResultNames[0]);

struct Journal {
  JournalSession aSessions[kJournalMaxSessions];  // oldest first
  int nSessions;
  char szPath[PATH_MAX];
};

Journal g_tJournal;
Common_LockHandle g_hJournalLock = nullptr;
std::mutex g_tJournalMake;  // the lock is made once, by whoever comes first

bool static_Lock(void) {
  {
    std::lock_guard<std::mutex> tGuard(g_tJournalMake);
    if (g_hJournalLock == nullptr && Common_Lock_Create(&g_hJournalLock, "Update_journal_lock") != 0) return false;
  }
  return Common_Lock_Lock(g_hJournalLock) == 0;
}
void static_Unlock(void) { Common_Lock_Unlock(g_hJournalLock); }

int64_t static_Now(void) {
  int64_t nNow = 0;
  Common_GetTimeOfDay(&nNow, nullptr);
  return nNow;
}

void static_Copy(char* pszOut, size_t nSize, const char* pszIn) {
  snprintf(pszOut, nSize, "%s", pszIn != nullptr ? pszIn : "");
}

// The running session (the newest, while it runs); none otherwise.
JournalSession* static_Running(void) {
  if (g_tJournal.nSessions == 0) return nullptr;
  JournalSession* p = &g_tJournal.aSessions[g_tJournal.nSessions - 1];
  return p->eResult == JOURNAL_RUNNING ? p : nullptr;
}

// ---- The document ----

void static_AddInt(JsonNode* pNode, const char* pszName, int32_t nValue) {
  Common_Json_SetAttrValue(pNode, -1, pszName, JSON_INT, 0, nullptr, nValue);
}
// Seconds since the epoch do not fit a 32-bit JSON integer after 2038: an
// integral double prints as the plain number. The file keeps them as
// decimal texts, since the JSON reader takes integers to 32 bits only.
void static_AddTime(JsonNode* pNode, const char* pszName, int64_t nValue, bool bFile) {
  if (bFile) {
    char szTime[24];
    snprintf(szTime, sizeof(szTime), "%lld", (long long)nValue);
    Common_Json_SetAttrValue(pNode, -1, pszName, JSON_STRING, 0, szTime, 0);
  } else {
    Common_Json_SetAttrValue(pNode, -1, pszName, JSON_DOUBLE, (double)nValue, nullptr, 0);
  }
}
void static_AddText(JsonNode* pNode, const char* pszName, const char* pszText) {
  Common_Json_SetAttrValue(pNode, -1, pszName, JSON_STRING, 0, pszText, 0);
}

// One session as History shows it, members in their order; with bFile the
// journal's own members too.
JsonNode* static_SessionNode(const JournalSession& t, bool bFile) {
  JsonNode* pNode = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pNode == nullptr) return nullptr;
  static_AddInt(pNode, "Id", t.nId);
  static_AddText(pNode, "Md5sum", t.szMd5sum);
  static_AddInt(pNode, "FileSize", t.nFileSize);
  static_AddInt(pNode, "TransMode", t.nTransMode);
  if (bFile) {
    static_AddText(pNode, "Server", t.szServer);
    static_AddText(pNode, "FilePath", t.szFilePath);
  }
  static_AddTime(pNode, "Started", t.nStarted, bFile);
  static_AddTime(pNode, "Ended", t.nEnded, bFile);
  if (bFile) static_AddTime(pNode, "Updated", t.nUpdated, bFile);
  static_AddText(pNode, "Result", Journal_ResultName(t.eResult));
  static_AddText(pNode, "Reason", t.szReason);
  static_AddInt(pNode, "Items", t.nItems);
  static_AddInt(pNode, "ItemsDone", t.nItemsDone);
  if (bFile) {
    static_AddInt(pNode, "Item", t.nItem);
    static_AddText(pNode, "ItemName", t.szItemName);
  }
  return pNode;
}

// Adds pNode to the array pArray; false (pNode deleted) when it cannot.
bool static_Append(JsonNode* pArray, JsonNode* pNode) {
  if (pNode != nullptr && Common_Json_AddItem(pArray, Common_Json_GetArraySize(pArray), nullptr, pNode) == 0) {
    return true;
  }
  Common_Json_Delete(pNode);
  return false;
}

// Writes the whole journal to its file: temporary, fsync, rename, folder fsync.
int static_Write(void) {
  if (g_tJournal.szPath[0] == '\0') return -1;
  JsonNode* pRoot = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  JsonNode* pList =
      pRoot != nullptr ? Common_Json_SetAttrValue(pRoot, -1, "Journal", JSON_INT, 0, nullptr, kJournalFormat) : nullptr;
  pList = pList != nullptr ? Common_Json_SetAttrValue(pRoot, -1, "Sessions", JSON_ARRAY, 0, nullptr, 0) : nullptr;
  bool bMade = pList != nullptr;
  for (int i = 0; bMade && i < g_tJournal.nSessions; i++) {
    bMade = static_Append(pList, static_SessionNode(g_tJournal.aSessions[i], true));
  }
  int nLen = 0;
  char* pszText = bMade ? Common_Json_PrintUnformatted(pRoot, &nLen) : nullptr;
  Common_Json_Delete(pRoot);
  if (pszText == nullptr) {
    COMMON_LOG_ERR("journal: no memory to write %s\n", g_tJournal.szPath);
    return -1;
  }
  char szTemp[PATH_MAX + 8];
  snprintf(szTemp, sizeof(szTemp), "%s%s", g_tJournal.szPath, kJournalTempSuffix);
  int nRet = -1;
  const int nFd = open(szTemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (nFd < 0) {
    COMMON_LOG_ERR("journal: cannot create %s: %s\n", szTemp, strerror(errno));
  } else {
    const size_t nText = strlen(pszText);
    const bool bWritten = Common_File_WriteAll(nFd, pszText, nText) == nText && fsync(nFd) == 0;
    const int nErrno = errno;
    if (close(nFd) == 0 && bWritten && rename(szTemp, g_tJournal.szPath) == 0) {
      nRet = 0;
    } else {
      COMMON_LOG_ERR("journal: writing %s failed: %s\n", g_tJournal.szPath, strerror(bWritten ? errno : nErrno));
      unlink(szTemp);
    }
  }
  COMMON_FREE(pszText);
  if (nRet == 0 && Common_File_SyncFolderOf(g_tJournal.szPath) != 0) {
    COMMON_LOG_ERR("journal: fsync of the folder of %s failed: %s\n", g_tJournal.szPath, strerror(errno));
    nRet = -1;
  }
  return nRet;
}

// ---- Reading it back ----

int64_t static_GetNumber(JsonNode* pNode, const char* pszName) { return Common_Json_GetWhole(pNode, pszName, 0); }

int64_t static_GetTime(JsonNode* pNode, const char* pszName) {
  const char* pszText = Common_Json_GetString(pNode, pszName);
  return pszText != nullptr ? strtoll(pszText, nullptr, 10) : 0;
}

void static_GetText(JsonNode* pNode, const char* pszName, char* pszOut, size_t nSize) {
  static_Copy(pszOut, nSize, Common_Json_GetString(pNode, pszName));
}

int32_t static_ResultOf(const char* pszName) {
  for (int i = 0; i < kResultCount; i++) {
    if (strcmp(pszName, kResultNames[i]) == 0) return i;
  }
  return -1;
}

// The sessions of a journal document; false when it is not one.
bool static_Parse(const char* pszText) {
  JsonNode* pRoot = Common_Json_Parse(pszText, nullptr, nullptr);
  JsonNode* pList = pRoot != nullptr ? Common_Json_GetItem(pRoot, -1, "Sessions") : nullptr;
  const bool bJournal = pList != nullptr && (pList->type & JSON_TYPE_MASK) == JSON_ARRAY &&
                        static_GetNumber(pRoot, "Journal") == kJournalFormat;
  const int nCount = bJournal ? Common_Json_GetArraySize(pList) : 0;
  // The newest kJournalMaxSessions, should a longer one be found.
  for (int i = nCount > kJournalMaxSessions ? nCount - kJournalMaxSessions : 0; i < nCount; i++) {
    JsonNode* pNode = Common_Json_GetItem(pList, i, nullptr);
    JournalSession& t = g_tJournal.aSessions[g_tJournal.nSessions];
    memset(&t, 0, sizeof(t));
    char szResult[16];
    static_GetText(pNode, "Result", szResult, sizeof(szResult));
    t.eResult = static_ResultOf(szResult);
    if (t.eResult < 0) continue;
    t.nId = (int32_t)static_GetNumber(pNode, "Id");
    static_GetText(pNode, "Md5sum", t.szMd5sum, sizeof(t.szMd5sum));
    t.nFileSize = (int32_t)static_GetNumber(pNode, "FileSize");
    t.nTransMode = (int32_t)static_GetNumber(pNode, "TransMode");
    static_GetText(pNode, "Server", t.szServer, sizeof(t.szServer));
    static_GetText(pNode, "FilePath", t.szFilePath, sizeof(t.szFilePath));
    t.nStarted = static_GetTime(pNode, "Started");
    t.nEnded = static_GetTime(pNode, "Ended");
    t.nUpdated = static_GetTime(pNode, "Updated");
    static_GetText(pNode, "Reason", t.szReason, sizeof(t.szReason));
    t.nItems = (int32_t)static_GetNumber(pNode, "Items");
    t.nItemsDone = (int32_t)static_GetNumber(pNode, "ItemsDone");
    t.nItem = (int32_t)static_GetNumber(pNode, "Item");
    static_GetText(pNode, "ItemName", t.szItemName, sizeof(t.szItemName));
    g_tJournal.nSessions++;
  }
  Common_Json_Delete(pRoot);
  return bJournal;
}

// The text of the file at pszPath (COMMON_FREE), "" for a missing one;
// none when it cannot be read or is too long to be a journal.
char* static_ReadFile(const char* pszPath) {
  FILE* pFile = fopen(pszPath, "re");
  if (pFile == nullptr) return errno == ENOENT ? COMMON_STRDUP("") : nullptr;
  char* pszText = (char*)COMMON_MALLOC(kJournalFileMax + 1);
  size_t nLen = pszText != nullptr ? fread(pszText, 1, kJournalFileMax + 1, pFile) : 0;
  const bool bOk = pszText != nullptr && ferror(pFile) == 0 && nLen <= kJournalFileMax;
  fclose(pFile);
  if (!bOk) {
    COMMON_FREE(pszText);
    return nullptr;
  }
  pszText[nLen] = '\0';
  return pszText;
}

// A session that was running when the service stopped.
void static_Interrupt(JournalSession* p) {
  p->eResult = JOURNAL_INTERRUPTED;
  p->nEnded = p->nUpdated != 0 ? p->nUpdated : p->nStarted;
  if (p->nItem == 0) {
    static_Copy(p->szReason, sizeof(p->szReason),
                "interrupted before any item was written (fetching or checking the package)");
  } else {
    Common_StrFormat(p->szReason, sizeof(p->szReason),
                     "interrupted during item %d of %d (%s); %d item(s) written before it", p->nItem, p->nItems,
                     p->szItemName, p->nItemsDone);
  }
}

// Records the time of a change and writes the journal.
int static_Touch(JournalSession* p) {
  p->nUpdated = static_Now();
  return static_Write();
}

}  // namespace

const UpdataItemEvents kJournalItemEvents = {
    [](void*, int nIndex, int nCount, const char* pszItem) { Journal_ItemStart(nIndex, nCount, pszItem); },
    [](void*, int nIndex, int nCount, int nResult, const char*) { Journal_ItemEnd(nIndex, nCount, nResult); },
    nullptr,
};

const char* Journal_ResultName(int32_t eResult) {
  return eResult >= 0 && eResult < kResultCount ? kResultNames[eResult] : "failed";
}

int Journal_Open(const char* pszPath) {
  if (pszPath == nullptr || !static_Lock()) return -1;
  memset(&g_tJournal, 0, sizeof(g_tJournal));
  static_Copy(g_tJournal.szPath, sizeof(g_tJournal.szPath), pszPath);
  char* pszText = static_ReadFile(pszPath);
  if (pszText == nullptr || (pszText[0] != '\0' && !static_Parse(pszText))) {
    char szBad[PATH_MAX + 8];
    snprintf(szBad, sizeof(szBad), "%s%s", pszPath, kJournalBadSuffix);
    COMMON_LOG_ERR("journal: %s is no journal; kept as %s, starting an empty one\n", pszPath, szBad);
    rename(pszPath, szBad);
    g_tJournal.nSessions = 0;
  }
  COMMON_FREE(pszText);
  bool bChanged = false;
  for (int i = 0; i < g_tJournal.nSessions; i++) {
    if (g_tJournal.aSessions[i].eResult != JOURNAL_RUNNING) continue;
    static_Interrupt(&g_tJournal.aSessions[i]);
    COMMON_LOG_ERR("journal: session %d was interrupted: %s\n", g_tJournal.aSessions[i].nId,
                   g_tJournal.aSessions[i].szReason);
    bChanged = true;
  }
  if (bChanged) static_Write();
  static_Unlock();
  return 0;
}

int Journal_Begin(const JournalStart* pStart) {
  if (pStart == nullptr || !static_Lock()) return -1;
  // A session still marked running was never ended (the record went
  // without its end): it cannot be running any more.
  if (JournalSession* pOld = static_Running()) static_Interrupt(pOld);
  if (g_tJournal.nSessions == kJournalMaxSessions) {
    memmove(&g_tJournal.aSessions[0], &g_tJournal.aSessions[1], sizeof(JournalSession) * (kJournalMaxSessions - 1));
    g_tJournal.nSessions--;
  }
  JournalSession& t = g_tJournal.aSessions[g_tJournal.nSessions++];
  memset(&t, 0, sizeof(t));
  t.nId = pStart->nId;
  static_Copy(t.szMd5sum, sizeof(t.szMd5sum), pStart->pszMd5sum);
  t.nFileSize = pStart->nFileSize;
  t.nTransMode = pStart->nTransMode;
  static_Copy(t.szServer, sizeof(t.szServer), pStart->pszServer);
  static_Copy(t.szFilePath, sizeof(t.szFilePath), pStart->pszFilePath);
  t.nStarted = static_Now();
  t.eResult = JOURNAL_RUNNING;
  const int nRet = static_Touch(&t);
  static_Unlock();
  return nRet;
}

void Journal_SetItems(int nItems) {
  if (!static_Lock()) return;
  if (JournalSession* p = static_Running()) p->nItems = nItems;
  static_Unlock();
}

void Journal_ItemStart(int nIndex, int nCount, const char* pszItem) {
  if (!static_Lock()) return;
  if (JournalSession* p = static_Running()) {
    p->nItems = nCount;
    p->nItem = nIndex + 1;
    // Items run in order and the first failure ends the walk: every item
    // before this one has ended in success.
    p->nItemsDone = nIndex;
    static_Copy(p->szItemName, sizeof(p->szItemName), pszItem);
    static_Touch(p);
  }
  static_Unlock();
}

void Journal_ItemEnd(int nIndex, int nCount, int nResult) {
  if (!static_Lock()) return;
  JournalSession* p = static_Running();
  if (p != nullptr && nResult == 0 && nIndex + 1 > p->nItemsDone) {
    p->nItems = nCount;
    p->nItemsDone = nIndex + 1;
  }
  static_Unlock();
}

int Journal_End(int nOutcome, const char* pszReason) {
  if (!static_Lock()) return -1;
  JournalSession* p = static_Running();
  int nRet = -1;
  if (p != nullptr) {
    p->nEnded = static_Now();
    if (nOutcome == 0) {
      p->eResult = JOURNAL_OK;
      p->szReason[0] = '\0';
    } else {
      p->eResult = nOutcome == -2 ? JOURNAL_CANCELLED : JOURNAL_FAILED;
      if (pszReason != nullptr && pszReason[0] != '\0') {
        static_Copy(p->szReason, sizeof(p->szReason), pszReason);
      } else if (nOutcome != -2) {
        static_Copy(p->szReason, sizeof(p->szReason), "failed");
      } else if (p->nItems > 0) {
        Common_StrFormat(p->szReason, sizeof(p->szReason), "cancelled after %d of %d items were written", p->nItemsDone,
                         p->nItems);
      } else {
        static_Copy(p->szReason, sizeof(p->szReason), "cancelled before any item was written");
      }
    }
    nRet = static_Touch(p);
  }
  static_Unlock();
  return nRet;
}

JsonNode* Journal_History(void) {
  JsonNode* pData = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  JsonNode* pList =
      pData != nullptr ? Common_Json_SetAttrValue(pData, -1, "Sessions", JSON_ARRAY, 0, nullptr, 0) : nullptr;
  if (pList == nullptr || !static_Lock()) {
    Common_Json_Delete(pData);
    return nullptr;
  }
  bool bMade = true;
  for (int i = g_tJournal.nSessions - 1; bMade && i >= 0; i--) {
    bMade = static_Append(pList, static_SessionNode(g_tJournal.aSessions[i], false));
  }
  static_Unlock();
  if (!bMade) {
    Common_Json_Delete(pData);
    return nullptr;
  }
  return pData;
}

int Journal_Last(JournalSession* pOut) {
  if (pOut == nullptr || !static_Lock()) return 0;
  const int nFound = g_tJournal.nSessions > 0 ? 1 : 0;
  if (nFound) *pOut = g_tJournal.aSessions[g_tJournal.nSessions - 1];
  static_Unlock();
  return nFound;
}

void Journal_Reset(void) {
  if (!static_Lock()) return;
  memset(&g_tJournal, 0, sizeof(g_tJournal));
  static_Unlock();
}
