// Named threads, read/write locks, semaphores, conditions, an interruptible
// sleep and periodic timers. Every primitive is an opaque handle that a create
// operation fills through the address of the caller's variable; a create into
// a variable that already holds a handle fails, and every operation on a null
// handle returns -1.
#pragma once

#include "common/lock.h"

struct CommonRWLock;
typedef CommonRWLock* Common_RWLockHandle;
struct CommonSem;
typedef CommonSem* Common_SemHandle;
struct CommonCond;
typedef CommonCond* Common_CondHandle;
struct CommonThread;
typedef CommonThread* Common_ThreadHandle;
struct CommonInterSleep;
typedef CommonInterSleep* Common_InterSleepHandle;
struct CommonTimer;
typedef CommonTimer* Common_TimerHandle;

// Result of a semaphore wait or an interruptible sleep whose time ran out.
constexpr int COMMON_WAIT_TIMEOUT = -3;
// Creation flag: the thread's record is reaped by a later sweep once its
// routine has returned; without it, Common_Thread_Destroy joins it.
constexpr int COMMON_THREAD_AUTO_RELEASE = 2;

// Read/write lock preferring writers, not recursive. Name copied (may be null).
int Common_RWLock_Create(Common_RWLockHandle* phLock, const char* pszName);
// Destroys the lock and clears *phLock; -1 when phLock or *phLock is invalid.
int Common_RWLock_Destroy(Common_RWLockHandle* phLock);
// POSIX result of the call; -1 for a null or foreign handle.
int Common_RWLock_RdLock(Common_RWLockHandle hLock);
int Common_RWLock_WrLock(Common_RWLockHandle hLock);
int Common_RWLock_TryRdLock(Common_RWLockHandle hLock);
int Common_RWLock_TryWrLock(Common_RWLockHandle hLock);
int Common_RWLock_Unlock(Common_RWLockHandle hLock);

// Process-private counting semaphore starting at uCount.
int Common_Sem_Create(Common_SemHandle* phSem, unsigned uCount);
// 0, or -1 for a null handle.
int Common_Sem_Post(Common_SemHandle hSem);
int Common_Sem_Wait(Common_SemHandle hSem);
// 0 when taken, COMMON_WAIT_TIMEOUT (-3) after nTimeoutMs; polls every 10 ms,
// and a time-out of 0 makes exactly one try.
int Common_Sem_TimedWait(Common_SemHandle hSem, unsigned nTimeoutMs);
int Common_Sem_Destroy(Common_SemHandle* phSem);

// Condition on the monotonic clock; waits use the mutex of a held lock handle
// (held once: a recursive lock held several times is not released by a wait).
int Common_Cond_Create(Common_CondHandle* phCond);
int Common_Cond_Wait(Common_CondHandle hCond, Common_LockHandle hLock);
// POSIX result: ETIMEDOUT when nTimeoutMs passed without a signal.
int Common_Cond_TimedWait(Common_CondHandle hCond, Common_LockHandle hLock, unsigned nTimeoutMs);
int Common_Cond_Signal(Common_CondHandle hCond);
int Common_Cond_Broadcast(Common_CondHandle hCond);
int Common_Cond_Destroy(Common_CondHandle* phCond);

// Thread routine: receives its own handle and the user data; the result is ignored.
typedef int (*Common_ThreadRoutine)(Common_ThreadHandle hThread, void* pUser);

// Starts pfnRoutine on a new thread named pszName (the OS shows at most the
// last 15 characters). *phThread is filled and the thread registered before
// the routine runs. nFlags: 0 joined by Common_Thread_Destroy, or
// COMMON_THREAD_AUTO_RELEASE. Also reaps auto-release threads that have
// ended. -1 when phThread is null or non-null, the routine is null, or memory
// or the thread cannot be had.
int Common_Thread_Create(Common_ThreadHandle* phThread, const char* pszName, int nFlags,
                         Common_ThreadRoutine pfnRoutine, void* pUser);
// Handle of the calling thread, or null for a thread not made here.
Common_ThreadHandle Common_Thread_Self(void);
// Marks the thread auto-release; -1 for a null handle.
int Common_Thread_Detach(Common_ThreadHandle hThread);
// Joins the thread and releases its record; always clears *phThread. On the
// calling thread's own handle, or an auto-release one, returns at once and a
// later sweep reaps it. -1 when phThread or *phThread is null.
int Common_Thread_Destroy(Common_ThreadHandle* phThread);

// A sleep that another thread can end early.
int Common_InterSleep_Create(Common_InterSleepHandle* phSleep);
int Common_InterSleep_Destroy(Common_InterSleepHandle* phSleep);
// 0 when woken, COMMON_WAIT_TIMEOUT when the time ran out; -1 for a null handle.
int Common_InterSleep_Sleep(Common_InterSleepHandle hSleep, unsigned uSeconds, unsigned uMilliseconds);
// Ends the current sleep, or the next one, at once.
int Common_InterSleep_Wake(Common_InterSleepHandle hSleep);

// Called on the timer's own thread every interval.
typedef void (*Common_TimerCallback)(Common_TimerHandle hTimer, void* pUser);

// Calls pfnCallback every uIntervalMs on a thread "Common_Timer_Create".
// -1 when phTimer or the callback is null, *phTimer is non-null, or memory
// or the thread cannot be had.
int Common_Timer_Create(Common_TimerHandle* phTimer, unsigned uIntervalMs, Common_TimerCallback pfnCallback,
                        void* pUser);
// Stops the timer and clears *phTimer; no call starts after it returns. From
// inside the timer's own callback it returns at once and the timer frees
// itself when the callback returns. -1 when phTimer or *phTimer is null.
int Common_Timer_Destroy(Common_TimerHandle* phTimer);
