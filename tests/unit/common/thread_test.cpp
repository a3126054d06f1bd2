#include "common/thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "tests/support/deadline.h"

namespace {

using testsupport::WaitFor;

// The clock and sleeps of the code under test, run by the test, so that waits
// and schedules are exact whatever the machine's load. Time moves only when
// the code sleeps. With one sleeping thread, a sleep moves it at once by what
// it asks (after the OnSleep hook, if any). With several (Install(n)), each
// sleep waits until RunUntil moves time to the earliest wake-up, which it
// does only once all n sleep: their wake-ups come in exact order.
namespace vclock {

std::mutex g_tMutex;
std::condition_variable g_tChanged;
int64_t g_nNowUs = 0;
int g_nSleepers = 0;
bool g_bReleased = false;
int g_nSleeps = 0;
std::multiset<int64_t> g_aWakeUs;
std::function<void()> g_fOnSleep;  // set before the code sleeps, called outside the lock

void Sleep(uint64_t uUs) {
  std::unique_lock<std::mutex> tLock(g_tMutex);
  if (g_bReleased) {
    tLock.unlock();
    usleep(static_cast<useconds_t>(uUs));
    return;
  }
  ++g_nSleeps;
  if (g_nSleepers <= 1) {
    g_nNowUs += static_cast<int64_t>(uUs);
    tLock.unlock();
    if (g_fOnSleep) g_fOnSleep();
    return;
  }
  int64_t nWake = g_nNowUs + static_cast<int64_t>(uUs);
  auto itWake = g_aWakeUs.insert(nWake);
  g_tChanged.notify_all();
  g_tChanged.wait(tLock, [&] { return g_bReleased || g_nNowUs >= nWake; });
  g_aWakeUs.erase(itWake);
  g_tChanged.notify_all();
}

int GetTime(clockid_t nClock, struct timespec* pTs) {
  if (nClock != CLOCK_MONOTONIC) return clock_gettime(nClock, pTs);
  std::lock_guard<std::mutex> tLock(g_tMutex);
  pTs->tv_sec = static_cast<time_t>(g_nNowUs / 1000000);
  pTs->tv_nsec = static_cast<long>(g_nNowUs % 1000000) * 1000L;
  return 0;
}

const Common_ClockOs kOs = {
    [](unsigned uSec) -> unsigned {
      Sleep(static_cast<uint64_t>(uSec) * 1000000u);
      return 0;
    },
    [](uint64_t uUs) -> int {
      Sleep(uUs);
      return 0;
    },
    [](const struct timespec* pReq) -> int {
      Sleep(static_cast<uint64_t>(pReq->tv_sec) * 1000000u + static_cast<uint64_t>(pReq->tv_nsec) / 1000u);
      return 0;
    },
    GetTime,
};

// Starts at the real monotonic time, so that code running on after Release sees no jump.
void Install(int nSleepers = 1) {
  struct timespec tNow;
  clock_gettime(CLOCK_MONOTONIC, &tNow);
  {
    std::lock_guard<std::mutex> tLock(g_tMutex);
    g_nNowUs = static_cast<int64_t>(tNow.tv_sec) * 1000000 + tNow.tv_nsec / 1000;
    g_nSleepers = nSleepers;
    g_bReleased = false;
    g_nSleeps = 0;
    g_aWakeUs.clear();
  }
  Common_Clock_SetOs(&kOs);
}

// Ends every sleep at once and gives the code the real clock again.
void Release() {
  Common_Clock_SetOs(nullptr);
  std::lock_guard<std::mutex> tLock(g_tMutex);
  g_bReleased = true;
  g_fOnSleep = nullptr;
  g_tChanged.notify_all();
}

// During the code's next sleep, runs fAct on another thread and waits for it.
void OnNextSleep(std::function<void()> fAct) {
  auto pDone = std::make_shared<bool>(false);
  g_fOnSleep = [fAct, pDone] {
    if (*pDone) return;
    std::thread(fAct).join();
    *pDone = true;
  };
}

int64_t NowMs() {
  std::lock_guard<std::mutex> tLock(g_tMutex);
  return g_nNowUs / 1000;
}

int Sleeps() {
  std::lock_guard<std::mutex> tLock(g_tMutex);
  return g_nSleeps;
}

// With all sleepers asleep, checks fDone and otherwise moves time to the next
// wake-up; true once fDone holds, false when a sleeper did not come back to
// sleep within the hang guard (real time).
template <class Done>
bool RunUntil(Done fDone) {
  const auto tGuard = std::chrono::milliseconds(testsupport::HangGuardMs());
  std::unique_lock<std::mutex> tLock(g_tMutex);
  for (;;) {
    bool bAllAsleep = g_tChanged.wait_for(tLock, tGuard, [] {
      return static_cast<int>(g_aWakeUs.size()) == g_nSleepers && *g_aWakeUs.begin() > g_nNowUs;
    });
    if (!bAllAsleep) return false;
    tLock.unlock();
    bool bDone = fDone();
    tLock.lock();
    if (bDone) return true;
    g_nNowUs = *g_aWakeUs.begin();
    g_tChanged.notify_all();
  }
}

}  // namespace vclock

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
  vclock::Install();
  EXPECT_EQ(COMMON_WAIT_TIMEOUT, Common_Sem_TimedWait(hSem, 0));
  EXPECT_EQ(0, vclock::Sleeps());  // one try, no sleep
  int64_t nStart = vclock::NowMs();
  EXPECT_EQ(COMMON_WAIT_TIMEOUT, Common_Sem_TimedWait(hSem, 100));
  int64_t nWaited = vclock::NowMs() - nStart;
  EXPECT_GE(nWaited, 100);
  EXPECT_LT(nWaited, 110);  // polled every 10 ms, not past the next poll
  EXPECT_EQ(10, vclock::Sleeps());

  // Posted by another thread while the waiter sleeps: taken at the next poll.
  vclock::OnNextSleep([&] { Common_Sem_Post(hSem); });
  nStart = vclock::NowMs();
  EXPECT_EQ(0, Common_Sem_TimedWait(hSem, 5000));
  EXPECT_EQ(10, vclock::NowMs() - nStart);
  vclock::Release();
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
  EXPECT_LT(nWaited, testsupport::HangGuardMs());  // the kernel's clock: only order can be checked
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
  vclock::Install();
  int64_t nStart = vclock::NowMs();
  EXPECT_EQ(COMMON_WAIT_TIMEOUT, Common_InterSleep_Sleep(hSleep, 0, 50));
  EXPECT_GE(vclock::NowMs() - nStart, 50);
  EXPECT_LT(vclock::NowMs() - nStart, 60);
  // Woken by another thread during its first poll of a 10 s sleep.
  vclock::OnNextSleep([&] { Common_InterSleep_Wake(hSleep); });
  nStart = vclock::NowMs();
  EXPECT_EQ(0, Common_InterSleep_Sleep(hSleep, 10, 0));
  EXPECT_LT(vclock::NowMs() - nStart, 10000);
  vclock::Release();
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
  vclock::Install(2);  // the two timer threads
  int64_t nStart = vclock::NowMs();
  ASSERT_EQ(0, Common_Timer_Create(&hSlow, 300, RecordFire, &tSlow));
  ASSERT_EQ(0, Common_Timer_Create(&hFast, 40, RecordFire, &tFast));
  bool bSlowFired = vclock::RunUntil([&] {
    std::lock_guard<std::mutex> tGuard(tLog.tMutex);
    for (int n : tLog.aFires)
      if (n == 2) return true;
    return false;
  });
  int64_t nSlowAt = vclock::NowMs() - nStart;
  vclock::Release();
  EXPECT_EQ(0, Common_Timer_Destroy(&hFast));
  EXPECT_EQ(0, Common_Timer_Destroy(&hSlow));
  EXPECT_EQ(nullptr, hFast);
  EXPECT_EQ(nullptr, hSlow);
  // Both threads have ended: no call can come after destroy.
  EXPECT_EQ(0, LiveBlocks("Common_Thread_Create"));
  int nCalls = tLog.nCalls.load();
  std::vector<int> aFires;
  {
    std::lock_guard<std::mutex> tGuard(tLog.tMutex);
    aFires = tLog.aFires;
  }
  ASSERT_TRUE(bSlowFired);
  // The 40 ms timer fired at 40, 80, ... 280 ms, the 300 ms one at 300 ms.
  EXPECT_EQ(300, nSlowAt);
  EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2}), aFires);
  EXPECT_EQ(8, nCalls);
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
  {
    std::lock_guard<std::mutex> tGuard(tShared.tMutex);
    EXPECT_EQ(nullptr, tShared.hTimer);
  }
  // Once its thread has ended and been reaped, no call can come any more.
  EXPECT_TRUE(WaitFor([] {
    Sweep();
    return LiveBlocks("Common_Timer_Create") == 0 && LiveBlocks("Common_Thread_Create") == 0;
  }));
  EXPECT_EQ(3, tShared.nCalls.load());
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
