#include "common/shell.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "common/clock.h"
#include "common/lock.h"
#include "common/log.h"

extern char** environ;

// The table is shared with the server program: its layout is fixed here.
static_assert(sizeof(int32_t) == 4, "32-bit words");
static_assert(offsetof(CommandSlot, nFree) == 0, "slot layout");
static_assert(offsetof(CommandSlot, nResult) == 4, "slot layout");
static_assert(offsetof(CommandSlot, nTimedOut) == 8, "slot layout");
static_assert(offsetof(CommandSlot, nState) == 12, "slot layout");
static_assert(offsetof(CommandSlot, szCommand) == 16, "slot layout");
static_assert(sizeof(CommandSlot) == 1040, "slot layout");
static_assert(offsetof(CommandTable, aSlots) == 0, "table layout");
static_assert(offsetof(CommandTable, aGeneration) == 66560, "table layout");
static_assert(sizeof(CommandTable) == 66816, "table layout");

namespace {

constexpr int64_t kSemTakeMaxMs = 5000;      // the holder keeps it for a few instructions
constexpr int64_t kSemTakeSliceMs = 100;     // one wait in the kernel, between looks at the clock
constexpr unsigned kServerCycleUs = 100000;  // one command started per cycle at most
constexpr unsigned kAliveCheckPolls = 10;    // a waiting client looks for its server every 100 ms
constexpr size_t kProgramNameMax = 64;       // what a log line shows of a command line
constexpr size_t kExeCmdMax = 128;           // named-pipe form: at most 127 characters
constexpr size_t kExeStackSize = 8192;       // the clone child makes raw system calls only
constexpr size_t kExePathMax = 48;
constexpr int kExecFailedStatus = 127;
constexpr int kSpawnFailed = -1009;
constexpr int kInvalidParam = -22;
constexpr int kTimedOutResult = -2;

// Results of static_Table_Enter.
constexpr int kEnterOk = 0;
constexpr int kEnterNoTable = -1;  // no key file, no segment or no semaphore: nobody serves
constexpr int kEnterBusy = -2;     // attach or take failed for now

// Threads of one process are serialised here as well as by the System V
// semaphore: the semaphore is invisible to the thread tools, and one holder
// per process is all the table needs.
pthread_once_t g_tTableLockOnce = PTHREAD_ONCE_INIT;
Common_LockHandle g_hTableLock = nullptr;
void static_Table_InitLock() { Common_Lock_Create(&g_hTableLock, "MySys_Table"); }
Common_LockHandle static_Table_Lock() {
  pthread_once(&g_tTableLockOnce, static_Table_InitLock);
  return g_hTableLock;
}

std::atomic<int> g_nServerStop{0};
std::atomic<int> g_nServerMaxPolls{kMySysServerMaxPolls};

// The program name of a command line, for log lines: the rest may hold a
// password (an FTP fetch carries one).
const char* static_Cmd_Program(const char* pszCmd, char* pszBuf, size_t nSize) {
  size_t i = 0;
  while (*pszCmd == ' ' || *pszCmd == '\t') ++pszCmd;
  while (pszCmd[i] != '\0' && pszCmd[i] != ' ' && pszCmd[i] != '\t' && pszCmd[i] != '\n' && i + 1 < nSize) {
    pszBuf[i] = pszCmd[i];
    ++i;
  }
  pszBuf[i] = '\0';
  return pszBuf;
}

// Takes semaphore 0 of nSemId within kSemTakeMaxMs of the tick clock, waiting
// in slices so that the bound follows that clock. The first slice is always
// tried: a caller descheduled past the bound must not give up on a free
// table. -1 with errno EAGAIN when the bound passed, or the call's error
// (EIDRM, EINVAL: the table is gone).
int static_Sem_Take(int nSemId) {
  struct sembuf tOp = {0, -1, SEM_UNDO};
  int64_t nEnd = Common_GetTickMs() + kSemTakeMaxMs;
  int64_t nLeft = kSemTakeMaxMs;
  for (;;) {
    int64_t nSlice = nLeft < kSemTakeSliceMs ? nLeft : kSemTakeSliceMs;
    struct timespec tWait = {static_cast<time_t>(nSlice / 1000), static_cast<long>(nSlice % 1000) * 1000000L};
    if (semtimedop(nSemId, &tOp, 1, &tWait) == 0) return 0;
    if (errno != EINTR && errno != EAGAIN) return -1;
    nLeft = nEnd - Common_GetTickMs();
    if (nLeft <= 0) {
      errno = EAGAIN;
      return -1;
    }
  }
}

// Logged under the name of the table operation that callers know.
#define TABLE_LOG_ERR(...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, __LINE__, "SystemSemIn", "[ERROR]", __VA_ARGS__)

// The keys of the table this process uses, under the table lock. A server
// keeps the keys it started with even when its file is replaced (a firmware
// update may rewrite it), so a client keeps them too while their server lives.
struct TableKeys {
  key_t nShm;
  key_t nSem;
};
TableKeys g_tTableKeys = {-1, -1};

int static_Keys_Make(TableKeys* pKeys) {
  pKeys->nShm = ftok(MYSYS_SERVER_PATH, kMySysShmProjId);
  pKeys->nSem = ftok(MYSYS_SERVER_PATH, kMySysSemProjId);
  return pKeys->nShm == -1 || pKeys->nSem == -1 ? -1 : 0;
}

pid_t static_Table_Server(int nShmId);
bool static_Process_Alive(pid_t nPid);

// Client side, before each use: the keys of the server file as it is now,
// unless the keys in use still lead to a live server. -1 when neither works.
int static_Keys_Pick() {
  Common_LockGuard tGuard(static_Table_Lock());
  TableKeys tNow;
  int nNow = static_Keys_Make(&tNow);
  if (g_tTableKeys.nShm != -1 && (nNow != 0 || tNow.nShm != g_tTableKeys.nShm)) {
    int nShmId = shmget(g_tTableKeys.nShm, 0, 0);
    if (nShmId != -1 && static_Process_Alive(static_Table_Server(nShmId))) return 0;
  }
  if (nNow != 0) {
    TABLE_LOG_ERR("command server not installed: %s: %s\n", MYSYS_SERVER_PATH, strerror(errno));
    return -1;
  }
  g_tTableKeys = tNow;
  return 0;
}

int static_Table_Enter(SystemSemCtx* pCtx) {
  pCtx->pTable = nullptr;
  pCtx->nShmId = pCtx->nSemId = -1;
  Common_Lock_Lock(static_Table_Lock());
  if (g_tTableKeys.nShm == -1 && static_Keys_Make(&g_tTableKeys) != 0) {
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("command server not installed: %s: %s\n", MYSYS_SERVER_PATH, strerror(errno));
    return kEnterNoTable;
  }
  key_t nShmKey = g_tTableKeys.nShm;
  key_t nSemKey = g_tTableKeys.nSem;
  int nShmId = shmget(nShmKey, 0, 0);
  if (nShmId == -1) {
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("create shared momery error.\n");
    TABLE_LOG_ERR("command server not running: no command table for %s\n", MYSYS_SERVER_PATH);
    return kEnterNoTable;
  }
  void* pAddr = shmat(nShmId, nullptr, 0);
  if (pAddr == reinterpret_cast<void*>(-1)) {
    int nErr = errno;
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("attach shared momery error.\n");
    return nErr == EIDRM || nErr == EINVAL ? kEnterNoTable : kEnterBusy;
  }
  int nSemId = semget(nSemKey, 0, 0);
  if (nSemId == -1) {
    shmdt(pAddr);
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("create semaphore error.\n");
    return kEnterNoTable;
  }
  if (static_Sem_Take(nSemId) != 0) {
    int nErr = errno;
    shmdt(pAddr);
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("command table semaphore not taken: %s\n", strerror(nErr));
    return nErr == EIDRM || nErr == EINVAL ? kEnterNoTable : kEnterBusy;
  }
  pCtx->pTable = static_cast<CommandTable*>(pAddr);
  pCtx->nShmId = nShmId;
  pCtx->nSemId = nSemId;
  return kEnterOk;
}

void static_Table_Leave(SystemSemCtx* pCtx) {
  SystemSemOut(pCtx->nSemId);
  shmdt(pCtx->pTable);
  pCtx->pTable = nullptr;
}

// The server that made the segment (each server makes its own), or 0 when
// it cannot be told.
pid_t static_Table_Server(int nShmId) {
  struct shmid_ds tInfo;
  if (shmctl(nShmId, IPC_STAT, &tInfo) != 0) return 0;
  return tInfo.shm_cpid;
}

// A process that is gone or only a zombie no longer serves.
bool static_Process_Alive(pid_t nPid) {
  if (nPid <= 0) return true;  // unknown: rely on the wait bound
  if (kill(nPid, 0) != 0 && errno == ESRCH) return false;
  char szPath[32];
  snprintf(szPath, sizeof(szPath), "/proc/%d/stat", static_cast<int>(nPid));
  FILE* pFile = fopen(szPath, "r");
  if (pFile == nullptr) return true;
  char szStat[256] = {0};
  size_t nRead = fread(szStat, 1, sizeof(szStat) - 1, pFile);
  fclose(pFile);
  szStat[nRead] = '\0';
  const char* pszState = strrchr(szStat, ')');  // the name in parentheses may hold anything
  return !(pszState != nullptr && pszState[1] == ' ' && pszState[2] == 'Z');
}

// Gives a slot back if it still holds the command of generation uGen.
void static_Slot_Abandon(int nShmId, int nIndex, uint32_t uGen) {
  SystemSemCtx tCtx;
  if (static_Table_Enter(&tCtx) != kEnterOk) return;
  if (tCtx.nShmId == nShmId && tCtx.pTable->aGeneration[nIndex] == uGen && tCtx.pTable->aSlots[nIndex].nFree == 0) {
    tCtx.pTable->aSlots[nIndex].nState = MYSYS_SLOT_IDLE;
    tCtx.pTable->aSlots[nIndex].nFree = 1;
  }
  static_Table_Leave(&tCtx);
}

}  // namespace

int SystemSemIn(SystemSemCtx* pCtx) {
  if (pCtx == nullptr || static_Keys_Pick() != 0) return -1;
  return static_Table_Enter(pCtx) == kEnterOk ? 0 : -1;
}

void SystemSemOut(int nSemId) {
  struct sembuf tOp = {0, 1, SEM_UNDO};
  while (semop(nSemId, &tOp, 1) != 0 && errno == EINTR) {
  }
  Common_Lock_Unlock(static_Table_Lock());
}

void MySys_USleep(unsigned uMicroseconds) {
  struct timeval tWait = {static_cast<time_t>(uMicroseconds / 1000000u),
                          static_cast<suseconds_t>(uMicroseconds % 1000000u)};
  select(0, nullptr, nullptr, nullptr, &tWait);
}

int MySys_Cmd(const char* pszCmd) {
  if (pszCmd == nullptr) {
    COMMON_LOG_ERR("mysystem not init or command is NULL!\n");
    return -1;
  }
  char szProgram[kProgramNameMax];
  static_Cmd_Program(pszCmd, szProgram, sizeof(szProgram));
  size_t nLen = strlen(pszCmd);
  if (nLen >= static_cast<size_t>(kMySysCmdMax)) {
    COMMON_LOG_ERR("mysystem command too long <%s ...> (%zu characters)!\n", szProgram, nLen);
    return -1;
  }

  SystemSemCtx tCtx;
  if (static_Keys_Pick() != 0 || static_Table_Enter(&tCtx) != kEnterOk) {
    COMMON_LOG_ERR("sys cmd sem fail. cmd=%s\n", szProgram);
    return -1;
  }
  pid_t nServer = static_Table_Server(tCtx.nShmId);
  if (!static_Process_Alive(nServer)) {
    static_Table_Leave(&tCtx);
    COMMON_LOG_ERR("command server (pid %d) is not running, cmd=%s not run\n", static_cast<int>(nServer), szProgram);
    return -1;
  }
  int nIndex = -1;
  for (int i = 0; i < kMySysSlotCount; ++i) {
    if (tCtx.pTable->aSlots[i].nFree == 1) {
      nIndex = i;
      break;
    }
  }
  if (nIndex < 0) {
    static_Table_Leave(&tCtx);
    return -1;
  }
  CommandSlot* pSlot = &tCtx.pTable->aSlots[nIndex];
  pSlot->nFree = 0;
  pSlot->nTimedOut = 0;
  pSlot->nResult = 0;
  memcpy(pSlot->szCommand, pszCmd, nLen + 1);
  uint32_t uGen = ++tCtx.pTable->aGeneration[nIndex];
  pSlot->nState = MYSYS_SLOT_SUBMITTED;
  int nShmId = tCtx.nShmId;
  static_Table_Leave(&tCtx);

  int64_t nStart = Common_GetTickMs();
  for (unsigned nPolls = 0;;) {
    MySys_USleep(kMySysCmdPollMs * 1000u);
    int nEnter = static_Table_Enter(&tCtx);
    if (nEnter == kEnterNoTable) {
      COMMON_LOG_ERR("command table gone (command server stopped), cmd=%s lost\n", szProgram);
      return -1;
    }
    if (nEnter == kEnterOk) {
      pSlot = &tCtx.pTable->aSlots[nIndex];
      if (tCtx.nShmId != nShmId || tCtx.pTable->aGeneration[nIndex] != uGen || pSlot->nFree != 0) {
        static_Table_Leave(&tCtx);
        COMMON_LOG_ERR("command table re-made (command server restarted), cmd=%s lost\n", szProgram);
        return -1;
      }
      if (pSlot->nState == MYSYS_SLOT_FINISHED) {
        int nResult = pSlot->nTimedOut == 1 ? kTimedOutResult : pSlot->nResult;
        pSlot->nState = MYSYS_SLOT_IDLE;
        pSlot->nFree = 1;
        static_Table_Leave(&tCtx);
        return nResult;
      }
      static_Table_Leave(&tCtx);
    }
    if (++nPolls % kAliveCheckPolls == 0 && !static_Process_Alive(nServer)) {
      static_Slot_Abandon(nShmId, nIndex, uGen);
      COMMON_LOG_ERR("command server (pid %d) ended before cmd=%s finished\n", static_cast<int>(nServer), szProgram);
      return -1;
    }
    int64_t nWaited = Common_GetTickMs() - nStart;
    if (nWaited >= kMySysCmdWaitMaxMs) {
      static_Slot_Abandon(nShmId, nIndex, uGen);
      COMMON_LOG_ERR("no answer from the command server for cmd=%s within %lld ms\n", szProgram,
                     static_cast<long long>(nWaited));
      return -1;
    }
  }
}

// ------------------------------------------------------------------ server

namespace {

// Under the semaphore: whether slot nIndex still holds the command of uGen.
bool static_Slot_Holds(const SystemSemCtx& tCtx, int nIndex, uint32_t uGen) {
  return tCtx.pTable->aGeneration[nIndex] == uGen && tCtx.pTable->aSlots[nIndex].nFree == 0;
}

// The command process: copies its line out of the slot and becomes the shell.
[[noreturn]] void static_Server_RunCommand(int nIndex, uint32_t uGen) {
  static char szCommand[kMySysCmdMax];
  SystemSemCtx tCtx;
  if (static_Table_Enter(&tCtx) != kEnterOk) _exit(0);
  if (!static_Slot_Holds(tCtx, nIndex, uGen) || tCtx.pTable->aSlots[nIndex].nState != MYSYS_SLOT_RUNNING) {
    static_Table_Leave(&tCtx);  // the client gave up and the slot moved on: run nothing
    _exit(0);
  }
  memcpy(szCommand, tCtx.pTable->aSlots[nIndex].szCommand, sizeof(szCommand));
  szCommand[sizeof(szCommand) - 1] = '\0';
  static_Table_Leave(&tCtx);
  execl("/bin/sh", "sh", "-c", szCommand, static_cast<char*>(nullptr));
  if (static_Table_Enter(&tCtx) == kEnterOk) {
    if (static_Slot_Holds(tCtx, nIndex, uGen)) tCtx.pTable->aSlots[nIndex].nResult = -1;
    static_Table_Leave(&tCtx);
  }
  _exit(0);
}

// The dispatcher process: runs the command, kills it after the time limit,
// and marks the slot finished if it still holds this command.
[[noreturn]] void static_Server_Dispatch(int nIndex, uint32_t uGen) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  pid_t nChild = fork();
  if (nChild == 0) static_Server_RunCommand(nIndex, uGen);
  bool bTimedOut = false;
  bool bFailed = nChild < 0;
  if (nChild > 0) {
    int nMaxPolls = g_nServerMaxPolls.load();
    for (int nPolls = 0;; ++nPolls) {
      pid_t nDone = waitpid(nChild, nullptr, WNOHANG);
      if (nDone == nChild || (nDone < 0 && errno != EINTR)) break;
      if (nPolls >= nMaxPolls) {
        printf("\n[sysinit]command index %d executing time out!\n", nIndex);
        fflush(stdout);
        kill(nChild, SIGKILL);
        while (waitpid(nChild, nullptr, 0) < 0 && errno == EINTR) {
        }
        bTimedOut = true;
        break;
      }
      MySys_USleep(kMySysCmdPollMs * 1000u);
    }
  }
  SystemSemCtx tCtx;
  if (static_Table_Enter(&tCtx) == kEnterOk) {
    if (static_Slot_Holds(tCtx, nIndex, uGen)) {
      CommandSlot* pSlot = &tCtx.pTable->aSlots[nIndex];
      if (bTimedOut) pSlot->nTimedOut = 1;
      if (bFailed) pSlot->nResult = -1;
      pSlot->nState = MYSYS_SLOT_FINISHED;
    }
    static_Table_Leave(&tCtx);
  }
  _exit(0);
}

// Removes a table left by a server that is gone. -1 when a live server owns it.
int static_Server_ClearStale(key_t nShmKey, key_t nSemKey) {
  int nShmId = shmget(nShmKey, 0, 0);
  if (nShmId != -1) {
    pid_t nOwner = static_Table_Server(nShmId);
    if (nOwner != getpid() && nOwner > 0 && static_Process_Alive(nOwner)) {
      COMMON_LOG_ERR("command server already running (pid %d)\n", static_cast<int>(nOwner));
      return -1;
    }
    shmctl(nShmId, IPC_RMID, nullptr);
  }
  int nSemId = semget(nSemKey, 0, 0);
  if (nSemId != -1) semctl(nSemId, 0, IPC_RMID);
  return 0;
}

// One cycle: starts the first submitted command, if any.
void static_Server_Cycle() {
  SystemSemCtx tCtx;
  if (static_Table_Enter(&tCtx) != kEnterOk) return;
  int nIndex = -1;
  for (int i = 0; i < kMySysSlotCount; ++i) {
    if (tCtx.pTable->aSlots[i].nState == MYSYS_SLOT_SUBMITTED) {
      nIndex = i;
      break;
    }
  }
  if (nIndex < 0) {
    static_Table_Leave(&tCtx);
    return;
  }
  uint32_t uGen = tCtx.pTable->aGeneration[nIndex];
  tCtx.pTable->aSlots[nIndex].nState = MYSYS_SLOT_RUNNING;
  static_Table_Leave(&tCtx);
  fflush(stdout);
  pid_t nPid = fork();
  if (nPid == 0) static_Server_Dispatch(nIndex, uGen);
  if (nPid < 0) {
    COMMON_LOG_ERR("fork failed for command index %d: %s\n", nIndex, strerror(errno));
    if (static_Table_Enter(&tCtx) == kEnterOk) {  // leave it submitted for the next cycle
      if (static_Slot_Holds(tCtx, nIndex, uGen)) tCtx.pTable->aSlots[nIndex].nState = MYSYS_SLOT_SUBMITTED;
      static_Table_Leave(&tCtx);
    }
  }
}

}  // namespace

void MySys_ServerStop(void) { g_nServerStop.store(1); }

void MySys_ServerSetMaxPolls(int nPolls) { g_nServerMaxPolls.store(nPolls > 0 ? nPolls : kMySysServerMaxPolls); }

int SystemInit(void) {
  TableKeys tKeys;
  if (static_Keys_Make(&tKeys) != 0) {
    COMMON_LOG_ERR("command server not installed: %s: %s\n", MYSYS_SERVER_PATH, strerror(errno));
    return -1;
  }
  key_t nShmKey = tKeys.nShm;
  key_t nSemKey = tKeys.nSem;
  {
    // Every access of this server and its children uses the keys of its start.
    Common_LockGuard tGuard(static_Table_Lock());
    g_tTableKeys = tKeys;
  }
  // A fresh table each start: a stale one may carry another mode or owner,
  // and its slots belong to commands nobody will finish.
  if (static_Server_ClearStale(nShmKey, nSemKey) != 0) return -1;
  int nShmId = shmget(nShmKey, sizeof(CommandTable), IPC_CREAT | IPC_EXCL | kMySysIpcMode);
  if (nShmId == -1) {
    COMMON_LOG_ERR("create shared momery error.\n");
    return -1;
  }
  void* pAddr = shmat(nShmId, nullptr, 0);
  if (pAddr == reinterpret_cast<void*>(-1)) {
    COMMON_LOG_INFO("attach shared momery error.\n");
    shmctl(nShmId, IPC_RMID, nullptr);
    return -1;
  }
  // Clients need the semaphore too: the slots are all free before it exists.
  CommandTable* pTable = static_cast<CommandTable*>(pAddr);
  for (int i = 0; i < kMySysSlotCount; ++i) {
    pTable->aSlots[i].nFree = 1;
    pTable->aSlots[i].nState = MYSYS_SLOT_IDLE;
  }
  shmdt(pAddr);
  int nSemId = semget(nSemKey, 1, IPC_CREAT | IPC_EXCL | kMySysIpcMode);
  // The value is set, not given: a give with SEM_UNDO would be taken back
  // when this process ends and leave clients blocked on a 0.
  if (nSemId == -1 || semctl(nSemId, 0, SETVAL, 1) != 0) {
    Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, __LINE__, "sem", "[ERROR]",
                     "create semaphore error.\n");
    COMMON_LOG_ERR("create semaphore error.\n");
    shmctl(nShmId, IPC_RMID, nullptr);
    if (nSemId != -1) semctl(nSemId, 0, IPC_RMID);
    return -1;
  }
  prctl(PR_SET_NAME, "MySys_ServerStart", 0, 0, 0);

  while (g_nServerStop.load() == 0) {
    static_Server_Cycle();
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MySys_USleep(kServerCycleUs);
  }
  // Clients then fail at once instead of waiting for a server that is gone.
  if (shmget(nShmKey, 0, 0) == nShmId) shmctl(nShmId, IPC_RMID, nullptr);
  if (semget(nSemKey, 0, 0) == nSemId) semctl(nSemId, 0, IPC_RMID);
  return 0;
}

// ------------------------------------------------------------- direct runs

int popen_ex(const char* pszCmd, int* pnReadFd, pid_t* pnPid) {
  if (pnReadFd != nullptr) *pnReadFd = -1;
  if (pnPid != nullptr) *pnPid = -1;
  if (pszCmd == nullptr || pnReadFd == nullptr || pnPid == nullptr) return kSpawnFailed;
  int aFd[2];
  // Close-on-exec: children started by other threads must not hold our write end.
  if (pipe2(aFd, O_CLOEXEC) != 0) {
    COMMON_LOG_ERR("Create Pipe Failed\n");
    return kSpawnFailed;
  }
  pid_t nPid = vfork();
  if (nPid < 0) {
    COMMON_LOG_ERR("vfork Failed\n");
    close(aFd[0]);
    close(aFd[1]);
    return kSpawnFailed;
  }
  if (nPid == 0) {
    if (aFd[1] != STDOUT_FILENO)
      dup2(aFd[1], STDOUT_FILENO);
    else
      fcntl(STDOUT_FILENO, F_SETFD, 0);
    execl("/bin/sh", "sh", "-c", pszCmd, static_cast<char*>(nullptr));
    _exit(kExecFailedStatus);
  }
  close(aFd[1]);
  *pnReadFd = aFd[0];
  *pnPid = nPid;
  return 0;
}

namespace {

// Waits until nFd is readable: 1 readable, 0 time-out, -1 error.
int static_Fd_WaitReadable(int nFd, int nTimeoutMs) {
  int64_t nEnd = Common_GetTickMs() + (nTimeoutMs > 0 ? nTimeoutMs : 0);
  for (;;) {
    struct pollfd tPoll = {nFd, POLLIN, 0};
    int64_t nLeft = nEnd - Common_GetTickMs();
    int nRet = poll(&tPoll, 1, nLeft > 0 ? static_cast<int>(nLeft) : 0);
    if (nRet > 0) return 1;
    if (nRet == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Ends a shell that has given what was wanted.
void static_Shell_End(pid_t nPid) {
  sigset_t tBlock, tOld;
  sigemptyset(&tBlock);
  sigaddset(&tBlock, SIGINT);
  sigaddset(&tBlock, SIGQUIT);
  sigaddset(&tBlock, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &tBlock, &tOld);
  do {
    kill(nPid, SIGTERM);
  } while (waitpid(nPid, nullptr, 0) < 0 && errno == EINTR);
  pthread_sigmask(SIG_SETMASK, &tOld, nullptr);
}

}  // namespace

int Common_Exe_Cmd(const char* pszCmd, int nTimeoutMs, char* pszBuf, size_t nBufSize) {
  if (pszCmd == nullptr || pszBuf == nullptr || nBufSize == 0) {
    COMMON_LOG_ERR("Invalid Param\n");
    return kInvalidParam;
  }
  memset(pszBuf, 0, nBufSize);
  int nFd = -1;
  pid_t nPid = -1;
  if (popen_ex(pszCmd, &nFd, &nPid) != 0) {
    COMMON_LOG_ERR("popen_ex function Failed\n");
    return -1;
  }
  int nResult = -1;
  int nReady = static_Fd_WaitReadable(nFd, nTimeoutMs);
  if (nReady < 0) {
    COMMON_LOG_ERR("select Function Error\n");
  } else if (nReady == 0) {
    COMMON_LOG_ERR("select Function Timeout\n");
  } else {
    ssize_t nRead;
    do {
      nRead = read(nFd, pszBuf, nBufSize);
    } while (nRead < 0 && errno == EINTR);
    if (nRead >= 0) {
      if (static_cast<size_t>(nRead) == nBufSize)
        COMMON_LOG_WARN("CMD[%s] Output Info Size May Be Overflow, Store Buffer Size = %u\n", pszCmd,
                        static_cast<unsigned>(nBufSize));
      nResult = 0;
    }
    pszBuf[nBufSize - 1] = '\0';
  }
  close(nFd);
  static_Shell_End(nPid);
  return nResult;
}

// -------------------------------------------------------- named-pipe form

struct Common_ExeRecord {
  char szCmd[kExeCmdMax];
  char szPath[kExePathMax];
  pid_t nPid;
  int nFd;
  char* pStack;
};

namespace {

std::atomic<unsigned> g_uExeSeq{0};

// Runs in the clone child, which shares no thread state with the parent's
// libraries: raw system calls only.
int static_Exe_Child(void* pArg) {
  Common_ExeRecord* pRecord = static_cast<Common_ExeRecord*>(pArg);
  long nFd = syscall(SYS_openat, AT_FDCWD, pRecord->szPath, O_RDWR);
  if (nFd < 0) syscall(SYS_exit_group, kExecFailedStatus);
  if (nFd != STDOUT_FILENO) syscall(SYS_dup3, nFd, STDOUT_FILENO, 0);
  char szSh[] = "sh", szC[] = "-c";
  char* apArgv[] = {szSh, szC, pRecord->szCmd, nullptr};
  syscall(SYS_execve, "/bin/sh", apArgv, environ);
  syscall(SYS_exit_group, kExecFailedStatus);
  return kExecFailedStatus;
}

}  // namespace

Common_ExeRecord* Common_Exe_Open(const char* pszCmd) {
  if (pszCmd == nullptr) return nullptr;
  if (strlen(pszCmd) >= kExeCmdMax) {
    // Running a cut command line could do something else entirely.
    char szProgram[kProgramNameMax];
    COMMON_LOG_ERR("command too long for the pipe form (%zu characters): %s\n", strlen(pszCmd),
                   static_Cmd_Program(pszCmd, szProgram, sizeof(szProgram)));
    return nullptr;
  }
  Common_ExeRecord* pRecord = static_cast<Common_ExeRecord*>(calloc(1, sizeof(Common_ExeRecord)));
  if (pRecord == nullptr) return nullptr;
  pRecord->pStack = static_cast<char*>(malloc(kExeStackSize));
  if (pRecord->pStack == nullptr) {
    free(pRecord);
    return nullptr;
  }
  snprintf(pRecord->szCmd, sizeof(pRecord->szCmd), "%s", pszCmd);
  // The process id names the pipe; a sequence number keeps two open at once apart.
  snprintf(pRecord->szPath, sizeof(pRecord->szPath), "%d.%u", static_cast<int>(getpid()), g_uExeSeq.fetch_add(1));
  unlink(pRecord->szPath);
  if (mkfifo(pRecord->szPath, kMySysIpcMode) != 0) {
    COMMON_LOG_ERR("mkfifo %s failed: %s\n", pRecord->szPath, strerror(errno));
    free(pRecord->pStack);
    free(pRecord);
    return nullptr;
  }
  pRecord->nFd = open(pRecord->szPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (pRecord->nFd < 0) {
    unlink(pRecord->szPath);
    free(pRecord->pStack);
    free(pRecord);
    return nullptr;
  }
  pRecord->nPid = clone(static_Exe_Child, pRecord->pStack + kExeStackSize, SIGCHLD, pRecord);
  if (pRecord->nPid < 0) {
    COMMON_LOG_ERR("clone failed: %s\n", strerror(errno));
    close(pRecord->nFd);
    unlink(pRecord->szPath);
    free(pRecord->pStack);
    free(pRecord);
    return nullptr;
  }
  return pRecord;
}

int Common_Exe_Pread(Common_ExeRecord* pRecord, char* pszBuf, int nSize, int nTimeoutMs) {
  if (pRecord == nullptr || pRecord->nFd < 0 || pszBuf == nullptr || nSize <= 0) return 0;
  pszBuf[0] = '\0';
  int nReady = static_Fd_WaitReadable(pRecord->nFd, nTimeoutMs);
  if (nReady < 0) {
    COMMON_LOG_ERR("select Function Error\n");
    return -1;
  }
  if (nReady == 0) {
    COMMON_LOG_WARN("select Function Timeout\n");
    return 0;
  }
  ssize_t nRead;
  do {
    nRead = read(pRecord->nFd, pszBuf, static_cast<size_t>(nSize - 1));
  } while (nRead < 0 && errno == EINTR);
  if (nRead < 0) return errno == EAGAIN ? 0 : -1;
  pszBuf[nRead] = '\0';
  return static_cast<int>(nRead);
}

char* Common_Exe_ReadLine(char* pszBuf, int nSize, int nTimeoutMs, Common_ExeRecord* pRecord) {
  if (pRecord == nullptr || pRecord->nFd < 0 || pszBuf == nullptr || nSize <= 0) return nullptr;
  pszBuf[0] = '\0';
  if (static_Fd_WaitReadable(pRecord->nFd, nTimeoutMs) != 1) return nullptr;
  int nLen = 0;
  while (nLen < nSize - 1) {
    char c;
    ssize_t nRead = read(pRecord->nFd, &c, 1);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead != 1) break;
    pszBuf[nLen++] = c;
    if (c == '\n') break;
  }
  pszBuf[nLen] = '\0';
  return nLen > 0 ? pszBuf : nullptr;
}

void Common_Exe_Close(Common_ExeRecord* pRecord) {
  if (pRecord == nullptr) return;
  if (pRecord->nPid > 0) {
    kill(pRecord->nPid, SIGKILL);
    while (waitpid(pRecord->nPid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pRecord->nFd >= 0) close(pRecord->nFd);
  unlink(pRecord->szPath);
  free(pRecord->pStack);
  free(pRecord);
}

int Common_Exe_Read(const char* pszCmd, int nTimeoutMs, char* pszBuf, int nSize) {
  Common_ExeRecord* pRecord = Common_Exe_Open(pszCmd);
  if (pRecord == nullptr) return -1;
  int nRead = Common_Exe_Pread(pRecord, pszBuf, nSize, nTimeoutMs);
  Common_Exe_Close(pRecord);
  return nRead;
}
