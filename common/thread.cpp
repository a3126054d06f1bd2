#include "common/thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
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

// Creation costs no more than the thread itself: the list lock is held only
// to link or unlink one record, never across pthread_create, and a creation
// reaps only the auto-release threads that have ended since the last one
// (they queue themselves as they end), not the whole list. A connection
// server creates a thread per connection, so both matter.
struct CommonThread {
  CommonThread* pSelf;
  char* pszName;
  Common_ThreadRoutine pfnRoutine;
  void* pUser;
  std::atomic<bool> bAutoRelease;
  std::atomic<bool> bFinished;  // the routine has returned
  std::atomic<bool> bQueued;    // on the ended queue, for the next creation to reap (once)
  std::atomic<bool> bStarted;   // tThread holds the POSIX thread (set once pthread_create returned)
  bool bRegistered;             // linked into the list; under the list lock
  pthread_t tThread;
  CommonThread* pPrev;  // the list, under the list lock
  CommonThread* pNext;
  CommonThread* pEnded;  // the ended queue
};

namespace {

Common_LockHandle g_hThreadListLock = nullptr;
CommonThread* g_pThreadList = nullptr;
pthread_once_t g_tThreadListOnce = PTHREAD_ONCE_INIT;
// Auto-release records whose routine has returned, pushed without a lock by
// the ending thread (or by Detach); taken whole by the next creation.
std::atomic<CommonThread*> g_pEndedQueue{nullptr};
thread_local CommonThread* t_pCurrent = nullptr;

void static_Thread_InitList() { Common_Lock_Create(&g_hThreadListLock, "Common_ThreadCreateLock"); }

Common_LockHandle static_Thread_ListLock() {
  pthread_once(&g_tThreadListOnce, static_Thread_InitList);
  return g_hThreadListLock;
}

// Under the list lock.
void static_Thread_Link(CommonThread* pThread) {
  pThread->pPrev = nullptr;
  pThread->pNext = g_pThreadList;
  if (g_pThreadList != nullptr) g_pThreadList->pPrev = pThread;
  g_pThreadList = pThread;
  pThread->bRegistered = true;
}

// Under the list lock.
void static_Thread_Unlink(CommonThread* pThread) {
  if (pThread->pPrev != nullptr) pThread->pPrev->pNext = pThread->pNext;
  if (pThread->pNext != nullptr) pThread->pNext->pPrev = pThread->pPrev;
  if (g_pThreadList == pThread) g_pThreadList = pThread->pNext;
  pThread->pPrev = pThread->pNext = nullptr;
  pThread->bRegistered = false;
}

void static_Thread_Push(CommonThread* pThread) {
  CommonThread* pHead = g_pEndedQueue.load();
  do {
    pThread->pEnded = pHead;
  } while (!g_pEndedQueue.compare_exchange_weak(pHead, pThread));
}

// An ended auto-release record goes on the queue once, whichever of the
// ending thread and a late Detach sees both flags first.
void static_Thread_QueueIfEnded(CommonThread* pThread) {
  if (pThread->bAutoRelease.load() && pThread->bFinished.load() && !pThread->bQueued.exchange(true))
    static_Thread_Push(pThread);
}

void static_Thread_Release(CommonThread* pThread) {
  pThread->pSelf = nullptr;
  COMMON_FREE(pThread->pszName);
  COMMON_FREE(pThread);
}

// Joins and releases every queued record; one whose creator has not yet
// stored its POSIX thread goes back on the queue for the next creation.
void static_Thread_Reap(Common_LockHandle hList) {
  CommonThread* pQueued = g_pEndedQueue.exchange(nullptr);
  if (pQueued == nullptr) return;
  CommonThread* pReaped = nullptr;
  CommonThread* pLater = nullptr;
  Common_Lock_Lock(hList);
  while (pQueued != nullptr) {
    CommonThread* pNext = pQueued->pEnded;
    if (pQueued->bStarted.load()) {
      static_Thread_Unlink(pQueued);
      pQueued->pEnded = pReaped;
      pReaped = pQueued;
    } else {
      pQueued->pEnded = pLater;
      pLater = pQueued;
    }
    pQueued = pNext;
  }
  Common_Lock_Unlock(hList);
  while (pLater != nullptr) {
    CommonThread* pNext = pLater->pEnded;
    static_Thread_Push(pLater);
    pLater = pNext;
  }
  while (pReaped != nullptr) {
    CommonThread* pNext = pReaped->pEnded;
    pthread_join(pReaped->tThread, nullptr);
    static_Thread_Release(pReaped);
    pReaped = pNext;
  }
}

void* linux_thread_Routine(void* pArg) {
  CommonThread* pThread = static_cast<CommonThread*>(pArg);
  // The record was registered and its handle handed out before this thread began.
  t_pCurrent = pThread;
  if (pThread->pszName != nullptr && pThread->pszName[0] != '\0') {
    size_t nLen = strlen(pThread->pszName);
    const char* pszShown = nLen > kThreadNameMax ? pThread->pszName + (nLen - kThreadNameMax) : pThread->pszName;
    prctl(PR_SET_NAME, pszShown, 0, 0, 0);
  }
  pThread->pfnRoutine(pThread, pThread->pUser);
  // Never blocks: the record is queued for the next creation to join and
  // release, and is not touched here after that.
  pThread->bFinished.store(true);
  t_pCurrent = nullptr;
  static_Thread_QueueIfEnded(pThread);
  return nullptr;
}

}  // namespace

int Common_Thread_Create(Common_ThreadHandle* phThread, const char* pszName, int nFlags,
                         Common_ThreadRoutine pfnRoutine, void* pUser) {
  if (phThread == nullptr || *phThread != nullptr || pfnRoutine == nullptr) return -1;
  Common_LockHandle hList = static_Thread_ListLock();
  if (hList == nullptr) return -1;
  static_Thread_Reap(hList);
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
  pThread->bAutoRelease.store((nFlags & COMMON_THREAD_AUTO_RELEASE) != 0);
  pThread->pfnRoutine = pfnRoutine;
  pThread->pUser = pUser;

  // Registered and handed out first: the routine may run and end at once.
  {
    Common_LockGuard tGuard(hList);
    static_Thread_Link(pThread);
  }
  *phThread = pThread;
  if (pthread_create(&pThread->tThread, nullptr, linux_thread_Routine, pThread) != 0) {
    *phThread = nullptr;
    {
      Common_LockGuard tGuard(hList);
      static_Thread_Unlink(pThread);
    }
    static_Thread_Release(pThread);
    return -1;
  }
  pThread->bStarted.store(true);
  return 0;
}

Common_ThreadHandle Common_Thread_Self(void) {
  CommonThread* pThread = t_pCurrent;
  return pThread != nullptr && !pThread->bFinished.load() ? pThread : nullptr;
}

int Common_Thread_Detach(Common_ThreadHandle hThread) {
  if (hThread == nullptr) return -1;
  Common_LockGuard tGuard(static_Thread_ListLock());
  for (CommonThread* pThread = g_pThreadList; pThread != nullptr; pThread = pThread->pNext) {
    if (pThread == hThread) {
      pThread->bAutoRelease.store(true);
      static_Thread_QueueIfEnded(pThread);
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
  if (pThread == nullptr || pThread->bAutoRelease.load()) {
    Common_Lock_Unlock(hList);
    return 0;
  }
  if (pThread == Common_Thread_Self()) {
    pThread->bAutoRelease.store(true);
    Common_Lock_Unlock(hList);
    return 0;
  }
  static_Thread_Unlink(pThread);
  Common_Lock_Unlock(hList);
  // Another thread's handle may be destroyed while its creator is still
  // inside pthread_create: wait the moment until the thread is stored.
  while (!pThread->bStarted.load()) sched_yield();
  pthread_join(pThread->tThread, nullptr);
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
