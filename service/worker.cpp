#include "service/worker.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/lock.h"
#include "common/log.h"
#include "common/shell.h"
#include "common/strings.h"
#include "device/device_info.h"
#include "service/journal.h"
#include "service/resources.h"
#include "service/session.h"
#include "service/watchdog.h"
#include "update/task_manager.h"

UpgradeCtx g_tUpgradeCtx;

namespace {

// The worker's log lines name the step, whichever helper writes them.
constexpr const char* kWorkerName = "Update_Thread";
#define WORKER_LOG_ERR(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, __LINE__, kWorkerName, "[ERROR]", __VA_ARGS__)
#define WORKER_LOG_INFO(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_INFO, __LINE__, kWorkerName, "[INFO ]", __VA_ARGS__)

constexpr const char* kPasswordShown = "***";

bool static_IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Appends formatted text to the command in pszBuf; -1 (and the command as it
// was) when it does not fit.
int static_Append(char* pszBuf, size_t nSize, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
int static_Append(char* pszBuf, size_t nSize, const char* pszFormat, ...) {
  size_t nUsed = strnlen(pszBuf, nSize);
  if (nUsed >= nSize) return -1;
  va_list tArgs;
  va_start(tArgs, pszFormat);
  int nWritten = vsnprintf(pszBuf + nUsed, nSize - nUsed, pszFormat, tArgs);
  va_end(tArgs);
  if (nWritten < 0 || (size_t)nWritten >= nSize - nUsed) {
    pszBuf[nUsed] = '\0';
    return -1;
  }
  return 0;
}

// A server or a path in a place where the tool also reads options must not
// look like one: "-l/etc/passwd" as the host would redirect tftp's output.
bool static_IsPositionalSafe(const char* pszText) { return pszText != nullptr && pszText[0] != '-'; }

// Appends " " and the quoted text to both commands (the shown one with
// pszShownText in its place when given).
int static_AppendWord(char* pszBuf, size_t nSize, char* pszShown, size_t nShownSize, const char* pszText,
                      const char* pszShownText = nullptr) {
  if (static_Append(pszBuf, nSize, " ") != 0 || Update_Cmd_AppendQuoted(pszBuf, nSize, pszText) != 0) return -1;
  if (pszShown == nullptr) return 0;
  if (pszShownText != nullptr) return static_Append(pszShown, nShownSize, " %s", pszShownText);
  if (static_Append(pszShown, nShownSize, " ") != 0) return -1;
  return Update_Cmd_AppendQuoted(pszShown, nShownSize, pszText);
}

// Appends plain text (options, numbers, UPDATE_FILE_PATH) to both commands.
int static_AppendPlain(char* pszBuf, size_t nSize, char* pszShown, size_t nShownSize, const char* pszText) {
  if (static_Append(pszBuf, nSize, "%s", pszText) != 0) return -1;
  return pszShown == nullptr ? 0 : static_Append(pszShown, nShownSize, "%s", pszText);
}

int static_Cmd_Tftp(const UpdateInfo* pInfo, char* pszBuf, size_t nSize, char* pszShown, size_t nShownSize) {
  char szHead[64];
  snprintf(szHead, sizeof(szHead), "tftp -g -l %s -r", UPDATE_FILE_PATH);
  if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, szHead) != 0) return -1;
  if (static_AppendWord(pszBuf, nSize, pszShown, nShownSize, pInfo->szFilePath) != 0) return -1;
  if (static_AppendWord(pszBuf, nSize, pszShown, nShownSize, pInfo->szServer) != 0) return -1;
  if (pInfo->nPort > 0) {
    char szPort[16];
    snprintf(szPort, sizeof(szPort), " %d", pInfo->nPort);
    if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, szPort) != 0) return -1;
  }
  return 0;
}

int static_Cmd_Ftp(const UpdateInfo* pInfo, char* pszBuf, size_t nSize, char* pszShown, size_t nShownSize) {
  if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, "ftpget") != 0) return -1;
  // A password without a user name is not used.
  if (pInfo->szUserName != nullptr && pInfo->szPassword != nullptr) {
    if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, " -u") != 0) return -1;
    if (static_AppendWord(pszBuf, nSize, pszShown, nShownSize, pInfo->szUserName) != 0) return -1;
    if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, " -p") != 0) return -1;
    if (static_AppendWord(pszBuf, nSize, pszShown, nShownSize, pInfo->szPassword, kPasswordShown) != 0) return -1;
  }
  if (pInfo->nPort > 0) {
    char szPort[24];
    snprintf(szPort, sizeof(szPort), " -P %d", pInfo->nPort);
    if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, szPort) != 0) return -1;
  }
  if (static_AppendWord(pszBuf, nSize, pszShown, nShownSize, pInfo->szServer) != 0) return -1;
  char szLocal[64];
  snprintf(szLocal, sizeof(szLocal), " %s", UPDATE_FILE_PATH);
  if (static_AppendPlain(pszBuf, nSize, pszShown, nShownSize, szLocal) != 0) return -1;
  return static_AppendWord(pszBuf, nSize, pszShown, nShownSize, pInfo->szFilePath);
}

bool static_EnsureMgr(void) {
  if (g_tUpgradeCtx.pMgr == nullptr) g_tUpgradeCtx.pMgr = GetUpdataItem();
  return g_tUpgradeCtx.pMgr != nullptr;
}

void static_DropTaskCount(void) {
  if (g_tUpgradeCtx.nTaskCnt > 0) g_tUpgradeCtx.nTaskCnt--;
  if (g_tUpgradeCtx.nTaskCnt < 0) g_tUpgradeCtx.nTaskCnt = 0;
}

// The board type named by "boardtype.txt" in the folder of pszPath; -1
// when there is no such file or it names none.
int static_BoardTypeFile(const char* pszPath, uint32_t* puBoardType) {
  const char* pszSlash = strrchr(pszPath, '/');
  if (pszSlash == nullptr) return -1;
  size_t nDir = (size_t)(pszSlash - pszPath) + 1;
  char szFile[kUpdateBoardTypePathSize];
  if (nDir + strlen(UPDATE_BOARDTYPE_FILE) + 1 > sizeof(szFile)) return -1;
  memcpy(szFile, pszPath, nDir);
  snprintf(szFile + nDir, sizeof(szFile) - nDir, "%s", UPDATE_BOARDTYPE_FILE);
  FILE* pFile = fopen(szFile, "r");
  if (pFile == nullptr) return -1;
  char szText[kUpdateBoardTypeReadMax + 1];
  size_t nRead = fread(szText, 1, kUpdateBoardTypeReadMax, pFile);
  fclose(pFile);
  if (nRead <= 2) return -1;
  return Update_BoardTypeFromText(szText, nRead, puBoardType);
}

uint32_t static_DeviceBoardType(void) {
  Common_LockGuard tGuard(g_hVersionLock);
  return Update_BoardTypeFromSerial(g_tDeviceInfo.szSerialNumber);
}

off_t static_FileSize(const char* pszPath) {
  struct stat tStat;
  if (stat(pszPath, &tStat) != 0) return 0;
  return tStat.st_size;
}

// Runs a shell command of a step without the session lock, so that no
// request waits behind it: the record's texts stay (only the worker ends a
// session, and a start is refused while one runs), and what a request
// changes meanwhile (a cancel) the worker finds when it has the lock again,
// at the point of the step where it looked before.
template <typename Fn>
int static_Unlocked(UpdateInfo* pInfo, Fn fnCommand) {
  UpdateInfo_Publish(pInfo);
  Common_Lock_Unlock(g_hUpdatInfoLock);
  int nResult = fnCommand();
  Common_Lock_Lock(g_hUpdatInfoLock);
  UpdateInfo_TakeCancel(pInfo);
  return nResult;
}

// Ends the session with -1 and its reason (kept in the journal).
void static_Fail(UpdateInfo* pInfo, const char* pszReason) {
  UpdateInfo_SetReason(pInfo, "%s", pszReason);
  UpdateInfoFree(UPDATE_RESULT_FAILED);
}

// The same, after removing the fetched package.
void static_FailAndRemove(UpdateInfo* pInfo, const char* pszReason) {
  unlink(UPDATE_FILE_PATH);
  static_Fail(pInfo, pszReason);
}

// State 0: stop the media modules and run the fetch. false when the session
// has ended.
bool static_Step_Fetch(UpdateInfo* pInfo) {
  UpdateProgress* pProg = &pInfo->nUpdateStatus;
  printf("[Update] kill some modules ,ready to update\n");
  fflush(stdout);
  static_Unlocked(pInfo, [] { return MySys_Cmd(UPDATE_STOP_MODULES_CMD); });
  pProg->nState = UPDATE_STATE_PREPARING;
  if (pInfo->nTransMode == UPDATE_TRANS_LOCAL) {
    pProg->nState = UPDATE_STATE_COMPLETE;
    return true;
  }
  if (pInfo->nTransMode != UPDATE_TRANS_TFTP && pInfo->nTransMode != UPDATE_TRANS_FTP) return true;
  if (pInfo->szFilePath == nullptr || pInfo->szServer == nullptr) {
    WORKER_LOG_ERR("no file path or server for the fetch\n");
    static_Fail(pInfo, "the start request gave no file path or no server");
    return false;
  }
  if (!static_IsPositionalSafe(pInfo->szServer) || !static_IsPositionalSafe(pInfo->szFilePath)) {
    WORKER_LOG_ERR("fetch refused: the server or the file path begins with '-'\n");
    static_Fail(pInfo, "fetch refused: the server or the file path begins with '-'");
    return false;
  }
  char szCmd[kUpdateCmdSize] = {0};
  char szShown[kUpdateCmdSize * 2] = {0};
  if (Update_Cmd_Fetch(pInfo, szCmd, sizeof(szCmd), szShown, sizeof(szShown)) != 0) {
    WORKER_LOG_ERR("fetch refused: the command would be longer than %zu characters: %s ...\n", kUpdateCmdSize - 1,
                   szShown);
    static_Fail(pInfo, "fetch refused: the server and file path make the command too long");
    return false;
  }
  WORKER_LOG_INFO("fetch: %s\n", szShown);
  static_Unlocked(pInfo, [&szCmd] { return MySys_Cmd(szCmd); });
  pProg->nState = UPDATE_STATE_FETCHED;
  return true;
}

// State 2: the size check. false when the step ends here.
bool static_Step_SizeCheck(UpdateInfo* pInfo) {
  UpdateProgress* pProg = &pInfo->nUpdateStatus;
  off_t nSize = static_FileSize(UPDATE_FILE_PATH);
  if (nSize == pProg->nLastSize && nSize < pInfo->nFileSize) {
    pProg->nFailCnt++;
    if (pProg->nFailCnt > kUpdateSizeCheckMaxFails) {
      WORKER_LOG_ERR("g_tUpdatInfo.nUpdateStatus.nFailCnt = %d\n", pProg->nFailCnt);
      char szWhy[kUpdateReasonSize];
      snprintf(szWhy, sizeof(szWhy), "the fetch stopped at %lld of %d bytes", (long long)nSize, pInfo->nFileSize);
      static_FailAndRemove(pInfo, szWhy);
    }
    return false;
  }
  pProg->nLastSize = pInfo->nFileSize;
  pProg->nProgress = 50;
  pProg->nPartProgress = 100;
  pProg->nState = UPDATE_STATE_COMPLETE;
  return true;
}

// State 3: the package digest. false when the session has ended.
bool static_Step_Digest(UpdateInfo* pInfo) {
  if (pInfo->nMd5sum == nullptr || (pInfo->nTransMode == UPDATE_TRANS_LOCAL && pInfo->szFilePath == nullptr)) {
    WORKER_LOG_ERR("no Md5sum or no package path\n");
    static_FailAndRemove(pInfo, pInfo->nMd5sum == nullptr ? "the start request gave no Md5sum"
                                                          : "the start request gave no package path");
    return false;
  }
  // A short or empty digest would match the start of any output.
  if (!Update_Md5_IsValid(pInfo->nMd5sum)) {
    WORKER_LOG_ERR("Md5sum is not %zu hexadecimal digits\n", kUpdateMd5TextLen);
    static_FailAndRemove(pInfo, "the Md5sum of the start request is not 32 hexadecimal digits");
    return false;
  }
  char szCmd[kUpdateCmdSize] = {0};
  if (Update_Cmd_Digest(pInfo, szCmd, sizeof(szCmd)) != 0) {
    WORKER_LOG_ERR(
        "digest refused: the package path begins with '-' or the command would be longer than %zu "
        "characters\n",
        kUpdateCmdSize - 1);
    static_FailAndRemove(pInfo, "digest refused: the package path begins with '-' or is too long");
    return false;
  }
  char szOut[kUpdateDigestBufSize];
  if (static_Unlocked(pInfo, [&] { return Common_Exe_Cmd(szCmd, kUpdateDigestTimeoutMs, szOut, sizeof(szOut)); }) !=
      0) {
    WORKER_LOG_ERR("Get Md5 Fail!!!!!!!!!!\n");
    static_FailAndRemove(pInfo, "the package's MD5 could not be computed (is it there?)");
    return false;
  }
  if (!Update_Md5_Matches(pInfo->nMd5sum, szOut)) {
    WORKER_LOG_ERR("buf = %s\ng_tUpdatInfo.nMd5sum = %s\n", szOut, pInfo->nMd5sum);
    char szWhy[kUpdateReasonSize];
    snprintf(szWhy, sizeof(szWhy), "the package's MD5 %.32s is not the Md5sum %.32s", szOut, pInfo->nMd5sum);
    static_FailAndRemove(pInfo, szWhy);
    return false;
  }
  pInfo->nUpdateStatus.nState = UPDATE_STATE_VERIFIED;
  return true;
}

// State 4: the package task. false when the session has ended.
bool static_Step_CreateTask(UpdateInfo* pInfo) {
  SetBoardType(static_DeviceBoardType());
  int lHandle = -1;
  if (pInfo->nTransMode == UPDATE_TRANS_TFTP || pInfo->nTransMode == UPDATE_TRANS_FTP) {
    lHandle = KELU_UpdateServer_StartUpgrade(UPDATE_FILE_PATH);
  } else if (pInfo->nTransMode == UPDATE_TRANS_LOCAL) {
    lHandle = KELU_UpdateServer_StartUpgrade(pInfo->szFilePath);
  }
  if (lHandle < 0) {
    WORKER_LOG_ERR("lUpgradeHandle error!!!!!!!!!!\n");
    char szWhy[kUpdateReasonSize] = "no package task could be made";
    if (g_tUpgradeCtx.pMgr != nullptr) g_tUpgradeCtx.pMgr->GetFailReason(szWhy, sizeof(szWhy));
    static_FailAndRemove(pInfo, szWhy[0] != '\0' ? szWhy : "no package task could be made");
    return false;
  }
  Journal_SetItems((int)g_tUpgradeCtx.pMgr->m_uPackageOffsetsNum);
  pInfo->lUpgradeHandle = lHandle;
  pInfo->nUpdateStatus.nState = UPDATE_STATE_APPLYING;
  return true;
}

// State 5: one poll of the task.
void static_Step_Poll(UpdateInfo* pInfo) {
  UpdateProgress* pProg = &pInfo->nUpdateStatus;
  int nState = KELU_UpdateServer_GetUpgradeState(pInfo->lUpgradeHandle);
  WORKER_LOG_ERR("KELU_UpdateServer_GetUpgradeState = %d!!!!!!!!!!!!!!\n", nState);
  if (nState == UPGRADE_STATE_DONE) {
    KELU_UpdateServer_StopUpgrade(pInfo->lUpgradeHandle);
    pInfo->lUpgradeHandle = -1;
    pProg->nState = UPDATE_STATE_DONE;
    pProg->nProgress = 100;
    pProg->nPartProgress = 100;
    unlink(UPDATE_FILE_PATH);
    UpdateInfoFree(UPDATE_RESULT_OK);
  } else if (nState == UPGRADE_STATE_FAILED || nState == UPGRADE_STATE_NO_ANSWER) {
    // The package stays for a look at what failed. The task's reason is
    // whole once its thread has returned.
    KELU_UpdateServer_StopUpgrade(pInfo->lUpgradeHandle);
    pInfo->lUpgradeHandle = -1;
    char szWhy[kUpdateReasonSize] = "";
    if (nState == UPGRADE_STATE_FAILED) g_tUpgradeCtx.pMgr->GetFailReason(szWhy, sizeof(szWhy));
    static_Fail(pInfo, szWhy[0] != '\0' ? szWhy : "the package task gave no status");
  }
}

void static_Worker_Step(UpdateInfo* pInfo) {
  UpdateProgress* pProg = &pInfo->nUpdateStatus;
  if (pProg->nState == UPDATE_STATE_ACCEPTED && !static_Step_Fetch(pInfo)) return;
  if (pProg->nState == UPDATE_STATE_FETCHED &&
      (pInfo->nTransMode == UPDATE_TRANS_TFTP || pInfo->nTransMode == UPDATE_TRANS_FTP) &&
      !static_Step_SizeCheck(pInfo)) {
    return;
  }
  if (pProg->nResult == UPDATE_RESULT_CANCELLED) {
    WORKER_LOG_ERR("Cancel update!!!!!!!!!!!!!!\n");
    unlink(UPDATE_FILE_PATH);
    // A task ends its walk before the session ends; had an item failed
    // meanwhile, the cancelled session says which.
    if (pInfo->lUpgradeHandle != -1) {
      KELU_UpdateServer_StopUpgrade(pInfo->lUpgradeHandle);
      pInfo->lUpgradeHandle = -1;
      char szWhy[kUpdateReasonSize] = "";
      if (g_tUpgradeCtx.pMgr != nullptr) g_tUpgradeCtx.pMgr->GetFailReason(szWhy, sizeof(szWhy));
      if (szWhy[0] != '\0') UpdateInfo_SetReason(pInfo, "cancelled; %s", szWhy);
    }
    UpdateInfoFree(UPDATE_RESULT_CANCELLED);
    return;
  }
  if (pProg->nState == UPDATE_STATE_COMPLETE && !static_Step_Digest(pInfo)) return;
  if (pProg->nState == UPDATE_STATE_VERIFIED && !static_Step_CreateTask(pInfo)) return;
  if (pProg->nState == UPDATE_STATE_APPLYING) static_Step_Poll(pInfo);
}

int32_t static_Query_Progress(int32_t lHandle) { return KELU_UpdateServer_GetUpgradeProgress(lHandle); }
int static_Query_IsWriting(int32_t lHandle) { return KELU_UpdateServer_IsUpgrading(lHandle); }
constexpr Update_TaskQuery kWorkerTaskQuery = {static_Query_Progress, static_Query_IsWriting};

}  // namespace

int Update_Cmd_AppendQuoted(char* pszBuf, size_t nSize, const char* pszText) {
  if (pszBuf == nullptr || pszText == nullptr) return -1;
  size_t nUsed = strnlen(pszBuf, nSize);
  size_t nPos = nUsed;
  auto fnPut = [&](const char* pszPart) {
    size_t nLen = strlen(pszPart);
    if (nPos + nLen >= nSize) return false;
    memcpy(pszBuf + nPos, pszPart, nLen);
    nPos += nLen;
    return true;
  };
  bool bOk = nUsed < nSize && fnPut("'");
  for (const char* p = pszText; bOk && *p != '\0'; ++p) {
    char szOne[2] = {*p, '\0'};
    bOk = *p == '\'' ? fnPut("'\\''") : fnPut(szOne);
  }
  bOk = bOk && fnPut("'");
  if (!bOk) {
    if (nUsed < nSize) pszBuf[nUsed] = '\0';
    return -1;
  }
  pszBuf[nPos] = '\0';
  return 0;
}

int Update_Cmd_Fetch(const UpdateInfo* pInfo, char* pszBuf, size_t nSize, char* pszShown, size_t nShownSize) {
  if (pszBuf == nullptr || nSize == 0) return -1;
  pszBuf[0] = '\0';
  if (pszShown != nullptr && nShownSize > 0) {
    pszShown[0] = '\0';
  } else {
    pszShown = nullptr;
  }
  if (pInfo == nullptr || !static_IsPositionalSafe(pInfo->szServer) || !static_IsPositionalSafe(pInfo->szFilePath)) {
    return -1;
  }
  int nResult = -1;
  if (pInfo->nTransMode == UPDATE_TRANS_TFTP) {
    nResult = static_Cmd_Tftp(pInfo, pszBuf, nSize, pszShown, nShownSize);
  } else if (pInfo->nTransMode == UPDATE_TRANS_FTP) {
    nResult = static_Cmd_Ftp(pInfo, pszBuf, nSize, pszShown, nShownSize);
  }
  // Never leave half a command where a caller might run it.
  if (nResult != 0) pszBuf[0] = '\0';
  return nResult;
}

int Update_Cmd_Digest(const UpdateInfo* pInfo, char* pszBuf, size_t nSize) {
  if (pszBuf == nullptr || nSize == 0) return -1;
  pszBuf[0] = '\0';
  if (pInfo == nullptr) return -1;
  int nResult = -1;
  if (pInfo->nTransMode == UPDATE_TRANS_LOCAL) {
    nResult = static_IsPositionalSafe(pInfo->szFilePath) && static_Append(pszBuf, nSize, "md5sum ") == 0 &&
                      Update_Cmd_AppendQuoted(pszBuf, nSize, pInfo->szFilePath) == 0 &&
                      static_Append(pszBuf, nSize, " | awk '{print $1}'") == 0
                  ? 0
                  : -1;
  } else {
    nResult = static_Append(pszBuf, nSize, "md5sum %s | awk '{print $1}'", UPDATE_FILE_PATH);
  }
  if (nResult != 0) pszBuf[0] = '\0';
  return nResult;
}

int Update_Md5_IsValid(const char* pszDigest) {
  if (pszDigest == nullptr) return 0;
  for (size_t i = 0; i < kUpdateMd5TextLen; ++i) {
    if (!static_IsHex(pszDigest[i])) return 0;
  }
  return pszDigest[kUpdateMd5TextLen] == '\0' ? 1 : 0;
}

int Update_Md5_Matches(const char* pszExpected, const char* pszOutput) {
  if (!Update_Md5_IsValid(pszExpected) || pszOutput == nullptr) return 0;
  if (strnlen(pszOutput, kUpdateMd5TextLen) < kUpdateMd5TextLen) return 0;
  if (Common_StrNCaseCmp(pszExpected, pszOutput, kUpdateMd5TextLen) != 0) return 0;
  char cEnd = pszOutput[kUpdateMd5TextLen];
  return (cEnd == '\0' || cEnd == '\n' || cEnd == '\r' || cEnd == ' ' || cEnd == '\t') ? 1 : 0;
}

int Update_Thread(void) {
  UpdateSessionGuard tGuard;
  if (g_tUpdatInfo.nStatus == 0) return 0;
  static_Worker_Step(&g_tUpdatInfo);
  return 0;
}

int UpdateInfoFree(int nOutcome) {
  UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
  if (g_tUpdatInfo.lUpgradeHandle != -1) {
    KELU_UpdateServer_StopUpgrade(g_tUpdatInfo.lUpgradeHandle);
    g_tUpdatInfo.lUpgradeHandle = -1;
  }
  g_tUpdatInfo.nUpdateStatus.nResult = nOutcome;
  g_tUpdatInfo.nStatus = 0;
  // The task has stopped: the journal's count of items written is final.
  Journal_End(nOutcome, g_tUpdatInfo.szReason);
  Watchdog_Start();
  UpdateInfo_Publish(&g_tUpdatInfo);
  return 0;
}

void SetBoardType(uint32_t uBoardType) {
  if (!static_EnsureMgr()) return;
  g_tUpgradeCtx.uBoardType = uBoardType;
  printf("[Update]SetBoardType:%x\n", uBoardType);
}

int KELU_UpdateServer_StartUpgrade(const char* pszPath) {
  if (pszPath == nullptr) return -1;
  if (!static_EnsureMgr()) {
    printf("mgr  = NULL \n");
    return -1;
  }
  if (g_tUpgradeCtx.nTaskCnt != 0) {
    if (g_tUpgradeCtx.nTaskCnt < 0) g_tUpgradeCtx.nTaskCnt = 0;
    printf("error:update =%d\n", g_tUpgradeCtx.nTaskCnt);
    return -1;
  }
  g_tUpgradeCtx.nTaskCnt = 1;
  g_tUpgradeCtx.nBestProgress = 0;
  uint32_t uBoardType = g_tUpgradeCtx.uBoardType;
  static_BoardTypeFile(pszPath, &uBoardType);
  g_tUpgradeCtx.pMgr->SetDeviceBoardType(uBoardType);
  g_tUpgradeCtx.pMgr->SetItemEvents(&kJournalItemEvents);
  int lHandle = g_tUpgradeCtx.pMgr->CreateTaskFile(pszPath);
  if (lHandle < 0) static_DropTaskCount();
  return lHandle;
}

int KELU_UpdateServer_GetUpgradeState(int lHandle) {
  if (!static_EnsureMgr() || g_tUpgradeCtx.nTaskCnt == 0) return UPGRADE_STATE_NO_ANSWER;
  int nStatus = 0;
  int nProgress = 0;
  if (g_tUpgradeCtx.pMgr->GetTaskStatus(lHandle, &nStatus, &nProgress) == 0) {
    printf("[UPDATE]Get status err");
    return UPGRADE_STATE_NO_ANSWER;
  }
  if (nStatus == UPDATA_STATUS_FAILED) return UPGRADE_STATE_FAILED;
  if (nStatus == UPDATA_STATUS_DONE) return UPGRADE_STATE_DONE;
  return UPGRADE_STATE_RUNNING;
}

int KELU_UpdateServer_GetUpgradeProgress(int lHandle) {
  if (!static_EnsureMgr()) return 0;
  if (g_tUpgradeCtx.nTaskCnt == 0) return -1;
  int nStatus = 0;
  int nProgress = 0;
  if (g_tUpgradeCtx.pMgr->GetTaskStatus(lHandle, &nStatus, &nProgress) == 0) {
    printf("[UPDATE]Get status err");
    return -1;
  }
  if (nProgress > g_tUpgradeCtx.nBestProgress) g_tUpgradeCtx.nBestProgress = nProgress;
  return g_tUpgradeCtx.nBestProgress;
}

int KELU_UpdateServer_StopUpgrade(int lHandle) {
  if (!static_EnsureMgr() || g_tUpgradeCtx.nTaskCnt == 0) return 0;
  int nResult = g_tUpgradeCtx.pMgr->DestroyTask(lHandle);
  static_DropTaskCount();
  return nResult;
}

int KELU_UpdateServer_IsUpgrading(int lHandle) {
  UpdataSvrMgr* pMgr = g_tUpgradeCtx.pMgr;
  if (pMgr == nullptr || g_tUpgradeCtx.nTaskCnt == 0) return 0;
  return (pMgr->m_bTaskExist && pMgr->m_iHandle == lHandle && pMgr->m_bWorkerDone.load() == 0) ? 1 : 0;
}

void Update_Worker_Install(void) { Update_Resources_SetTaskQuery(&kWorkerTaskQuery); }
