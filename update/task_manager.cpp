#include "update/task_manager.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/log.h"
#include "common/memory.h"
#include "update/apply.h"
#include "update/mtd_writer.h"
#include "update/signature_keys.h"

UpdataSvrMgr* theUpdataManager = nullptr;

namespace {

// The service's own trace prefixes, with the line numbers its messages carry.
void static_TraceErr(const char* pszFunc, int nLine) { printf("[ERR.%s.%d]", pszFunc, nLine); }

std::mutex g_tMakeMutex;  // first use may come from any thread

// Work path beside the package: its folder plus "/tarfileupdate.tar.gz".
// -1 when that does not fit into kUpdataTarPathSize.
int static_TarPath(const char* pszFileName, char* pszOut) {
  const char* pszSlash = strrchr(pszFileName, '/');
  if (pszSlash == nullptr || pszSlash == pszFileName) {
    snprintf(pszOut, kUpdataTarPathSize, "%s", UPDATA_DEFAULT_TAR_PATH);
    return 0;
  }
  const size_t nDir = (size_t)(pszSlash - pszFileName);
  if (nDir + strlen(UPDATA_TAR_FILE_NAME) + 1 > kUpdataTarPathSize) return -1;
  memcpy(pszOut, pszFileName, nDir);
  snprintf(pszOut + nDir, kUpdataTarPathSize - nDir, "%s", UPDATA_TAR_FILE_NAME);
  return 0;
}

// The camera's keys and the check they drive, for one creation.
struct TaskSignature {
  SignatureSettings tSettings;
  SignatureCheck tCheck;
};

// Loads the camera's keys. *ppSig: the check to run when any key file is
// installed (COMMON_FREE it), none when there is no key (the package is
// then not checked, which is logged). -1 when there is no memory for it.
int static_Task_LoadSignature(TaskSignature** ppSig) {
  *ppSig = nullptr;
  TaskSignature* pSig = (TaskSignature*)COMMON_CALLOC(1, sizeof(TaskSignature));
  if (pSig == nullptr) return -1;
  Signature_LoadSettings(kSignatureKeyDir, kSignatureVersionFile, &pSig->tSettings);
  if (pSig->tSettings.tKeys.nFiles == 0) {
    COMMON_LOG_WARN("package not checked for a signature: no key in %s\n", kSignatureKeyDir);
    COMMON_FREE(pSig);
    return 0;
  }
  pSig->tCheck.pKeys = &pSig->tSettings.tKeys;
  pSig->tCheck.uVersionFloor = pSig->tSettings.uFloor;
  *ppSig = pSig;
  return 0;
}

void static_Task_SetReason(UpdataSvrMgr* pMgr, const char* pszReason) {
  snprintf(pMgr->m_szReason, sizeof(pMgr->m_szReason), "%s", pszReason);
}

// A refused package: the reason for the session (what validation found, or
// the signature's verdict alone), and the verdict in the log with what it
// was about.
void static_Task_Refused(UpdataSvrMgr* pMgr, const PackageFault* pFault, const TaskSignature* pSig) {
  if (pFault->eError != PKG_ERR_SIGNATURE || pSig == nullptr) {
    char szFault[kUpdataReasonSize - sizeof("package refused: ")];
    Package_FaultText(pFault, szFault, sizeof(szFault));
    snprintf(pMgr->m_szReason, sizeof(pMgr->m_szReason), "package refused: %s", szFault);
    return;
  }
  const SignatureCheck& tCheck = pSig->tCheck;
  static_Task_SetReason(pMgr, Signature_VerdictText(pFault->nOther));
  char szKeyId[kSignatureKeyIdTextSize];
  if (pFault->nOther == SIG_VERDICT_OLDER) {
    COMMON_LOG_ERR("package refused: older version (%llu, below %llu; %s%s lets it install)\n",
                   (unsigned long long)tCheck.tData.uVersion, (unsigned long long)tCheck.uVersionFloor,
                   kSignatureKeyDir, kSignatureAllowDowngrade);
  } else if (pFault->nOther == SIG_VERDICT_UNKNOWN_KEY) {
    COMMON_LOG_ERR("package refused: unknown key (key id %s; %d key(s) trusted)\n",
                   Signature_KeyIdText(tCheck.tData.aKeyId, szKeyId), tCheck.pKeys->nKeys);
  } else {
    COMMON_LOG_ERR("package refused: %s (%s)\n", Signature_VerdictText(pFault->nOther), tCheck.pszDetail);
  }
}

// A package that passed: whether it was checked against the camera's keys.
void static_Task_Accepted(UpdataSvrMgr* pMgr, const TaskSignature* pSig) {
  pMgr->m_bSigned = pSig != nullptr ? 1 : 0;
  pMgr->m_uSignedVersion = pSig != nullptr ? pSig->tCheck.tData.uVersion : 0;
  if (pSig == nullptr) return;
  char szKeyId[kSignatureKeyIdTextSize];
  COMMON_LOG_INFO("package signature verified: key id %s, version %llu\n",
                  Signature_KeyIdText(pSig->tCheck.tData.aKeyId, szKeyId), (unsigned long long)pMgr->m_uSignedVersion);
}

// After a signed package was installed whole: the record of the highest
// signed version installed.
void static_Task_RecordVersion(const UpdataSvrMgr* pMgr) {
  if (!pMgr->m_bSigned) return;
  uint64_t uStored = 0;
  const int nState = Signature_ReadVersionFile(kSignatureVersionFile, &uStored);
  if (nState == SIG_VERSION_READ && uStored >= pMgr->m_uSignedVersion) return;
  if (Signature_WriteVersionFile(kSignatureVersionFile, pMgr->m_uSignedVersion) != 0) {
    COMMON_LOG_ERR("signed version %llu installed, but %s could not be written\n",
                   (unsigned long long)pMgr->m_uSignedVersion, kSignatureVersionFile);
    return;
  }
  COMMON_LOG_INFO("signed version %llu recorded in %s\n", (unsigned long long)pMgr->m_uSignedVersion,
                  kSignatureVersionFile);
}

}  // namespace

UpdataSvrMgr* GetUpdataItem(void) {
  std::lock_guard<std::mutex> tGuard(g_tMakeMutex);
  if (theUpdataManager != nullptr) return theUpdataManager;
  void* pMem = COMMON_CALLOC(1, sizeof(UpdataSvrMgr));
  if (pMem == nullptr) {
    static_TraceErr("GetUpdataItem", __LINE__);
    printf("GetMgrItem err\n");
    return nullptr;
  }
  UpdataSvrMgr* pMgr = new (pMem) UpdataSvrMgr();
  if (Common_Lock_Create(&pMgr->m_hUpdateLock, "Update_lock") != 0) {
    pMgr->~UpdataSvrMgr();
    COMMON_FREE(pMem);
    static_TraceErr("GetUpdataItem", __LINE__);
    printf("GetMgrItem err\n");
    return nullptr;
  }
  theUpdataManager = pMgr;
  return pMgr;
}

void UpdataSvrMgr::SetDeviceBoardType(uint32_t uBoardType) { m_uBoardType = uBoardType; }

uint32_t UpdataSvrMgr_StageProgress(uint32_t uStage, uint32_t uPercent) {
  switch (uStage) {
    case 0:
      return 100;
    case 2: {
      uint32_t g = uPercent * 3 / 10;
      return g == 0 ? 1 : g;
    }
    case 3: {
      uint32_t p = uPercent * 6 / 10;
      return p == 0 ? 31 : 30 + p;
    }
    case 4: {
      uint32_t q = uPercent / 10;
      return q == 0 ? 91 : 90 + q;
    }
    default:
      return 0;
  }
}

int UpdataSvrMgr_TaskProgress(uint32_t uDoneLen, uint32_t uCurItemLen, uint32_t uTotalLen, uint32_t uItemProgress) {
  if (uTotalLen == 0) return 0;
  // 64 bits: the done length times 100 passes 32 bits beyond about 42 MB.
  uint64_t uProgress = ((uint64_t)uDoneLen * 100 + (uint64_t)uItemProgress * uCurItemLen) / uTotalLen;
  if (uProgress >= 100) uProgress = 99;
  return (int)uProgress;
}

// Both creations start the same way once the header has passed: the lock,
// no task, the offset table. 0, or -1 (lock released).
static int static_Task_Begin(UpdataSvrMgr* pMgr, const char* pszOp, const PackageInfo* pInfo, int bFileForm) {
  if (bFileForm) printf("[%d/%s]pthread_mutex_trylock\n", kConsoleMarkTaskLock, pszOp);
  if (Common_Lock_TryLock(pMgr->m_hUpdateLock) != 0) {
    static_TraceErr(pszOp, __LINE__);
    printf("Updata task create now\n");
    static_Task_SetReason(pMgr, "another update task is being created");
    return -1;
  }
  if (bFileForm) printf("[%d/%s]pthread_mutex_trylock over\n", kConsoleMarkTaskLockOver, pszOp);
  if (pMgr->m_bTaskExist) {
    static_TraceErr(pszOp, __LINE__);
    printf("Updata now\n");
    static_Task_SetReason(pMgr, "an update task exists");
    Common_Lock_Unlock(pMgr->m_hUpdateLock);
    return -1;
  }
  COMMON_FREE(pMgr->m_pPackageOffsets);
  pMgr->m_pPackageOffsets = nullptr;
  pMgr->m_uPackageOffsetsNum = 0;
  const uint32_t uCount = pInfo->tHeader.uItemCount;
  pMgr->m_pPackageOffsets = (uint32_t*)COMMON_CALLOC(uCount, sizeof(uint32_t));
  if (pMgr->m_pPackageOffsets == nullptr) {
    static_TraceErr(pszOp, __LINE__);
    printf("new packageoffsettable failed\n");
    static_Task_SetReason(pMgr, "no memory for the item offsets");
    Common_Lock_Unlock(pMgr->m_hUpdateLock);
    return -1;
  }
  pMgr->m_uPackageOffsetsNum = uCount;
  pMgr->m_uTotalLen = 0;
  pMgr->m_uCurItemLen = 0;
  pMgr->m_uDoneLen = 0;
  pMgr->m_bFileItem = 0;
  memcpy(pMgr->m_pPackageOffsets, pInfo->aItemOffsets, uCount * sizeof(uint32_t));
  pMgr->m_bClearConfig = pInfo->tHeader.uClearConfig != 0 ? 1 : 0;
  return 0;
}

// Undoes static_Task_Begin after a later failure.
static void static_Task_Abandon(UpdataSvrMgr* pMgr) {
  COMMON_FREE(pMgr->m_pPackageOffsets);
  pMgr->m_pPackageOffsets = nullptr;
  pMgr->m_uPackageOffsetsNum = 0;
  pMgr->m_uTotalLen = 0;
  Common_Lock_Unlock(pMgr->m_hUpdateLock);
}

// Starts the worker; the task is marked running before the thread exists,
// so a worker that fails at once is never overwritten as running.
static int static_Task_Start(UpdataSvrMgr* pMgr, const char* pszOp, int bFileForm) {
  pMgr->m_szReason[0] = '\0';
  pMgr->m_bTimedOut = 0;
  pMgr->m_iState = 1;
  pMgr->m_bTaskExist = 1;
  pMgr->m_bWorkerDone = 0;
  pMgr->m_uItemStage = 0;
  pMgr->m_uItemPercent = 0;
  pMgr->m_nCreatedMs = Common_GetTickMs();
  pMgr->m_nBestProgress = 0;
  int nRet = Common_Thread_Create(&pMgr->m_hThread, "DoUpdate", 0, UpdataSvrMgr::UpdataThread, pMgr);
  if (nRet != 0) {
    pMgr->m_iState = 0;
    pMgr->m_bTaskExist = 0;
    static_TraceErr(pszOp, __LINE__);
    printf(bFileForm ? "UpdataThread create err : ret = %d\n" : "UpdataThread create err : ret = %d", nRet);
    snprintf(pMgr->m_szReason, sizeof(pMgr->m_szReason), "the task's thread could not be started (%d)", nRet);
    return -1;
  }
  pMgr->m_iHandle = pMgr->m_iHandle - 1 < 0 ? kUpdataFirstHandle : pMgr->m_iHandle - 1;
  return 0;
}

void UpdataSvrMgr::SetItemEvents(const UpdataItemEvents* pEvents) { m_pEvents = pEvents; }

void UpdataSvrMgr::GetFailReason(char* pszOut, size_t nSize) const {
  if (pszOut == nullptr || nSize == 0) return;
  // A worker that still runs may still write its reason: it is read only
  // once the worker has returned (or no task is there).
  if (!m_bTaskExist || m_bWorkerDone.load() != 0) {
    snprintf(pszOut, nSize, "%s", m_szReason);
  } else if (m_bTimedOut) {
    snprintf(pszOut, nSize, "the task did not end within %lld s", (long long)kUpdataTaskMaxSeconds);
  } else {
    pszOut[0] = '\0';
  }
}

int UpdataSvrMgr::CreateTask(const unsigned char* pPackage) {
  PackageCheck tCheck = {"CreateTask", printf, m_uBoardType, 0, nullptr};
  PackageFault tFault;
  memset(&tFault, 0, sizeof(tFault));
  m_szReason[0] = '\0';
  TaskSignature* pSig = nullptr;
  PackageInfo* pInfo = (PackageInfo*)COMMON_CALLOC(1, sizeof(PackageInfo));
  if (pInfo == nullptr || static_Task_LoadSignature(&pSig) != 0) {
    static_Task_SetReason(this, "out of memory for the package check");
    COMMON_FREE(pInfo);
    return -1;
  }
  if (pSig != nullptr) tCheck.pSignature = &pSig->tCheck;
  int nRet = -1;
  if (Package_CheckBufferHeader(pPackage, kPackageSizeUnknown, &tCheck, pInfo, &tFault) != 0) {
    static_Task_Refused(this, &tFault, pSig);
  } else if (static_Task_Begin(this, "CreateTask", pInfo, 0) == 0) {
    if (Package_CheckBufferItems(pPackage, kPackageSizeUnknown, &tCheck, pInfo, &tFault) != 0) {
      static_Task_Refused(this, &tFault, pSig);
      static_Task_Abandon(this);
    } else {
      static_Task_Accepted(this, pSig);
      m_uTotalLen = pInfo->uTotalLen;
      printf("[INF.%s.%d]UpdataThread Start\n", "CreateTask", kConsoleMarkThreadStart);
      snprintf(m_szTarPath, sizeof(m_szTarPath), "%s", UPDATA_DEFAULT_TAR_PATH);
      m_bFileMode = 0;
      m_pFile = nullptr;
      m_pPackage = pPackage;
      if (static_Task_Start(this, "CreateTask", 0) != 0) {
        m_pPackage = nullptr;
        static_Task_Abandon(this);
      } else {
        nRet = m_iHandle;
      }
    }
  }
  Signature_CheckStop(tCheck.pSignature);
  COMMON_FREE(pSig);
  COMMON_FREE(pInfo);
  return nRet;
}

int UpdataSvrMgr::CreateTaskFile(const char* pszFileName) {
  PackageCheck tCheck = {"CreateTaskFile", printf, m_uBoardType, 0, nullptr};
  PackageFault tFault;
  memset(&tFault, 0, sizeof(tFault));
  m_szReason[0] = '\0';
  // The new package has a stream of its own: a running task's is never touched.
  FILE* pFile = Package_OpenFile(pszFileName, &tCheck, &tFault);
  if (pFile == nullptr) {
    static_Task_Refused(this, &tFault, nullptr);
    return -1;
  }
  TaskSignature* pSig = nullptr;
  PackageInfo* pInfo = (PackageInfo*)COMMON_CALLOC(1, sizeof(PackageInfo));
  if (pInfo == nullptr || static_Task_LoadSignature(&pSig) != 0) {
    static_Task_SetReason(this, "out of memory for the package check");
    COMMON_FREE(pInfo);
    fclose(pFile);
    return -1;
  }
  if (pSig != nullptr) tCheck.pSignature = &pSig->tCheck;
  int nRet = -1;
  if (Package_CheckFileHeader(pFile, &tCheck, pInfo, &tFault) != 0) {
    static_Task_Refused(this, &tFault, pSig);
  } else if (static_Task_Begin(this, "CreateTaskFile", pInfo, 1) == 0) {
    char szTarPath[kUpdataTarPathSize];
    if (Package_CheckFileItems(pFile, &tCheck, pInfo, &tFault) != 0) {
      static_Task_Refused(this, &tFault, pSig);
      static_Task_Abandon(this);
    } else if (static_TarPath(pszFileName, szTarPath) != 0) {
      // Refused rather than stored elsewhere: the archive belongs beside its package.
      static_TraceErr("CreateTaskFile", __LINE__);
      printf("Updata package path too long (work path over %u characters) : %s\n", (unsigned)(kUpdataTarPathSize - 1),
             pszFileName);
      snprintf(m_szReason, sizeof(m_szReason), "package path too long for its work files (over %u characters)",
               (unsigned)(kUpdataTarPathSize - 1));
      static_Task_Abandon(this);
    } else {
      static_Task_Accepted(this, pSig);
      m_uTotalLen = pInfo->uTotalLen;
      printf("UpdataThread Start\n");
      memcpy(m_szTarPath, szTarPath, sizeof(m_szTarPath));
      printf("TAR:%s\n", m_szTarPath);
      m_bFileMode = 1;
      m_pPackage = nullptr;
      m_pFile = pFile;
      if (static_Task_Start(this, "CreateTaskFile", 1) != 0) {
        m_pFile = nullptr;
        static_Task_Abandon(this);
      } else {
        printf("update handle = %x\n", m_iHandle);
        pFile = nullptr;  // the task's now
        nRet = m_iHandle;
      }
    }
  }
  if (pFile != nullptr) fclose(pFile);
  Signature_CheckStop(tCheck.pSignature);
  COMMON_FREE(pSig);
  COMMON_FREE(pInfo);
  return nRet;
}

int UpdataSvrMgr::GetTaskStatus(int nHandle, int* pnStatus, int* pnProgress) {
  if (nHandle != m_iHandle) {
    static_TraceErr("GetTaskStatus", 1349);
    printf("Handle is not valid\n");
    return 0;
  }
  if (!m_bTaskExist) {
    static_TraceErr("GetTaskStatus", 1354);
    printf("Handle is not exist\n");
    return 0;
  }
  int nStatus = UPDATA_STATUS_APPLYING;
  int nProgress = 0;
  const uint32_t uDone = m_uDoneLen.load(std::memory_order_acquire);
  const bool bEnded = m_iState.load(std::memory_order_relaxed) == 0 || (m_uTotalLen != 0 && uDone == m_uTotalLen);
  if (m_iState.load(std::memory_order_relaxed) == 0) {
    nStatus = UPDATA_STATUS_FAILED;
  } else if (!bEnded && Common_GetTickMs() - m_nCreatedMs > kUpdataTaskMaxSeconds * 1000) {
    static_TraceErr("GetTaskStatus", __LINE__);
    printf("task not ended after %lld s, reported failed\n", (long long)kUpdataTaskMaxSeconds);
    m_bTimedOut = 1;
    nStatus = UPDATA_STATUS_FAILED;
  } else if (m_uTotalLen == 0) {
    nStatus = UPDATA_STATUS_NO_DATA;
  } else if (uDone == m_uTotalLen) {
    nStatus = UPDATA_STATUS_DONE;
    nProgress = 100;
  } else {
    const uint32_t uCur = m_uCurItemLen.load(std::memory_order_relaxed);
    int nStage = 0, nPercent = 0;
    if (m_bFileItem.load(std::memory_order_relaxed)) {
      nStage = (int)m_uItemStage.load(std::memory_order_relaxed);
      nPercent = (int)m_uItemPercent.load(std::memory_order_relaxed);
    } else if (Flash_GetProgress(&nStage, &nPercent) != 0) {
      nStage = -1;
    } else if (nStage == 0) {
      // An idle writer has not started this item yet (or has just ended it,
      // a moment before it is counted done): it adds nothing.
      nPercent = 0;
      nStage = 1;
    }
    if (nStage < 0) {
      nProgress = UpdataSvrMgr_TaskProgress(uDone, 0, m_uTotalLen, 0);
    } else {
      nProgress = UpdataSvrMgr_TaskProgress(uDone, uCur, m_uTotalLen,
                                            UpdataSvrMgr_StageProgress((uint32_t)nStage, (uint32_t)nPercent));
    }
    if (nProgress < m_nBestProgress) {
      nProgress = m_nBestProgress;
    } else {
      m_nBestProgress = nProgress;
    }
  }
  if (pnStatus != nullptr) *pnStatus = nStatus;
  if (pnProgress != nullptr) *pnProgress = nProgress;
  return 1;
}

int UpdataSvrMgr::DestroyTask(int nHandle) {
  if (nHandle != m_iHandle) {
    static_TraceErr("DestroyTask", 668);
    printf("Handle is not valid\n");
    return 0;
  }
  if (!m_bTaskExist) {
    static_TraceErr("DestroyTask", 673);
    printf("Handle is not exist\n");
    return 0;
  }
  Common_Thread_Destroy(&m_hThread);  // waits until DoUpdate has returned
  if (m_pFile != nullptr) fclose(m_pFile);
  m_pFile = nullptr;
  COMMON_FREE(m_pPackageOffsets);
  m_pPackageOffsets = nullptr;
  m_uPackageOffsetsNum = 0;
  m_pPackage = nullptr;
  m_bTaskExist = 0;
  m_uTotalLen = 0;
  m_uCurItemLen = 0;
  m_uDoneLen = 0;
  Common_Lock_Unlock(m_hUpdateLock);
  return 1;
}

int UpdataSvrMgr::UpdataThread(Common_ThreadHandle /*hThread*/, void* pUser) {
  UpdataSvrMgr* pMgr = (UpdataSvrMgr*)pUser;
  if (DoUpdate(pMgr) < 0) {
    printf(CONSOLE_TEXT_MARK, "UpdataThread", kConsoleMarkThreadFailed);
    pMgr->m_iState = 0;
  } else {
    static_Task_RecordVersion(pMgr);
  }
  printf(CONSOLE_TEXT_MARK, "UpdataThread", kConsoleMarkThreadEnd);
  pMgr->m_bWorkerDone = 1;
  return 0;
}
