#include "common/shell.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/unit/common/shell_fixture.h"

namespace {

using namespace shelltest;

TEST_F(ShellTest, WithoutServerCommandsFailAtOnceWithAClearLine) {
  ASSERT_EQ(-1, TableShmId());
  int64_t nStart = Common_GetTickMs();
  EXPECT_EQ(-1, MySys_Cmd("true"));
  EXPECT_LT(Common_GetTickMs() - nStart, HangGuardMs());
  EXPECT_TRUE(Contains(LogText(), "command server not running")) << LogText();

  // A table left by a server that was killed: still no wait.
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  pid_t nDead = tServer.Pid();
  tServer.Kill();
  ASSERT_NE(-1, TableShmId());
  nStart = Common_GetTickMs();
  EXPECT_EQ(-1, MySys_Cmd("true"));
  EXPECT_LT(Common_GetTickMs() - nStart, HangGuardMs());
  EXPECT_TRUE(Contains(LogText(), "command server (pid " + std::to_string(nDead) + ") is not running")) << LogText();
  EXPECT_EQ(-1, MySys_Cmd(nullptr));
  EXPECT_TRUE(Contains(LogText(), "mysystem not init or command is NULL!\n"));
}

TEST_F(ShellTest, TableIsOwnerOnlyEvenOverAStaleOpenOne) {
  // A world-writable segment under the table's key, left by a process that is gone.
  pid_t nChild = fork();
  if (nChild == 0) {
    shmget(ftok(MYSYS_SERVER_PATH, kMySysShmProjId), sizeof(CommandTable), IPC_CREAT | 0666);
    _exit(0);
  }
  ASSERT_GT(nChild, 0);
  waitpid(nChild, nullptr, 0);
  ASSERT_NE(-1, TableShmId());

  Server tServer;
  ASSERT_TRUE(tServer.Start());
  struct shmid_ds tShm;
  ASSERT_EQ(0, shmctl(TableShmId(), IPC_STAT, &tShm));
  EXPECT_EQ(0600, tShm.shm_perm.mode & 0777);
  EXPECT_EQ(sizeof(CommandTable), tShm.shm_segsz);
  EXPECT_EQ(tServer.Pid(), tShm.shm_cpid);
  struct semid_ds tSem;
  ASSERT_EQ(0, semctl(TableSemId(), 0, IPC_STAT, &tSem));
  EXPECT_EQ(0600, tSem.sem_perm.mode & 0777);
  EXPECT_EQ(1u, tSem.sem_nsems);
  EXPECT_EQ(kMySysSlotCount, 64);
  // Named "MySys_ServerStart", of which the kernel keeps 15 characters. It
  // names itself just after making the table that Start waits for: until
  // then the name is the one it was started under ("sysinit", or the
  // emulator's in a cross build).
  const std::string sComm = "/proc/" + std::to_string(tServer.Pid()) + "/comm";
  std::string sName;
  WaitFor([&] { return (sName = ReadFile(sComm)) == "MySys_ServerSta\n"; });
  EXPECT_EQ("MySys_ServerSta\n", sName);
  PeekTable([](const CommandTable& tTable) {
    for (const CommandSlot& tSlot : tTable.aSlots) {
      EXPECT_EQ(1, tSlot.nFree);
      EXPECT_EQ(MYSYS_SLOT_IDLE, tSlot.nState);
    }
  });

  // A second server refuses to take the table over.
  Server tSecond;
  EXPECT_FALSE(tSecond.Start());
  int nStatus = tSecond.ExitStatus();
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << nStatus;
  EXPECT_EQ(0, MySys_Cmd("true"));

  // Stopped cleanly, the server takes its table away.
  EXPECT_EQ(0, tServer.Stop());
  EXPECT_EQ(-1, TableShmId());
  EXPECT_EQ(-1, TableSemId());
}

TEST_F(ShellTest, CommandLineOf1023CharactersRunsAnd1024IsRefused) {
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  const std::string sHead = "echo ran >> /tmp/length; : ";
  const struct {
    size_t nLen;
    int nResult;
    size_t nRuns;
  } aCases[] = {{1023, 0, 1}, {1024, -1, 1}, {4000, -1, 1}};
  for (const auto& tCase : aCases) {
    std::string sCmd = sHead + std::string(tCase.nLen - sHead.size(), 'x');
    ASSERT_EQ(tCase.nLen, sCmd.size());
    EXPECT_EQ(tCase.nResult, MySys_Cmd(sCmd.c_str())) << tCase.nLen;
    EXPECT_EQ(tCase.nRuns, ReadLines("/tmp/length").size()) << tCase.nLen;
  }
  std::string sLog = LogText();
  EXPECT_TRUE(Contains(sLog, "mysystem command too long <echo ...> (1024 characters)!")) << sLog;
  EXPECT_FALSE(Contains(sLog, "xxxxxxxx"));  // the line itself is never logged
}

TEST_F(ShellTest, ManyThreadsRunEveryCommandExactlyOnce) {
  constexpr int kThreads = 16;
  constexpr int kCommands = 200;
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  std::atomic<int> nNext{0};
  std::vector<int> aResults(kCommands, 99);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&] {
      for (int nId = nNext++; nId < kCommands; nId = nNext++) {
        std::string sCmd = "echo " + std::to_string(nId) + " >> /tmp/evidence";
        aResults[nId] = MySys_Cmd(sCmd.c_str());
      }
    });
  }
  for (std::thread& t : aThreads) t.join();
  std::map<int, int> tSeen;
  for (const std::string& sLine : ReadLines("/tmp/evidence")) tSeen[std::stoi(sLine)]++;
  for (int nId = 0; nId < kCommands; ++nId) {
    EXPECT_EQ(0, aResults[nId]) << "command " << nId;
    EXPECT_EQ(1, tSeen[nId]) << "command " << nId << " ran " << tSeen[nId] << " times";
  }
  EXPECT_EQ(static_cast<size_t>(kCommands), tSeen.size());
  EXPECT_EQ(0, CountTaken());
}

TEST_F(ShellTest, SixtyFifthOutstandingCommandGetsMinusOneAtOnce) {
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  ASSERT_TRUE(tServer.Pause());
  std::vector<int> aResults(kMySysSlotCount, 99);
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kMySysSlotCount; ++i) {
    aThreads.emplace_back([&, i] {
      std::string sCmd = "echo " + std::to_string(i) + " >> /tmp/full";
      aResults[i] = MySys_Cmd(sCmd.c_str());
    });
  }
  bool bFull = WaitFor([] { return CountTaken() == kMySysSlotCount; });
  // At once: it ends while the server is still stopped, so no slot came free for it.
  std::atomic<int> nExtra{99};
  std::thread tExtra([&] { nExtra = MySys_Cmd("echo extra >> /tmp/full"); });
  bool bEndedWhileStopped = WaitFor([&] { return nExtra.load() != 99; });
  tServer.Resume();
  tExtra.join();
  for (std::thread& t : aThreads) t.join();
  ASSERT_TRUE(bFull);
  EXPECT_TRUE(bEndedWhileStopped);
  EXPECT_EQ(-1, nExtra.load());
  // Said in the log, so that a full table is told from a missing server.
  EXPECT_TRUE(Contains(LogText(), "command table full (64 commands outstanding), cmd=echo not run")) << LogText();
  for (int i = 0; i < kMySysSlotCount; ++i) EXPECT_EQ(0, aResults[i]) << i;
  std::vector<std::string> aLines = ReadLines("/tmp/full");
  EXPECT_EQ(static_cast<size_t>(kMySysSlotCount), aLines.size());
  EXPECT_EQ(aLines.end(), std::find(aLines.begin(), aLines.end(), "extra"));
}

TEST_F(ShellTest, ServerKilledMidCommandGivesAPromptError) {
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  std::atomic<int> nResult{99};
  std::thread tClient([&] { nResult = MySys_Cmd("ftpget -u admin -p s3cret 127.0.0.1 /tmp/x fw.bin; sleep 30"); });
  bool bRunning = WaitFor([] { return CountInState(MYSYS_SLOT_RUNNING) == 1; });
  tServer.Kill();  // the table stays: only a look for the server ends the wait
  bool bEnded = WaitFor([&] { return nResult.load() != 99; });
  if (!bEnded) RemoveTable();  // lets a client that waits for an answer go
  tClient.join();
  ASSERT_TRUE(bRunning);
  EXPECT_TRUE(bEnded);
  EXPECT_EQ(-1, nResult.load());
  std::string sLog = LogText();
  EXPECT_TRUE(Contains(sLog, "ended before cmd=ftpget finished")) << sLog;
  EXPECT_FALSE(Contains(sLog, "s3cret"));

  // A new server serves again.
  ASSERT_TRUE(tServer.Start());
  EXPECT_EQ(0, MySys_Cmd("true"));
}

// Writes a new copy of the server's file in its place, as a package item
// does: a new inode, so keys made from the path now differ.
bool ReplaceServerFile() {
  std::string sBody = ReadFile(MYSYS_SERVER_PATH);
  std::string sNew = std::string(MYSYS_SERVER_PATH) + ".new";
  {
    std::ofstream tOut(sNew, std::ios::binary);
    tOut << sBody;
  }
  return !sBody.empty() && chmod(sNew.c_str(), 0755) == 0 && rename(sNew.c_str(), MYSYS_SERVER_PATH) == 0;
}

TEST_F(ShellTest, ServerStaysReachableWhenItsFileIsReplaced) {
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  ASSERT_EQ(0, MySys_Cmd("echo 1 >> /tmp/replaced"));
  key_t nOld = ftok(MYSYS_SERVER_PATH, kMySysShmProjId);
  ASSERT_TRUE(ReplaceServerFile());
  ASSERT_NE(nOld, ftok(MYSYS_SERVER_PATH, kMySysShmProjId));
  EXPECT_EQ(0, MySys_Cmd("echo 2 >> /tmp/replaced"));  // the running server keeps its keys

  // Restarted from the new file, the server is found under the new keys.
  EXPECT_EQ(0, tServer.Stop());
  ASSERT_TRUE(tServer.Start());
  EXPECT_EQ(0, MySys_Cmd("echo 3 >> /tmp/replaced"));
  EXPECT_EQ("1\n2\n3\n", ReadFile("/tmp/replaced"));
}

TEST_F(ShellTest, SecretsOfACommandLineNeverReachTheLog) {
  const std::string sFtp = "ftpget -u admin -p s3cret 192.0.2.1 /dev/updatefile fw.bin";
  const struct {
    std::string sCmd;
    const char* pszExpected;
  } aCases[] = {
      {sFtp, "cmd=ftpget"},  // no server running
      {sFtp + std::string(1024, ' '), "mysystem command too long <ftpget ...>"},
  };
  for (const auto& tCase : aCases) {
    EXPECT_EQ(-1, MySys_Cmd(tCase.sCmd.c_str()));
    EXPECT_TRUE(Contains(LogText(), tCase.pszExpected)) << LogText();
  }
  EXPECT_FALSE(Contains(LogText(), "s3cret"));
}

// The client's monotonic clock as a test shapes it: g_nSpeedUp times as fast
// as the real one, and a further g_nLeapNs ahead at every read.
std::atomic<int64_t> g_nSpeedUp{1};
std::atomic<int64_t> g_nLeapNs{0};
std::atomic<int64_t> g_nLeaptNs{0};
int ShapedMonotonic(clockid_t nClock, struct timespec* pTs) {
  int nRet = clock_gettime(nClock, pTs);
  if (nClock == CLOCK_MONOTONIC) {
    int64_t nNs = (static_cast<int64_t>(pTs->tv_sec) * 1000000000 + pTs->tv_nsec) * g_nSpeedUp.load() +
                  (g_nLeaptNs += g_nLeapNs.load());
    pTs->tv_sec = static_cast<time_t>(nNs / 1000000000);
    pTs->tv_nsec = static_cast<long>(nNs % 1000000000);
  }
  return nRet;
}
void ShapeClock(int64_t nSpeedUp, int64_t nLeapNs) {
  static Common_ClockOs s_tShaped = [] {
    Common_ClockOs tOs = *Common_Clock_SetOs(nullptr);
    tOs.pfnClockGettime = ShapedMonotonic;
    return tOs;
  }();
  g_nSpeedUp = nSpeedUp;
  g_nLeapNs = nLeapNs;
  Common_Clock_SetOs(&s_tShaped);
}

TEST_F(ShellTest, WaitIsBoundedAndAnAbandonedSlotNeverRunsItsOldCommand) {
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  ASSERT_TRUE(tServer.Pause());  // alive, but serving nothing
  ShapeClock(1000, 0);           // the client's wait bound comes in well under a second
  int64_t nStart = static_cast<int64_t>(time(nullptr));
  int nResult = MySys_Cmd("echo A >> /tmp/generation");
  int64_t nTook = static_cast<int64_t>(time(nullptr)) - nStart;
  Common_Clock_SetOs(nullptr);
  EXPECT_EQ(-1, nResult);
  EXPECT_LT(nTook * 1000, HangGuardMs());  // the bound ran on the client's clock, not on the wall's
  EXPECT_TRUE(Contains(LogText(), "no answer from the command server for cmd=echo within")) << LogText();
  EXPECT_EQ(0, CountTaken());  // the slot was given back

  // The next command takes the same slot; only it runs.
  std::atomic<int> nSecond{99};
  std::thread tClient([&] { nSecond = MySys_Cmd("echo B >> /tmp/generation"); });
  bool bTaken = WaitFor([] { return CountTaken() == 1; });
  tServer.Resume();
  tClient.join();
  ASSERT_TRUE(bTaken);
  EXPECT_EQ(0, nSecond.load());
  EXPECT_EQ("B\n", ReadFile("/tmp/generation"));
}

TEST_F(ShellTest, TableIsTakenWhenFreeAndGivenUpWithItsReasonWhenHeld) {
  Server tServer;
  ASSERT_TRUE(tServer.Start());
  ASSERT_NE(-1, TableSemId());
  // The table semaphore's whole bound passes between any two reads of the
  // clock: what a client sees when it is descheduled at the wrong moment.
  ShapeClock(1, 6000000000LL);

  // Free: taken, however late the clock says the take began.
  SystemSemCtx tCtx;
  int nFree = SystemSemIn(&tCtx);
  if (nFree == 0) {
    SystemSemOut(tCtx.nSemId);
    shmdt(tCtx.pTable);
  }

  // Another process holds it.
  SemHolder tHolder;
  bool bHeld = tHolder.Take();
  int nHeld = bHeld ? SystemSemIn(&tCtx) : 99;
  if (nHeld == 0) {
    SystemSemOut(tCtx.nSemId);
    shmdt(tCtx.pTable);
  }
  Common_Clock_SetOs(nullptr);
  tHolder.Release();

  EXPECT_EQ(0, nFree) << LogText();
  ASSERT_TRUE(bHeld);
  EXPECT_EQ(-1, nHeld);
  EXPECT_TRUE(Contains(LogText(), std::string("command table semaphore not taken: ") + strerror(EAGAIN) + "\n"))
      << LogText();
  EXPECT_EQ(0, MySys_Cmd("true"));  // the holder's end gave the table back
}

TEST_F(ShellTest, CommandOverTheServerLimitIsKilledAndClientGetsMinusTwo) {
  Server tServer;
  ASSERT_TRUE(tServer.Start({"--command-limit-ms", "300"}, "/tmp/sysinit.out"));
  // Killed: a command that ran to its end would give 0.
  EXPECT_EQ(-2, MySys_Cmd("sleep 20"));
  EXPECT_EQ(0, MySys_Cmd("true"));  // the slot is usable again
  EXPECT_EQ(0, tServer.Stop());
  EXPECT_TRUE(Contains(ReadFile("/tmp/sysinit.out"), "\n[sysinit]command index 0 executing time out!\n"))
      << ReadFile("/tmp/sysinit.out");
}

TEST_F(ShellTest, ExeCmdReturnsTheFirstOutput) {
  const struct {
    const char* pszCmd;
    size_t nSize;
    const char* pszOut;
    bool bOverflow;
  } aCases[] = {
      {"echo hello", 64, "hello\n", false},
      {"printf '%0100d' 0", 8, "0000000", true},  // 7 characters and the terminator
      {"true", 16, "", false},
  };
  for (const auto& tCase : aCases) {
    ClearLog();
    std::vector<char> aBuf(tCase.nSize, 'z');
    EXPECT_EQ(0, Common_Exe_Cmd(tCase.pszCmd, static_cast<int>(HangGuardMs()), aBuf.data(), aBuf.size()))
        << tCase.pszCmd;
    EXPECT_STREQ(tCase.pszOut, aBuf.data());
    EXPECT_EQ(tCase.bOverflow, Contains(LogText(), "[WARN ]") &&
                                   Contains(LogText(), "Output Info Size May Be Overflow, Store Buffer Size = 8\n"))
        << tCase.pszCmd << ": " << LogText();
  }
}

// A shell that lives past the hang guard: a call that waited for its end
// instead of ending it would take longer than the guard.
std::string SleepPastTheGuard() { return "exec sleep " + std::to_string(HangGuardMs() / 1000 + 5); }

// Whether this process has no child left, not even one that ended unreaped.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST_F(ShellTest, ExeCmdTimesOutEndsTheShellAndChecksItsArguments) {
  char szBuf[32];
  ASSERT_TRUE(NoChildLeft());
  int64_t nStart = Common_GetTickMs();
  EXPECT_EQ(-1, Common_Exe_Cmd(SleepPastTheGuard().c_str(), 200, szBuf, sizeof(szBuf)));
  int64_t nTook = Common_GetTickMs() - nStart;
  EXPECT_GE(nTook, 200);
  EXPECT_LT(nTook, HangGuardMs());  // the shell was ended, not waited for
  EXPECT_TRUE(NoChildLeft());       // and reaped
  EXPECT_TRUE(Contains(LogText(), "select Function Timeout\n"));
  EXPECT_EQ(-22, Common_Exe_Cmd(nullptr, 100, szBuf, sizeof(szBuf)));
  EXPECT_EQ(-22, Common_Exe_Cmd("true", 100, nullptr, 4));
  EXPECT_EQ(-22, Common_Exe_Cmd("true", 100, szBuf, 0));
  EXPECT_TRUE(Contains(LogText(), "Invalid Param\n"));

  int nFd = 7;
  pid_t nPid = 7;
  ASSERT_EQ(0, popen_ex("printf abc", &nFd, &nPid));
  EXPECT_GT(nPid, 0);
  char szOut[8] = {0};
  EXPECT_EQ(3, read(nFd, szOut, sizeof(szOut)));
  EXPECT_STREQ("abc", szOut);
  close(nFd);
  int nStatus = -1;
  waitpid(nPid, &nStatus, 0);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  EXPECT_EQ(-1009, popen_ex(nullptr, &nFd, &nPid));
  EXPECT_EQ(-1, nFd);
  EXPECT_EQ(-1, nPid);
}

// Names in the working directory that the named-pipe form made.
std::vector<std::string> PipesOfThisProcess() {
  std::vector<std::string> aNames;
  std::string sPrefix = std::to_string(getpid()) + ".";
  DIR* pDir = opendir(".");
  if (pDir == nullptr) return aNames;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (strncmp(pEntry->d_name, sPrefix.c_str(), sPrefix.size()) == 0) aNames.push_back(pEntry->d_name);
  }
  closedir(pDir);
  return aNames;
}

TEST_F(ShellTest, NamedPipeFormReadsLinesAndCleansUp) {
  ASSERT_EQ(0, chdir("/tmp"));
  const std::string sCmd = "echo one; echo two; " + SleepPastTheGuard();
  Common_ExeRecord* pRecord = Common_Exe_Open(sCmd.c_str());
  ASSERT_NE(nullptr, pRecord);
  std::vector<std::string> aPipes = PipesOfThisProcess();
  ASSERT_EQ(1u, aPipes.size());
  struct stat tStat;
  ASSERT_EQ(0, stat(aPipes[0].c_str(), &tStat));
  EXPECT_TRUE(S_ISFIFO(tStat.st_mode));
  EXPECT_EQ(0600, tStat.st_mode & 0777);
  char szLine[64];
  const int nGuardMs = static_cast<int>(HangGuardMs());
  ASSERT_NE(nullptr, Common_Exe_ReadLine(szLine, sizeof(szLine), nGuardMs, pRecord));
  EXPECT_STREQ("one\n", szLine);
  if (strchr(szLine, '\n') != nullptr && Common_Exe_ReadLine(szLine, sizeof(szLine), nGuardMs, pRecord) != nullptr)
    EXPECT_STREQ("two\n", szLine);
  else
    ADD_FAILURE() << "second line missing";
  EXPECT_EQ(0, Common_Exe_Pread(pRecord, szLine, sizeof(szLine), 100));
  EXPECT_TRUE(Contains(LogText(), "Common_Exe_Pread/")) << LogText();
  EXPECT_TRUE(Contains(LogText(), "select Function Timeout\n"));
  int64_t nStart = Common_GetTickMs();
  Common_Exe_Close(pRecord);
  EXPECT_LT(Common_GetTickMs() - nStart, HangGuardMs());  // killed, not waited for
  EXPECT_TRUE(NoChildLeft());
  EXPECT_TRUE(PipesOfThisProcess().empty());

  EXPECT_EQ(3, Common_Exe_Read("echo hi", nGuardMs, szLine, sizeof(szLine)));
  EXPECT_STREQ("hi\n", szLine);
  EXPECT_EQ(2, Common_Exe_Read("printf abcdef", nGuardMs, szLine, 3));  // size - 1 bytes, terminated
  EXPECT_STREQ("ab", szLine);
  EXPECT_EQ(nullptr, Common_Exe_Open(std::string(128, 'x').c_str()));  // never cut a command line
  EXPECT_EQ(0, Common_Exe_Pread(nullptr, szLine, sizeof(szLine), 10));
  EXPECT_TRUE(PipesOfThisProcess().empty());
}

}  // namespace
