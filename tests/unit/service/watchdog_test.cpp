#include "service/watchdog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log.h"

namespace {

std::vector<std::string> g_aLogLines;

// A watchdog device behind the system-call table, with fault switches.
struct FakeDevice {
  int nOpenErrno = 0;  // open fails with this
  int nFd = 7;         // descriptor open returns
  unsigned long uFailRequest = 0;
  int nCloseErrno = 0;
  int nTimeout = 60;
  int nOpens = 0, nCloses = 0, nOpenFlags = -1;
  std::vector<std::string> aCalls;  // "request=value" and "close fd"
};
FakeDevice g_tFake;

const Watchdog_Os kFakeOs = {
    [](const char* pszPath, int nFlags) -> int {
      EXPECT_STREQ("/dev/watchdog", pszPath);
      g_tFake.nOpenFlags = nFlags;
      if (g_tFake.nOpenErrno != 0) {
        errno = g_tFake.nOpenErrno;
        return -1;
      }
      ++g_tFake.nOpens;
      return g_tFake.nFd;
    },
    [](int nFd, unsigned long uRequest, void* pArg) -> int {
      EXPECT_EQ(g_tFake.nFd, nFd);
      int* pnValue = static_cast<int*>(pArg);
      char szCall[64];
      snprintf(szCall, sizeof(szCall), "0x%lx=%d", uRequest, *pnValue);
      g_tFake.aCalls.emplace_back(szCall);
      if (uRequest == g_tFake.uFailRequest) {
        errno = EIO;
        return -1;
      }
      if (uRequest == 0xC0045706) g_tFake.nTimeout = *pnValue;
      if (uRequest == 0x80045707) *pnValue = g_tFake.nTimeout;
      return 0;
    },
    [](int nFd) -> int {
      EXPECT_EQ(g_tFake.nFd, nFd);
      ++g_tFake.nCloses;
      g_tFake.aCalls.push_back("close " + std::to_string(nFd));
      if (g_tFake.nCloseErrno != 0) {
        errno = g_tFake.nCloseErrno;
        return -1;
      }
      return 0;
    },
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aLogLines.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aLogLines.emplace_back(pszLine); });
    g_tFake = FakeDevice();
  }
  void TearDown() override {
    Watchdog_SetOs(nullptr);
    Common_Log_SetSyslog(nullptr);
    unlink("/dev/watchdog");
  }
  void UseFake() { Watchdog_SetOs(&kFakeOs); }
};

// Runs fn with stdout captured; returns what it printed.
template <typename Fn>
std::string Printed(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Entries of a directory, "." and ".." included; -1 when it cannot be read.
int CountEntries(const char* pszDir) {
  int nCount = 0;
  DIR* pDir = opendir(pszDir);
  if (pDir == nullptr) return -1;
  while (readdir(pDir) != nullptr) ++nCount;
  closedir(pDir);
  return nCount;
}

bool HasEntries(const char* pszDir) { return CountEntries(pszDir) > 2; }

int CountOpenFds() { return CountEntries("/proc/self/fd"); }

TEST_F(WatchdogTest, RequestsAreTheKernelOnes) {
  UseFake();
  EXPECT_EQ(0, Watchdog_Stop());
  EXPECT_EQ(0, Watchdog_SetTimeout(30));
  int32_t nTimeout = 0;
  EXPECT_EQ(0, Watchdog_GetTimeout(&nTimeout));
  EXPECT_EQ(30, nTimeout);
  EXPECT_EQ(0, Watchdog_Keepalive());
  // Arming is an open and a close with nothing written in between.
  EXPECT_EQ(0, Watchdog_Start());
  const std::vector<std::string> aExpected = {"0x80045704=1", "close 7",      "0xc0045706=30",
                                              "close 7",      "0x80045707=0", "close 7",
                                              "0x80045705=0", "close 7",      "close 7"};
  EXPECT_EQ(aExpected, g_tFake.aCalls);
  EXPECT_EQ(O_WRONLY, g_tFake.nOpenFlags & O_ACCMODE);
  EXPECT_EQ(5, g_tFake.nOpens);
  EXPECT_EQ(5, g_tFake.nCloses);
  EXPECT_TRUE(g_aLogLines.empty());
}

TEST_F(WatchdogTest, DescriptorZeroIsADevice) {
  UseFake();
  g_tFake.nFd = 0;
  EXPECT_EQ(0, Watchdog_Stop());
  const std::vector<std::string> aExpected = {"0x80045704=1", "close 0"};
  EXPECT_EQ(aExpected, g_tFake.aCalls);
}

TEST_F(WatchdogTest, BusyDeviceIsAFailure) {
  UseFake();
  g_tFake.nOpenErrno = EBUSY;
  int32_t nTimeout = -5;
  EXPECT_EQ(-1, Watchdog_Stop());
  EXPECT_EQ(-1, Watchdog_SetTimeout(10));
  EXPECT_EQ(-1, Watchdog_GetTimeout(&nTimeout));
  EXPECT_EQ(-1, Watchdog_Keepalive());
  EXPECT_EQ(0u, Printed([] { EXPECT_EQ(-1, Watchdog_Start()); }).find("watchdog open failed\n"));
  EXPECT_EQ(-5, nTimeout);
  EXPECT_EQ(0, g_tFake.nOpens);
  ASSERT_EQ(5u, g_aLogLines.size());
  const char* apszFuncs[] = {"Watchdog_Stop", "Watchdog_SetTimeout", "Watchdog_GetTimeout", "Watchdog_Keepalive",
                             "Watchdog_Start"};
  for (size_t i = 0; i < g_aLogLines.size(); ++i) {
    EXPECT_EQ(0u, g_aLogLines[i].find("[ERROR]"));
    EXPECT_NE(std::string::npos, g_aLogLines[i].find(std::string("] ") + apszFuncs[i] + "/")) << g_aLogLines[i];
    EXPECT_NE(std::string::npos, g_aLogLines[i].find(strerror(EBUSY))) << g_aLogLines[i];
  }
}

TEST_F(WatchdogTest, RefusedRequestsFailAndStillClose) {
  UseFake();
  struct {
    unsigned long uRequest;
    int (*pfnCall)();
    const char* pszPrinted;
  } const aCases[] = {
      {0x80045704, [] { return Watchdog_Stop(); }, ""},
      {0xC0045706, [] { return Watchdog_SetTimeout(5); }, "set watchdog time err\n"},
      {0x80045707,
       [] {
         int32_t nTimeout = -5;
         int nRet = Watchdog_GetTimeout(&nTimeout);
         EXPECT_EQ(-5, nTimeout);
         return nRet;
       },
       "get watchdog time err\n"},
      {0x80045705, [] { return Watchdog_Keepalive(); }, ""},
  };
  for (const auto& c : aCases) {
    g_tFake = FakeDevice();
    g_tFake.uFailRequest = c.uRequest;
    g_aLogLines.clear();
    std::string sOut = Printed([&] { EXPECT_EQ(-1, c.pfnCall()) << std::hex << c.uRequest; });
    EXPECT_EQ(0u, sOut.find(c.pszPrinted)) << sOut;
    EXPECT_EQ(1, g_tFake.nCloses);
    ASSERT_EQ(1u, g_aLogLines.size());
    EXPECT_NE(std::string::npos, g_aLogLines[0].find(strerror(EIO))) << g_aLogLines[0];
  }
}

TEST_F(WatchdogTest, FailedCloseIsAFailure) {
  UseFake();
  g_tFake.nCloseErrno = EIO;
  EXPECT_EQ(-1, Watchdog_Stop());
  EXPECT_EQ(-1, Watchdog_Start());
  EXPECT_EQ(2u, g_aLogLines.size());
}

TEST_F(WatchdogTest, NoDeviceOnThisHost) {
  ASSERT_NE(0, access("/dev/watchdog", F_OK));  // the sandbox's own /dev
  int32_t nTimeout = -5;
  EXPECT_EQ("", Printed([&] {
              EXPECT_EQ(0, Watchdog_Stop());
              EXPECT_EQ(0, Watchdog_SetTimeout(10));
              EXPECT_EQ(0, Watchdog_GetTimeout(&nTimeout));
              EXPECT_EQ(0, Watchdog_Keepalive());
            }));
  EXPECT_EQ(-5, nTimeout);
  EXPECT_TRUE(g_aLogLines.empty());
  EXPECT_EQ(0u, Printed([] { EXPECT_EQ(-1, Watchdog_Start()); }).find("watchdog open failed\n"));
  ASSERT_EQ(1u, g_aLogLines.size());
  EXPECT_NE(std::string::npos, g_aLogLines[0].find(strerror(ENOENT)));
}

TEST_F(WatchdogTest, NodeWithoutADriverIsNoDevice) {
  // Only where the kernel surely has no watchdog driver: opening a real one
  // would arm the host's watchdog.
  std::string sMisc;
  if (FILE* pMisc = fopen("/proc/misc", "r")) {
    char szLine[128];
    while (fgets(szLine, sizeof(szLine), pMisc) != nullptr) sMisc += szLine;
    fclose(pMisc);
  }
  if (sMisc.empty() || sMisc.find(" watchdog") != std::string::npos || HasEntries("/sys/class/watchdog") ||
      access("/sys/class/misc/watchdog", F_OK) == 0) {
    GTEST_SKIP() << "this kernel may have a watchdog driver";
  }
  ASSERT_EQ(0, mknod("/dev/watchdog", S_IFCHR | 0600, makedev(10, 130)));
  EXPECT_EQ("", Printed([] { EXPECT_EQ(0, Watchdog_Stop()); }));
  EXPECT_TRUE(g_aLogLines.empty());
  EXPECT_EQ(-1, Watchdog_Start());
}

TEST_F(WatchdogTest, DeviceThatIsNotAWatchdog) {
  // A character device that takes no watchdog request: every request fails.
  ASSERT_EQ(0, mknod("/dev/watchdog", S_IFCHR | 0600, makedev(1, 3)));
  int nFds = CountOpenFds();
  EXPECT_EQ(-1, Watchdog_Stop());
  EXPECT_EQ(0u, Printed([] { EXPECT_EQ(-1, Watchdog_SetTimeout(10)); }).find("set watchdog time err\n"));
  int32_t nTimeout = -5;
  EXPECT_EQ(0u, Printed([&] { EXPECT_EQ(-1, Watchdog_GetTimeout(&nTimeout)); }).find("get watchdog time err\n"));
  EXPECT_EQ(-5, nTimeout);
  EXPECT_EQ(-1, Watchdog_Keepalive());
  EXPECT_EQ(0, Watchdog_Start());
  EXPECT_EQ(nFds, CountOpenFds());
  // The kernel says ENOTTY; an emulator for another architecture may say ENOSYS.
  const char* apszRequests[] = {"WDIOC_SETOPTIONS", "WDIOC_SETTIMEOUT", "WDIOC_GETTIMEOUT", "WDIOC_KEEPALIVE"};
  ASSERT_EQ(4u, g_aLogLines.size());
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(std::string::npos, g_aLogLines[i].find(std::string(apszRequests[i]) + " on /dev/watchdog failed: "))
        << g_aLogLines[i];
  }
}

TEST_F(WatchdogTest, DeviceOpenedAsDescriptorZero) {
  // A service started with stdin closed gets descriptor 0 for the device.
  ASSERT_EQ(0, mknod("/dev/watchdog", S_IFCHR | 0600, makedev(1, 3)));
  int nSaved = dup(0);
  ASSERT_GE(nSaved, 0);
  close(0);
  int nRet = Watchdog_Stop();
  int nZeroOpen = fcntl(0, F_GETFD);
  dup2(nSaved, 0);
  close(nSaved);
  EXPECT_EQ(-1, nRet);       // the request reached the device and was refused
  EXPECT_EQ(-1, nZeroOpen);  // and the device was closed again
  ASSERT_EQ(1u, g_aLogLines.size());
  EXPECT_NE(std::string::npos, g_aLogLines[0].find("WDIOC_SETOPTIONS on /dev/watchdog failed: "));
}

TEST_F(WatchdogTest, NullResultAddressIsRefused) {
  UseFake();
  EXPECT_EQ(-1, Watchdog_GetTimeout(nullptr));
  EXPECT_EQ(0, g_tFake.nOpens);
}

}  // namespace
