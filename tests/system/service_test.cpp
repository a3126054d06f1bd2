// The real service binary, started as on the camera: its start-up log, the
// pace of its main loop as the core module on 127.0.0.1:10009 sees it, and
// how it asks for the device identity until it has it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/silent_module.h"

namespace {

constexpr const char* kLogPath = "/tmp/update-service-test.log";
constexpr const char* kSimLogPath = "/tmp/module-sim-requests.log";
constexpr int64_t kStartupWaitMs = 10000;  // a start on a loaded two-core machine
constexpr int kMeasuredPasses = 10;

int CountOf(const std::string& sText, const std::string& sWhat) {
  int nCount = 0;
  for (size_t n = sText.find(sWhat); n != std::string::npos; n = sText.find(sWhat, n + 1)) nCount++;
  return nCount;
}

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t nPid : m_aPeers) testsupport::Stop(nPid);
    if (m_nPid <= 0) return;
    int nStatus = testsupport::Stop(m_nPid);
    // No handlers: the service ends only when it is killed.
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << nStatus;
  }
  void StartService() {
    std::string sBinary = std::string(CAM_BINARY_DIR) + "/bin/update";
    ASSERT_EQ(0, access(sBinary.c_str(), X_OK)) << sBinary;
    m_nPid = testsupport::SpawnLogged({sBinary}, kLogPath);
    ASSERT_GT(m_nPid, 0);
  }
  void StartModuleSim(const std::vector<std::string>& aOptions) {
    std::vector<std::string> aArgs = {std::string(CAM_BINARY_DIR) + "/bin/module-sim", "--log", kSimLogPath};
    aArgs.insert(aArgs.end(), aOptions.begin(), aOptions.end());
    ASSERT_EQ(0, access(aArgs[0].c_str(), X_OK)) << aArgs[0];
    pid_t nPid = testsupport::SpawnLogged(aArgs, "/tmp/module-sim.out");
    ASSERT_GT(nPid, 0);
    m_aPeers.push_back(nPid);
    // Listening before the service starts, so its first pass already finds it.
    bool bListening = testsupport::WaitUntilListening(nPid, "127.0.0.1", kModulePort, kStartupWaitMs) == 1;
    ASSERT_TRUE(bListening) << "the module simulator does not listen on port " << kModulePort;
  }
  bool Running() {
    int nStatus = 0;
    return waitpid(m_nPid, &nStatus, WNOHANG) == 0;
  }
  std::string WaitForLog(const std::string& sText) {
    int64_t nDeadline = Common_GetTickMs() + kStartupWaitMs;
    std::string sLog;
    while (Common_GetTickMs() < nDeadline) {
      sLog = ReadFile(kLogPath);
      if (sLog.find(sText) != std::string::npos) break;
      usleep(20 * 1000);
    }
    return sLog;
  }
  pid_t m_nPid = -1;
  std::vector<pid_t> m_aPeers;
};

TEST_F(ServiceBinaryTest, LogsItsStartUpThroughTheUpdateLogger) {
  StartService();
  std::string sLog = WaitForLog("update service started");
  ASSERT_NE(std::string::npos, sLog.find("update service started: tcp port 10008, udp port 10008\n")) << sLog;
  // Coloured console line of the default logger "Update", on the main thread.
  size_t nAt = sLog.find("[INFO ](000000.");
  ASSERT_NE(std::string::npos, nAt) << sLog;
  EXPECT_EQ(0u, sLog.find("\33[0m"));  // information colour
  std::string sThread = ") - [Update] [update:" + std::to_string(m_nPid) + "] Update_Service_Init/";
  EXPECT_NE(std::string::npos, sLog.find(sThread, nAt)) << sLog;
  EXPECT_TRUE(Running());
}

// Start-up opens the listeners of the interfaces there are ("lo" only here);
// one that comes up later gets its listener at the first re-check, about 31
// seconds after start.
TEST_F(ServiceBinaryTest, ListensAtStartUpAndRechecksEvery31Passes) {
  int64_t nStartMs = Common_GetTickMs();
  StartService();
  std::string sLog = WaitForLog("tcp listener on lo port 10008");
  ASSERT_NE(std::string::npos, sLog.find("tcp listener on lo port 10008")) << sLog;
  EXPECT_EQ(std::string::npos, sLog.find("tcp listener on eth0"));
  int nSock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in tAddr{};
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons(10008);
  tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, connect(nSock, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)));
  close(nSock);

  ASSERT_EQ(0, system("ip link add eth0 type veth peer name peer-late && ip addr add 10.77.0.1/24 dev eth0 && "
                      "ip link set eth0 up && ip link set peer-late up"));
  int64_t nDeadline = nStartMs + 40000;
  while (Common_GetTickMs() < nDeadline && ReadFile(kLogPath).find("tcp listener on eth0") == std::string::npos)
    usleep(100 * 1000);
  int64_t nAfterMs = Common_GetTickMs() - nStartMs;
  RecordProperty("eth0_listener_after_ms", static_cast<int>(nAfterMs));
  printf("eth0 listener opened %.1f s after start\n", nAfterMs / 1000.0);
  EXPECT_NE(std::string::npos, ReadFile(kLogPath).find("tcp listener on eth0 port 10008"));
  EXPECT_GE(nAfterMs, 30000);  // not before the 31st pass
  EXPECT_LE(nAfterMs, 34000);
  EXPECT_TRUE(Running());
}

// A core module that never answers: the service asks once a pass, the passes
// come once a second, and requests are still answered.
TEST_F(ServiceBinaryTest, MainLoopTurnsOnceASecondWhileNothingAnswers) {
  SilentModule tModule;
  ASSERT_TRUE(tModule.Listening());
  StartService();
  std::vector<int64_t> aSeen = tModule.WaitForAttempts(kMeasuredPasses + 1, 20000);
  ASSERT_GE(aSeen.size(), static_cast<size_t>(kMeasuredPasses + 1)) << "the main loop stopped turning";
  double dSeconds = static_cast<double>(aSeen[kMeasuredPasses] - aSeen[0]) / 1000.0;
  double dRate = kMeasuredPasses / dSeconds;
  RecordProperty("elapsed_ms", static_cast<int>(aSeen[kMeasuredPasses] - aSeen[0]));
  printf("main loop: %d passes in %.3f s = %.3f passes/s\n", kMeasuredPasses, dSeconds, dRate);
  EXPECT_GE(dRate, 0.9);
  EXPECT_LE(dRate, 1.1);
  // Requests are served meanwhile, on the listener threads.
  FILE* pCurl = popen("curl -s --max-time 3 http://127.0.0.1:10008/Update/TransMode", "r");
  ASSERT_NE(nullptr, pCurl);
  char szReply[256] = {0};
  size_t nRead = fread(szReply, 1, sizeof(szReply) - 1, pCurl);
  pclose(pCurl);
  EXPECT_NE(nullptr, strstr(szReply, "\"TransModeMask\":138")) << std::string(szReply, nRead);
  EXPECT_TRUE(Running());
}

// Nothing listens at first (every connection refused); a module that comes
// up later is asked within the next pass, and every pass after.
TEST_F(ServiceBinaryTest, RunsOnWhileTheModulePortIsClosed) {
  StartService();
  WaitForLog("update service started");
  sleep(3);
  ASSERT_TRUE(Running());
  SilentModule tModule;
  ASSERT_TRUE(tModule.Listening());
  int64_t nUp = Common_GetTickMs();
  std::vector<int64_t> aSeen = tModule.WaitForAttempts(3, 5000);
  ASSERT_EQ(3u, aSeen.size());
  EXPECT_LE(aSeen[0] - nUp, 1500);
  EXPECT_LE(aSeen[2] - nUp, 3500);
  EXPECT_TRUE(Running());
}

TEST_F(ServiceBinaryTest, StopsAskingOnceTheIdentityIsLoaded) {
  StartModuleSim({});
  StartService();
  WaitForLog("update service started");
  sleep(4);
  EXPECT_EQ(1, CountOf(ReadFile(kSimLogPath), "/Core/Version")) << ReadFile(kSimLogPath);
  EXPECT_TRUE(Running());
}

// A reply that carries only members that do not count leaves the identity
// unloaded, so the next pass asks again.
TEST_F(ServiceBinaryTest, AsksAgainWhileTheReplyDoesNotCountAsLoaded) {
  {
    std::ofstream tOut("/tmp/identity-partial.json");
    tOut << R"({"Version": {"SoftwareModel": "NC-SW", "CustomerSN": "CSN1"}})";
  }
  StartModuleSim({"--identity", "/tmp/identity-partial.json"});
  StartService();
  WaitForLog("update service started");
  sleep(4);
  int nAsked = CountOf(ReadFile(kSimLogPath), "/Core/Version");
  EXPECT_GE(nAsked, 4) << ReadFile(kSimLogPath);
  EXPECT_LE(nAsked, 6);
  EXPECT_TRUE(Running());
}

}  // namespace
