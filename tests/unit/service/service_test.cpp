#include "service/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "device/device_info.h"
#include "device/module_client.h"
#include "service/session.h"
#include "tests/support/silent_module.h"
#include "wire/tcp_server.h"
#include "wire/udp_server.h"

namespace {

std::vector<std::string> g_aSyslog;

class ServiceInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aSyslog.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aSyslog.emplace_back(pszLine); });
  }
  void TearDown() override { Common_Log_SetSyslog(nullptr); }

  static int Init() {
    testing::internal::CaptureStdout();
    int nResult = Update_Service_Init();
    m_sStdout = testing::internal::GetCapturedStdout();
    return nResult;
  }
  static std::string m_sStdout;
};
std::string ServiceInitTest::m_sStdout;

void ExpectServiceStartState(const UpdateService& tService) {
  EXPECT_EQ(10008, tService.nTcpPort);
  EXPECT_EQ(10008, tService.nUdpPort);
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    EXPECT_EQ(-1, tService.aTcpSock[i]) << i;
    EXPECT_EQ(-1, tService.aUdpSock[i]) << i;
  }
  EXPECT_EQ(nullptr, tService.hTcpThread);
  EXPECT_EQ(nullptr, tService.hUdpThread);
  EXPECT_EQ(0, tService.nStop);
  EXPECT_EQ(0, tService.nBroadcastOn);
  EXPECT_EQ(nullptr, tService.pUserData);
  EXPECT_EQ(nullptr, tService.pUdpServer);
  EXPECT_EQ(0, Update_Udp_PartsInUse(&tService));
}

TEST_F(ServiceInitTest, StartsTheRecordsLocksAndLogger) {
  // Leftovers of an earlier run in this process must not survive start-up.
  g_tUpdatInfo.nStatus = 1;
  g_tUpdatInfo.nUpdateStatus.nState = UPDATE_STATE_DONE;
  strcpy(g_tUpdatInfo.szUri, "/Update/Updating/5");
  g_nUpdateSeq = 42;
  g_tUpdateService.nTcpPort = 1;
  g_tUpdateService.aUdpSock[2] = 7;
  g_tUpdateService.nStop = 1;
  static char s_aStaleUdpServer[1];
  g_tUpdateService.pUdpServer = reinterpret_cast<UdpServer*>(s_aStaleUdpServer);
  g_bVersionLoaded = 1;
  g_tModulePorts.nOnvifPort = 8899;

  ASSERT_EQ(0, Init());

  EXPECT_EQ(0, g_tUpdatInfo.nStatus);
  EXPECT_EQ(UPDATE_TRANS_NONE, g_tUpdatInfo.nTransMode);
  EXPECT_EQ(-1, g_tUpdatInfo.lUpgradeHandle);
  EXPECT_EQ(0, g_tUpdatInfo.nUpdateStatus.nState);
  EXPECT_STREQ("", g_tUpdatInfo.szUri);
  EXPECT_EQ(0, g_nUpdateSeq);
  ExpectServiceStartState(g_tUpdateService);
  EXPECT_NE(nullptr, g_hUpdatInfoLock);
  EXPECT_NE(nullptr, g_hVersionLock);
  EXPECT_NE(g_hUpdatInfoLock, g_hVersionLock);
  EXPECT_EQ(0, g_bVersionLoaded);
  EXPECT_EQ(nullptr, g_tDeviceInfo.szSerialNumber);
  const int32_t* pnPorts = &g_tModulePorts.nHttpPort;
  for (int i = 0; i < 7; i++) EXPECT_EQ(-1, pnPorts[i]) << i;

  // The default logger is "Update" at debug level; start-up announces itself.
  ASSERT_EQ(1u, g_aSyslog.size());
  EXPECT_EQ(0u, g_aSyslog[0].find("[INFO ]("));
  EXPECT_NE(std::string::npos, g_aSyslog[0].find(" - [Update] ["));
  EXPECT_NE(std::string::npos, g_aSyslog[0].find("Update_Service_Init/"));
  EXPECT_NE(std::string::npos, g_aSyslog[0].find("tcp port 10008, udp port 10008\n"));
  EXPECT_NE(std::string::npos, m_sStdout.find(g_aSyslog[0]));
  COMMON_LOG_DBG("debug line\n");
  ASSERT_EQ(2u, g_aSyslog.size());
  EXPECT_NE(std::string::npos, g_aSyslog[1].find("[Update]"));
}

TEST_F(ServiceInitTest, LocksAreRecursiveAndKeptAcrossStartUps) {
  ASSERT_EQ(0, Init());
  Common_LockHandle hSession = g_hUpdatInfoLock;
  Common_LockHandle hVersion = g_hVersionLock;
  ASSERT_EQ(0, Init());
  EXPECT_EQ(hSession, g_hUpdatInfoLock);
  EXPECT_EQ(hVersion, g_hVersionLock);

  for (Common_LockHandle hLock : {g_hUpdatInfoLock, g_hVersionLock}) {
    ASSERT_EQ(0, Common_Lock_Lock(hLock));
    ASSERT_EQ(0, Common_Lock_Lock(hLock));  // a holder may take it again
    int nOther = 0;
    std::thread([&] { nOther = Common_Lock_TryLock(hLock); }).join();
    EXPECT_NE(0, nOther);  // but it excludes other threads
    Common_Lock_Unlock(hLock);
    Common_Lock_Unlock(hLock);
  }
}

TEST(Service, ResetGivesTheStartState) {
  UpdateService tService;
  memset(static_cast<void*>(&tService), 0x77, sizeof(tService));
  ASSERT_EQ(0, Update_Service_Reset(&tService));
  ExpectServiceStartState(tService);
  EXPECT_EQ(nullptr, tService.pfnRequest);
  EXPECT_EQ(-1, Update_Service_Reset(nullptr));
}

// The clock's system calls, replaced so a test can turn the loop quickly.
std::atomic<int> g_nSleeps{0};
std::atomic<unsigned> g_uSleptSec{0};

unsigned FakeSleep(unsigned uSeconds) {
  g_nSleeps++;
  g_uSleptSec += uSeconds;
  return 0;
}

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nSleeps = 0;
    g_uSleptSec = 0;
    testing::internal::CaptureStdout();
    Update_Service_Init();
    testing::internal::GetCapturedStdout();
    // Port 0: the re-check of this record opens nothing.
    Update_Service_Reset(&m_tService);
    m_tService.nTcpPort = 0;
    m_tService.nUdpPort = 0;
  }
  void TearDown() override { Common_Clock_SetOs(nullptr); }
  UpdateService m_tService;
  void UseFakeSleep() {
    static Common_ClockOs tOs;
    Common_Clock_SetOs(nullptr);
    tOs = *Common_Clock_SetOs(nullptr);  // the real calls
    tOs.pfnSleep = FakeSleep;
    Common_Clock_SetOs(&tOs);
  }
};

TEST_F(MainLoopTest, EachPassSleepsOneSecondAndEvery31stRechecks) {
  UseFakeSleep();
  int nPass = 0;
  std::vector<int> aRechecks;
  for (int i = 1; i <= 100; i++) {
    int nResult = Update_Service_Pass(&m_tService, &nPass);
    ASSERT_GE(nResult, 0);
    if (nResult == 1) {
      aRechecks.push_back(i);
      EXPECT_EQ(0, nPass);
    } else {
      EXPECT_EQ(i % 31, nPass) << "pass " << i;
    }
  }
  EXPECT_EQ((std::vector<int>{31, 62, 93}), aRechecks);
  EXPECT_EQ(100, g_nSleeps.load());
  EXPECT_EQ(100u, g_uSleptSec.load());  // one whole-second sleep per pass
}

TEST_F(MainLoopTest, CounterIsResetOnlyByTheRecheck) {
  UseFakeSleep();
  struct Case {
    int nBefore, nResult, nAfter;
  } aCases[] = {{0, 0, 1}, {29, 0, 30}, {30, 1, 0}, {1000, 1, 0}, {-5, 0, -4}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nBefore);
    int nPass = c.nBefore;
    EXPECT_EQ(c.nResult, Update_Service_Pass(&m_tService, &nPass));
    EXPECT_EQ(c.nAfter, nPass);
  }
  int nSleepsBefore = g_nSleeps;
  EXPECT_EQ(-1, Update_Service_Pass(&m_tService, nullptr));
  EXPECT_EQ(-1, Update_Service_Pass(nullptr, &nSleepsBefore));
  EXPECT_EQ(nSleepsBefore, g_nSleeps.load());
}

TEST_F(MainLoopTest, AsksForTheIdentityEveryPassUntilItIsLoaded) {
  UseFakeSleep();
  SilentModule tModule;
  ASSERT_TRUE(tModule.Listening());
  int nPass = 0;
  for (int i = 0; i < 5; i++) ASSERT_EQ(0, Update_Service_Pass(&m_tService, &nPass));
  EXPECT_EQ(5u, tModule.Accepted());  // forced: the 10-second pacing does not apply
  {
    Common_LockGuard tGuard(g_hVersionLock);
    g_bVersionLoaded = 1;
  }
  for (int i = 0; i < 5; i++) ASSERT_EQ(0, Update_Service_Pass(&m_tService, &nPass));
  EXPECT_EQ(5u, tModule.Accepted());
  EXPECT_EQ(10, g_nSleeps.load());
}

// Only "lo" exists at start-up; "eth0" comes up later and gets its listener
// at the next re-check, on the 31st pass.
TEST_F(MainLoopTest, RecheckOpensTheListenerOfAnInterfaceThatCameUpLater) {
  UseFakeSleep();
  static UpdateService s_tService;  // outlives the accept thread's last look
  Update_Service_Reset(&s_tService);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, Update_Service_Listen(&s_tService));
  EXPECT_GE(s_tService.aTcpSock[kServiceInterfaceLo], 0);
  EXPECT_GE(s_tService.aUdpSock[kServiceInterfaceLo], 0);
  EXPECT_EQ(-1, s_tService.aTcpSock[0]);
  EXPECT_EQ(-1, s_tService.aUdpSock[0]);
  ASSERT_EQ(0, system("ip link add eth0 type veth peer name peer-late && ip link set eth0 up && "
                      "ip link set peer-late up"));
  int nPass = 0;
  for (int i = 1; i <= 30; i++) ASSERT_EQ(0, Update_Service_Pass(&s_tService, &nPass));
  EXPECT_EQ(-1, s_tService.aTcpSock[0]);
  EXPECT_EQ(1, Update_Service_Pass(&s_tService, &nPass));
  std::string sLog = testing::internal::GetCapturedStdout();
  EXPECT_GE(s_tService.aTcpSock[0], 0);
  EXPECT_GE(s_tService.aUdpSock[0], 0);
  EXPECT_EQ(-1, s_tService.aTcpSock[1]);  // eth1, wlan0 and ppp0 do not exist
  EXPECT_EQ(-1, s_tService.aUdpSock[1]);
  EXPECT_NE(std::string::npos, sLog.find("tcp listener on eth0 port 10008")) << sLog;
  EXPECT_EQ(0, Update_Tcp_Stop(&s_tService));
  EXPECT_EQ(0, Update_Udp_Shutdown(&s_tService));
  // The listener threads are auto-release: the next thread creation joins them.
  Common_ThreadHandle hSweep = nullptr;
  ASSERT_EQ(0, Common_Thread_Create(
                   &hSweep, "sweep", 0, [](Common_ThreadHandle, void*) { return 0; }, nullptr));
  Common_Thread_Destroy(&hSweep);
  EXPECT_EQ(0, system("ip link del eth0"));
}

// The real clock: ten passes take at least ten seconds, and the one-second
// sleep is the only sleep of a pass (the rest is work, which a loaded
// machine may stretch).
std::atomic<int> g_nRealSleeps{0};
std::atomic<int> g_nOtherSleeps{0};
const Common_ClockOs* g_pRealClock = nullptr;

TEST_F(MainLoopTest, TurnsOnceASecond) {
  static Common_ClockOs tCounting;
  Common_Clock_SetOs(nullptr);
  g_pRealClock = Common_Clock_SetOs(nullptr);
  tCounting = *g_pRealClock;
  tCounting.pfnSleep = [](unsigned uSeconds) {
    g_nRealSleeps++;
    return g_pRealClock->pfnSleep(uSeconds);
  };
  tCounting.pfnUsleep = [](uint64_t uMicroseconds) {
    g_nOtherSleeps++;
    return g_pRealClock->pfnUsleep(uMicroseconds);
  };
  tCounting.pfnNanosleep = [](const struct timespec* pReq) {
    g_nOtherSleeps++;
    return g_pRealClock->pfnNanosleep(pReq);
  };
  Common_Clock_SetOs(&tCounting);
  constexpr int kPasses = 10;
  int nPass = 0;
  int64_t nStart = Common_GetTickMs();
  for (int i = 0; i < kPasses; i++) ASSERT_EQ(0, Update_Service_Pass(&m_tService, &nPass));
  int64_t nElapsed = Common_GetTickMs() - nStart;
  RecordProperty("elapsed_ms", static_cast<int>(nElapsed));
  EXPECT_GE(nElapsed, 9000);
  EXPECT_EQ(kPasses, g_nRealSleeps.load());
  EXPECT_EQ(0, g_nOtherSleeps.load());
  EXPECT_EQ(kPasses, nPass);
}

}  // namespace
