#include "common/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "tests/support/deadline.h"

namespace {

constexpr const char* kExeName = "common_files_test";

std::vector<std::string> g_aLogLines;

// Captures the system-log copy of every logged line.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aLogLines.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aLogLines.emplace_back(pszLine); });
    char szTemplate[] = "/tmp/files_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szTemplate));
    m_sDir = szTemplate;
  }
  void TearDown() override {
    Common_Log_SetSyslog(nullptr);
    std::string sCmd = "rm -rf '" + m_sDir + "'";
    EXPECT_EQ(0, system(sCmd.c_str()));
  }
  // The one error line logged since SetUp: tag, operation and message.
  void ExpectOnlyError(const char* pszFunc, const std::string& sMessage) {
    ASSERT_EQ(1u, g_aLogLines.size()) << (g_aLogLines.empty() ? "" : g_aLogLines.back());
    const std::string& sLine = g_aLogLines[0];
    EXPECT_EQ(0u, sLine.find("[ERROR]")) << sLine;
    size_t nFunc = sLine.find(std::string("] ") + pszFunc + "/");
    ASSERT_NE(std::string::npos, nFunc) << sLine;
    size_t nColon = sLine.find(": ", nFunc);
    ASSERT_NE(std::string::npos, nColon) << sLine;
    EXPECT_EQ(sMessage, sLine.substr(nColon + 2));
    g_aLogLines.clear();
  }
  std::string m_sDir;
};

bool IsDir(const std::string& sPath) {
  struct stat tStat;
  return stat(sPath.c_str(), &tStat) == 0 && S_ISDIR(tStat.st_mode);
}

TEST_F(FilesTest, CloseRefusesDescriptorsBelowTwo) {
  for (int nFd : {-1, 0, 1}) {
    EXPECT_EQ(-1, Common_File_Close(nFd)) << nFd;
    ExpectOnlyError("Common_File_Close", "socket fd < 2\n");
  }
  EXPECT_NE(-1, fcntl(0, F_GETFD));  // still open
  EXPECT_NE(-1, fcntl(1, F_GETFD));
}

TEST_F(FilesTest, OpenCloseAndValidity) {
  EXPECT_EQ(0, Common_File_IsValid(1));
  EXPECT_EQ(0, Common_File_IsValid(-5));
  int nFd = Common_File_Open("/dev/null", O_RDONLY, 0);
  ASSERT_GE(nFd, 2);
  EXPECT_EQ(1, Common_File_IsValid(nFd));
  EXPECT_EQ(0, Common_File_Close(nFd));
  EXPECT_EQ(0, Common_File_IsValid(nFd));
  EXPECT_TRUE(g_aLogLines.empty());

  EXPECT_EQ(-1, Common_File_Close(nFd));
  ExpectOnlyError("Common_File_Close", std::string("close failed ") + strerror(EBADF) + "\n");

  std::string sMissing = m_sDir + "/none/file";
  EXPECT_EQ(-1, Common_File_Open(sMissing.c_str(), O_RDWR | O_CREAT, 0644));
  ExpectOnlyError("Common_File_Open",
                  "open " + sMissing + ", flags = 0x42, mode = 0x1a4 fail! " + strerror(ENOENT) + "\n");
  EXPECT_EQ(-1, Common_File_Open(nullptr, O_RDONLY, 0));
  ExpectOnlyError("Common_File_Open",
                  std::string("open (null), flags = 0x0, mode = 0x0 fail! ") + strerror(EINVAL) + "\n");
}

TEST_F(FilesTest, DescriptorReadWriteSeek) {
  std::string sPath = m_sDir + "/data";
  int nFd = Common_File_Open(sPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(nFd, 2);
  EXPECT_EQ(5, Common_File_Write(nFd, "hello", 5));
  EXPECT_EQ(1, Common_File_Seek(nFd, 1, SEEK_SET));
  char szBuf[8] = {};
  EXPECT_EQ(4, Common_File_Read(nFd, szBuf, sizeof(szBuf)));
  EXPECT_STREQ("ello", szBuf);
  EXPECT_EQ(5, Common_File_Seek(nFd, 0, SEEK_END));
  EXPECT_EQ(0, Common_File_Close(nFd));
}

TEST_F(FilesTest, StreamsCheckTheirArguments) {
  EXPECT_EQ(nullptr, Common_File_fOpen(nullptr, "r"));
  ExpectOnlyError("Common_File_fOpen", "param error\n");
  EXPECT_EQ(nullptr, Common_File_fOpen("/dev/null", nullptr));
  ExpectOnlyError("Common_File_fOpen", "param error\n");
  EXPECT_EQ(nullptr, Common_File_fOpen((m_sDir + "/none/file").c_str(), "r"));
  ExpectOnlyError("Common_File_fOpen", std::string("fopen failed ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(-1, Common_File_fClose(nullptr));
  ExpectOnlyError("Common_File_fClose", "param error\n");
  EXPECT_EQ(0, Common_File_fIsValid(nullptr));
  ExpectOnlyError("Common_File_fIsValid", "param error\n");

  // A null stream neither crashes nor pretends to have data.
  char c = 0;
  EXPECT_EQ(0u, Common_File_fRead(&c, 1, 1, nullptr));
  EXPECT_EQ(0u, Common_File_fWrite(&c, 1, 1, nullptr));
  EXPECT_EQ(-1, Common_File_fSeek(nullptr, 0, SEEK_SET));
  EXPECT_EQ(-1, Common_File_fTell(nullptr));
  EXPECT_NE(0, Common_File_fEof(nullptr));
  EXPECT_TRUE(g_aLogLines.empty());
}

TEST_F(FilesTest, StreamRoundTripAndValidity) {
  EXPECT_EQ(0, Common_File_fIsValid(stdout));  // descriptor 1
  std::string sPath = m_sDir + "/stream";
  FILE* pFile = Common_File_fOpen(sPath.c_str(), "w+");
  ASSERT_NE(nullptr, pFile);
  EXPECT_EQ(1, Common_File_fIsValid(pFile));
  EXPECT_EQ(3u, Common_File_fWrite("abc", 1, 3, pFile));
  EXPECT_EQ(0, Common_File_fFlush(pFile));
  EXPECT_EQ(3, Common_File_fTell(pFile));
  EXPECT_EQ(0, Common_File_fSeek(pFile, 1, SEEK_SET));
  char szBuf[4] = {};
  EXPECT_EQ(2u, Common_File_fRead(szBuf, 1, sizeof(szBuf), pFile));
  EXPECT_STREQ("bc", szBuf);
  EXPECT_NE(0, Common_File_fEof(pFile));
  EXPECT_EQ(0, Common_File_fClose(pFile));
  EXPECT_TRUE(g_aLogLines.empty());
}

TEST_F(FilesTest, CloseOfAStreamThatCannotFlushIsLogged) {
  FILE* pFile = Common_File_fOpen("/dev/full", "w");
  ASSERT_NE(nullptr, pFile);
  EXPECT_EQ(1u, Common_File_fWrite("x", 1, 1, pFile));
  EXPECT_EQ(EOF, Common_File_fClose(pFile));
  ExpectOnlyError("Common_File_fClose", std::string("fclose failed ") + strerror(ENOSPC) + "\n");
}

TEST_F(FilesTest, Exist) {
  std::string sFile = m_sDir + "/f";
  ASSERT_EQ(0, system(("touch '" + sFile + "'").c_str()));
  EXPECT_EQ(1, Common_File_Exist(sFile.c_str()));
  EXPECT_EQ(1, Common_File_Exist(m_sDir.c_str()));
  EXPECT_EQ(0, Common_File_Exist((m_sDir + "/g").c_str()));
  EXPECT_EQ(0, Common_File_Exist(nullptr));
}

TEST_F(FilesTest, MkDirsTakesBothSeparators) {
  char szOld[512];
  ASSERT_NE(nullptr, getcwd(szOld, sizeof(szOld)));
  ASSERT_EQ(0, chdir(m_sDir.c_str()));
  EXPECT_EQ(0, Common_File_MkDirs("a\\b/c"));
  EXPECT_TRUE(IsDir("a"));
  EXPECT_TRUE(IsDir("a/b"));
  EXPECT_TRUE(IsDir("a/b/c"));
  EXPECT_FALSE(IsDir("a\\b"));
  EXPECT_EQ(0, Common_File_MkDirs("a/b/c"));  // all there already
  EXPECT_EQ(0, Common_File_MkDirs("x"));      // one component, no separator
  EXPECT_TRUE(IsDir("x"));
  ASSERT_EQ(0, chdir(szOld));

  struct {
    const char* pszPath;
    int nResult;
  } const aCases[] = {{"", 0}, {"/", 0}, {"\\", 0}, {nullptr, -1}};
  for (const auto& c : aCases) EXPECT_EQ(c.nResult, Common_File_MkDirs(c.pszPath)) << c.pszPath;

  std::string sAbs = m_sDir + "/p/q/";
  EXPECT_EQ(0, Common_File_MkDirs(sAbs.c_str()));
  EXPECT_TRUE(IsDir(m_sDir + "/p/q"));
  struct stat tStat;
  ASSERT_EQ(0, stat((m_sDir + "/p").c_str(), &tStat));
  mode_t nMask = umask(0);
  umask(nMask);
  EXPECT_EQ(0755u & ~nMask, tStat.st_mode & 0777u);
}

TEST_F(FilesTest, MkDirsPathBound) {
  // COMMON_FILE_PATH_MAX characters are taken, one more is refused.
  std::string sBase = m_sDir + "/";
  std::string sLong = sBase + std::string(COMMON_FILE_PATH_MAX - sBase.size(), 'd');
  ASSERT_EQ(COMMON_FILE_PATH_MAX, sLong.size());
  EXPECT_EQ(0, Common_File_MkDirs(sLong.c_str()));
  EXPECT_TRUE(IsDir(sLong));
  std::string sTooLong = sLong + "e";
  EXPECT_EQ(-1, Common_File_MkDirs(sTooLong.c_str()));
  EXPECT_FALSE(IsDir(sTooLong));
}

TEST_F(FilesTest, MkDirsFailureIsReported) {
  std::string sFile = m_sDir + "/plain";
  ASSERT_EQ(0, system(("touch '" + sFile + "'").c_str()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, Common_File_MkDirs((sFile + "/sub/dir").c_str()));
  EXPECT_EQ(std::string("mkdir   error: ") + strerror(ENOTDIR) + "\n", testing::internal::GetCapturedStderr());
}

TEST_F(FilesTest, LockRejectsUnknownTypesAndLogsFailures) {
  int nFd = open((m_sDir + "/lock").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(nFd, 0);
  EXPECT_EQ(-1, Common_File_Lock(nFd, 3, SEEK_SET, 0, 0));
  EXPECT_EQ(-1, Common_File_Lock(nFd, -1, SEEK_SET, 0, 0));
  EXPECT_TRUE(g_aLogLines.empty());
  EXPECT_EQ(0, Common_File_Lock(nFd, COMMON_FILE_LOCK_READ, SEEK_SET, 0, 0));
  EXPECT_EQ(0, Common_File_Lock(nFd, COMMON_FILE_LOCK_UNLOCK, SEEK_SET, 0, 0));
  // A write lock needs a descriptor open for writing.
  EXPECT_EQ(-1, Common_File_Lock(nFd, COMMON_FILE_LOCK_WRITE, SEEK_SET, 0, 0));
  ExpectOnlyError("Common_File_Lock", std::string("lock failed ") + strerror(EBADF) + "\n");
  close(nFd);
}

// The child's end of its report pipe, for its signal handler.
int g_nReportFd = -1;
void static_OnSignal(int) {
  if (write(g_nReportFd, "s", 1) != 1) _exit(4);
}

// Whether nFd has a byte to read within nWaitMs.
bool Readable(int nFd, int nWaitMs) {
  struct pollfd tPoll = {nFd, POLLIN, 0};
  return poll(&tPoll, 1, nWaitMs) == 1;
}

// Waits for one byte on nFd, under the hang guard; false if none came.
bool WaitByte(int nFd, char* pc) {
  return Readable(nFd, static_cast<int>(testsupport::HangGuardMs())) && read(nFd, pc, 1) == 1;
}

// Whether process nPid is queued for a POSIX write lock (a blocked "->" entry of /proc/locks).
bool WaitsForWriteLock(pid_t nPid) {
  std::ifstream tIn("/proc/locks");
  const std::string sEntry = " WRITE " + std::to_string(nPid) + " ";
  for (std::string sLine; std::getline(tIn, sLine);) {
    if (sLine.find("->") != std::string::npos && sLine.find("POSIX") != std::string::npos &&
        sLine.find(sEntry) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(FilesTest, LockWaitsForAnotherProcessAndSurvivesSignals) {
  std::string sPath = m_sDir + "/lock";
  int nFd = open(sPath.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(nFd, 0);
  ASSERT_EQ(0, Common_File_Lock(nFd, COMMON_FILE_LOCK_WRITE, SEEK_SET, 0, 0));
  int aPipe[2];
  ASSERT_EQ(0, pipe(aPipe));
  pid_t nPid = fork();
  ASSERT_GE(nPid, 0);
  if (nPid == 0) {
    // No SA_RESTART: the signal interrupts the waiting lock call.
    struct sigaction tAction;
    memset(&tAction, 0, sizeof(tAction));
    tAction.sa_handler = static_OnSignal;
    sigaction(SIGUSR1, &tAction, nullptr);
    g_nReportFd = aPipe[1];
    int nChildFd = open(sPath.c_str(), O_RDWR);
    if (write(aPipe[1], "r", 1) != 1) _exit(3);
    int nRet = Common_File_Lock(nChildFd, COMMON_FILE_LOCK_WRITE, SEEK_SET, 0, 0);
    if (write(aPipe[1], nRet == 0 ? "g" : "f", 1) != 1) _exit(3);
    _exit(nRet == 0 ? 0 : 1);
  }
  close(aPipe[1]);
  char c = 0;
  ASSERT_TRUE(WaitByte(aPipe[0], &c));
  EXPECT_EQ('r', c);
  // Queued for the lock, or it gave up and said so.
  auto fSettled = [&] { return WaitsForWriteLock(nPid) || Readable(aPipe[0], 0); };
  testsupport::WaitFor(fSettled);
  ASSERT_TRUE(WaitsForWriteLock(nPid)) << "the child never waited";
  kill(nPid, SIGUSR1);
  ASSERT_TRUE(WaitByte(aPipe[0], &c));
  EXPECT_EQ('s', c);  // the handler ran, so the wait was interrupted
  testsupport::WaitFor(fSettled);
  EXPECT_TRUE(WaitsForWriteLock(nPid)) << "the child must wait for the lock again";
  EXPECT_FALSE(Readable(aPipe[0], 0));
  int nStatus = 0;
  EXPECT_EQ(0, waitpid(nPid, &nStatus, WNOHANG)) << "the child must still wait for the lock";
  EXPECT_EQ(0, Common_File_Lock(nFd, COMMON_FILE_LOCK_UNLOCK, SEEK_SET, 0, 0));
  ASSERT_TRUE(WaitByte(aPipe[0], &c));
  EXPECT_EQ('g', c);
  ASSERT_EQ(nPid, waitpid(nPid, &nStatus, 0));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  close(aPipe[0]);
  close(nFd);
}

TEST_F(FilesTest, ProcNameIsBoundedByTheBuffer) {
  struct {
    int nSize;
    const char* pszName;
  } const aCases[] = {{4, "co"}, {3, "c"}, {2, ""}, {64, kExeName}};
  for (const auto& c : aCases) {
    char szBuf[64];
    memset(szBuf, 'z', sizeof(szBuf));
    ASSERT_EQ(szBuf, Common_GetProcName(szBuf, c.nSize)) << c.nSize;
    EXPECT_STREQ(c.pszName, szBuf) << c.nSize;
  }
  char szBuf[8];
  EXPECT_EQ(nullptr, Common_GetProcName(szBuf, 0));
  EXPECT_EQ(nullptr, Common_GetProcName(szBuf, -1));
  EXPECT_EQ(nullptr, Common_GetProcName(nullptr, 8));
}

// One instance of this executable in a child process: it reports the guard's
// result and its console output, then lives until its stdin closes.
struct Instance {
  pid_t nPid = -1;
  int nStdin = -1;
  int nResult = -1;
  std::string sOutput;
};

void static_RunInstanceChild(int nStdin, int nStdout) {
  dup2(nStdin, 0);
  dup2(nStdout, 1);
  int nResult = Common_CheckSingleInstance();
  printf("result=%d\n", nResult);
  fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);
}

Instance StartInstance() {
  Instance tInst;
  int aIn[2], aOut[2];
  if (pipe(aIn) != 0 || pipe(aOut) != 0) return tInst;
  fflush(stdout);  // nothing of ours may reach the child's pipe
  tInst.nPid = fork();
  if (tInst.nPid == 0) {
    close(aIn[1]);
    close(aOut[0]);
    static_RunInstanceChild(aIn[0], aOut[1]);
  }
  close(aIn[0]);
  close(aOut[1]);
  tInst.nStdin = aIn[1];
  char c;
  while (tInst.sOutput.find('\n', tInst.sOutput.find("result=")) == std::string::npos && WaitByte(aOut[0], &c)) {
    tInst.sOutput += c;
  }
  close(aOut[0]);
  size_t nAt = tInst.sOutput.find("result=");
  if (nAt != std::string::npos) tInst.nResult = atoi(tInst.sOutput.c_str() + nAt + 7);
  return tInst;
}

// Ends an instance: closing its stdin lets it exit, SIGKILL kills it.
void StopInstance(Instance* pInst, bool bKill) {
  if (bKill) kill(pInst->nPid, SIGKILL);
  close(pInst->nStdin);
  int nStatus = 0;
  ASSERT_EQ(pInst->nPid, waitpid(pInst->nPid, &nStatus, 0));
  if (bKill) {
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL);
  } else {
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  }
}

TEST_F(FilesTest, SingleInstanceAcrossProcesses) {
  const std::string sLockFile = std::string("/tmp/modules/instances/") + kExeName + ".run";
  Instance tFirst = StartInstance();
  ASSERT_GT(tFirst.nPid, 0);
  EXPECT_EQ(0, tFirst.nResult);
  EXPECT_EQ("result=0\n", tFirst.sOutput);
  struct stat tStat;
  ASSERT_EQ(0, stat(sLockFile.c_str(), &tStat));
  EXPECT_EQ(0, tStat.st_size);
  mode_t nMask = umask(0);
  umask(nMask);
  EXPECT_EQ(0666u & ~nMask, tStat.st_mode & 0777u);

  Instance tSecond = StartInstance();
  EXPECT_EQ(1, tSecond.nResult);
  EXPECT_EQ(sLockFile + " already locked, error: " + strerror(EAGAIN) + "\nresult=1\n", tSecond.sOutput);
  StopInstance(&tSecond, false);

  StopInstance(&tFirst, false);
  Instance tThird = StartInstance();
  EXPECT_EQ(0, tThird.nResult) << tThird.sOutput;

  // A killed holder loses the lock with its process.
  StopInstance(&tThird, true);
  Instance tFourth = StartInstance();
  EXPECT_EQ(0, tFourth.nResult) << tFourth.sOutput;
  Instance tFifth = StartInstance();
  EXPECT_EQ(1, tFifth.nResult);
  StopInstance(&tFifth, false);
  StopInstance(&tFourth, false);
}

}  // namespace

// A write of everything or a count that says how far it got; the folder
// of a path (its own, "/" or the current one) synced.
TEST(FilesWhole, WriteAllAndSyncTheFolder) {
  const std::string sPath = "/tmp/files-whole.bin";
  int nFd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(nFd, 0);
  const std::string sData(300000, 'w');
  EXPECT_EQ(sData.size(), Common_File_WriteAll(nFd, sData.data(), sData.size()));
  close(nFd);
  struct stat tSt;
  ASSERT_EQ(0, stat(sPath.c_str(), &tSt));
  EXPECT_EQ((off_t)sData.size(), tSt.st_size);
  nFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(nFd, 0);
  errno = 0;
  EXPECT_EQ(0u, Common_File_WriteAll(nFd, sData.data(), sData.size()));
  EXPECT_EQ(ENOSPC, errno);
  close(nFd);
  EXPECT_EQ(0, Common_File_SyncFolderOf(sPath.c_str()));
  EXPECT_EQ(0, Common_File_SyncFolderOf("/top-level-name"));
  EXPECT_EQ(0, Common_File_SyncFolderOf("relative-name"));
  EXPECT_EQ(-1, Common_File_SyncFolderOf("/no/such/folder/x"));
  EXPECT_EQ(ENOENT, errno);
  unlink(sPath.c_str());
}
