#include "common/thread.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"

namespace {

constexpr int kRWLockPreferWriter = 2;  // PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP
constexpr unsigned kSemPollMs = 10;     // granularity of a timed semaphore wait
constexpr size_t kThreadNameMax = 15;   // the kernel keeps 15 characters and a terminator
constexpr long kNsPerSec = 1000000000L;
constexpr long kNsPerMs = 1000000L;

}  // namespace

// ---------------------------------------------------------------- rw locks

struct CommonRWLock {
  CommonRWLock* pSelf;
  char* pszName;
  pthread_rwlock_t tLock;
};

static bool static_RWLock_Valid(Common_RWLockHandle hLock) { return hLock != nullptr && hLock->pSelf == hLock; }

int Common_RWLock_Create(Common_RWLockHandle* phLock, const char* pszName) {
  if (phLock == nullptr || *phLock != nullptr) return -1;
  CommonRWLock* pLock = static_cast<CommonRWLock*>(COMMON_CALLOC(1, sizeof(CommonRWLock)));
  if (pLock == nullptr) return -1;
  if (pszName != nullptr) {
    pLock->pszName = COMMON_STRDUP(pszName);
    if (pLock->pszName == nullptr) {
      COMMON_FREE(pLock);
      return -1;
    }
  }
  pthread_rwlockattr_t tAttr;
  pthread_rwlockattr_init(&tAttr);
  pthread_rwlockattr_setkind_np(&tAttr, kRWLockPreferWriter);
  int nRet = pthread_rwlock_init(&pLock->tLock, &tAttr);
  pthread_rwlockattr_destroy(&tAttr);
  if (nRet != 0) {
    COMMON_FREE(pLock->pszName);
    COMMON_FREE(pLock);
    return -1;
  }
  pLock->pSelf = pLock;
  *phLock = pLock;
  return 0;
}

int Common_RWLock_Destroy(Common_RWLockHandle* phLock) {
  if (phLock == nullptr || !static_RWLock_Valid(*phLock)) return -1;
  CommonRWLock* pLock = *phLock;
  *phLock = nullptr;
  pthread_rwlock_destroy(&pLock->tLock);
  pLock->pSelf = nullptr;
  COMMON_FREE(pLock->pszName);
  COMMON_FREE(pLock);
  return 0;
}

int Common_RWLock_RdLock(Common_RWLockHandle hLock) {
  return static_RWLock_Valid(hLock) ? pthread_rwlock_rdlock(&hLock->tLock) : -1;
}
int Common_RWLock_WrLock(Common_RWLockHandle hLock) {
  return static_RWLock_Valid(hLock) ? pthread_rwlock_wrlock(&hLock->tLock) : -1;
}
int Common_RWLock_TryRdLock(Common_RWLockHandle hLock) {
  return static_RWLock_Valid(hLock) ? pthread_rwlock_tryrdlock(&hLock->tLock) : -1;
}
int Common_RWLock_TryWrLock(Common_RWLockHandle hLock) {
  return static_RWLock_Valid(hLock) ? pthread_rwlock_trywrlock(&hLock->tLock) : -1;
}
int Common_RWLock_Unlock(Common_RWLockHandle hLock) {
  return static_RWLock_Valid(hLock) ? pthread_rwlock_unlock(&hLock->tLock) : -1;
}

// -------------------------------------------------------------- semaphores

struct CommonSem {
  sem_t tSem;
  sem_t* pSem;
};

int Common_Sem_Create(Common_SemHandle* phSem, unsigned uCount) {
  if (phSem == nullptr || *phSem != nullptr) return -1;
  CommonSem* pSem = static_cast<CommonSem*>(COMMON_CALLOC(1, sizeof(CommonSem)));
  if (pSem == nullptr) return -1;
  if (sem_init(&pSem->tSem, 0, uCount) != 0) {
    COMMON_FREE(pSem);
    return -1;
  }
  pSem->pSem = &pSem->tSem;
  *phSem = pSem;
  return 0;
}

int Common_Sem_Post(Common_SemHandle hSem) {
  if (hSem == nullptr || hSem->pSem == nullptr) return -1;
  return sem_post(hSem->pSem) == 0 ? 0 : -1;
}

int Common_Sem_Wait(Common_SemHandle hSem) {
  if (hSem == nullptr || hSem->pSem == nullptr) return -1;
  while (sem_wait(hSem->pSem) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

int Common_Sem_TimedWait(Common_SemHandle hSem, unsigned nTimeoutMs) {
  if (hSem == nullptr || hSem->pSem == nullptr) return -1;
  int64_t nStart = Common_GetTickMs();
  for (;;) {
    if (sem_trywait(hSem->pSem) == 0) return 0;
    if (Common_GetTickMs() - nStart >= static_cast<int64_t>(nTimeoutMs)) return COMMON_WAIT_TIMEOUT;
    Common_Sleep(0, kSemPollMs * 1000u);
  }
}

int Common_Sem_Destroy(Common_SemHandle* phSem) {
  if (phSem == nullptr || *phSem == nullptr) return -1;
  CommonSem* pSem = *phSem;
  *phSem = nullptr;
  sem_destroy(&pSem->tSem);
  pSem->pSem = nullptr;
  COMMON_FREE(pSem);
  return 0;
}

// -------------------------------------------------------------- conditions
//
// The waiter's lock is a recursive lock handle whose mutex is not ours to
// borrow, so the condition has an inner mutex: the waiter takes it before
// letting go of its lock, and a signaller must take it too, so a signal sent
// after the waiter released its lock cannot be missed.

struct CommonCond {
  pthread_cond_t tCond;
  pthread_mutex_t tMutex;
};

int Common_Cond_Create(Common_CondHandle* phCond) {
  if (phCond == nullptr || *phCond != nullptr) return -1;
  CommonCond* pCond = static_cast<CommonCond*>(COMMON_CALLOC(1, sizeof(CommonCond)));
  if (pCond == nullptr) return -1;
  pthread_condattr_t tAttr;
  pthread_condattr_init(&tAttr);
  pthread_condattr_setclock(&tAttr, CLOCK_MONOTONIC);
  int nRet = pthread_cond_init(&pCond->tCond, &tAttr);
  pthread_condattr_destroy(&tAttr);
  if (nRet != 0) {
    COMMON_FREE(pCond);
    return -1;
  }
  pthread_mutex_init(&pCond->tMutex, nullptr);
  *phCond = pCond;
  return 0;
}

static int static_Cond_Wait(Common_CondHandle hCond, Common_LockHandle hLock, const struct timespec* pDeadline) {
  if (hCond == nullptr) return -1;
  pthread_mutex_lock(&hCond->tMutex);
  if (Common_Lock_Unlock(hLock) != 0) {
    pthread_mutex_unlock(&hCond->tMutex);
    return -1;
  }
  int nRet = pDeadline != nullptr ? pthread_cond_timedwait(&hCond->tCond, &hCond->tMutex, pDeadline)
                                  : pthread_cond_wait(&hCond->tCond, &hCond->tMutex);
  pthread_mutex_unlock(&hCond->tMutex);
  Common_Lock_Lock(hLock);
  return nRet;
}

int Common_Cond_Wait(Common_CondHandle hCond, Common_LockHandle hLock) {
  return static_Cond_Wait(hCond, hLock, nullptr);
}

int Common_Cond_TimedWait(Common_CondHandle hCond, Common_LockHandle hLock, unsigned nTimeoutMs) {
  struct timespec tDeadline;
  clock_gettime(CLOCK_MONOTONIC, &tDeadline);
  tDeadline.tv_sec += nTimeoutMs / 1000u;
  tDeadline.tv_nsec += static_cast<long>(nTimeoutMs % 1000u) * kNsPerMs;
  if (tDeadline.tv_nsec >= kNsPerSec) {
    tDeadline.tv_sec += 1;
    tDeadline.tv_nsec -= kNsPerSec;
  }
  return static_Cond_Wait(hCond, hLock, &tDeadline);
}

int Common_Cond_Signal(Common_CondHandle hCond) {
  if (hCond == nullptr) return -1;
  pthread_mutex_lock(&hCond->tMutex);
  int nRet = pthread_cond_signal(&hCond->tCond);
  pthread_mutex_unlock(&hCond->tMutex);
  return nRet;
}

int Common_Cond_Broadcast(Common_CondHandle hCond) {
  if (hCond == nullptr) return -1;
  pthread_mutex_lock(&hCond->tMutex);
  int nRet = pthread_cond_broadcast(&hCond->tCond);
  pthread_mutex_unlock(&hCond->tMutex);
  return nRet;
}

int Common_Cond_Destroy(Common_CondHandle* phCond) {
  if (phCond == nullptr || *phCond == nullptr) return -1;
  CommonCond* pCond = *phCond;
  *phCond = nullptr;
  pthread_cond_destroy(&pCond->tCond);
  pthread_mutex_destroy(&pCond->tMutex);
  COMMON_FREE(pCond);
  return 0;
}

// ----------------------------------------------------------------- threads

struct CommonThread {
  CommonThread* pSelf;
  char* pszName;
  Common_ThreadRoutine pfnRoutine;
  void* pUser;
  bool bAutoRelease;            // under the list lock
  std::atomic<bool> bFinished;  // set by the ending thread, which may not hold the lock
  bool bRegistered;             // under the list lock
  bool bHasThread;              // false: no POSIX thread (never started, or joined)
  pthread_t tThread;
  CommonThread* pPrev;
  CommonThread* pNext;
};

namespace {

Common_LockHandle g_hThreadListLock = nullptr;
CommonThread* g_pThreadList = nullptr;
pthread_once_t g_tThreadListOnce = PTHREAD_ONCE_INIT;

void static_Thread_InitList() { Common_Lock_Create(&g_hThreadListLock, "Common_ThreadCreateLock"); }

Common_LockHandle static_Thread_ListLock() {
  pthread_once(&g_tThreadListOnce, static_Thread_InitList);
  return g_hThreadListLock;
}

// Under the list lock.
void static_Thread_Unlink(CommonThread* pThread) {
  if (pThread->pPrev != nullptr) pThread->pPrev->pNext = pThread->pNext;
  if (pThread->pNext != nullptr) pThread->pNext->pPrev = pThread->pPrev;
  if (g_pThreadList == pThread) g_pThreadList = pThread->pNext;
  pThread->pPrev = pThread->pNext = nullptr;
}

// Under the list lock: moves every ended auto-release record but pSkip to a
// local list, to be joined outside the lock.
CommonThread* static_Thread_Sweep(CommonThread* pSkip) {
  CommonThread* pReaped = nullptr;
  CommonThread* pThread = g_pThreadList;
  while (pThread != nullptr) {
    CommonThread* pNext = pThread->pNext;
    if (pThread != pSkip && pThread->bAutoRelease && pThread->bRegistered && pThread->bFinished.load()) {
      static_Thread_Unlink(pThread);
      pThread->pNext = pReaped;
      pReaped = pThread;
    }
    pThread = pNext;
  }
  return pReaped;
}

void static_Thread_Release(CommonThread* pThread) {
  pThread->pSelf = nullptr;
  COMMON_FREE(pThread->pszName);
  COMMON_FREE(pThread);
}

void static_Thread_JoinReaped(CommonThread* pReaped) {
  while (pReaped != nullptr) {
    CommonThread* pNext = pReaped->pNext;
    if (pReaped->bHasThread) pthread_join(pReaped->tThread, nullptr);
    static_Thread_Release(pReaped);
    pReaped = pNext;
  }
}

void* linux_thread_Routine(void* pArg) {
  CommonThread* pThread = static_cast<CommonThread*>(pArg);
  Common_LockHandle hList = static_Thread_ListLock();
  // The creator holds the list lock until the record is registered and its
  // handle handed out: wait for that before the routine can run and end.
  Common_Lock_Lock(hList);
  Common_Lock_Unlock(hList);

  if (pThread->pszName != nullptr && pThread->pszName[0] != '\0') {
    size_t nLen = strlen(pThread->pszName);
    const char* pszShown = nLen > kThreadNameMax ? pThread->pszName + (nLen - kThreadNameMax) : pThread->pszName;
    prctl(PR_SET_NAME, pszShown, 0, 0, 0);
  }
  pThread->pfnRoutine(pThread, pThread->pUser);

  // Never block on the list lock while ending: if it is busy, the next
  // sweep reaps what this one would have.
  if (Common_Lock_TryLock(hList) == 0) {
    CommonThread* pReaped = static_Thread_Sweep(pThread);
    Common_Lock_Unlock(hList);
    pThread->bFinished.store(true);
    static_Thread_JoinReaped(pReaped);
  } else {
    pThread->bFinished.store(true);
  }
  return nullptr;
}

}  // namespace

int Common_Thread_Create(Common_ThreadHandle* phThread, const char* pszName, int nFlags,
                         Common_ThreadRoutine pfnRoutine, void* pUser) {
  if (phThread == nullptr || *phThread != nullptr || pfnRoutine == nullptr) return -1;
  Common_LockHandle hList = static_Thread_ListLock();
  if (hList == nullptr) return -1;
  CommonThread* pThread = static_cast<CommonThread*>(COMMON_CALLOC(1, sizeof(CommonThread)));
  if (pThread == nullptr) return -1;
  pThread->pSelf = pThread;
  if (pszName != nullptr) {
    pThread->pszName = COMMON_STRDUP(pszName);
    if (pThread->pszName == nullptr) {
      COMMON_FREE(pThread);
      return -1;
    }
  }
  pThread->bAutoRelease = (nFlags & COMMON_THREAD_AUTO_RELEASE) != 0;
  pThread->pfnRoutine = pfnRoutine;
  pThread->pUser = pUser;

  Common_Lock_Lock(hList);
  pthread_t tThread;
  if (pthread_create(&tThread, nullptr, linux_thread_Routine, pThread) != 0) {
    Common_Lock_Unlock(hList);
    static_Thread_Release(pThread);
    return -1;
  }
  pThread->tThread = tThread;
  pThread->bHasThread = true;
  *phThread = pThread;
  pThread->pNext = g_pThreadList;
  if (g_pThreadList != nullptr) g_pThreadList->pPrev = pThread;
  g_pThreadList = pThread;
  CommonThread* pReaped = static_Thread_Sweep(pThread);
  pThread->bRegistered = true;
  Common_Lock_Unlock(hList);
  static_Thread_JoinReaped(pReaped);
  return 0;
}

Common_ThreadHandle Common_Thread_Self(void) {
  Common_LockHandle hList = static_Thread_ListLock();
  Common_LockGuard tGuard(hList);
  pthread_t tSelf = pthread_self();
  for (CommonThread* pThread = g_pThreadList; pThread != nullptr; pThread = pThread->pNext) {
    if (pThread->bRegistered && !pThread->bFinished.load() && pThread->bHasThread &&
        pthread_equal(pThread->tThread, tSelf))
      return pThread;
  }
  return nullptr;
}

int Common_Thread_Detach(Common_ThreadHandle hThread) {
  if (hThread == nullptr) return -1;
  Common_LockGuard tGuard(static_Thread_ListLock());
  for (CommonThread* pThread = g_pThreadList; pThread != nullptr; pThread = pThread->pNext) {
    if (pThread == hThread) {
      pThread->bAutoRelease = true;
      return 0;
    }
  }
  return -1;
}

int Common_Thread_Destroy(Common_ThreadHandle* phThread) {
  if (phThread == nullptr) return -1;
  CommonThread* pWanted = *phThread;
  *phThread = nullptr;
  if (pWanted == nullptr) return -1;
  Common_LockHandle hList = static_Thread_ListLock();
  Common_Lock_Lock(hList);
  CommonThread* pThread = g_pThreadList;
  while (pThread != nullptr && pThread != pWanted) pThread = pThread->pNext;
  if (pThread == nullptr || pThread->bAutoRelease) {
    Common_Lock_Unlock(hList);
    return 0;
  }
  if (pThread == Common_Thread_Self()) {
    pThread->bAutoRelease = true;
    Common_Lock_Unlock(hList);
    return 0;
  }
  static_Thread_Unlink(pThread);
  bool bHasThread = pThread->bHasThread;
  pthread_t tThread = pThread->tThread;
  pThread->bHasThread = false;
  Common_Lock_Unlock(hList);
  if (bHasThread) pthread_join(tThread, nullptr);
  static_Thread_Release(pThread);
  return 0;
}

// ------------------------------------------------------ interruptible sleep

struct CommonInterSleep {
  Common_SemHandle hSem;
};

int Common_InterSleep_Create(Common_InterSleepHandle* phSleep) {
  if (phSleep == nullptr || *phSleep != nullptr) return -1;
  CommonInterSleep* pSleep = static_cast<CommonInterSleep*>(COMMON_CALLOC(1, sizeof(CommonInterSleep)));
  if (pSleep == nullptr) return -1;
  if (Common_Sem_Create(&pSleep->hSem, 0) != 0) {
    COMMON_FREE(pSleep);
    return -1;
  }
  *phSleep = pSleep;
  return 0;
}

int Common_InterSleep_Destroy(Common_InterSleepHandle* phSleep) {
  if (phSleep == nullptr || *phSleep == nullptr) return -1;
  CommonInterSleep* pSleep = *phSleep;
  *phSleep = nullptr;
  Common_Sem_Destroy(&pSleep->hSem);
  COMMON_FREE(pSleep);
  return 0;
}

int Common_InterSleep_Sleep(Common_InterSleepHandle hSleep, unsigned uSeconds, unsigned uMilliseconds) {
  if (hSleep == nullptr) return -1;
  return Common_Sem_TimedWait(hSleep->hSem, uSeconds * 1000u + uMilliseconds);
}

int Common_InterSleep_Wake(Common_InterSleepHandle hSleep) {
  if (hSleep == nullptr) return -1;
  return Common_Sem_Post(hSleep->hSem);
}

// ------------------------------------------------------------------ timers

struct CommonTimer {
  unsigned uIntervalMs;
  Common_TimerCallback pfnCallback;
  void* pUser;
  Common_ThreadHandle hThread;
  std::atomic<bool> bStop;
  std::atomic<bool> bReleaseOnExit;
  Common_InterSleepHandle hSleep;
};

static void static_Timer_Release(CommonTimer* pTimer) {
  Common_InterSleep_Destroy(&pTimer->hSleep);
  COMMON_FREE(pTimer);
}

static int static_Common_Thread_Timer(Common_ThreadHandle /*hThread*/, void* pUser) {
  CommonTimer* pTimer = static_cast<CommonTimer*>(pUser);
  for (;;) {
    Common_InterSleep_Sleep(pTimer->hSleep, pTimer->uIntervalMs / 1000u, pTimer->uIntervalMs % 1000u);
    if (pTimer->bStop.load()) break;
    pTimer->pfnCallback(pTimer, pTimer->pUser);
    if (pTimer->bStop.load()) break;
  }
  if (pTimer->bReleaseOnExit.load()) static_Timer_Release(pTimer);
  return 0;
}

int Common_Timer_Create(Common_TimerHandle* phTimer, unsigned uIntervalMs, Common_TimerCallback pfnCallback,
                        void* pUser) {
  if (phTimer == nullptr || *phTimer != nullptr || pfnCallback == nullptr) return -1;
  CommonTimer* pTimer = static_cast<CommonTimer*>(COMMON_CALLOC(1, sizeof(CommonTimer)));
  if (pTimer == nullptr) return -1;
  pTimer->uIntervalMs = uIntervalMs;
  pTimer->pfnCallback = pfnCallback;
  pTimer->pUser = pUser;
  if (Common_InterSleep_Create(&pTimer->hSleep) != 0) {
    COMMON_LOG_ERR("intSleep malloc fail!\n");
    COMMON_FREE(pTimer);
    return -1;
  }
  if (Common_Thread_Create(&pTimer->hThread, "Common_Timer_Create", 0, static_Common_Thread_Timer, pTimer) != 0) {
    static_Timer_Release(pTimer);
    return -1;
  }
  *phTimer = pTimer;
  return 0;
}

int Common_Timer_Destroy(Common_TimerHandle* phTimer) {
  if (phTimer == nullptr || *phTimer == nullptr) return -1;
  CommonTimer* pTimer = *phTimer;
  *phTimer = nullptr;
  pTimer->bStop.store(true);
  Common_ThreadHandle hSelf = Common_Thread_Self();
  if (hSelf != nullptr && hSelf == pTimer->hThread) {
    // Inside the callback: the thread frees the timer once the callback returns.
    pTimer->bReleaseOnExit.store(true);
    Common_Thread_Destroy(&hSelf);
    return 0;
  }
  Common_InterSleep_Wake(pTimer->hSleep);
  Common_Thread_Destroy(&pTimer->hThread);
  static_Timer_Release(pTimer);
  return 0;
}
