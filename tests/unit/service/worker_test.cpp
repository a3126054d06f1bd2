/*
 * Checks the update worker in two ways: helpers that build shell commands, compare digests and
 * read board types are called directly with tables of rows, while the worker itself runs one step
 * at a time on the test's own thread. A stepped test fills the global session record under its
 * lock, calls Update_Thread through the fixture, then looks at the result, the phase reached, the
 * console output, the log lines and the files left on disk. To begin in a later phase, a test
 * overwrites the state after starting the session, because starting clears the record first.
 * Session, task context and log are globals, so the fixture tidies them around its tests.
 */
#include "service/worker.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "device/device_info.h"
#include "message/digest.h"
#include "service/session.h"
#include "tests/support/command_server.h"
#include "tests/support/files.h"
#include "tests/support/update_wait.h"
#include "tests/unit/update/package_builder.h"
#include "update/task_manager.h"

namespace {

constexpr const char* kDir = "/tmp/worker";
// The package gets a directory of its own because the worker looks for boardtype.txt beside it.
constexpr const char* kPackage = "/tmp/worker/pkg/package.bin";
// The firmware packages built here write this file when they are applied, so its presence or
// absence tells whether a package got that far.
constexpr const char* kTarget = "/tmp/worker/applied";

// Global because the log sink installed in SetUp is a plain function pointer: its lambda can
// capture nothing and so cannot reach a fixture member.
std::vector<std::string> g_aLog;

std::string Upper(std::string s) {
  // toupper is defined only for unsigned char values and EOF, so a plain char that is negative has
  // to be converted first.
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// Looks for a part of a line, in whatever order the lines came. A test that runs several rows has
// to clear the log before each one, or a row could pass on an earlier row's message.
bool LogHas(const std::string& sNeedle) {
  for (const std::string& s : g_aLog) {
    if (s.find(sNeedle) != std::string::npos) return true;
  }
  return false;
}

// A session record as the start request leaves it.
struct Session {
  // The defaults describe a local package without a digest. Tests fill this struct by position and
  // leave off the tail, so {UPDATE_TRANS_TFTP, "p.bin", nullptr, "h", 69} sets mode, path, digest,
  // server and port. Reordering members would silently change what those rows mean.
  int32_t nMode = UPDATE_TRANS_LOCAL;
  const char* pszPath = kPackage;
  const char* pszMd5 = nullptr;
  const char* pszServer = nullptr;
  int32_t nPort = 0;
  const char* pszUser = nullptr;
  const char* pszPassword = nullptr;
  // Zero makes the size check pass at the first look, so only the test of that check sets another
  // value.
  int32_t nFileSize = 0;
};

void Fill(UpdateInfo* pInfo, const Session& s) {
  // Clearing comes first because callers hand in a local struct they have not set up, and because
  // it drops the status of an earlier session. The helper tests pair each call with
  // UpdateInfo_ReleaseTexts; for the global session the texts are gone once the worker ends it.
  UpdateInfo_Clear(pInfo);
  pInfo->nTransMode = s.nMode;
  UpdateInfo_SetText(&pInfo->szFilePath, s.pszPath);
  UpdateInfo_SetText(&pInfo->nMd5sum, s.pszMd5);
  UpdateInfo_SetText(&pInfo->szServer, s.pszServer);
  UpdateInfo_SetText(&pInfo->szUserName, s.pszUser);
  UpdateInfo_SetText(&pInfo->szPassword, s.pszPassword);
  pInfo->nPort = s.nPort;
  pInfo->nFileSize = s.nFileSize;
}

// --- Commands ---------------------------------------------------------------

TEST(WorkerCommands, FetchCommandsQuoteEveryTextFromTheRequest) {
  // pszShown is the form of the command meant for display, with *** for the password; null means
  // it equals the command itself. Rows with port 0 or -5 expect no port in the command, and the
  // row with a password but no user expects neither.
  struct Row {
    const char* pszName;
    Session s;
    const char* pszCmd;
    const char* pszShown;
  } aRows[] = {
      {"tftp",
       {UPDATE_TRANS_TFTP, "fw/p.bin", nullptr, "10.0.0.2", 0},
       "tftp -g -l /dev/updatefile -r 'fw/p.bin' '10.0.0.2'",
       nullptr},
      {"tftp with port",
       {UPDATE_TRANS_TFTP, "p.bin", nullptr, "10.0.0.2", 6969},
       "tftp -g -l /dev/updatefile -r 'p.bin' '10.0.0.2' 6969",
       nullptr},
      {"tftp, port 0 is the default",
       {UPDATE_TRANS_TFTP, "p.bin", nullptr, "h", -5},
       "tftp -g -l /dev/updatefile -r 'p.bin' 'h'",
       nullptr},
      {"ftp, user and port",
       {UPDATE_TRANS_FTP, "d/p.bin", nullptr, "h", 2121, "cam", "s3cret"},
       "ftpget -u 'cam' -p 's3cret' -P 2121 'h' /dev/updatefile 'd/p.bin'",
       "ftpget -u 'cam' -p *** -P 2121 'h' /dev/updatefile 'd/p.bin'"},
      {"ftp, user",
       {UPDATE_TRANS_FTP, "p.bin", nullptr, "h", 0, "cam", "pw"},
       "ftpget -u 'cam' -p 'pw' 'h' /dev/updatefile 'p.bin'",
       "ftpget -u 'cam' -p *** 'h' /dev/updatefile 'p.bin'"},
      {"ftp, port", {UPDATE_TRANS_FTP, "p.bin", nullptr, "h", 21}, "ftpget -P 21 'h' /dev/updatefile 'p.bin'", nullptr},
      {"ftp", {UPDATE_TRANS_FTP, "p.bin", nullptr, "h", 0}, "ftpget 'h' /dev/updatefile 'p.bin'", nullptr},
      {"ftp, a password without a user is not used",
       {UPDATE_TRANS_FTP, "p.bin", nullptr, "h", 0, nullptr, "pw"},
       "ftpget 'h' /dev/updatefile 'p.bin'",
       nullptr},
      {"quotes and shell characters stay one word",
       {UPDATE_TRANS_FTP, "a'b;$(reboot)`x`", nullptr, "h", 0, "o'k", "p'w"},
       "ftpget -u 'o'\\''k' -p 'p'\\''w' 'h' /dev/updatefile 'a'\\''b;$(reboot)`x`'",
       "ftpget -u 'o'\\''k' -p *** 'h' /dev/updatefile 'a'\\''b;$(reboot)`x`'"},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    UpdateInfo tInfo;
    Fill(&tInfo, r.s);
    char szCmd[kUpdateCmdSize];
    // Larger than the command buffer, so that room for the display form does not decide the
    // outcome of a row.
    char szShown[2 * kUpdateCmdSize];
    ASSERT_EQ(Update_Cmd_Fetch(&tInfo, szCmd, sizeof(szCmd), szShown, sizeof(szShown)), 0);
    EXPECT_STREQ(szCmd, r.pszCmd);
    EXPECT_STREQ(szShown, r.pszShown != nullptr ? r.pszShown : r.pszCmd);
    if (r.s.pszPassword != nullptr && r.s.pszUser != nullptr) {
      EXPECT_EQ(std::string(szShown).find(r.s.pszPassword), std::string::npos);
    }
    // The shell gives the tool exactly the texts of the request.
    if (r.s.nPort == 0 && r.s.pszUser != nullptr) {
      // Runs the built arguments through a real shell. The tool's name is cut off and printf put
      // in its place; printf repeats its format for each argument, so every word the shell sees
      // lands on its own line. Had $(reboot) or the quote in o'k escaped the quoting, the lines
      // would differ. Rows with a port or without a user are left out because the expected text
      // has no place for -P and needs the user.
      std::string sEcho = std::string("printf '%s\\n' ") + (szCmd + strlen("ftpget "));
      char szOut[256] = {0};
      ASSERT_EQ(Common_Exe_Cmd(sEcho.c_str(), 5000, szOut, sizeof(szOut)), 0);
      std::string sExpect = std::string("-u\n") + r.s.pszUser + "\n-p\n" + r.s.pszPassword + "\nh\n/dev/updatefile\n" +
                            r.s.pszPath + "\n";
      EXPECT_EQ(std::string(szOut), sExpect);
    }
    UpdateInfo_ReleaseTexts(&tInfo);
  }
}

TEST(WorkerCommands, CommandsThatWouldBeCutOrReadAsOptionsAreRefused) {
  // "tftp -g -l /dev/updatefile -r '" + path + "' 'h'" is 36 characters and the path.
  const std::string sFits(127 - 36, 'a');
  // One character more than sFits: 91 path characters give a command of 127, and 92 give 128. The
  // row with a quote reaches 128 another way: 88 letters and one quote, which is written as four
  // characters, again make 92.
  const std::string sLong(128 - 36, 'a');
  struct Row {
    const char* pszName;
    int32_t nMode;
    std::string sPath;
    const char* pszServer;
    int nResult;
  } aRows[] = {
      {"127 characters fit", UPDATE_TRANS_TFTP, sFits, "h", 0},
      {"128 do not", UPDATE_TRANS_TFTP, sLong, "h", -1},
      {"a quote counts as four", UPDATE_TRANS_TFTP, sFits.substr(3) + "'", "h", -1},
      {"server read as an option", UPDATE_TRANS_TFTP, "p", "-l/etc/passwd", -1},
      {"ftp path read as an option", UPDATE_TRANS_FTP, "-v", "h", -1},
      {"no fetch for a local file", UPDATE_TRANS_LOCAL, "p", "h", -1},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    UpdateInfo tInfo;
    Fill(&tInfo, {r.nMode, r.sPath.c_str(), nullptr, r.pszServer});
    char szCmd[kUpdateCmdSize];
    // The display form is optional: a null buffer of size 0 leaves it out.
    EXPECT_EQ(Update_Cmd_Fetch(&tInfo, szCmd, sizeof(szCmd), nullptr, 0), r.nResult);
    if (r.nResult == 0) {
      EXPECT_EQ(strlen(szCmd), 127u);
    } else {
      // The buffer is not initialised here, so the empty text has to come from the refusal itself.
      // A caller that overlooked the result would then run nothing rather than a shortened
      // command.
      EXPECT_STREQ(szCmd, "") << "half a command was left";
    }
    UpdateInfo_ReleaseTexts(&tInfo);
  }
}

// For a fetched package the digest is taken of the fixed download path, and the path in the
// request, p'q here, names a file on the server and must not appear. Only a local path goes into
// the command, and so only that one needs quoting.
TEST(WorkerCommands, DigestCommandQuotesALocalPathOnly) {
  char szCmd[kUpdateCmdSize];
  UpdateInfo tInfo;
  Fill(&tInfo, {UPDATE_TRANS_TFTP, "p'q", nullptr, "h"});
  ASSERT_EQ(Update_Cmd_Digest(&tInfo, szCmd, sizeof(szCmd)), 0);
  EXPECT_STREQ(szCmd, "md5sum /dev/updatefile | awk '{print $1}'");
  UpdateInfo_ReleaseTexts(&tInfo);

  Fill(&tInfo, {UPDATE_TRANS_LOCAL, "/tmp/a b'c"});
  ASSERT_EQ(Update_Cmd_Digest(&tInfo, szCmd, sizeof(szCmd)), 0);
  EXPECT_STREQ(szCmd, "md5sum '/tmp/a b'\\''c' | awk '{print $1}'");
  UpdateInfo_ReleaseTexts(&tInfo);

  // The first path would be read by md5sum as an option. The second is 101 characters long; with 8
  // before it and 20 after it the command would have 129, more than the buffer holds.
  for (const std::string& sPath : {std::string("-c"), "/" + std::string(100, 'x')}) {
    Fill(&tInfo, {UPDATE_TRANS_LOCAL, sPath.c_str()});
    EXPECT_EQ(Update_Cmd_Digest(&tInfo, szCmd, sizeof(szCmd)), -1) << sPath;
    EXPECT_STREQ(szCmd, "");
    UpdateInfo_ReleaseTexts(&tInfo);
  }
}

// Expected digest and command output must both be 32 hexadecimal digits, in either case, with at
// most a line end after the output. Several rows have equal text on both sides, such as the
// 33-digit one and those starting with g or a space, and still must not match: equality alone is
// not enough.
TEST(WorkerDigest, OnlyThirtyTwoHexDigitsAreADigestAndAllOfThemAreCompared) {
  const char* pszMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  struct Row {
    const char* pszExpected;
    const char* pszOutput;
    int bMatch;
  } aRows[] = {
      {pszMd5, "d41d8cd98f00b204e9800998ecf8427e\n", 1},
      {"D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427e\n", 1},
      {pszMd5, "d41d8cd98f00b204e9800998ecf8427e", 1},
      {pszMd5, "d41d8cd98f00b204e9800998ecf8427f\n", 0},   // last digit
      {pszMd5, "d41d8cd98f00b204e9800998ecf8427e0\n", 0},  // longer output
      {pszMd5, "d41d8cd98f00b204e9800998ecf842\n", 0},     // shorter output
      {pszMd5, "", 0},
      {"", "d41d8cd98f00b204e9800998ecf8427e\n", 0},
      {"d41d8", "d41d8cd98f00b204e9800998ecf8427e\n", 0},
      {"d41d8cd98f00b204e9800998ecf8427", "d41d8cd98f00b204e9800998ecf8427e\n", 0},     // 31
      {"d41d8cd98f00b204e9800998ecf8427e0", "d41d8cd98f00b204e9800998ecf8427e0\n", 0},  // 33
      {"g41d8cd98f00b204e9800998ecf8427e", "g41d8cd98f00b204e9800998ecf8427e\n", 0},
      {" 41d8cd98f00b204e9800998ecf8427e", " 41d8cd98f00b204e9800998ecf8427e\n", 0},
  };
  for (const Row& r : aRows) {
    EXPECT_EQ(Update_Md5_Matches(r.pszExpected, r.pszOutput), r.bMatch) << r.pszExpected << " / " << r.pszOutput;
  }
  EXPECT_EQ(Update_Md5_IsValid(nullptr), 0);
  EXPECT_EQ(Update_Md5_Matches(pszMd5, nullptr), 0);
}

// A serial number is read as hexadecimal from its first four characters and ends early at a
// character that is no digit: 1A2B0001 gives 0x1a2b, 12x4 gives 0x12, X123 gives 0. The file's
// text needs digits between two # signs, of which at most four count, so #12345678# gives 0x1234.
// An invalid text is an error, not board 0, so the two can be told apart.
TEST(WorkerBoardType, FromTheSerialNumberAndFromTheBoardTypeFile) {
  struct SerialRow {
    const char* pszSerial;
    uint32_t uBoard;
  } aSerials[] = {
      {"1A2B0001", 0x1a2b}, {"1a2b", 0x1a2b}, {"ab", 0xab}, {"12x4", 0x12}, {"X123", 0}, {"", 0}, {nullptr, 0},
  };
  for (const SerialRow& r : aSerials) {
    EXPECT_EQ(Update_BoardTypeFromSerial(r.pszSerial), r.uBoard) << (r.pszSerial ? r.pszSerial : "(none)");
  }
  struct TextRow {
    const char* pszText;
    int nResult;
    uint32_t uBoard;
  } aTexts[] = {
      {"#1a2b#", 0, 0x1a2b}, {"#12345678#", 0, 0x1234}, {"#1A2B#\n", 0, 0x1a2b}, {"ab#12#", 0, 0x12},
      {"x#1a2b#", -1, 0},    {"#1a2b", -1, 0},          {"#1a-2b#", -1, 0},      {"##", -1, 0},
      {"", -1, 0},
  };
  for (const TextRow& r : aTexts) {
    // Starts at 0, and the refused rows expect 0 afterwards: a failed read must not leave part of
    // a number behind.
    uint32_t uBoard = 0;
    EXPECT_EQ(Update_BoardTypeFromText(r.pszText, strlen(r.pszText), &uBoard), r.nResult) << r.pszText;
    EXPECT_EQ(uBoard, r.uBoard) << r.pszText;
  }
}

// --- Steps ------------------------------------------------------------------

class WorkerTest : public ::testing::Test {
 protected:
  CommandServer tServer;

  static void SetUpTestSuite() {
    // The lock is global to the test program, so it is created only if it does not exist yet;
    // replacing it would pull it from under whoever already uses it.
    if (g_hUpdatInfoLock == nullptr) Common_Lock_Create(&g_hUpdatInfoLock, nullptr);
    DeviceInfo_Init();
  }

  // Files of earlier tests are removed before the start because many checks ask whether a file
  // exists. The directories may already be there, so the results of mkdir are ignored. The last
  // assertion stops a test whose starting point was spoiled by an earlier one.
  void SetUp() override {
    mkdir(kDir, 0755);
    mkdir("/tmp/worker/pkg", 0755);
    unlink(kTarget);
    unlink(UPDATE_FILE_PATH);
    unlink("/tmp/worker/pkg/boardtype.txt");
    ASSERT_TRUE(tServer.Start(kDir));
    g_aLog.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aLog.emplace_back(pszLine); });
    DeviceInfo_Reset();
    ASSERT_EQ(g_tUpgradeCtx.nTaskCnt, 0) << "a task of an earlier test is left";
  }
  void TearDown() override {
    // The sink goes first, so that lines logged while the session is being ended are not
    // collected. Ending session and task here also covers a test that stopped halfway at a failed
    // assertion, which would otherwise leave its task to the next one.
    Common_Log_SetSyslog(nullptr);
    testsupport::EndSessionAndTask();
  }

  // Replaces the whole session record and marks it active, all under the lock, so no other holder
  // of the lock sees a half-filled request. nStatus is 1 while a session runs and 0 once it has
  // ended.
  void Start(const Session& s) {
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    Fill(&g_tUpdatInfo, s);
    g_tUpdatInfo.nStatus = 1;
  }

  // One step; another thread must be able to take the session lock after it.
  void Step() {
    // Output is captured around the step alone and added to m_sStdout, so a test sees the text of
    // all its steps unless it clears the member. Only one capture can be open at a time, so a test
    // that captures by itself must do so between steps.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Update_Thread(), 0);
    m_sStdout += testing::internal::GetCapturedStdout();
    bool bFree = false;
    // The attempt is made on a second thread because a recursive lock would let its own holder in
    // again and hide the mistake. TryLock gives 0 when it got the lock, which is then released on
    // the same thread. After join, bFree can be read without a race.
    std::thread([&] {
      bFree = Common_Lock_TryLock(g_hUpdatInfoLock) == 0;
      if (bFree) Common_Lock_Unlock(g_hUpdatInfoLock);
    }).join();
    EXPECT_TRUE(bFree) << "the step kept the session lock";
  }

  // Steps a few milliseconds apart until the session ends: the number of
  // steps, or -1 at the hang guard.
  int StepToEnd() {
    return testsupport::StepUntilSessionEnds([this] { Step(); });
  }

  // Leaves the package at kPackage as a side effect, which the tests rely on, and takes the digest
  // from the file written. EXPECT is used since gtest's ASSERT macros work only in functions
  // returning void.
  static std::string PackageMd5(const TestPackage& tPkg) {
    EXPECT_TRUE(tPkg.WriteFile(kPackage));
    return Md5Of(kPackage);
  }

  // The common end of a session, good or bad: inactive, texts released, no handle, no task. nState
  // keeps the phase in which the session ended, so the second argument tells which step of the
  // worker stopped it.
  static void ExpectEnded(int32_t nResult, int32_t nState) {
    EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, nResult);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nState, nState);
    EXPECT_EQ(g_tUpdatInfo.szFilePath, nullptr);
    EXPECT_EQ(g_tUpdatInfo.nMd5sum, nullptr);
    EXPECT_EQ(g_tUpdatInfo.szPassword, nullptr);
    EXPECT_EQ(g_tUpdatInfo.lUpgradeHandle, -1);
    EXPECT_EQ(g_tUpgradeCtx.nTaskCnt, 0);
    // Stops before the pointer is used. It leaves only this helper; the calling test goes on.
    ASSERT_NE(theUpdataManager, nullptr);
    EXPECT_EQ(theUpdataManager->m_bTaskExist, 0) << "the task was not destroyed";
  }

  std::string m_sStdout;
};

TEST_F(WorkerTest, IdleStepDoesNothing) {
  Step();
  EXPECT_EQ(m_sStdout, "");
  EXPECT_EQ(g_tUpdatInfo.nStatus, 0);
}

TEST_F(WorkerTest, LocalPackageReachesItsTaskInOneStepAndEndsInSuccess) {
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, kTarget, TestBytes("new firmware")));
  const std::string sMd5 = Upper(PackageMd5(tPkg));  // the request may give it in upper case
  WriteText(UPDATE_FILE_PATH, "an old download");
  Start({UPDATE_TRANS_LOCAL, kPackage, sMd5.c_str()});

  Step();
  EXPECT_NE(m_sStdout.find("[Update] kill some modules ,ready to update\n"), std::string::npos) << m_sStdout;
  // No serial number is set after DeviceInfo_Reset and no boardtype.txt exists, so the board type
  // is 0. The package is accepted all the same.
  EXPECT_NE(m_sStdout.find("[Update]SetBoardType:0\n"), std::string::npos) << m_sStdout;
  ASSERT_EQ(g_tUpdatInfo.nStatus, 1);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nState, UPDATE_STATE_APPLYING);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nProgress, 0) << "a local package shows no fetch";
  EXPECT_GE(g_tUpdatInfo.lUpgradeHandle, 0);
  EXPECT_EQ(g_tUpgradeCtx.nTaskCnt, 1);
  {
    // A second task while this one exists is refused.
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    testing::internal::CaptureStdout();
    EXPECT_EQ(KELU_UpdateServer_StartUpgrade(kPackage), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error:update =1\n"), std::string::npos);
    EXPECT_EQ(g_tUpgradeCtx.nTaskCnt, 1);
  }

  ASSERT_GT(StepToEnd(), 0);
  ExpectEnded(UPDATE_RESULT_OK, UPDATE_STATE_DONE);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nProgress, 100);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nPartProgress, 100);
  EXPECT_EQ(ReadFile(kTarget), "new firmware");
  // This session never used the download path, yet the old file there is removed. The local
  // package itself must survive.
  EXPECT_FALSE(Exists(UPDATE_FILE_PATH));
  EXPECT_TRUE(Exists(kPackage)) << "a local package is the device's own";
  EXPECT_TRUE(LogHas("KELU_UpdateServer_GetUpgradeState = 1!!!!!!!!!!!!!!"));
  EXPECT_EQ(KELU_UpdateServer_GetUpgradeProgress(0), -1) << "no task after the end";
}

TEST_F(WorkerTest, AFailedDigestEndsTheSessionAndNothingReachesTheTaskManager) {
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, kTarget, TestBytes("new firmware")));
  const std::string sMd5 = PackageMd5(tPkg);
  std::string sWrong = sMd5;
  // Changes only the last digit, and to one that surely differs: 0 becomes 1, anything else
  // becomes 0. A comparison of fewer than 32 digits would miss it.
  sWrong[31] = sWrong[31] == '0' ? '1' : '0';
  const std::string sLeading = sMd5.substr(0, 8);
  const std::string sLonger = sMd5 + "0";
  struct Row {
    const char* pszName;
    const char* pszMd5;
    const char* pszPath;
    const char* pszLog;
  } aRows[] = {
      {"no digest", nullptr, kPackage, "no Md5sum"},
      {"empty digest", "", kPackage, "not 32 hexadecimal digits"},
      {"leading part of the right digest", sLeading.c_str(), kPackage, "not 32 hexadecimal digits"},
      {"right digest and more", sLonger.c_str(), kPackage, "not 32 hexadecimal digits"},
      {"other digest", sWrong.c_str(), kPackage, "g_tUpdatInfo.nMd5sum = "},
      {"missing package", sMd5.c_str(), "/tmp/worker/none.bin", "g_tUpdatInfo.nMd5sum = "},
      {"no package path", sMd5.c_str(), nullptr, "no Md5sum or no package path"},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    g_aLog.clear();
    // Written anew for each row because the ending of the row before has removed it.
    WriteText(UPDATE_FILE_PATH, "an old download");
    Start({UPDATE_TRANS_LOCAL, r.pszPath, r.pszMd5});
    Step();
    ExpectEnded(UPDATE_RESULT_FAILED, UPDATE_STATE_COMPLETE);
    EXPECT_TRUE(LogHas(r.pszLog));
    EXPECT_FALSE(Exists(UPDATE_FILE_PATH));
    EXPECT_FALSE(Exists(kTarget)) << "the package was applied";
    // m_sStdout is not cleared between the rows, so this covers the steps of the earlier rows as
    // well.
    EXPECT_EQ(m_sStdout.find("SetBoardType"), std::string::npos) << "the worker went on to the task";
  }
}

// The digest x in these rows is not valid either, but the logged reasons concern path and server:
// the fetch is refused before the digest is looked at. The phase stays at preparing, and the
// existing download is left alone because no fetch has begun. With the 120-character path the
// command would have 164 characters.
TEST_F(WorkerTest, FetchWithoutServerOrWithACommandThatWouldBeCutEndsAndKeepsTheFile) {
  const std::string sLong(120, 'p');
  struct Row {
    const char* pszName;
    Session s;
    const char* pszLog;
  } aRows[] = {
      {"tftp without server", {UPDATE_TRANS_TFTP, "p.bin", "x", nullptr}, "no file path or server"},
      {"ftp without path", {UPDATE_TRANS_FTP, nullptr, "x", "127.0.0.1"}, "no file path or server"},
      {"path too long", {UPDATE_TRANS_TFTP, sLong.c_str(), "x", "127.0.0.1"}, "longer than 127 characters"},
      {"server read as an option", {UPDATE_TRANS_TFTP, "p.bin", "x", "-lx"}, "begins with '-'"},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    g_aLog.clear();
    WriteText(UPDATE_FILE_PATH, "kept");
    Start(r.s);
    Step();
    ExpectEnded(UPDATE_RESULT_FAILED, UPDATE_STATE_PREPARING);
    EXPECT_TRUE(LogHas(r.pszLog));
    EXPECT_EQ(ReadFile(UPDATE_FILE_PATH), "kept") << "a refused fetch ran";
  }
}

// The request announces 100 bytes while the file is first missing and later empty. Each step
// counts one failed check; the session survives the first 30 and ends at the 31st. The cancel set
// beforehand has no effect in this phase, so the result is failed, not cancelled.
TEST_F(WorkerTest, ShortUnchangedFileEndsAtTheThirtyFirstSizeCheckAndIgnoresCancel) {
  Start({UPDATE_TRANS_TFTP, "p.bin", "d41d8cd98f00b204e9800998ecf8427e", "127.0.0.1", 0, nullptr, nullptr, 100});
  {
    // As after the fetch: nothing was received.
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    g_tUpdatInfo.nUpdateStatus.nState = UPDATE_STATE_FETCHED;
    g_tUpdatInfo.nUpdateStatus.nResult = UPDATE_RESULT_CANCELLED;  // not seen before the file is complete
  }
  for (int i = 1; i <= kUpdateSizeCheckMaxFails; i++) {
    Step();
    ASSERT_EQ(g_tUpdatInfo.nStatus, 1) << i;
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nFailCnt, i);
  }
  // Still shorter than 100 bytes, so the last check fails too. The file is there to show that the
  // ending removes it.
  WriteText(UPDATE_FILE_PATH, "");
  Step();
  ExpectEnded(UPDATE_RESULT_FAILED, UPDATE_STATE_FETCHED);
  EXPECT_TRUE(LogHas("g_tUpdatInfo.nUpdateStatus.nFailCnt = 31"));
  EXPECT_FALSE(Exists(UPDATE_FILE_PATH));
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nProgress, 0);
}

TEST_F(WorkerTest, SizeZeroPassesAtOnceAndTheDigestDecides) {
  WriteText(UPDATE_FILE_PATH, "");
  Start({UPDATE_TRANS_TFTP, "p.bin", "00000000000000000000000000000000", "127.0.0.1"});
  {
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    g_tUpdatInfo.nUpdateStatus.nState = UPDATE_STATE_FETCHED;
  }
  // One step passes the size check and goes on to the digest. The requested digest has the right
  // form, so it is the comparison that fails. Overall progress stands at 50 with the part at 100:
  // the fetch fills the first half.
  Step();
  ExpectEnded(UPDATE_RESULT_FAILED, UPDATE_STATE_COMPLETE);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nProgress, 50);
  EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nPartProgress, 100);
  EXPECT_TRUE(LogHas("buf = d41d8cd98f00b204e9800998ecf8427e"));
}

TEST_F(WorkerTest, CancelDuringTheTaskEndsWithMinusTwoAfterTheTaskIsDestroyed) {
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, kTarget, TestBytes("new firmware")));
  const std::string sMd5 = PackageMd5(tPkg);
  Start({UPDATE_TRANS_LOCAL, kPackage, sMd5.c_str()});
  Step();
  ASSERT_EQ(g_tUpdatInfo.nUpdateStatus.nState, UPDATE_STATE_APPLYING);
  {
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    // A cancel is a result written into the running session under the lock. The worker notices it
    // at its next step, and by the end of that step the task is gone as well.
    g_tUpdatInfo.nUpdateStatus.nResult = UPDATE_RESULT_CANCELLED;
  }
  // Created after the first step, so only the step that handles the cancel can have removed it.
  WriteText(UPDATE_FILE_PATH, "x");
  Step();
  ExpectEnded(UPDATE_RESULT_CANCELLED, UPDATE_STATE_APPLYING);
  EXPECT_TRUE(LogHas("Cancel update!!!!!!!!!!!!!!"));
  EXPECT_FALSE(Exists(UPDATE_FILE_PATH));
}

TEST_F(WorkerTest, BoardTypeComesFromTheSerialNumberOrTheFileBesideThePackage) {
  TestPackage tPkg;  // made for board 0x1a2b
  tPkg.Add(TestNamed(8, kTarget, TestBytes("new firmware")));
  const std::string sMd5 = PackageMd5(tPkg);
  {
    Common_LockGuard tGuard(g_hVersionLock);
    // Makes the device board 0x9999, while the package is for 0x1a2b.
    DeviceInfo_ReplaceText(&g_tDeviceInfo.szSerialNumber, "99990001");
  }
  struct Row {
    const char* pszName;
    const char* pszFile;  // boardtype.txt beside the package, or none
    int32_t nResult;
  } aRows[] = {
      {"serial number of another board", nullptr, UPDATE_RESULT_FAILED},
      {"file naming the package's board", "#1a2b#", UPDATE_RESULT_OK},
      {"file naming nothing", "x#1a2b#", UPDATE_RESULT_FAILED},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    g_aLog.clear();
    // Without this, the SetBoardType check below could be met by the output of an earlier row.
    m_sStdout.clear();
    unlink("/tmp/worker/pkg/boardtype.txt");
    if (r.pszFile != nullptr) WriteText("/tmp/worker/pkg/boardtype.txt", r.pszFile);
    Start({UPDATE_TRANS_LOCAL, kPackage, sMd5.c_str()});
    ASSERT_GT(StepToEnd(), 0);
    // Printed in each row, also when the file decides: the type from the serial number is set
    // first, and a valid boardtype.txt overrides it. An invalid file leaves 9999 in place, so the
    // package is refused.
    EXPECT_NE(m_sStdout.find("[Update]SetBoardType:9999\n"), std::string::npos) << m_sStdout;
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, r.nResult);
    if (r.nResult != UPDATE_RESULT_OK) {
      // The digest was right but no task came about, so the session stops at verified and does not
      // reach applying.
      ExpectEnded(UPDATE_RESULT_FAILED, UPDATE_STATE_VERIFIED);
      EXPECT_TRUE(LogHas("lUpgradeHandle error!!!!!!!!!!"));
    }
  }
}

TEST_F(WorkerTest, FailedTaskEndsWithMinusOneAndKeepsTheDownload) {
  // A partition image for a device without flash: the application fails.
  TestPackage tPkg;
  tPkg.Add(TestRaw(1, TestPattern(1000, 2)));
  // Written straight to the download path, so the test needs no server. With the announced size
  // left at 0, the file passes the size check as it is.
  ASSERT_TRUE(tPkg.WriteFile(UPDATE_FILE_PATH));
  const std::string sMd5 = Md5Of(UPDATE_FILE_PATH);
  Start({UPDATE_TRANS_TFTP, "p.bin", sMd5.c_str(), "127.0.0.1"});
  {
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    g_tUpdatInfo.nUpdateStatus.nState = UPDATE_STATE_FETCHED;  // as if the fetch had run
  }
  ASSERT_GT(StepToEnd(), 0);
  ExpectEnded(UPDATE_RESULT_FAILED, UPDATE_STATE_APPLYING);
  EXPECT_TRUE(LogHas("KELU_UpdateServer_GetUpgradeState = 3!!!!!!!!!!!!!!"));
  // A failed task keeps the download, whereas a cancel or a wrong digest removes it.
  EXPECT_TRUE(Exists(UPDATE_FILE_PATH));
}

TEST(WorkerOperations, WithoutATaskThereIsNothingToAskOrStop) {
  Common_LockGuard tGuard(g_hUpdatInfoLock);
  EXPECT_EQ(KELU_UpdateServer_StartUpgrade(nullptr), -1);
  EXPECT_EQ(KELU_UpdateServer_GetUpgradeState(5), UPGRADE_STATE_NO_ANSWER);
  EXPECT_EQ(KELU_UpdateServer_GetUpgradeProgress(5), -1);
  // Stopping a task that does not exist counts as success, so a caller may stop without asking
  // first.
  EXPECT_EQ(KELU_UpdateServer_StopUpgrade(5), 0);
  EXPECT_EQ(KELU_UpdateServer_IsUpgrading(5), 0);
}

}  // namespace
