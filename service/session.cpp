#include "service/session.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "common/clock.h"
#include "common/memory.h"

UpdateInfo g_tUpdatInfo;
Common_LockHandle g_hUpdatInfoLock = nullptr;
uint8_t g_nUpdateSeq = 0;

namespace {

// The published view: one writer (the holder of g_hUpdatInfoLock), readers
// anywhere. The sequence number is odd while a write is under way; a reader
// that saw it change reads again.
constexpr int kViewFigures = 9;  // nStatus, nId, six progress figures, lUpgradeHandle
constexpr int kViewReasonWords = kUpdateReasonSize / 4;
static_assert(kUpdateReasonSize % 4 == 0, "the reason fills whole words");
constexpr int kViewWords = kViewFigures + kViewReasonWords;
struct ViewWords {
  std::atomic<uint32_t> nSeq;
  std::atomic<int32_t> aWords[kViewWords];
};
// Before any session: idle, none named, no task, no reason.
ViewWords g_tView = {{0}, {{0}, {-1}, {0}, {0}, {0}, {0}, {0}, {0}, {-1}}};
std::atomic<int32_t> g_nCancelAsked{-1};

void static_View_ToWords(const UpdateSessionView& t, int32_t aOut[kViewWords]) {
  const int32_t a[kViewFigures] = {t.nStatus,
                                   t.nId,
                                   t.tProgress.nState,
                                   t.tProgress.nProgress,
                                   t.tProgress.nPartProgress,
                                   t.tProgress.nResult,
                                   t.tProgress.nLastSize,
                                   t.tProgress.nFailCnt,
                                   t.lUpgradeHandle};
  memcpy(aOut, a, sizeof(a));
  memcpy(aOut + kViewFigures, t.szReason, sizeof(t.szReason));
}

void static_View_FromWords(const int32_t a[kViewWords], UpdateSessionView* pView) {
  pView->nStatus = a[0];
  pView->nId = a[1];
  pView->tProgress = {a[2], a[3], a[4], a[5], a[6], a[7]};
  pView->lUpgradeHandle = a[8];
  memcpy(pView->szReason, a + kViewFigures, sizeof(pView->szReason));
  pView->szReason[sizeof(pView->szReason) - 1] = '\0';
}

// Memory reports name the session's texts after the request that copies them
// in and the session end that releases them, wherever the call is made.
constexpr const char* kUpdateInfoCopyTag = "static_Update_CallFunctions";
constexpr const char* kUpdateInfoFreeTag = "UpdateInfoFree";

void static_UpdateInfo_FreeText(char** ppszField, int nLine) {
  Common_Mem_Free(*ppszField, kUpdateInfoFreeTag, nLine);
  *ppszField = nullptr;
}

}  // namespace

int UpdateInfo_Clear(UpdateInfo* pInfo) {
  if (pInfo == nullptr) return -1;
  memset(pInfo, 0, sizeof(*pInfo));
  pInfo->nTransMode = UPDATE_TRANS_NONE;
  pInfo->lUpgradeHandle = -1;
  return 0;
}

int UpdateInfo_SetText(char** ppszField, const char* pszText) {
  if (ppszField == nullptr) return -1;
  static_UpdateInfo_FreeText(ppszField, __LINE__);
  if (pszText == nullptr) return 0;
  *ppszField = Common_Mem_Strdup(pszText, kUpdateInfoCopyTag, __LINE__);
  return *ppszField != nullptr ? 0 : -1;
}

int UpdateInfo_ReleaseTexts(UpdateInfo* pInfo) {
  if (pInfo == nullptr) return -1;
  static_UpdateInfo_FreeText(&pInfo->szFilePath, __LINE__);
  static_UpdateInfo_FreeText(&pInfo->nMd5sum, __LINE__);
  static_UpdateInfo_FreeText(&pInfo->szServer, __LINE__);
  static_UpdateInfo_FreeText(&pInfo->szUserName, __LINE__);
  static_UpdateInfo_FreeText(&pInfo->szPassword, __LINE__);
  return 0;
}

int32_t UpdateInfo_SessionId(int64_t nSeconds, uint8_t uSeq) {
  // The mathematical modulus, so a clock before the epoch still gives 0..32767.
  int64_t nPart = nSeconds % kUpdateIdSecondsMod;
  if (nPart < 0) nPart += kUpdateIdSecondsMod;
  return static_cast<int32_t>(nPart) * kUpdateIdSeqShift + uSeq;
}

int32_t UpdateInfo_NameSession(UpdateInfo* pInfo, uint8_t* puSeq, int64_t nSeconds) {
  if (pInfo == nullptr || puSeq == nullptr) return -1;
  *puSeq = static_cast<uint8_t>(*puSeq + 1);
  int32_t nId = UpdateInfo_SessionId(nSeconds, *puSeq);
  snprintf(pInfo->szUri, sizeof(pInfo->szUri), "/Update/Updating/%d", nId);
  return nId;
}

int UpdateInfo_SetTaskProgress(UpdateInfo* pInfo, int32_t nTaskProgress) {
  if (pInfo == nullptr) return -1;
  pInfo->nUpdateStatus.nPartProgress = nTaskProgress;
  pInfo->nUpdateStatus.nProgress = nTaskProgress / 2 + 50;
  return 0;
}

int UpdateInfo_SetReason(UpdateInfo* pInfo, const char* pszFormat, ...) {
  if (pInfo == nullptr || pszFormat == nullptr) return -1;
  va_list ap;
  va_start(ap, pszFormat);
  vsnprintf(pInfo->szReason, sizeof(pInfo->szReason), pszFormat, ap);
  va_end(ap);
  return 0;
}

int32_t UpdateInfo_IdOf(const UpdateInfo* pInfo) {
  static constexpr char kPrefix[] = "/Update/Updating/";
  if (pInfo == nullptr || strncmp(pInfo->szUri, kPrefix, sizeof(kPrefix) - 1) != 0) return -1;
  const char* pszId = pInfo->szUri + sizeof(kPrefix) - 1;
  if (*pszId < '0' || *pszId > '9') return -1;
  return static_cast<int32_t>(strtol(pszId, nullptr, 10));
}

void UpdateInfo_Publish(const UpdateInfo* pInfo) {
  if (pInfo == nullptr) return;
  UpdateSessionView tView = {pInfo->nStatus, UpdateInfo_IdOf(pInfo), pInfo->nUpdateStatus, pInfo->lUpgradeHandle, {}};
  memcpy(tView.szReason, pInfo->szReason, sizeof(tView.szReason));
  int32_t aWords[kViewWords];
  static_View_ToWords(tView, aWords);
  g_tView.nSeq.fetch_add(1, std::memory_order_acq_rel);
  for (int i = 0; i < kViewWords; i++) g_tView.aWords[i].store(aWords[i], std::memory_order_relaxed);
  g_tView.nSeq.fetch_add(1, std::memory_order_release);
}

void UpdateInfo_ReadView(UpdateSessionView* pView) {
  if (pView == nullptr) return;
  int32_t aWords[kViewWords];
  for (;;) {
    uint32_t nBefore = g_tView.nSeq.load(std::memory_order_acquire);
    for (int i = 0; i < kViewWords; i++) aWords[i] = g_tView.aWords[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((nBefore & 1u) == 0 && g_tView.nSeq.load(std::memory_order_relaxed) == nBefore) break;
  }
  static_View_FromWords(aWords, pView);
  if (pView->nId >= 0 && g_nCancelAsked.load() == pView->nId) pView->tProgress.nResult = UPDATE_RESULT_CANCELLED;
}

void UpdateInfo_AskCancel(int32_t nId) {
  if (nId >= 0) g_nCancelAsked.store(nId);
}

bool UpdateInfo_TakeCancel(UpdateInfo* pInfo) {
  int32_t nId = UpdateInfo_IdOf(pInfo);
  int32_t nAsked = g_nCancelAsked.load();
  if (nAsked < 0) return false;
  // A cancel of a session that is no longer the record's is void.
  g_nCancelAsked.store(-1);
  if (nAsked != nId) return false;
  pInfo->nUpdateStatus.nResult = UPDATE_RESULT_CANCELLED;
  return true;
}

UpdateSessionGuard::UpdateSessionGuard(int nWaitMs) : m_bHeld(false) {
  if (nWaitMs < 0) {
    m_bHeld = Common_Lock_Lock(g_hUpdatInfoLock) == 0;
    if (m_bHeld) UpdateInfo_TakeCancel(&g_tUpdatInfo);
  } else {
    Take(nWaitMs);
  }
}

bool UpdateSessionGuard::Take(int nWaitMs) {
  if (m_bHeld) return true;
  int64_t nEnd = Common_GetTickMs() + nWaitMs;
  while (!(m_bHeld = Common_Lock_TryLock(g_hUpdatInfoLock) == 0) && Common_GetTickMs() < nEnd)
    Common_Sleep(0, kUpdateSessionPollMs * 1000);
  if (m_bHeld) UpdateInfo_TakeCancel(&g_tUpdatInfo);
  return m_bHeld;
}

UpdateSessionGuard::~UpdateSessionGuard() {
  if (!m_bHeld) return;
  UpdateInfo_Publish(&g_tUpdatInfo);
  Common_Lock_Unlock(g_hUpdatInfoLock);
}
