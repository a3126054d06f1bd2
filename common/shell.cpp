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
static_assert(sizeof(MySysProcessStamp) == 16, "stamp layout");
static_assert(offsetof(CommandTable, aSlots) == 0, "table layout");
static_assert(offsetof(CommandTable, aGeneration) == 66560, "table layout");
static_assert(offsetof(CommandTable, aClient) == 66816, "table layout");
static_assert(offsetof(CommandTable, tServer) == 67840, "table layout");
static_assert(sizeof(CommandTable) == 67856, "table layout");

namespace {

constexpr int64_t kSemTakeMaxMs = 5000;      // the holder keeps it for a few instructions
constexpr int64_t kSemTakeSliceMs = 100;     // one wait in the kernel, between looks at the clock
constexpr unsigned kServerCycleUs = 100000;  // one command started per cycle at most
constexpr unsigned kAliveCheckPolls = 10;    // a waiting client looks for its server every 100 ms
constexpr unsigned kReclaimCycles = 10;      // the server gives back slots of gone clients every second
constexpr int kServerStartTries = 3;         // fresh objects made again when a key is taken in between
constexpr size_t kProgramNameMax = 64;       // what a log line shows of a command line
constexpr size_t kOwnerTextMax = 96;         // a table object's owner, for log lines
constexpr size_t kExeCmdMax = 128;           // named-pipe form: at most 127 characters
constexpr size_t kExeStackSize = 8192;       // the clone child makes raw system calls only
constexpr size_t kExePathMax = 48;
constexpr int kExecFailedStatus = 127;
constexpr int kSpawnFailed = -1009;
constexpr int kInvalidParam = -22;
constexpr int kTimedOutResult = -2;
constexpr int kNotStartedResult = -1;

// Results of static_Table_Enter.
constexpr int kEnterOk = 0;
constexpr int kEnterNoTable = -1;  // no key file, no segment or semaphore, or not root's: nobody to serve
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
// The server's start, under the name of the server loop.
#define SERVER_LOG(uLevel, pszTag, ...) \
  Common_Log_Print(Common_Log_Default(), uLevel, __LINE__, "SystemInit", pszTag, __VA_ARGS__)

// ---------------------------------------------------------------- processes

// Whether process nPid lives (a zombie does not), and its start time in
// *puStartTicks (0 when /proc cannot tell).
bool static_Proc_Read(pid_t nPid, uint64_t* puStartTicks) {
  *puStartTicks = 0;
  if (nPid <= 0) return false;
  if (kill(nPid, 0) != 0 && errno == ESRCH) return false;
  // Through a descriptor of /proc: a user-mode emulator answers for
  // "/proc/<its own pid>/stat" itself, with a start time of its own making.
  int fdProc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdProc < 0) return true;
  char szName[32];
  snprintf(szName, sizeof(szName), "%d/stat", static_cast<int>(nPid));
  int fdStat = openat(fdProc, szName, O_RDONLY | O_CLOEXEC);
  int nErr = errno;
  close(fdProc);
  if (fdStat < 0) return nErr != ENOENT;
  char szStat[512];
  ssize_t nRead = read(fdStat, szStat, sizeof(szStat) - 1);
  nErr = errno;
  close(fdStat);
  if (nRead <= 0) return !(nRead < 0 && nErr == ESRCH);
  szStat[nRead] = '\0';
  const char* pszField = strrchr(szStat, ')');  // the name in parentheses may hold anything
  if (pszField == nullptr || pszField[1] != ' ') return true;
  if (pszField[2] == 'Z' || pszField[2] == 'X') return false;
  // The state is field 3; the start time field 22.
  pszField += 2;
  for (int nField = 3; nField < 22 && pszField != nullptr; ++nField) {
    pszField = strchr(pszField, ' ');
    if (pszField != nullptr) ++pszField;
  }
  if (pszField != nullptr) *puStartTicks = strtoull(pszField, nullptr, 10);
  return true;
}

void static_Stamp_Self(MySysProcessStamp* pStamp) {
  pStamp->nPid = static_cast<int32_t>(getpid());
  pStamp->uReserved = 0;
  static_Proc_Read(getpid(), &pStamp->uStartTicks);
}

// Whether the process of the stamp still lives: its pid taken by a process
// that started at another time does not count.
bool static_Stamp_Alive(const MySysProcessStamp& tStamp) {
  uint64_t uStart = 0;
  if (!static_Proc_Read(tStamp.nPid, &uStart)) return false;
  return tStamp.uStartTicks == 0 || uStart == 0 || uStart == tStamp.uStartTicks;
}

// ------------------------------------------------------------- table objects

// Only what root made, owns and keeps owner-only can be the server's: a
// user who is not root can make objects under the keys while no server
// runs, and hand them to root afterwards, but never change their creator.
bool static_Perm_Trusted(const struct ipc_perm& tPerm) {
  return tPerm.uid == 0 && tPerm.cuid == 0 && (tPerm.mode & 0777) == kMySysIpcMode;
}

// Results of the checks below.
constexpr int kObjTrusted = 0;
constexpr int kObjForeign = -1;  // its owner in the text
constexpr int kObjGone = -2;

int static_Perm_Verdict(const struct ipc_perm& tPerm, bool bShapeOk, const char* pszWhat, char* pszWhy, size_t nSize) {
  if (static_Perm_Trusted(tPerm) && bShapeOk) return kObjTrusted;
  snprintf(pszWhy, nSize, "%s owner uid %u, creator uid %u, mode %03o%s", pszWhat, static_cast<unsigned>(tPerm.uid),
           static_cast<unsigned>(tPerm.cuid), static_cast<unsigned>(tPerm.mode & 0777),
           bShapeOk ? "" : ", not the table's size");
  return kObjForeign;
}

int static_Shm_Check(int nShmId, char* pszWhy, size_t nSize, struct shmid_ds* pInfo) {
  if (shmctl(nShmId, IPC_STAT, pInfo) != 0) {
    snprintf(pszWhy, nSize, "segment: %s", strerror(errno));
    return errno == EIDRM || errno == EINVAL ? kObjGone : kObjForeign;
  }
  return static_Perm_Verdict(pInfo->shm_perm, pInfo->shm_segsz == sizeof(CommandTable), "segment", pszWhy, nSize);
}

int static_Sem_Check(int nSemId, char* pszWhy, size_t nSize) {
  struct semid_ds tInfo;
  if (semctl(nSemId, 0, IPC_STAT, &tInfo) != 0) {
    snprintf(pszWhy, nSize, "semaphore: %s", strerror(errno));
    return errno == EIDRM || errno == EINVAL ? kObjGone : kObjForeign;
  }
  return static_Perm_Verdict(tInfo.sem_perm, tInfo.sem_nsems == 1, "semaphore", pszWhy, nSize);
}

// The server of a root-made segment, from its stamp; a server that has made
// the segment and not yet stamped it is its creator. -1 for a segment that
// is gone or not root's.
int static_Table_ReadServer(int nShmId, MySysProcessStamp* pServer) {
  char szWhy[kOwnerTextMax];
  struct shmid_ds tInfo;
  if (static_Shm_Check(nShmId, szWhy, sizeof(szWhy), &tInfo) != kObjTrusted) return -1;
  void* pAddr = shmat(nShmId, nullptr, SHM_RDONLY);
  if (pAddr == reinterpret_cast<void*>(-1)) return -1;
  *pServer = static_cast<const CommandTable*>(pAddr)->tServer;
  shmdt(pAddr);
  if (pServer->nPid <= 0) *pServer = {static_cast<int32_t>(tInfo.shm_cpid), 0, 0};
  return 0;
}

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

// Client side, before each use: the keys of the server file as it is now,
// unless the keys in use still lead to a live server. -1 when neither works.
int static_Keys_Pick() {
  Common_LockGuard tGuard(static_Table_Lock());
  TableKeys tNow;
  int nNow = static_Keys_Make(&tNow);
  if (g_tTableKeys.nShm != -1 && (nNow != 0 || tNow.nShm != g_tTableKeys.nShm)) {
    int nShmId = shmget(g_tTableKeys.nShm, 0, 0);
    MySysProcessStamp tServer;
    if (nShmId != -1 && static_Table_ReadServer(nShmId, &tServer) == 0 && static_Stamp_Alive(tServer)) return 0;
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
  int nSemId = semget(nSemKey, 0, 0);
  if (nSemId == -1) {
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("create semaphore error.\n");
    return kEnterNoTable;
  }
  // Checked before anything is read or written: a table that is not root's
  // may belong to anybody, who would read the command lines and answer them.
  char szWhy[kOwnerTextMax];
  struct shmid_ds tInfo;
  int nShm = static_Shm_Check(nShmId, szWhy, sizeof(szWhy), &tInfo);
  int nSem = nShm == kObjTrusted ? static_Sem_Check(nSemId, szWhy, sizeof(szWhy)) : kObjTrusted;
  if (nShm != kObjTrusted || nSem != kObjTrusted) {
    Common_Lock_Unlock(static_Table_Lock());
    if (nShm == kObjGone || nSem == kObjGone)
      TABLE_LOG_ERR("command server not running: command table removed (%s)\n", szWhy);
    else
      TABLE_LOG_ERR("foreign command table refused (%s)\n", szWhy);
    return kEnterNoTable;
  }
  void* pAddr = shmat(nShmId, nullptr, 0);
  if (pAddr == reinterpret_cast<void*>(-1)) {
    int nErr = errno;
    Common_Lock_Unlock(static_Table_Lock());
    TABLE_LOG_ERR("attach shared momery error.\n");
    return nErr == EIDRM || nErr == EINVAL ? kEnterNoTable : kEnterBusy;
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

// Under the semaphore: gives back every slot whose client is gone and whose
// command is not running (a running one is given back once it has ended).
// The number of slots given back.
int static_Table_Reclaim(CommandTable* pTable) {
  int nFreed = 0;
  for (int i = 0; i < kMySysSlotCount; ++i) {
    CommandSlot* pSlot = &pTable->aSlots[i];
    if (pSlot->nFree != 0 || pSlot->nState == MYSYS_SLOT_RUNNING || pTable->aClient[i].nPid <= 0) continue;
    if (static_Stamp_Alive(pTable->aClient[i])) continue;
    pSlot->nState = MYSYS_SLOT_IDLE;
    pSlot->nFree = 1;
    ++nFreed;
  }
  return nFreed;
}

int static_Table_FirstFree(const CommandTable* pTable) {
  for (int i = 0; i < kMySysSlotCount; ++i) {
    if (pTable->aSlots[i].nFree == 1) return i;
  }
  return -1;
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
  MySysProcessStamp tSelf;
  static_Stamp_Self(&tSelf);

  SystemSemCtx tCtx;
  if (static_Keys_Pick() != 0 || static_Table_Enter(&tCtx) != kEnterOk) {
    COMMON_LOG_ERR("sys cmd sem fail. cmd=%s\n", szProgram);
    return -1;
  }
  MySysProcessStamp tServer = tCtx.pTable->tServer;
  if (!static_Stamp_Alive(tServer)) {
    static_Table_Leave(&tCtx);
    COMMON_LOG_ERR("command server (pid %d) is not running, cmd=%s not run\n", static_cast<int>(tServer.nPid),
                   szProgram);
    return -1;
  }
  int nIndex = static_Table_FirstFree(tCtx.pTable);
  int nFreed = 0;
  if (nIndex < 0) {
    nFreed = static_Table_Reclaim(tCtx.pTable);
    nIndex = static_Table_FirstFree(tCtx.pTable);
  }
  if (nIndex < 0) {
    static_Table_Leave(&tCtx);
    COMMON_LOG_ERR("command table full (%d commands outstanding), cmd=%s not run\n", kMySysSlotCount, szProgram);
    return -1;
  }
  CommandSlot* pSlot = &tCtx.pTable->aSlots[nIndex];
  pSlot->nFree = 0;
  pSlot->nTimedOut = 0;
  pSlot->nResult = 0;
  memcpy(pSlot->szCommand, pszCmd, nLen + 1);
  uint32_t uGen = ++tCtx.pTable->aGeneration[nIndex];
  tCtx.pTable->aClient[nIndex] = tSelf;
  pSlot->nState = MYSYS_SLOT_SUBMITTED;
  int nShmId = tCtx.nShmId;
  static_Table_Leave(&tCtx);
  if (nFreed > 0) COMMON_LOG_WARN("command table was full: %d slots of clients that are gone given back\n", nFreed);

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
        if (nResult == kNotStartedResult) COMMON_LOG_ERR("command server could not start cmd=%s\n", szProgram);
        return nResult;
      }
      static_Table_Leave(&tCtx);
    }
    if (++nPolls % kAliveCheckPolls == 0 && !static_Stamp_Alive(tServer)) {
      static_Slot_Abandon(nShmId, nIndex, uGen);
      COMMON_LOG_ERR("command server (pid %d) ended before cmd=%s finished\n", static_cast<int>(tServer.nPid),
                     szProgram);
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

// The command process: a process group of its own, so that the time limit
// ends whatever the shell started; then the shell. It waits for nothing
// before its exec. When the exec fails its errno goes to fdExec.
[[noreturn]] void static_Server_RunCommand(const char* pszCmd, int fdExec) {
  setpgid(0, 0);
  execl("/bin/sh", "sh", "-c", pszCmd, static_cast<char*>(nullptr));
  int nErr = errno;
  ssize_t nSent = write(fdExec, &nErr, sizeof(nErr));
  (void)nSent;  // unsent, the dispatcher takes the shell's exit status 127 as the command's own
  _exit(kExecFailedStatus);
}

// Marks slot nIndex finished if it still holds the command of uGen. The
// table may be held for longer than one bounded take: the client waits for
// this report, so it is tried again until the table is gone or the client
// has given up.
void static_Server_Report(int nIndex, uint32_t uGen, bool bTimedOut, bool bNotStarted) {
  int64_t nStart = Common_GetTickMs();
  bool bTold = false;
  for (;;) {
    SystemSemCtx tCtx;
    int nEnter = static_Table_Enter(&tCtx);
    if (nEnter == kEnterOk) {
      if (static_Slot_Holds(tCtx, nIndex, uGen)) {
        CommandSlot* pSlot = &tCtx.pTable->aSlots[nIndex];
        if (bTimedOut) pSlot->nTimedOut = 1;
        if (bNotStarted) pSlot->nResult = kNotStartedResult;
        pSlot->nState = MYSYS_SLOT_FINISHED;
      }
      static_Table_Leave(&tCtx);
      return;
    }
    if (nEnter == kEnterNoTable) return;  // the server stopped: nobody waits for this
    if (Common_GetTickMs() - nStart >= kMySysCmdWaitMaxMs) {
      COMMON_LOG_ERR("command index %d ended; the command table stayed busy, end not reported\n", nIndex);
      return;
    }
    if (!bTold) {
      COMMON_LOG_ERR("command index %d ended; the command table is busy, still trying to report it\n", nIndex);
      bTold = true;
    }
    MySys_USleep(kMySysCmdPollMs * 1000u);  // a failed attach returns at once
  }
}

// The dispatcher process: runs the command line (copied out of the slot by
// the server), kills its whole process group after the time limit, and
// reports the end.
[[noreturn]] void static_Server_Dispatch(int nIndex, uint32_t uGen, const char* pszCmd) {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  int aExec[2] = {-1, -1};
  bool bNotStarted = pipe2(aExec, O_CLOEXEC) != 0;
  pid_t nChild = bNotStarted ? -1 : fork();
  if (nChild == 0) {
    close(aExec[0]);
    static_Server_RunCommand(pszCmd, aExec[1]);
  }
  // Also here: the limit may come before the child has run at all.
  if (nChild > 0) setpgid(nChild, nChild);
  if (aExec[1] >= 0) close(aExec[1]);
  bool bTimedOut = false;
  bNotStarted = bNotStarted || nChild < 0;
  if (nChild > 0) {
    int nMaxPolls = g_nServerMaxPolls.load();
    for (int nPolls = 0;; ++nPolls) {
      pid_t nDone = waitpid(nChild, nullptr, WNOHANG);
      if (nDone == nChild || (nDone < 0 && errno != EINTR)) break;
      if (nPolls >= nMaxPolls) {
        printf("\n[sysinit]command index %d executing time out!\n", nIndex);
        fflush(stdout);
        kill(-nChild, SIGKILL);
        kill(nChild, SIGKILL);
        while (waitpid(nChild, nullptr, 0) < 0 && errno == EINTR) {
        }
        bTimedOut = true;
        break;
      }
      MySys_USleep(kMySysCmdPollMs * 1000u);
    }
    // The child has ended: its end of the pipe is closed, by the exec or by its exit.
    int nErr = 0;
    if (read(aExec[0], &nErr, sizeof(nErr)) == static_cast<ssize_t>(sizeof(nErr))) {
      COMMON_LOG_ERR("command index %d: /bin/sh not started: %s\n", nIndex, strerror(nErr));
      bNotStarted = true;
    }
  } else {
    COMMON_LOG_ERR("command index %d not started: %s\n", nIndex, strerror(errno));
  }
  if (aExec[0] >= 0) close(aExec[0]);
  static_Server_Report(nIndex, uGen, bTimedOut, bNotStarted);
  _exit(0);
}

// Before a fresh table is made: -1 when a live server serves the table under
// the keys; else whatever is there goes, stale or not root's. The semaphore
// is looked at first: a server makes its segment before its semaphore, so
// a semaphore seen before the segment check is never a live server's unless
// that check sees its segment.
int static_Server_ClearOld(const TableKeys& tKeys) {
  int nSemId = semget(tKeys.nSem, 0, 0);
  int nShmId = shmget(tKeys.nShm, 0, 0);
  char szWhy[kOwnerTextMax];
  if (nShmId != -1) {
    struct shmid_ds tInfo;
    int nVerdict = static_Shm_Check(nShmId, szWhy, sizeof(szWhy), &tInfo);
    MySysProcessStamp tServer;
    if (nVerdict == kObjTrusted && static_Table_ReadServer(nShmId, &tServer) == 0 && tServer.nPid != getpid() &&
        static_Stamp_Alive(tServer)) {
      COMMON_LOG_ERR("command server already running (pid %d)\n", static_cast<int>(tServer.nPid));
      return -1;
    }
    if (nVerdict == kObjForeign) COMMON_LOG_ERR("foreign command table removed (%s)\n", szWhy);
    shmctl(nShmId, IPC_RMID, nullptr);
  }
  if (nSemId != -1) {
    if (static_Sem_Check(nSemId, szWhy, sizeof(szWhy)) == kObjForeign)
      COMMON_LOG_ERR("foreign command table semaphore removed (%s)\n", szWhy);
    semctl(nSemId, 0, IPC_RMID);
  }
  return 0;
}

// Makes the table: the segment, stamped with this server at once so that
// another server starting meanwhile sees who serves it, all slots free; then
// the semaphore. Objects made under the keys in between by anybody else are
// removed and the table made again. 0, or -1 after logging why.
int static_Server_MakeTable(const TableKeys& tKeys, int* pnShmId, int* pnSemId) {
  for (int nTry = 0; nTry < kServerStartTries; ++nTry) {
    if (static_Server_ClearOld(tKeys) != 0) return -1;
    int nShmId = shmget(tKeys.nShm, sizeof(CommandTable), IPC_CREAT | IPC_EXCL | kMySysIpcMode);
    if (nShmId == -1 && errno == EEXIST) continue;
    if (nShmId == -1) {
      SERVER_LOG(COMMON_LOG_LEVEL_ERROR, "[ERROR]", "create shared momery error.\n");
      return -1;
    }
    void* pAddr = shmat(nShmId, nullptr, 0);
    if (pAddr == reinterpret_cast<void*>(-1)) {
      SERVER_LOG(COMMON_LOG_LEVEL_INFO, "[INFO ]", "attach shared momery error.\n");
      shmctl(nShmId, IPC_RMID, nullptr);
      return -1;
    }
    CommandTable* pTable = static_cast<CommandTable*>(pAddr);
    static_Stamp_Self(&pTable->tServer);
    for (int i = 0; i < kMySysSlotCount; ++i) {
      pTable->aSlots[i].nFree = 1;
      pTable->aSlots[i].nState = MYSYS_SLOT_IDLE;
    }
    shmdt(pAddr);
    int nSemId = semget(tKeys.nSem, 1, IPC_CREAT | IPC_EXCL | kMySysIpcMode);
    if (nSemId == -1 && errno == EEXIST) {
      shmctl(nShmId, IPC_RMID, nullptr);
      continue;
    }
    // The value is set, not given: a give with SEM_UNDO would be taken back
    // when this process ends and leave clients blocked on a 0.
    if (nSemId == -1 || semctl(nSemId, 0, SETVAL, 1) != 0) {
      Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, __LINE__, "sem", "[ERROR]",
                       "create semaphore error.\n");
      SERVER_LOG(COMMON_LOG_LEVEL_ERROR, "[ERROR]", "create semaphore error.\n");
      shmctl(nShmId, IPC_RMID, nullptr);
      if (nSemId != -1) semctl(nSemId, 0, IPC_RMID);
      return -1;
    }
    *pnShmId = nShmId;
    *pnSemId = nSemId;
    return 0;
  }
  COMMON_LOG_ERR("command table keys taken again while the table was made, %d times: not started\n", kServerStartTries);
  return -1;
}

// The command line of the slot being started, copied under the semaphore:
// the dispatcher forked after it has its own copy.
char g_szStarting[kMySysCmdMax];

// One cycle: gives back slots of clients that are gone (every
// kReclaimCycles), and starts the first submitted command whose client still
// lives; one whose client is gone is given back unrun.
void static_Server_Cycle(unsigned uCycle) {
  SystemSemCtx tCtx;
  if (static_Table_Enter(&tCtx) != kEnterOk) return;
  if (uCycle % kReclaimCycles == 0) static_Table_Reclaim(tCtx.pTable);
  int nIndex = -1;
  for (int i = 0; i < kMySysSlotCount && nIndex < 0; ++i) {
    CommandSlot* pSlot = &tCtx.pTable->aSlots[i];
    if (pSlot->nState != MYSYS_SLOT_SUBMITTED) continue;
    if (tCtx.pTable->aClient[i].nPid > 0 && !static_Stamp_Alive(tCtx.pTable->aClient[i])) {
      pSlot->nState = MYSYS_SLOT_IDLE;
      pSlot->nFree = 1;
      continue;
    }
    nIndex = i;
  }
  if (nIndex < 0) {
    static_Table_Leave(&tCtx);
    return;
  }
  uint32_t uGen = tCtx.pTable->aGeneration[nIndex];
  CommandSlot* pSlot = &tCtx.pTable->aSlots[nIndex];
  memcpy(g_szStarting, pSlot->szCommand, sizeof(g_szStarting));
  g_szStarting[sizeof(g_szStarting) - 1] = '\0';
  pSlot->nState = MYSYS_SLOT_RUNNING;
  static_Table_Leave(&tCtx);
  fflush(stdout);
  pid_t nPid = fork();
  if (nPid == 0) static_Server_Dispatch(nIndex, uGen, g_szStarting);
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
  {
    // Every access of this server and its children uses the keys of its start.
    Common_LockGuard tGuard(static_Table_Lock());
    g_tTableKeys = tKeys;
  }
  // A fresh table each start: a stale one may carry another mode or owner,
  // and its slots belong to commands nobody will finish.
  int nShmId = -1, nSemId = -1;
  if (static_Server_MakeTable(tKeys, &nShmId, &nSemId) != 0) return -1;
  prctl(PR_SET_NAME, "MySys_ServerStart", 0, 0, 0);

  for (unsigned uCycle = 1; g_nServerStop.load() == 0; ++uCycle) {
    static_Server_Cycle(uCycle);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    MySys_USleep(kServerCycleUs);
  }
  // Clients then fail at once instead of waiting for a server that is gone.
  if (shmget(tKeys.nShm, 0, 0) == nShmId) shmctl(nShmId, IPC_RMID, nullptr);
  if (semget(tKeys.nSem, 0, 0) == nSemId) semctl(nSemId, 0, IPC_RMID);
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
