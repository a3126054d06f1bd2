// What the command-server tests share: the real server at MYSYS_SERVER_PATH
// (installed by the sandbox), looks into its table as a client makes them,
// a process that holds the table's semaphore, and the fixture that captures
// the log and starts each test without a table or evidence files.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/shell.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace shelltest {

using testsupport::HangGuardMs;
using testsupport::WaitFor;

// A client that waited for an answer would wait kMySysCmdWaitMaxMs: far past
// the hang guard of any tree, so a call that ends within the guard did not.
static_assert(kMySysCmdWaitMaxMs > testsupport::kHangGuardMs * testsupport::kSlowTreeFactor,
              "a waiting client must outlast the hang guard");
// Files the commands of these tests write; each test starts without them.
inline const char* const kEvidenceFiles[] = {"/tmp/length",     "/tmp/evidence",    "/tmp/full",  "/tmp/replaced",
                                             "/tmp/generation", "/tmp/sysinit.out", "/tmp/held",  "/tmp/squatted",
                                             "/tmp/dead",       "/tmp/grandchild",  "/tmp/after", "/tmp/held-go"};

inline std::mutex g_tLogMutex;
inline std::string g_sLog;

inline void CaptureLog(const char* pszLine) {
  std::lock_guard<std::mutex> tGuard(g_tLogMutex);
  g_sLog += pszLine;
}

inline std::string LogText() {
  std::lock_guard<std::mutex> tGuard(g_tLogMutex);
  return g_sLog;
}

inline void ClearLog() {
  std::lock_guard<std::mutex> tGuard(g_tLogMutex);
  g_sLog.clear();
}

inline bool Contains(const std::string& sText, const std::string& sPart) {
  return sText.find(sPart) != std::string::npos;
}

inline std::vector<std::string> ReadLines(const std::string& sPath) {
  std::vector<std::string> aLines;
  std::ifstream tIn(sPath);
  for (std::string sLine; std::getline(tIn, sLine);) aLines.push_back(sLine);
  return aLines;
}

// The table's keys, and its segment and semaphore as they are now, or -1.
inline key_t TableShmKey() { return ftok(MYSYS_SERVER_PATH, kMySysShmProjId); }
inline key_t TableSemKey() { return ftok(MYSYS_SERVER_PATH, kMySysSemProjId); }
inline int TableShmId() { return shmget(TableShmKey(), 0, 0); }
inline int TableSemId() { return semget(TableSemKey(), 0, 0); }

// Removes a table that a killed server left, so that no test meets another's.
inline void RemoveTable() {
  int nShmId = TableShmId();
  if (nShmId != -1) shmctl(nShmId, IPC_RMID, nullptr);
  int nSemId = TableSemId();
  if (nSemId != -1) semctl(nSemId, 0, IPC_RMID);
}

// Reads the table under its semaphore, as a client does.
template <typename F>
void PeekTable(F pfnLook) {
  SystemSemCtx tCtx;
  if (SystemSemIn(&tCtx) != 0) return;
  pfnLook(*tCtx.pTable);
  SystemSemOut(tCtx.nSemId);
  shmdt(tCtx.pTable);
}

inline int CountTaken() {
  int nTaken = 0;
  PeekTable([&](const CommandTable& tTable) {
    for (const CommandSlot& tSlot : tTable.aSlots) nTaken += tSlot.nFree == 0 ? 1 : 0;
  });
  return nTaken;
}

inline int CountInState(int nState) {
  int nCount = 0;
  PeekTable([&](const CommandTable& tTable) {
    for (const CommandSlot& tSlot : tTable.aSlots) nCount += tSlot.nState == nState ? 1 : 0;
  });
  return nCount;
}

// A process that is gone, or ended and only waits to be reaped.
inline bool ProcessGone(pid_t nPid) {
  if (kill(nPid, 0) != 0 && errno == ESRCH) return true;
  std::string sStat = ReadFile("/proc/" + std::to_string(nPid) + "/stat");
  size_t nEnd = sStat.rfind(')');
  return sStat.empty() || (nEnd != std::string::npos && sStat.compare(nEnd, 3, ") Z") == 0);
}

// The real command server, started from where the service expects it, in
// a process group of its own so that it and its dispatchers can be killed.
class Server {
 public:
  ~Server() { Kill(); }

  bool Start(const std::vector<std::string>& aArgs = {}, const char* pszOut = nullptr) {
    std::vector<std::string> aArgv;
    aArgv.push_back(MYSYS_SERVER_PATH);
    aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
    testsupport::SpawnOptions tOptions;
    tOptions.pszOut = pszOut;
    tOptions.nMode = 0600;
    tOptions.bErrToo = false;
    tOptions.bOwnGroup = true;
    m_nPid = testsupport::Spawn(aArgv, tOptions);
    if (m_nPid <= 0) {
      m_nPid = -1;
      return false;
    }
    // Serving once its own table is there and it has named itself, which it
    // does only after the semaphore holds its first value (a server killed
    // before that leaves a semaphore at 0 that clients wait on); or it gave up.
    bool bExited = false;
    const std::string sComm = "/proc/" + std::to_string(m_nPid) + "/comm";
    bool bServing = WaitFor([&] {
      if (waitpid(m_nPid, &m_nStatus, WNOHANG) == m_nPid) return bExited = true;
      int nShmId = TableShmId();
      struct shmid_ds tInfo;
      return nShmId != -1 && TableSemId() != -1 && shmctl(nShmId, IPC_STAT, &tInfo) == 0 && tInfo.shm_cpid == m_nPid &&
             ReadFile(sComm) == "MySys_ServerSta\n";
    });
    if (bExited) m_nPid = -1;
    return bServing && !bExited;
  }

  // Exit status of a server that gave up at its start.
  int ExitStatus() const { return m_nStatus; }

  // SIGTERM: the server ends its loop and removes the table.
  int Stop() {
    if (m_nPid <= 0) return -1;
    kill(m_nPid, SIGTERM);
    return Reap();
  }

  // SIGKILL to the server and its dispatchers (commands have groups of their own).
  void Kill() {
    if (m_nPid <= 0) return;
    kill(-m_nPid, SIGCONT);
    kill(-m_nPid, SIGKILL);
    Reap();
  }

  // Stops the server between cycles, never while it holds the semaphore.
  bool Pause() {
    return WaitFor([&] {
      kill(m_nPid, SIGSTOP);
      int nStatus = 0;
      while (waitpid(m_nPid, &nStatus, WUNTRACED) < 0 && errno == EINTR) {
      }
      if (semctl(TableSemId(), 0, GETVAL) == 1) return true;
      kill(m_nPid, SIGCONT);  // caught holding it: let it give it back
      return false;
    });
  }
  void Resume() { kill(m_nPid, SIGCONT); }
  pid_t Pid() const { return m_nPid; }

 private:
  int Reap() {
    while (waitpid(m_nPid, &m_nStatus, 0) < 0 && errno == EINTR) {
    }
    m_nPid = -1;
    return m_nStatus;
  }
  pid_t m_nPid = -1;
  int m_nStatus = -1;
};

// A process of the test's own, forked: its body gets a descriptor to write
// one byte on once it is ready, and one that reads end of file once the
// test ends it. System calls only in a body: the test may have threads.
class TestChild {
 public:
  ~TestChild() { Stop(); }

  // Starts the body; whether it said it was ready within the hang guard.
  template <typename Body>
  bool Start(Body fBody) {
    Stop();
    int aReady[2], aStop[2];
    if (pipe2(aReady, O_CLOEXEC) != 0) return false;
    if (pipe2(aStop, O_CLOEXEC) != 0) {
      close(aReady[0]);
      close(aReady[1]);
      return false;
    }
    m_nPid = fork();
    if (m_nPid == 0) {
      close(aReady[0]);
      close(aStop[1]);
      fBody(aReady[1], aStop[0]);
      _exit(0);
    }
    close(aReady[1]);
    close(aStop[0]);
    m_fdStop = aStop[1];
    char c = 0;
    struct pollfd tPoll = {aReady[0], POLLIN, 0};
    bool bReady = m_nPid > 0 && poll(&tPoll, 1, static_cast<int>(HangGuardMs())) == 1 && read(aReady[0], &c, 1) == 1;
    close(aReady[0]);
    return bReady;
  }

  // Ends it (its stop descriptor reads end of file) and reaps it.
  void Stop() {
    if (m_fdStop >= 0) close(m_fdStop);
    m_fdStop = -1;
    if (m_nPid > 0) {
      while (waitpid(m_nPid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    m_nPid = -1;
  }
  pid_t Pid() const { return m_nPid; }

  // For bodies: tells the test it is ready; -1 when it cannot.
  static int Ready(int fdReady) { return write(fdReady, "r", 1) == 1 ? 0 : -1; }
  // For bodies: whether the test has ended it, waiting at most nWaitMs.
  static bool Ended(int fdStop, int nWaitMs = 0) {
    struct pollfd tPoll = {fdStop, POLLIN, 0};
    return poll(&tPoll, 1, nWaitMs) == 1;
  }
  static void WaitForEnd(int fdStop) {
    char c;
    while (read(fdStop, &c, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t m_nPid = -1;
  int m_fdStop = -1;
};

// A process of the test's own that takes the table's semaphore and holds it
// until Release (or its end: SEM_UNDO gives it back).
class SemHolder {
 public:
  // Takes it now (nState -1) or at the first moment slot nIndex is in nState,
  // looking at every give of the semaphore. Whether it holds it.
  bool Take(int nState = -1, int nIndex = 0) {
    int nSemId = TableSemId();
    int nShmId = TableShmId();
    return m_tChild.Start([=](int fdReady, int fdStop) {
      void* pAddr = nState < 0 ? nullptr : shmat(nShmId, nullptr, SHM_RDONLY);
      if (nState >= 0 && pAddr == reinterpret_cast<void*>(-1)) _exit(1);
      const CommandTable* pTable = static_cast<const CommandTable*>(pAddr);
      struct sembuf tTake = {0, -1, SEM_UNDO};
      struct sembuf tGive = {0, 1, SEM_UNDO};
      for (;;) {
        if (TestChild::Ended(fdStop)) _exit(0);  // released before the moment came
        if (semop(nSemId, &tTake, 1) != 0) _exit(1);
        if (pTable == nullptr || pTable->aSlots[nIndex].nState == nState) break;
        semop(nSemId, &tGive, 1);
        sched_yield();
      }
      if (TestChild::Ready(fdReady) != 0) _exit(1);
      TestChild::WaitForEnd(fdStop);
    });
  }
  void Release() { m_tChild.Stop(); }

 private:
  TestChild m_tChild;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(MYSYS_SERVER_PATH, X_OK) != 0)
      GTEST_SKIP() << MYSYS_SERVER_PATH << " missing: run under tests/sandbox/sandbox.sh --bin build/bin";
    ClearLog();
    Common_Log_SetLevel(Common_Log_Default(), COMMON_LOG_LEVEL_DEBUG);
    Common_Log_SetSyslog(CaptureLog);
    RemoveTable();
    for (const char* pszFile : kEvidenceFiles) unlink(pszFile);
  }
  void TearDown() override {
    Common_Clock_SetOs(nullptr);  // a case that failed half-way may have left its clock
    Common_Log_SetSyslog(nullptr);
  }
};

}  // namespace shelltest
