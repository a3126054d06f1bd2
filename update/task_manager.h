// The update task manager: at most one update task at a time. A task is
// made from a validated package, in memory (CreateTask) or in a file
// (CreateTaskFile); creation starts the worker thread "DoUpdate", which
// applies the items (DoUpdate, update/apply.h). The caller polls
// GetTaskStatus and ends the task with DestroyTask, from the thread that
// created it: that thread holds "Update_lock" for the task's whole life.
//
// One instance per process, made on first use and never released, reached
// through theUpdataManager (GetUpdataItem).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "common/lock.h"
#include "common/thread.h"
#include "update/package.h"

// Room for the work path of an archive item, terminator included.
constexpr size_t kUpdataTarPathSize = 256;
// Work path of a package in memory, or of a file package named without a folder.
constexpr const char* UPDATA_DEFAULT_TAR_PATH = "/root/tarfileupdate.tar.gz";
constexpr const char* UPDATA_TAR_FILE_NAME = "/tarfileupdate.tar.gz";
// The handle before the first task; each task takes the previous one minus 1.
constexpr int32_t kUpdataFirstHandle = 2147483647;
// A task that has neither finished nor failed this long after its creation
// never will (an item that hangs, or a package without data, which stays in
// status 1): GetTaskStatus then reports it failed, so the session ends.
constexpr int64_t kUpdataTaskMaxSeconds = 3600;

// Room for the one line that says why a creation was refused or a task
// failed, terminator included.
constexpr size_t kUpdataReasonSize = 256;

// Told as the application walks the items, on the task's worker thread:
// each item's start (nIndex counts from 0, of nCount; pszItem names it, as
// "file /usr/etc/app.cfg" or "partition kernel"), and its end (0 written or
// skipped, -1 failed with pszReason). The callbacks must not block for long.
struct UpdataItemEvents {
  void (*pfnItemStart)(void* pUser, int nIndex, int nCount, const char* pszItem);
  void (*pfnItemEnd)(void* pUser, int nIndex, int nCount, int nResult, const char* pszReason);
  void* pUser;
};

// Status values of GetTaskStatus.
enum UpdataTaskStatus : int {
  UPDATA_STATUS_FAILED = -1,
  UPDATA_STATUS_DONE = 0,
  UPDATA_STATUS_NO_DATA = 1,
  UPDATA_STATUS_APPLYING = 2,
};

// Stages of a file item (types 8, 9 and 22), read by GetTaskStatus.
enum UpdataItemStage : uint32_t {
  UPDATA_STAGE_STARTED = 1,
  UPDATA_STAGE_WRITING = 2,
  UPDATA_STAGE_APPLYING = 3,
  UPDATA_STAGE_FINISHED = 4,
};

class UpdataSvrMgr {
 public:
  // The words the worker writes and GetTaskStatus reads on another thread
  // without a lock are atomic words (relaxed: each is meaningful alone).
  std::atomic<int32_t> m_iState{0};  // 1 once the worker started; 0 when the application failed
  Common_LockHandle m_hUpdateLock = nullptr;
  Common_ThreadHandle m_hThread = nullptr;
  int32_t m_bFileMode = 0;
  std::atomic<int32_t> m_bFileItem{0};
  std::atomic<uint32_t> m_uItemStage{0};
  std::atomic<uint32_t> m_uItemPercent{0};
  FILE* m_pFile = nullptr;
  const unsigned char* m_pPackage = nullptr;  // owned by the caller of CreateTask
  int32_t m_bClearConfig = 0;
  char m_szTarPath[kUpdataTarPathSize] = {0};
  uint32_t m_uTotalLen = 0;
  std::atomic<uint32_t> m_uCurItemLen{0};
  std::atomic<uint32_t> m_uDoneLen{0};
  int32_t m_iHandle = kUpdataFirstHandle;
  int32_t m_bTaskExist = 0;
  uint32_t* m_pPackageOffsets = nullptr;
  uint32_t m_uPackageOffsetsNum = 0;
  uint32_t m_uBoardType = 0;
  std::atomic<int32_t> m_bWorkerDone{0};  // DoUpdate has returned
  int64_t m_nCreatedMs = 0;               // monotonic time of the creation, in ms
  // Highest progress reported for the current task (caller's thread only): a
  // writer that has just ended reads as idle until its item is counted done.
  int m_nBestProgress = 0;
  // Why the last creation or application failed (empty while none did):
  // written before the failure shows (a creation's result, m_iState 0). A
  // package refused by its signature says the verdict alone: "unsigned",
  // "unknown key", "bad signature" or "older version".
  char m_szReason[kUpdataReasonSize] = {0};
  // The task's package was checked against the camera's keys; its version.
  int32_t m_bSigned = 0;
  uint64_t m_uSignedVersion = 0;
  const UpdataItemEvents* m_pEvents = nullptr;  // the caller's; none: nobody is told
  int32_t m_bTimedOut = 0;                      // GetTaskStatus gave up on the task (caller's thread)

  // Stores the device board type; 0 accepts every package.
  void SetDeviceBoardType(uint32_t uBoardType);
  // Validates the package at pPackage (the caller keeps it alive until
  // DestroyTask) and starts its worker. The handle (positive), or -1.
  int CreateTask(const unsigned char* pPackage);
  // Validates the package file and starts its worker, which reads the file
  // as it applies it. The handle (positive), or -1.
  int CreateTaskFile(const char* pszFileName);
  // 1 when nHandle is the current task's, with *pnStatus an UpdataTaskStatus
  // and *pnProgress 0..100; 0 for any other handle (nothing changes).
  int GetTaskStatus(int nHandle, int* pnStatus, int* pnProgress);
  // Waits for the worker, releases the task and "Update_lock". 1 when the
  // task was ended, 0 for a wrong handle.
  int DestroyTask(int nHandle);
  // The worker routine: DoUpdate, then m_iState 0 when it failed. Returns 0.
  static int UpdataThread(Common_ThreadHandle hThread, void* pMgr);
  // Installs the item events of the tasks created from now on (null: none).
  void SetItemEvents(const UpdataItemEvents* pEvents);
  // Copies the reason of the last failure (of a creation, or of the current
  // task once GetTaskStatus reports it failed) into pszOut; "" when none.
  void GetFailReason(char* pszOut, size_t nSize) const;
};

// The instance, made on first use (every field 0, "Update_lock" created,
// m_iHandle kUpdataFirstHandle); null when it cannot be made.
UpdataSvrMgr* GetUpdataItem(void);

// The process-wide instance (null until GetUpdataItem first succeeds).
extern UpdataSvrMgr* theUpdataManager;

// Progress of the current item, 0..100, from a stage and its percentage.
uint32_t UpdataSvrMgr_StageProgress(uint32_t uStage, uint32_t uPercent);
// Whole-task progress: (done * 100 + g * current) / total in 64 bits, so a
// package of any size never overflows; 100 is reported as 99.
int UpdataSvrMgr_TaskProgress(uint32_t uDoneLen, uint32_t uCurItemLen, uint32_t uTotalLen, uint32_t uItemProgress);
