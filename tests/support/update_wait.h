// The update worker and its task, driven by the tests as the service drives
// them: a session stepped until it ends, a task polled until it ends, each
// under the one hang guard; and the end of whatever a failed case left
// behind (a session still open, its task), so that the next case starts
// clean.
#pragma once

#include "common/lock.h"
#include "service/session.h"
#include "service/worker.h"
#include "tests/support/deadline.h"
#include "update/task_manager.h"

namespace testsupport {

// Calls fStep (one worker step) until the session in g_tUpdatInfo has ended,
// a poll step apart instead of the main loop's second. The number of steps,
// or -1 when the session was still open at the hang guard.
template <class Step>
int StepUntilSessionEnds(Step fStep) {
  int nSteps = 0;
  bool bEnded = WaitFor([&] {
    fStep();
    nSteps++;
    return g_tUpdatInfo.nStatus == 0;
  });
  return bEnded ? nSteps : -1;
}

// Polls task nHandle of pMgr until it is done or failed, calling fSeen with
// every progress value read. The last status; UPDATA_STATUS_APPLYING (or
// UPDATA_STATUS_NO_DATA) when the task was still running at the hang guard,
// nNotCurrent when the handle is not the current task's.
template <class Seen>
int PollTaskUntilEnd(UpdataSvrMgr* pMgr, int nHandle, Seen fSeen, int nNotCurrent = 99) {
  int nStatus = nNotCurrent;
  WaitFor([&] {
    int nProgress = -1;
    if (pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress) != 1) {
      nStatus = nNotCurrent;
      return true;
    }
    fSeen(nProgress);
    return nStatus == UPDATA_STATUS_DONE || nStatus == UPDATA_STATUS_FAILED;
  });
  return nStatus;
}

inline int PollTaskUntilEnd(UpdataSvrMgr* pMgr, int nHandle) {
  return PollTaskUntilEnd(pMgr, nHandle, [](int) {});
}

// Whether the task's thread has returned before the hang guard.
inline bool WaitTaskThreadDone(UpdataSvrMgr* pMgr) {
  return WaitFor([&] { return pMgr->m_bWorkerDone.load() != 0; });
}

// Ends a session that a failed case left open (its task is destroyed with
// it) and a task left without a session. Call it from the thread that
// created the task (it holds the task manager's lock).
inline void EndSessionAndTask() {
  Common_LockGuard tGuard(g_hUpdatInfoLock);
  if (g_tUpdatInfo.nStatus != 0) UpdateInfoFree(UPDATE_RESULT_FAILED);
  UpdataSvrMgr* pMgr = theUpdataManager;
  if (pMgr != nullptr && pMgr->m_bTaskExist) {
    if (g_tUpgradeCtx.nTaskCnt != 0) {
      KELU_UpdateServer_StopUpgrade(pMgr->m_iHandle);
    } else {
      pMgr->DestroyTask(pMgr->m_iHandle);
    }
  }
}

}  // namespace testsupport
