// The update worker's fetches against real servers on loopback: busybox tftp
// and ftpget (as "tftp" and "ftpget" on the command server's PATH) run by the
// real command server, against in.tftpd and vsftpd started here, with a real
// FTP account (a private /etc/passwd and /etc/shadow, bound over the
// sandbox's own view of /etc). Each session runs from its first step to its
// end through Update_Thread, and the package it fetched is applied by the
// real task manager.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/update/package_builder.h"
#include "common/log.h"
#include "device/device_info.h"
#include "message/digest.h"
#include "service/session.h"
#include "service/worker.h"
#include "tests/support/command_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/update_wait.h"
#include "update/task_manager.h"

namespace {

constexpr const char* kRoot = "/tmp/fetch";
constexpr const char* kBinDir = "/tmp/fetch/bin";
constexpr const char* kTftpDir = "/tmp/fetch/tftp";
constexpr const char* kFtpHome = "/tmp/fetch/ftp";
constexpr const char* kTarget = "/tmp/fetch/applied";
constexpr const char* kUser = "camftp";
constexpr const char* kPassword = "s3cr et'q";  // a blank and a quote: one shell word all the same
constexpr int kStopPortTftp = 6970;
constexpr int kStopPortFtp = 2122;
constexpr size_t kBigSize = 16 << 20;
constexpr off_t kStopAfterBytes = 256 << 10;

std::vector<std::string> g_aLog;

int Sh(const std::string& sCmd) { return system(sCmd.c_str()); }

// A server in a process group of its own, so that it and its children stop together.
class Server {
 public:
  bool Start(const std::vector<std::string>& aArgs, const std::string& sOut) {
    testsupport::SpawnOptions tOptions;
    tOptions.pszOut = sOut.c_str();
    tOptions.bAppend = true;
    tOptions.bOwnGroup = true;
    m_nPid = testsupport::Spawn(aArgs, tOptions);
    return m_nPid > 0;
  }
  void Stop() {
    if (m_nPid <= 0) return;
    // A server may put the child of a transfer into a session of its own.
    KillChildren(m_nPid);
    kill(-m_nPid, SIGKILL);
    int nStatus = 0;
    waitpid(m_nPid, &nStatus, 0);
    m_nPid = -1;
  }
  ~Server() { Stop(); }

  static void KillChildren(pid_t nParent) {
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) return;
    while (struct dirent* pEntry = readdir(pDir)) {
      pid_t nPid = (pid_t)atoi(pEntry->d_name);
      if (nPid <= 0) continue;
      std::string sStat = ReadFile("/proc/" + std::to_string(nPid) + "/stat");
      size_t nEnd = sStat.rfind(')');
      if (nEnd == std::string::npos) continue;
      char cState = 0;
      int nPpid = 0;
      if (sscanf(sStat.c_str() + nEnd + 1, " %c %d", &cState, &nPpid) != 2 || nPpid != nParent) continue;
      KillChildren(nPid);
      kill(nPid, SIGKILL);
    }
    closedir(pDir);
  }

 private:
  pid_t m_nPid = -1;
};

// Whether something listens on 127.0.0.1:nPort (tcp or udp), from /proc/net.
bool Listening(const char* pszTable, int nPort) {
  char szNeedle[32];
  snprintf(szNeedle, sizeof(szNeedle), "0100007F:%04X", nPort);
  return ReadFile(pszTable).find(szNeedle) != std::string::npos;
}

bool AwaitListening(const char* pszTable, int nPort) {
  return testsupport::WaitFor([&] { return Listening(pszTable, nPort); });
}

bool StartTftpd(Server* pServer, int nPort) {
  char szAddress[32];
  snprintf(szAddress, sizeof(szAddress), "127.0.0.1:%d", nPort);
  return pServer->Start({"/usr/sbin/in.tftpd", "--listen", "--foreground", "--address", szAddress, "--secure", "--user",
                         "root", kTftpDir},
                        std::string(kRoot) + "/tftpd.out") &&
         AwaitListening("/proc/net/udp", nPort);
}

bool StartVsftpd(Server* pServer, int nPort, int nMaxRate = 0) {
  std::string sConf = std::string(kRoot) + "/vsftpd-" + std::to_string(nPort) + ".conf";
  std::ostringstream s;
  s << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << nPort
    << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
       "pasv_enable=YES\npasv_min_port=30000\npasv_max_port=30100\npasv_address=127.0.0.1\n"
       "seccomp_sandbox=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\npam_service_name=vsftpd\n"
       "xferlog_enable=NO\nlocal_max_rate="
    << nMaxRate << "\n";
  WriteText(sConf, s.str());
  return pServer->Start({"/usr/sbin/vsftpd", sConf}, std::string(kRoot) + "/vsftpd.out") &&
         AwaitListening("/proc/net/tcp", nPort);
}

Server g_tTftpDefault, g_tTftpPort, g_tFtpDefault, g_tFtpPort;
std::string g_sPackageMd5;

// A session record as the start request leaves it.
struct Session {
  int32_t nMode;
  const char* pszPath;
  std::string sMd5;
  int32_t nPort;
  const char* pszUser;
  const char* pszPassword;
  int32_t nFileSize;
};

class WorkerFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // in.tftpd resolves its address with AI_ADDRCONFIG, which needs an
    // address besides loopback: a veth of the sandbox's own network.
    ASSERT_EQ(Sh("ip link add fetch0 type veth peer name fetch1 && ip addr add 192.168.77.1/24 dev fetch0 && "
                 "ip link set fetch0 up && ip link set fetch1 up"),
              0);
    ASSERT_EQ(Sh(std::string("mkdir -p ") + kBinDir + " " + kTftpDir + "/fw " + kFtpHome + "/fw /var/run/vsftpd/empty"),
              0);
    ASSERT_EQ(Sh(std::string("ln -sf /bin/busybox ") + kBinDir + "/tftp && ln -sf /bin/busybox " + kBinDir + "/ftpget"),
              0);
    // The FTP account, seen only inside this mount namespace.
    std::string sAccount = std::string("cp /etc/passwd ") + kRoot + "/passwd && cp /etc/shadow " + kRoot +
                           "/shadow && echo '" + kUser + ":x:1500:1500::" + kFtpHome + ":/bin/sh' >> " + kRoot +
                           "/passwd && echo \"" + kUser + ":$(openssl passwd -6 -stdin <<'EOP'\n" + kPassword +
                           "\nEOP\n):19000:0:99999:7:::\" >> " + kRoot + "/shadow && mount --bind " + kRoot +
                           "/passwd /etc/passwd && mount --bind " + kRoot + "/shadow /etc/shadow";
    ASSERT_EQ(Sh("bash -c " + Quote(sAccount)), 0);

    TestPackage tPkg;
    tPkg.aBoards = {0};
    tPkg.Add(TestNamed(8, kTarget, TestBytes("fetched firmware")));
    ASSERT_TRUE(tPkg.WriteFile(std::string(kTftpDir) + "/fw/pkg.bin"));
    ASSERT_TRUE(tPkg.WriteFile(std::string(kFtpHome) + "/fw/pkg.bin"));
    g_sPackageMd5 = Md5Of(std::string(kTftpDir) + "/fw/pkg.bin");
    ASSERT_EQ(
        Sh(std::string("head -c ") + std::to_string(kBigSize) + " /dev/urandom > " + kTftpDir + "/fw/big.bin && cp " +
           kTftpDir + "/fw/big.bin " + kFtpHome + "/fw/big.bin && chown -R 1500:1500 " + kFtpHome),
        0);

    ASSERT_TRUE(StartTftpd(&g_tTftpDefault, 69));
    ASSERT_TRUE(StartTftpd(&g_tTftpPort, 6969));
    ASSERT_TRUE(StartVsftpd(&g_tFtpDefault, 21));
    ASSERT_TRUE(StartVsftpd(&g_tFtpPort, 2121));
    if (g_hUpdatInfoLock == nullptr) Common_Lock_Create(&g_hUpdatInfoLock, nullptr);
    DeviceInfo_Init();
    Common_LogHandle hLog = nullptr;  // every level, as the service logs
    ASSERT_EQ(Common_Log_Create(&hLog, "Update", COMMON_LOG_LEVEL_DEBUG), 0);
    Common_Log_SetDefault(hLog);
  }
  static void TearDownTestSuite() {
    g_tTftpDefault.Stop();
    g_tTftpPort.Stop();
    g_tFtpDefault.Stop();
    g_tFtpPort.Stop();
  }

  static std::string Quote(const std::string& s) {
    std::string sOut = "'";
    for (char c : s) sOut += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return sOut + "'";
  }

  void SetUp() override {
    unlink(kTarget);
    unlink(UPDATE_FILE_PATH);
    ASSERT_TRUE(m_tCommands.Start(kBinDir));
    g_aLog.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aLog.emplace_back(pszLine); });
    UpdataSvrMgr* pMgr = GetUpdataItem();
    ASSERT_NE(pMgr, nullptr);
    m_nHandleBefore = pMgr->m_iHandle;
  }
  // A case that failed half-way leaves neither its session nor its task to the next.
  void TearDown() override {
    testsupport::EndSessionAndTask();
    Common_Log_SetSyslog(nullptr);
  }

  // Runs a session from its start to its end, as the main loop would (minus
  // the second between steps). The number of steps, or -1 when it had not
  // ended at the hang guard.
  int Run(const Session& s) {
    {
      Common_LockGuard tGuard(g_hUpdatInfoLock);
      UpdateInfo_Clear(&g_tUpdatInfo);
      g_tUpdatInfo.nTransMode = s.nMode;
      UpdateInfo_SetText(&g_tUpdatInfo.szFilePath, s.pszPath);
      UpdateInfo_SetText(&g_tUpdatInfo.nMd5sum, s.sMd5.c_str());
      UpdateInfo_SetText(&g_tUpdatInfo.szServer, "127.0.0.1");
      UpdateInfo_SetText(&g_tUpdatInfo.szUserName, s.pszUser);
      UpdateInfo_SetText(&g_tUpdatInfo.szPassword, s.pszPassword);
      g_tUpdatInfo.nPort = s.nPort;
      g_tUpdatInfo.nFileSize = s.nFileSize;
      g_tUpdatInfo.nStatus = 1;
    }
    testing::internal::CaptureStdout();
    const int nSteps = testsupport::StepUntilSessionEnds(Update_Thread);
    m_sStdout = testing::internal::GetCapturedStdout();
    return nSteps;
  }

  bool LogHas(const std::string& sNeedle) const {
    for (const std::string& s : g_aLog) {
      if (s.find(sNeedle) != std::string::npos) return true;
    }
    return false;
  }

  // No line of the log or of standard output holds the password.
  void ExpectPasswordHidden() const {
    for (const std::string& s : g_aLog) EXPECT_EQ(s.find(kPassword), std::string::npos) << s;
    EXPECT_EQ(m_sStdout.find(kPassword), std::string::npos);
  }

  // The session failed its checks: nothing reached the task manager.
  void ExpectRefused(int32_t nState) const {
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, UPDATE_RESULT_FAILED);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nState, nState);
    EXPECT_FALSE(Exists(UPDATE_FILE_PATH));
    EXPECT_EQ(theUpdataManager->m_iHandle, m_nHandleBefore) << "a task was created";
    EXPECT_EQ(g_tUpgradeCtx.nTaskCnt, 0);
    EXPECT_FALSE(Exists(kTarget));
  }

  CommandServer m_tCommands;
  std::string m_sStdout;
  int m_nHandleBefore = 0;
};

TEST_F(WorkerFetchTest, FetchedPackagesAreCheckedAndApplied) {
  const int32_t nSize = (int32_t)ReadFile(std::string(kTftpDir) + "/fw/pkg.bin").size();
  struct Row {
    const char* pszName;
    Session s;
    const char* pszShown;  // the fetch command as the log shows it
  } aRows[] = {
      {"tftp, default port",
       {UPDATE_TRANS_TFTP, "fw/pkg.bin", g_sPackageMd5, 0, nullptr, nullptr, nSize},
       "fetch: tftp -g -l /dev/updatefile -r 'fw/pkg.bin' '127.0.0.1'"},
      {"tftp with port",
       {UPDATE_TRANS_TFTP, "fw/pkg.bin", g_sPackageMd5, 6969, nullptr, nullptr, nSize},
       "fetch: tftp -g -l /dev/updatefile -r 'fw/pkg.bin' '127.0.0.1' 6969"},
      {"ftp, user, default port",
       {UPDATE_TRANS_FTP, "fw/pkg.bin", g_sPackageMd5, 0, kUser, kPassword, nSize},
       "fetch: ftpget -u 'camftp' -p *** '127.0.0.1' /dev/updatefile 'fw/pkg.bin'"},
      {"ftp, user and port",
       {UPDATE_TRANS_FTP, "fw/pkg.bin", g_sPackageMd5, 2121, kUser, kPassword, 0},
       "fetch: ftpget -u 'camftp' -p *** -P 2121 '127.0.0.1' /dev/updatefile 'fw/pkg.bin'"},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    g_aLog.clear();
    unlink(kTarget);
    ASSERT_GT(Run(r.s), 0);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nResult, UPDATE_RESULT_OK);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nState, UPDATE_STATE_DONE);
    EXPECT_EQ(g_tUpdatInfo.nUpdateStatus.nProgress, 100);
    EXPECT_EQ(ReadFile(kTarget), "fetched firmware");
    EXPECT_FALSE(Exists(UPDATE_FILE_PATH));
    EXPECT_EQ(theUpdataManager->m_iHandle, m_nHandleBefore - 1) << "one task per session";
    m_nHandleBefore = theUpdataManager->m_iHandle;
    EXPECT_TRUE(LogHas(r.pszShown));
    ExpectPasswordHidden();
  }
}

TEST_F(WorkerFetchTest, MissingFilesWrongLoginsAndWrongDigestsEndTheSession) {
  const std::string sWrongMd5 = "0123456789abcdef0123456789ABCDEF";
  struct Row {
    const char* pszName;
    Session s;
    int32_t nState;  // where the session ends
    const char* pszLog;
  } aRows[] = {
      {"tftp, missing file",
       {UPDATE_TRANS_TFTP, "fw/none.bin", g_sPackageMd5, 6969, nullptr, nullptr, 1000},
       UPDATE_STATE_FETCHED,
       "nFailCnt = 31"},
      {"ftp, missing file",
       {UPDATE_TRANS_FTP, "fw/none.bin", g_sPackageMd5, 2121, kUser, kPassword, 1000},
       UPDATE_STATE_FETCHED,
       "nFailCnt = 31"},
      {"ftp, wrong password",
       {UPDATE_TRANS_FTP, "fw/pkg.bin", g_sPackageMd5, 2121, kUser, "wrong", 1000},
       UPDATE_STATE_FETCHED,
       "nFailCnt = 31"},
      {"tftp, missing file, no size",
       {UPDATE_TRANS_TFTP, "fw/none.bin", g_sPackageMd5, 0, nullptr, nullptr, 0},
       UPDATE_STATE_COMPLETE,
       "g_tUpdatInfo.nMd5sum = "},
      {"tftp, wrong digest",
       {UPDATE_TRANS_TFTP, "fw/pkg.bin", sWrongMd5, 6969, nullptr, nullptr, 0},
       UPDATE_STATE_COMPLETE,
       "g_tUpdatInfo.nMd5sum = 0123456789abcdef0123456789ABCDEF"},
      {"ftp, wrong digest",
       {UPDATE_TRANS_FTP, "fw/pkg.bin", sWrongMd5, 0, kUser, kPassword, 0},
       UPDATE_STATE_COMPLETE,
       "g_tUpdatInfo.nMd5sum = 0123456789abcdef0123456789ABCDEF"},
      {"ftp, digest too short",
       {UPDATE_TRANS_FTP, "fw/pkg.bin", g_sPackageMd5.substr(0, 6), 0, kUser, kPassword, 0},
       UPDATE_STATE_COMPLETE,
       "not 32 hexadecimal digits"},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    g_aLog.clear();
    ASSERT_GT(Run(r.s), 0);
    ExpectRefused(r.nState);
    EXPECT_TRUE(LogHas(r.pszLog));
    ExpectPasswordHidden();
  }
}

TEST_F(WorkerFetchTest, AServerThatStopsMidTransferEndsTheSession) {
  Server tTftp, tFtp;
  ASSERT_TRUE(StartTftpd(&tTftp, kStopPortTftp));
  ASSERT_TRUE(StartVsftpd(&tFtp, kStopPortFtp, 4 << 20));  // 4 MB/s: the stop lands mid-file
  struct Row {
    const char* pszName;
    Server* pServer;
    Session s;
    int32_t nState;  // where the session ends
    int nSteps;
  } aRows[] = {
      // tftp removes what it had received: the size checks end the session.
      {"tftp",
       &tTftp,
       {UPDATE_TRANS_TFTP, "fw/big.bin", Md5Of(std::string(kTftpDir) + "/fw/big.bin"), kStopPortTftp, nullptr, nullptr,
        (int32_t)kBigSize},
       UPDATE_STATE_FETCHED,
       kUpdateSizeCheckMaxFails + 1},
      // ftpget leaves the part it had: the digest ends the session.
      {"ftp",
       &tFtp,
       {UPDATE_TRANS_FTP, "fw/big.bin", Md5Of(std::string(kTftpDir) + "/fw/big.bin"), kStopPortFtp, kUser, kPassword,
        (int32_t)kBigSize},
       UPDATE_STATE_COMPLETE,
       1},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    g_aLog.clear();
    std::atomic<bool> bStopped{false};
    std::atomic<bool> bDone{false};
    std::thread tWatch([&] {
      struct stat tStat;
      testsupport::WaitFor([&] {
        if (bDone) return true;
        if (stat(UPDATE_FILE_PATH, &tStat) != 0 || tStat.st_size < kStopAfterBytes) return false;
        r.pServer->Stop();
        bStopped = true;
        return true;
      });
    });
    int nSteps = Run(r.s);
    bDone = true;
    tWatch.join();
    ASSERT_TRUE(bStopped) << "the transfer ended before the server was stopped";
    ASSERT_GT(nSteps, 0);
    ExpectRefused(r.nState);
    EXPECT_EQ(nSteps, r.nSteps);
  }
}

}  // namespace
