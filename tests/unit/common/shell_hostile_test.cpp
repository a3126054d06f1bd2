// The command server and its clients against what a local user, a dead
// process or a stuck one can do to them: a table squatted under its keys by
// a user who is not root, a reused server pid, clients killed with their
// commands outstanding, a command whose children outlive its limit, and the
// table held while a command starts and ends.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/shell.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/unit/common/shell_fixture.h"

namespace {

using namespace shelltest;

// The local user who is not root: an account added to a private copy of
// /etc/passwd bound over the original, in the sandbox's mount namespace only.
constexpr const char* kUserName = "camlocal";
constexpr uid_t kUserId = 4242;

uid_t LocalUser() {
  if (struct passwd* pEntry = getpwnam(kUserName)) return pEntry->pw_uid;
  const std::string sCopy = "/tmp/passwd.local-user";
  WriteText(sCopy, ReadFile("/etc/passwd") + kUserName + ":x:" + std::to_string(kUserId) + ":" +
                       std::to_string(kUserId) + "::/tmp:/bin/sh\n");
  if (mount(sCopy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 0;
  struct passwd* pEntry = getpwnam(kUserName);
  return pEntry != nullptr ? pEntry->pw_uid : 0;
}

// Runs a command line through the server in a thread; whether it ended
// within the hang guard, and its result. A client that still waits is let
// go by taking the table away.
struct ClientRun {
  bool bEnded;
  int nResult;
};
ClientRun RunClient(const std::string& sCmd) {
  std::atomic<int> nResult{99};
  std::thread tClient([&] { nResult = MySys_Cmd(sCmd.c_str()); });
  bool bEnded = WaitFor([&] { return nResult.load() != 99; });
  if (!bEnded) RemoveTable();
  tClient.join();
  return {bEnded, nResult.load()};
}

struct IpcOwner {
  uid_t nUid;
  uid_t nCuid;
  unsigned uMode;
  pid_t nCpid;
};
IpcOwner SegmentOwner() {
  struct shmid_ds tInfo;
  if (shmctl(TableShmId(), IPC_STAT, &tInfo) != 0) return {99, 99, 0, 0};
  return {tInfo.shm_perm.uid, tInfo.shm_perm.cuid, tInfo.shm_perm.mode & 0777u, tInfo.shm_cpid};
}
IpcOwner SemaphoreOwner() {
  struct semid_ds tInfo;
  if (semctl(TableSemId(), 0, IPC_STAT, &tInfo) != 0) return {99, 99, 0, 0};
  return {tInfo.sem_perm.uid, tInfo.sem_perm.cuid, tInfo.sem_perm.mode & 0777u, 0};
}

// ---------------------------------------------------------------- squatter

// What the local user makes under the table's keys while no server runs.
struct SquatPlan {
  const char* pszName;
  bool bSegment;
  bool bSemaphore;
  bool bGivenToRoot;  // then handed to uid 0 with mode 0600 (IPC_SET): only the creator tells
};

// The user's process: makes the objects, then serves its table as a server
// would, writing every command line it is handed into /tmp/squatted and
// marking it finished with result 0, until the test ends it.
void SquatAndServe(const SquatPlan& tPlan, uid_t nUid, key_t nShmKey, key_t nSemKey, int fdReady, int fdStop) {
  int fdEvidence = open("/tmp/squatted", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (setgroups(0, nullptr) != 0 || setgid(nUid) != 0 || setuid(nUid) != 0 || getuid() == 0) _exit(1);
  CommandTable* pTable = nullptr;
  int nShmId = -1;
  if (tPlan.bSegment) {
    nShmId = shmget(nShmKey, sizeof(CommandTable), IPC_CREAT | IPC_EXCL | 0666);
    void* pAddr = nShmId == -1 ? reinterpret_cast<void*>(-1) : shmat(nShmId, nullptr, 0);
    if (pAddr == reinterpret_cast<void*>(-1)) _exit(1);
    pTable = static_cast<CommandTable*>(pAddr);
    for (CommandSlot& tSlot : pTable->aSlots) tSlot.nFree = 1;
  }
  int nSemId = -1;
  if (tPlan.bSemaphore) {
    nSemId = semget(nSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (nSemId == -1 || semctl(nSemId, 0, SETVAL, 1) != 0) _exit(1);
  }
  if (tPlan.bGivenToRoot) {
    struct shmid_ds tShm;
    struct semid_ds tSem;
    if (nShmId != -1 && shmctl(nShmId, IPC_STAT, &tShm) == 0) {
      tShm.shm_perm.uid = 0;
      tShm.shm_perm.gid = 0;
      tShm.shm_perm.mode = 0600;
      if (shmctl(nShmId, IPC_SET, &tShm) != 0) _exit(1);
    }
    if (nSemId != -1 && semctl(nSemId, 0, IPC_STAT, &tSem) == 0) {
      tSem.sem_perm.uid = 0;
      tSem.sem_perm.gid = 0;
      tSem.sem_perm.mode = 0600;
      if (semctl(nSemId, 0, IPC_SET, &tSem) != 0) _exit(1);
    }
  }
  if (TestChild::Ready(fdReady) != 0) _exit(1);
  while (!TestChild::Ended(fdStop, static_cast<int>(kMySysCmdPollMs))) {
    for (int i = 0; pTable != nullptr && i < kMySysSlotCount; ++i) {
      CommandSlot& tSlot = pTable->aSlots[i];
      if (tSlot.nState != MYSYS_SLOT_SUBMITTED) continue;
      size_t nLen = strnlen(tSlot.szCommand, sizeof(tSlot.szCommand));
      if (write(fdEvidence, tSlot.szCommand, nLen) < 0 || write(fdEvidence, "\n", 1) < 0) _exit(1);
      tSlot.nResult = 0;
      tSlot.nState = MYSYS_SLOT_FINISHED;
    }
  }
}

// Whether the squatted segment holds no command: every slot free, idle and empty.
bool SegmentUntouched() {
  int nShmId = TableShmId();
  void* pAddr = nShmId == -1 ? reinterpret_cast<void*>(-1) : shmat(nShmId, nullptr, SHM_RDONLY);
  if (pAddr == reinterpret_cast<void*>(-1)) return false;
  const CommandTable* pTable = static_cast<const CommandTable*>(pAddr);
  bool bUntouched = true;
  for (const CommandSlot& tSlot : pTable->aSlots) {
    bUntouched = bUntouched && tSlot.nFree == 1 && tSlot.nState == MYSYS_SLOT_IDLE &&
                 std::all_of(tSlot.szCommand, tSlot.szCommand + sizeof(tSlot.szCommand), [](char c) { return c == 0; });
  }
  shmdt(pAddr);
  return bUntouched;
}

TEST_F(ShellTest, TableSquattedByALocalUserIsRefusedByClientsAndTakenBackByTheServer) {
  uid_t nUser = LocalUser();
  ASSERT_NE(0u, nUser) << "no local user";
  const SquatPlan aPlans[] = {
      {"segment and semaphore, world-writable", true, true, false},
      {"segment and semaphore, handed to root", true, true, true},
      {"semaphore only", false, true, false},
  };
  const std::string sSecretCmd = "ftpget -u admin -p s3cret 192.0.2.1 /dev/updatefile fw.bin";
  for (const SquatPlan& tPlan : aPlans) {
    SCOPED_TRACE(tPlan.pszName);
    ClearLog();
    unlink("/tmp/sysinit.out");
    // The keys are the server's (any user reads them in /proc/sysvipc); the
    // server stops, and the user makes the objects first.
    Server tFirst;
    ASSERT_TRUE(tFirst.Start());
    ASSERT_EQ(0, tFirst.Stop());
    TestChild tSquatter;
    key_t nShmKey = TableShmKey(), nSemKey = TableSemKey();
    ASSERT_TRUE(tSquatter.Start(
        [&](int fdReady, int fdStop) { SquatAndServe(tPlan, nUser, nShmKey, nSemKey, fdReady, fdStop); }));
    if (tPlan.bSegment) {
      IpcOwner tOwner = SegmentOwner();
      EXPECT_EQ(nUser, tOwner.nCuid);
      EXPECT_EQ(tPlan.bGivenToRoot ? 0u : nUser, tOwner.nUid);

      // A root client writes nothing into the user's table and fails the command.
      ClientRun tRun = RunClient(sSecretCmd);
      EXPECT_TRUE(tRun.bEnded);
      EXPECT_EQ(-1, tRun.nResult);
      EXPECT_TRUE(Contains(LogText(), "foreign command table refused")) << LogText();
      EXPECT_FALSE(Contains(LogText(), "s3cret"));
      EXPECT_TRUE(SegmentUntouched());
    }

    // The server, started again, removes the user's objects and makes its own.
    Server tServer;
    ASSERT_TRUE(tServer.Start({}, "/tmp/sysinit.out")) << ReadFile("/tmp/sysinit.out");
    IpcOwner tShm = SegmentOwner(), tSem = SemaphoreOwner();
    EXPECT_EQ(0u, tShm.nUid);
    EXPECT_EQ(0u, tShm.nCuid);
    EXPECT_EQ(0600u, tShm.uMode);
    EXPECT_EQ(tServer.Pid(), tShm.nCpid);
    EXPECT_EQ(0u, tSem.nUid);
    EXPECT_EQ(0u, tSem.nCuid);
    EXPECT_EQ(0600u, tSem.uMode);
    EXPECT_TRUE(Contains(ReadFile("/tmp/sysinit.out"), "foreign command table")) << ReadFile("/tmp/sysinit.out");
    EXPECT_TRUE(Contains(ReadFile("/tmp/sysinit.out"), "removed")) << ReadFile("/tmp/sysinit.out");
    EXPECT_EQ(0, MySys_Cmd("echo ran >> /tmp/after"));
    EXPECT_EQ("ran\n", ReadFile("/tmp/after"));
    unlink("/tmp/after");
    EXPECT_EQ("", ReadFile("/tmp/squatted"));  // the user never saw a command
    EXPECT_EQ(0, tServer.Stop());
  }
}

// --------------------------------------------------------------- PID reuse

// Gives pid nPid, just freed in the sandbox's PID namespace, to a process of
// the test's own named like the server. Whether it has it.
bool TakePid(pid_t nPid, TestChild* pImpostor) {
  constexpr int kTries = 100;  // another fork may take the pid first
  for (int nTry = 0; nTry < kTries; ++nTry) {
    FILE* pLast = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (pLast == nullptr) return false;
    fprintf(pLast, "%d", static_cast<int>(nPid - 1));
    fclose(pLast);
    bool bStarted = pImpostor->Start([](int fdReady, int fdStop) {
      prctl(PR_SET_NAME, "MySys_ServerStart", 0, 0, 0);
      if (TestChild::Ready(fdReady) == 0) TestChild::WaitForEnd(fdStop);
    });
    if (bStarted && pImpostor->Pid() == nPid) return true;
    pImpostor->Stop();
  }
  return false;
}

// Clock ticks since boot, the unit of a process's start time in /proc/PID/stat.
int64_t BootTicks() {
  struct timespec tNow;
  clock_gettime(CLOCK_BOOTTIME, &tNow);
  int64_t nTick = sysconf(_SC_CLK_TCK);
  return static_cast<int64_t>(tNow.tv_sec) * nTick + tNow.tv_nsec / (1000000000 / nTick);
}
int64_t StartTicks(pid_t nPid) {
  std::string sStat = ReadFile("/proc/" + std::to_string(nPid) + "/stat");
  size_t nPos = sStat.rfind(')');
  for (int nField = 2; nField < 22 && nPos != std::string::npos; ++nField) nPos = sStat.find(' ', nPos + 1);
  return nPos == std::string::npos ? -1 : std::stoll(sStat.substr(nPos + 1));
}

// Starts a server, kills it (its table stays) and gives its pid to an
// impostor; the dead server's pid, or -1. The impostor starts in a later
// clock tick than the server: one of the same tick cannot be told apart
// (nor can anybody but root pick a pid that soon after its last use).
pid_t ServerDeadAndPidReused(Server* pServer, TestChild* pImpostor) {
  if (!pServer->Start()) return -1;
  pid_t nDead = pServer->Pid();
  int64_t nStart = StartTicks(nDead);
  if (nStart < 0 || !WaitFor([&] { return BootTicks() > nStart + 1; })) return -1;
  pServer->Kill();
  if (TableShmId() == -1 || !TakePid(nDead, pImpostor)) return -1;
  return nDead;
}

TEST_F(ShellTest, ReusedServerPidNeitherHoldsClientsNorStopsTheNextServer) {
  // A client meets the dead server's table: it fails at once.
  Server tServer;
  TestChild tImpostor;
  pid_t nDead = ServerDeadAndPidReused(&tServer, &tImpostor);
  ASSERT_NE(-1, nDead);
  ClientRun tRun = RunClient("echo ran >> /tmp/after");
  EXPECT_TRUE(tRun.bEnded);
  EXPECT_EQ(-1, tRun.nResult);
  EXPECT_TRUE(Contains(LogText(), "command server (pid " + std::to_string(nDead) + ") is not running")) << LogText();
  EXPECT_FALSE(Exists("/tmp/after"));
  tImpostor.Stop();

  // The next server starts over the dead one's table.
  nDead = ServerDeadAndPidReused(&tServer, &tImpostor);
  ASSERT_NE(-1, nDead);
  unlink("/tmp/sysinit.out");
  EXPECT_TRUE(tServer.Start({}, "/tmp/sysinit.out")) << ReadFile("/tmp/sysinit.out");
  EXPECT_EQ(0, MySys_Cmd("echo ran >> /tmp/after"));
  EXPECT_EQ("ran\n", ReadFile("/tmp/after"));

  // A live server is still told apart: a second one refuses.
  Server tSecond;
  unlink("/tmp/sysinit.out");
  EXPECT_FALSE(tSecond.Start({}, "/tmp/sysinit.out"));
  EXPECT_TRUE(Contains(ReadFile("/tmp/sysinit.out"), "already running (pid " + std::to_string(tServer.Pid()) + ")"))
      << ReadFile("/tmp/sysinit.out");
}

// ------------------------------------------------------------ dead clients

// Stops every process of aPids at a moment none of them holds the table's
// semaphore.
bool StopAllOutsideTheTable(const std::vector<pid_t>& aPids) {
  return WaitFor([&] {
    for (pid_t nPid : aPids) kill(nPid, SIGSTOP);
    for (pid_t nPid : aPids) {
      while (waitpid(nPid, nullptr, WUNTRACED) < 0 && errno == EINTR) {
      }
    }
    if (semctl(TableSemId(), 0, GETVAL) == 1) return true;
    for (pid_t nPid : aPids) kill(nPid, SIGCONT);
    return false;
  });
}

TEST_F(ShellTest, SlotsOfKilledClientsAreReclaimedAndOnlyACommandTheyLeftRunning) {
  const struct {
    const char* pszName;
    bool bKilledAfterFinish;  // else killed while their commands wait to start
  } aCases[] = {{"killed while submitted", false}, {"killed after their commands finished", true}};
  for (const auto& tCase : aCases) {
    SCOPED_TRACE(tCase.pszName);
    ClearLog();
    unlink("/tmp/dead");
    Server tServer;
    ASSERT_TRUE(tServer.Start());
    ASSERT_TRUE(tServer.Pause());
    std::vector<pid_t> aClients;
    for (int i = 0; i < kMySysSlotCount; ++i) {
      pid_t nPid = fork();
      if (nPid == 0) {
        std::string sCmd = "echo " + std::to_string(i) + " >> /tmp/dead";
        _exit(MySys_Cmd(sCmd.c_str()) == 0 ? 0 : 1);
      }
      ASSERT_GT(nPid, 0);
      aClients.push_back(nPid);
    }
    ASSERT_TRUE(WaitFor([] { return CountTaken() == kMySysSlotCount; }));
    if (tCase.bKilledAfterFinish) {
      ASSERT_TRUE(StopAllOutsideTheTable(aClients));
      tServer.Resume();
      ASSERT_TRUE(WaitFor([] { return CountInState(MYSYS_SLOT_FINISHED) == kMySysSlotCount; }));
    }
    for (pid_t nPid : aClients) kill(nPid, SIGKILL);
    for (pid_t nPid : aClients) waitpid(nPid, nullptr, 0);
    tServer.Resume();

    int64_t nStart = Common_GetTickMs();
    ClientRun tRun = RunClient("echo after >> /tmp/after");
    int64_t nTook = Common_GetTickMs() - nStart;
    EXPECT_TRUE(tRun.bEnded);
    EXPECT_EQ(0, tRun.nResult) << LogText();
    EXPECT_EQ("after\n", ReadFile("/tmp/after"));
    unlink("/tmp/after");
    EXPECT_TRUE(WaitFor([] { return CountTaken() == 0; }));  // the server frees the rest
    // A command whose client had gone before it started never runs; one that
    // ran did so once.
    std::map<int, int> tRan;
    for (const std::string& sLine : ReadLines("/tmp/dead")) tRan[std::stoi(sLine)]++;
    if (tCase.bKilledAfterFinish) {
      EXPECT_EQ(static_cast<size_t>(kMySysSlotCount), tRan.size());
      for (const auto& tEntry : tRan) EXPECT_EQ(1, tEntry.second) << "command " << tEntry.first;
    } else {
      EXPECT_TRUE(tRan.empty()) << ReadFile("/tmp/dead");
    }
    printf("%s: the next command took %lld ms\n", tCase.pszName, static_cast<long long>(nTook));
  }
}

// ---------------------------------------------------------- process group

TEST_F(ShellTest, CommandLimitEndsTheCommandsChildrenToo) {
  // As an update runs "upflash ...; rm ...": the shell waits for a child of
  // its own, which records its pid and sleeps past the hang guard.
  const std::string sCmd = "sh -c 'echo $$ > /tmp/grandchild; exec sleep " + std::to_string(HangGuardMs() / 1000 + 5) +
                           "'; echo after >> /tmp/after";
  // The limit must pass after the child has started: a tree too slow for
  // one limit gets a longer one.
  pid_t nGrandchild = -1;
  for (int nLimitMs = 500; nGrandchild <= 0 && nLimitMs < HangGuardMs(); nLimitMs *= 4) {
    Server tServer;
    ASSERT_TRUE(tServer.Start({"--command-limit-ms", std::to_string(nLimitMs)}, "/tmp/sysinit.out"));
    EXPECT_EQ(-2, MySys_Cmd(sCmd.c_str()));
    std::string sPid = ReadFile("/tmp/grandchild");
    if (!sPid.empty()) nGrandchild = static_cast<pid_t>(std::stol(sPid));
    EXPECT_EQ(0, tServer.Stop());
  }
  ASSERT_GT(nGrandchild, 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(nGrandchild); }));
  EXPECT_FALSE(Exists("/tmp/after"));  // the rest of the line never ran
  if (!ProcessGone(nGrandchild)) kill(nGrandchild, SIGKILL);
}

// ------------------------------------------------------- table held around

TEST_F(ShellTest, CommandRunsAndIsReportedThoughTheTableIsHeldPastItsBound) {
  Server tServer;
  ASSERT_TRUE(tServer.Start({}, "/tmp/sysinit.out"));
  std::atomic<int> nResult{99};
  // The command stays running until the test has taken the table, so the
  // holder cannot miss that moment on a loaded machine.
  std::thread tClient(
      [&] { nResult = MySys_Cmd("echo ran >> /tmp/held; while [ ! -e /tmp/held-go ]; do sleep 0.05; done"); });
  // Held from the moment the server marks the command running.
  SemHolder tHolder;
  bool bHeld = tHolder.Take(MYSYS_SLOT_RUNNING, 0);
  // Starting the command needs nothing from the table.
  bool bRan = bHeld && WaitFor([] { return ReadFile("/tmp/held") == "ran\n"; });
  WriteText("/tmp/held-go", "");
  // Reporting its end waits for the table as long as it takes.
  bool bWaiting = bHeld && WaitFor([] { return Contains(ReadFile("/tmp/sysinit.out"), "still trying"); });
  tHolder.Release();
  bool bEnded = WaitFor([&] { return nResult.load() != 99; });
  if (!bEnded) RemoveTable();
  tClient.join();
  ASSERT_TRUE(bHeld);
  EXPECT_TRUE(bRan);
  EXPECT_TRUE(bWaiting) << ReadFile("/tmp/sysinit.out");
  EXPECT_TRUE(bEnded);
  EXPECT_EQ(0, nResult.load());
  EXPECT_EQ("ran\n", ReadFile("/tmp/held"));
  EXPECT_EQ(0, CountTaken());
}

}  // namespace
