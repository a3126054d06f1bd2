#include "service/session.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/memory.h"

UpdateInfo g_tUpdatInfo;
Common_LockHandle g_hUpdatInfoLock = nullptr;
uint8_t g_nUpdateSeq = 0;

namespace {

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
