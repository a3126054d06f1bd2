#include "common/thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"

namespace {

// Waits up to nMs for pfnDone to hold; the bound keeps a broken case from hanging.
template <typename F>
bool WaitFor(F pfnDone, int nMs = 3000) {
  int64_t nEnd = Common_GetTickMs() + nMs;
  while (!pfnDone()) {
    if (Common_GetTickMs() > nEnd) return false;
    Common_Sleep(0, 2000);
  }
  return true;
}

int64_t LiveBlocks(const char* pszTag) {
  Common_MemTagStat tStat{};
  Common_Mem_GetTagStat(pszTag, &tStat);
  return tStat.nLiveBlocks;
}

// Creates and joins one short thread: its creation sweeps ended auto-release threads.
void Sweep() {
  Common_ThreadHandle hThread = nullptr;
  ASSERT_EQ(0, Common_Thread_Create(
                   &hThread, "sweep", 0, [](Common_ThreadHandle, void*) { return 0; }, nullptr));
  Common_Thread_Destroy(&hThread);
}

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { Common_Mem_DebugStart(0, 0, nullptr); }
  void TearDown() override { Common_Mem_DebugStop(); }
};

TEST_F(ThreadTest, CreateRefusesBadArgumentsAndKeepsHeldHandle) {
  auto pfnIdle = [](Common_ThreadHandle, void*) { return 0; };
  Common_ThreadHandle hThread = nullptr;
  ASSERT_EQ(0, Common_Thread_Create(&hThread, "first", 0, pfnIdle, nullptr));
  Common_ThreadHandle hKept = hThread;
  EXPECT_EQ(-1, Common_Thread_Create(&hThread, "second", 0, pfnIdle, nullptr));
  EXPECT_EQ(hKept, hThread);
  EXPECT_EQ(-1, Common_Thread_Create(nullptr, "x", 0, pfnIdle, nullptr));
  Common_ThreadHandle hNone = nullptr;
  EXPECT_EQ(-1, Common_Thread_Create(&hNone, "x", 0, nullptr, nullptr));
  EXPECT_EQ(0, Common_Thread_Destroy(&hThread));
  EXPECT_EQ(nullptr, hThread);
  EXPECT_EQ(-1, Common_Thread_Destroy(&hThread));
  EXPECT_EQ(-1, Common_Thread_Destroy(nullptr));
  EXPECT_EQ(-1, Common_Thread_Detach(nullptr));
  EXPECT_EQ(nullptr, Common_Thread_Self());  // the test's own thread was not made here
}

struct NameProbe {
  std::string sShown;
  Common_ThreadHandle hSeen = nullptr;
  std::atomic<bool> bDone{false};
};

TEST_F(ThreadTest, LongNameShowsItsLast15CharactersAndRoutineSeesItsHandle) {
  const struct {
    const char* pszName;
    const char* pszShown;
  } aCases[] = {
      {"ABCDEFGHIJKLMNOPQRST", "FGHIJKLMNOPQRST"},  // 20 characters
      {"0123456789abcdef", "123456789abcdef"},      // 16: cut as well
      {"DoUpdate", "DoUpdate"},
  };
  for (const auto& tCase : aCases) {
    NameProbe tProbe;
    Common_ThreadHandle hThread = nullptr;
    ASSERT_EQ(0, Common_Thread_Create(
                     &hThread, tCase.pszName, 0,
                     [](Common_ThreadHandle hSelf, void* pUser) {
                       NameProbe* pProbe = static_cast<NameProbe*>(pUser);
                       char szName[32] = {0};
                       pthread_getname_np(pthread_self(), szName, sizeof(szName));
                       pProbe->sShown = szName;
                       pProbe->hSeen = Common_Thread_Self() == hSelf ? hSelf : nullptr;
                       pProbe->bDone = true;
                       return 0;
                     },
                     &tProbe));
    Common_ThreadHandle hCreated = hThread;
    // Destroy unlinks the record before joining: let the routine look first.
    ASSERT_TRUE(WaitFor([&] { return tProbe.bDone.load(); }));
    Common_Thread_Destroy(&hThread);
    EXPECT_EQ(tCase.pszShown, tProbe.sShown) << tCase.pszName;
    EXPECT_EQ(hCreated, tProbe.hSeen) << tCase.pszName;
  }
}

// A routine that ends at once must still find itself registered and its
// handle handed out; every such record is reaped, none leaks.
TEST_F(ThreadTest, InstantAutoReleaseThreadsAreRegisteredFirstAndAllReaped) {
  constexpr int kThreads = 1000;
  struct Shared {
    std::atomic<int> nRan{0};
    std::atomic<int> nUnregistered{0};
  } tShared;
  std::vector<Common_ThreadHandle> aHandles(kThreads, nullptr);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(0, Common_Thread_Create(
                     &aHandles[i], "instant", COMMON_THREAD_AUTO_RELEASE,
                     [](Common_ThreadHandle hSelf, void* pUser) {
                       Shared* p = static_cast<Shared*>(pUser);
                       // Every other routine ends without touching the list
                       // lock, the fastest a routine can end.
                       if (p->nRan.fetch_add(1) % 2 == 0 && Common_Thread_Self() != hSelf) p->nUnregistered++;
                       return 0;
                     },
                     &tShared));
    EXPECT_NE(nullptr, aHandles[i]);
  }
  ASSERT_TRUE(WaitFor([&] { return tShared.nRan.load() == kThreads; }));
  EXPECT_EQ(0, tShared.nUnregistered.load());
  EXPECT_TRUE(WaitFor([] {
    Sweep();
    return LiveBlocks("Common_Thread_Create") == 0;
  })) << LiveBlocks("Common_Thread_Create")
      << " thread records left";
}

TEST_F(ThreadTest, EndedAutoReleaseThreadIsReapedByNextCreateInAnotherThread) {
  std::atomic<bool> bDone{false};
  Common_ThreadHandle hAuto = nullptr;
  ASSERT_EQ(0, Common_Thread_Create(
                   &hAuto, "auto", COMMON_THREAD_AUTO_RELEASE,
                   [](Common_ThreadHandle, void* pUser) {
                     static_cast<std::atomic<bool>*>(pUser)->store(true);
                     return 0;
                   },
                   &bDone));
  ASSERT_TRUE(WaitFor([&] { return bDone.load(); }));
  EXPECT_TRUE(WaitFor([] {
    // Create from a thread other than the auto-release thread's creator.
    Common_ThreadHandle hOuter = nullptr;
    Common_Thread_Create(
        &hOuter, "outer", 0,
        [](Common_ThreadHandle, void*) {
          Sweep();
          return 0;
        },
        nullptr);
    Common_Thread_Destroy(&hOuter);
    return LiveBlocks("Common_Thread_Create") == 0;
  }));
}

TEST_F(ThreadTest, DestroyOnOwnHandleReturnsAtOnceAndRecordIsReapedLater) {
  struct Shared {
    Common_ThreadHandle hThread = nullptr;
    std::atomic<int> nResult{1};
    std::atomic<bool> bGo{false};
  } tShared;
  std::mutex tHandleMutex;
  tHandleMutex.lock();  // the routine reads the handle only after Create has filled it
  struct Ctx {
    Shared* p;
    std::mutex* m;
  } tCtx{&tShared, &tHandleMutex};
  ASSERT_EQ(0, Common_Thread_Create(
                   &tShared.hThread, "selfdestroy", 0,
                   [](Common_ThreadHandle, void* pUser) {
                     Ctx* c = static_cast<Ctx*>(pUser);
                     c->m->lock();
                     Common_ThreadHandle h = c->p->hThread;
                     c->m->unlock();
                     c->p->nResult = Common_Thread_Destroy(&h);
                     c->p->bGo = (h == nullptr);
                     return 0;
                   },
                   &tCtx));
  Common_ThreadHandle hCopy = tShared.hThread;
  tHandleMutex.unlock();
  ASSERT_TRUE(WaitFor([&] { return tShared.bGo.load(); }));
  EXPECT_EQ(0, tShared.nResult.load());
  EXPECT_TRUE(WaitFor([] {
    Sweep();
    return LiveBlocks("Common_Thread_Create") == 0;
  }));
  // The record is gone: destroying the stale handle finds nothing and just clears it.
  EXPECT_EQ(0, Common_Thread_Destroy(&hCopy));
  EXPECT_EQ(nullptr, hCopy);
}

TEST_F(ThreadTest, DestroyJoinsTheRoutine) {
  std::atomic<int> nSteps{0};
  Common_ThreadHandle hThread = nullptr;
  ASSERT_EQ(0, Common_Thread_Create(
                   &hThread, "worker", 0,
                   [](Common_ThreadHandle, void* pUser) {
                     Common_Sleep(0, 50000);
                     static_cast<std::atomic<int>*>(pUser)->store(7);
                     return 0;
                   },
                   &nSteps));
  EXPECT_EQ(0, Common_Thread_Destroy(&hThread));
  EXPECT_EQ(7, nSteps.load());  // joined: the routine has ended
  EXPECT_EQ(0, LiveBlocks("Common_Thread_Create"));
}

TEST(RWLock, WriterExcludesReadersShare) {
  Common_RWLockHandle hLock = nullptr;
  ASSERT_EQ(0, Common_RWLock_Create(&hLock, "rw"));
  Common_RWLockHandle hKept = hLock;
  EXPECT_EQ(-1, Common_RWLock_Create(&hLock, "again"));
  EXPECT_EQ(hKept, hLock);
  ASSERT_EQ(0, Common_RWLock_RdLock(hLock));
  int nTryRd = -1, nTryWr = -1;
  std::thread([&] {
    nTryRd = Common_RWLock_TryRdLock(hLock);
    if (nTryRd == 0) Common_RWLock_Unlock(hLock);
    nTryWr = Common_RWLock_TryWrLock(hLock);
  }).join();
  EXPECT_EQ(0, nTryRd);
  EXPECT_EQ(EBUSY, nTryWr);
  EXPECT_EQ(0, Common_RWLock_Unlock(hLock));
  ASSERT_EQ(0, Common_RWLock_WrLock(hLock));
  std::thread([&] { nTryRd = Common_RWLock_TryRdLock(hLock); }).join();
  EXPECT_EQ(EBUSY, nTryRd);
  EXPECT_EQ(0, Common_RWLock_Unlock(hLock));
  EXPECT_EQ(-1, Common_RWLock_RdLock(nullptr));
  EXPECT_EQ(0, Common_RWLock_Destroy(&hLock));
  EXPECT_EQ(nullptr, hLock);
  EXPECT_EQ(-1, Common_RWLock_Destroy(&hLock));
}

TEST(Sem, TimedWaitTakesOrTimesOut) {
  Common_SemHandle hSem = nullptr;
  ASSERT_EQ(0, Common_Sem_Create(&hSem, 1));
  EXPECT_EQ(0, Common_Sem_TimedWait(hSem, 0));  // count 1: taken at the one try
  // One try, no sleep: a wait of one poll step each time would show in the
  // quickest of a few tries, which a preempted try alone cannot spoil.
  int64_t nQuickest = INT64_MAX;
  for (int i = 0; i < 5; i++) {
    int64_t nTry = Common_GetTickMs();
    EXPECT_EQ(COMMON_WAIT_TIMEOUT, Common_Sem_TimedWait(hSem, 0));
    nQuickest = std::min(nQuickest, Common_GetTickMs() - nTry);
  }
  EXPECT_LT(nQuickest, 10);
  int64_t nStart = Common_GetTickMs();
  EXPECT_EQ(COMMON_WAIT_TIMEOUT, Common_Sem_TimedWait(hSem, 100));
  int64_t nWaited = Common_GetTickMs() - nStart;
  EXPECT_GE(nWaited, 100);
  EXPECT_LT(nWaited, 1000);

  std::thread tPoster([&] {
    Common_Sleep(0, 30000);
    Common_Sem_Post(hSem);
  });
  EXPECT_EQ(0, Common_Sem_TimedWait(hSem, 5000));
  tPoster.join();
  EXPECT_EQ(0, Common_Sem_Post(hSem));
  EXPECT_EQ(0, Common_Sem_Wait(hSem));
  EXPECT_EQ(-1, Common_Sem_Post(nullptr));
  EXPECT_EQ(-1, Common_Sem_Wait(nullptr));
  EXPECT_EQ(-1, Common_Sem_TimedWait(nullptr, 0));
  EXPECT_EQ(0, Common_Sem_Destroy(&hSem));
  EXPECT_EQ(nullptr, hSem);
  EXPECT_EQ(-1, Common_Sem_Destroy(&hSem));
}

TEST(Cond, SignalWakesWaiterAndTimedWaitTimesOut) {
  Common_LockHandle hLock = nullptr;
  Common_CondHandle hCond = nullptr;
  ASSERT_EQ(0, Common_Lock_Create(&hLock, "cond"));
  ASSERT_EQ(0, Common_Cond_Create(&hCond));
  EXPECT_EQ(-1, Common_Cond_Create(&hCond));
  bool bReady = false;  // under hLock
  std::thread tSignaller([&] {
    Common_Sleep(0, 20000);
    Common_LockGuard tGuard(hLock);
    bReady = true;
    Common_Cond_Signal(hCond);
  });
  Common_Lock_Lock(hLock);
  while (!bReady) ASSERT_EQ(0, Common_Cond_Wait(hCond, hLock));
  int64_t nStart = Common_GetTickMs();
  EXPECT_EQ(ETIMEDOUT, Common_Cond_TimedWait(hCond, hLock, 1050));  // carries into the next second
  int64_t nWaited = Common_GetTickMs() - nStart;
  EXPECT_GE(nWaited, 1049);
  EXPECT_LT(nWaited, 3000);
  Common_Lock_Unlock(hLock);
  tSignaller.join();
  EXPECT_EQ(0, Common_Cond_Broadcast(hCond));
  EXPECT_EQ(-1, Common_Cond_Signal(nullptr));
  EXPECT_EQ(-1, Common_Cond_Wait(nullptr, hLock));
  EXPECT_EQ(0, Common_Cond_Destroy(&hCond));
  EXPECT_EQ(nullptr, hCond);
  Common_Lock_Destroy(&hLock);
}

TEST(InterSleep, WakeEndsTheSleepAndTimeRunsOut) {
  Common_InterSleepHandle hSleep = nullptr;
  ASSERT_EQ(0, Common_InterSleep_Create(&hSleep));
  int64_t nStart = Common_GetTickMs();
  EXPECT_EQ(COMMON_WAIT_TIMEOUT, Common_InterSleep_Sleep(hSleep, 0, 50));
  EXPECT_GE(Common_GetTickMs() - nStart, 50);
  std::thread tWaker([&] {
    Common_Sleep(0, 20000);
    Common_InterSleep_Wake(hSleep);
  });
  nStart = Common_GetTickMs();
  EXPECT_EQ(0, Common_InterSleep_Sleep(hSleep, 10, 0));
  EXPECT_LT(Common_GetTickMs() - nStart, 5000);
  tWaker.join();
  EXPECT_EQ(0, Common_InterSleep_Wake(hSleep));  // a wake before the sleep ends it at once
  EXPECT_EQ(0, Common_InterSleep_Sleep(hSleep, 10, 0));
  EXPECT_EQ(-1, Common_InterSleep_Sleep(nullptr, 0, 1));
  EXPECT_EQ(0, Common_InterSleep_Destroy(&hSleep));
  EXPECT_EQ(nullptr, hSleep);
}

struct TimerLog {
  std::mutex tMutex;
  std::vector<int> aFires;  // ids in the order the callbacks ran
  std::atomic<int> nCalls{0};
};

struct TimerProbe {
  TimerLog* pLog;
  int nId;
};

void RecordFire(Common_TimerHandle, void* pUser) {
  TimerProbe* p = static_cast<TimerProbe*>(pUser);
  std::lock_guard<std::mutex> tGuard(p->pLog->tMutex);
  p->pLog->aFires.push_back(p->nId);
  p->pLog->nCalls++;
}

TEST_F(ThreadTest, TimersFireInIntervalOrderAndStopOnDestroy) {
  TimerLog tLog;
  TimerProbe tSlow{&tLog, 2}, tFast{&tLog, 1};
  Common_TimerHandle hSlow = nullptr, hFast = nullptr;
  ASSERT_EQ(0, Common_Timer_Create(&hSlow, 300, RecordFire, &tSlow));
  ASSERT_EQ(0, Common_Timer_Create(&hFast, 40, RecordFire, &tFast));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> tGuard(tLog.tMutex);
    for (int n : tLog.aFires)
      if (n == 2) return true;
    return false;
  }));
  EXPECT_EQ(0, Common_Timer_Destroy(&hFast));
  EXPECT_EQ(0, Common_Timer_Destroy(&hSlow));
  EXPECT_EQ(nullptr, hFast);
  EXPECT_EQ(nullptr, hSlow);
  std::vector<int> aFires;
  {
    std::lock_guard<std::mutex> tGuard(tLog.tMutex);
    aFires = tLog.aFires;
  }
  // The 40 ms timer fired several times before the 300 ms one fired once.
  ASSERT_GE(aFires.size(), 4u);
  EXPECT_EQ(1, aFires[0]);
  EXPECT_EQ(1, aFires[1]);
  EXPECT_EQ(1, aFires[2]);
  int nCalls = tLog.nCalls.load();
  Common_Sleep(0, 150000);
  EXPECT_EQ(nCalls, tLog.nCalls.load());  // no call after destroy
  EXPECT_EQ(0, LiveBlocks("Common_Timer_Create"));
}

TEST_F(ThreadTest, TimerDestroyedInsideItsCallbackStopsAndFreesItself) {
  struct Shared {
    Common_TimerHandle hTimer = nullptr;
    std::mutex tMutex;  // guards hTimer between the test and the callback
    std::atomic<int> nCalls{0};
    std::atomic<int> nResult{1};
  } tShared;
  {
    std::lock_guard<std::mutex> tGuard(tShared.tMutex);
    ASSERT_EQ(0, Common_Timer_Create(
                     &tShared.hTimer, 10,
                     [](Common_TimerHandle, void* pUser) {
                       Shared* p = static_cast<Shared*>(pUser);
                       if (++p->nCalls == 3) {
                         std::lock_guard<std::mutex> tInner(p->tMutex);
                         p->nResult = Common_Timer_Destroy(&p->hTimer);
                       }
                     },
                     &tShared));
  }
  ASSERT_TRUE(WaitFor([&] { return tShared.nResult.load() == 0; }));
  Common_Sleep(0, 100000);
  EXPECT_EQ(3, tShared.nCalls.load());
  {
    std::lock_guard<std::mutex> tGuard(tShared.tMutex);
    EXPECT_EQ(nullptr, tShared.hTimer);
  }
  EXPECT_TRUE(WaitFor([] {
    Sweep();
    return LiveBlocks("Common_Timer_Create") == 0 && LiveBlocks("Common_Thread_Create") == 0;
  }));
}

std::vector<std::string> g_aLog;
std::mutex g_tLogMutex;

void* FailInterSleep(long nSize, int, const char* pszTag, int) {
  if (pszTag != nullptr && strcmp(pszTag, "Common_InterSleep_Create") == 0) return nullptr;
  return malloc(static_cast<size_t>(nSize));
}

TEST(Timer, RefusesBadArgumentsAndReportsSleepAllocationFailure) {
  Common_TimerHandle hTimer = nullptr;
  EXPECT_EQ(-1, Common_Timer_Create(&hTimer, 10, nullptr, nullptr));
  EXPECT_EQ(-1, Common_Timer_Create(nullptr, 10, RecordFire, nullptr));
  EXPECT_EQ(-1, Common_Timer_Destroy(&hTimer));
  EXPECT_EQ(-1, Common_Timer_Destroy(nullptr));

  Common_Log_SetSyslog([](const char* pszLine) {
    std::lock_guard<std::mutex> tGuard(g_tLogMutex);
    g_aLog.emplace_back(pszLine);
  });
  Common_Mem_SetHooks(FailInterSleep, [](void* p, const char*, int) { free(p); });
  int nRet = Common_Timer_Create(&hTimer, 10, RecordFire, nullptr);
  Common_Mem_SetHooks(nullptr, nullptr);
  Common_Log_SetSyslog(nullptr);
  EXPECT_EQ(-1, nRet);
  EXPECT_EQ(nullptr, hTimer);
  std::lock_guard<std::mutex> tGuard(g_tLogMutex);
  ASSERT_EQ(1u, g_aLog.size());
  EXPECT_NE(std::string::npos, g_aLog[0].find("[ERROR]"));
  EXPECT_NE(std::string::npos, g_aLog[0].find("Common_Timer_Create"));
  EXPECT_NE(std::string::npos, g_aLog[0].find("intSleep malloc fail!\n"));
}

}  // namespace
