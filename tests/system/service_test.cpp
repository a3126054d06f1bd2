// The real service binary, started as on the camera: its start-up log, the
// pace of its main loop as the core module on 127.0.0.1:10009 sees it, and
// how it asks for the device identity until it has it. Passes are counted,
// never timed: a loaded machine only makes them come later.
#include "service/service.h"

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
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/service_wait.h"
#include "tests/support/silent_module.h"

namespace {

using testsupport::MainLoopPasses;

constexpr const char* kLogPath = "/tmp/update-service-test.log";
constexpr const char* kSimLogPath = "/tmp/module-sim-requests.log";
constexpr int kMeasuredPasses = 10;
// Two identity requests are a pass apart, and a pass sleeps a whole second:
// never less apart than that on the monotonic clock (less its rounding).
constexpr int64_t kPassAtLeastMs = kMainLoopSleepSec * 1000 - 1;
// The pass whose re-check opens listeners of interfaces that came up later.
constexpr int kRecheckPass = kMainLoopRecheckPasses + 1;
// Passes watched for a request that must not come.
constexpr int kQuietPasses = 3;
// Passes watched for the requests that must come, one each.
constexpr int kAskedPasses = 6;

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
    unlink(kSimLogPath);  // the simulator adds to it: the requests of this test only
    std::vector<std::string> aArgs = {std::string(CAM_BINARY_DIR) + "/bin/module-sim", "--log", kSimLogPath};
    aArgs.insert(aArgs.end(), aOptions.begin(), aOptions.end());
    ASSERT_EQ(0, access(aArgs[0].c_str(), X_OK)) << aArgs[0];
    pid_t nPid = testsupport::SpawnLogged(aArgs, "/tmp/module-sim.out");
    ASSERT_GT(nPid, 0);
    m_aPeers.push_back(nPid);
    // Listening before the service starts, so its first pass already finds it.
    int nState = testsupport::WaitUntilListening(nPid, "127.0.0.1", kModulePort, testsupport::HangGuardMs());
    ASSERT_EQ(1, nState) << "the module simulator does not listen on port " << kModulePort;
  }
  bool Running() {
    int nStatus = 0;
    return waitpid(m_nPid, &nStatus, WNOHANG) == 0;
  }
  static bool LogHas(const std::string& sText) { return ReadFile(kLogPath).find(sText) != std::string::npos; }
  // The log once it holds sText (or the hang guard has passed).
  static std::string WaitForLog(const std::string& sText) {
    testsupport::WaitFor([&] { return LogHas(sText); });
    return ReadFile(kLogPath);
  }
  static int IdentityRequests() { return CountOf(ReadFile(kSimLogPath), "/Core/Version"); }
  pid_t m_nPid = -1;
  std::vector<pid_t> m_aPeers;
};

// Each request of aSeen came at least a pass after the one before.
void ExpectAPassApart(const std::vector<int64_t>& aSeen) {
  for (size_t i = 1; i < aSeen.size(); i++) {
    EXPECT_GE(aSeen[i] - aSeen[i - 1], kPassAtLeastMs) << "requests " << i << " and " << i + 1;
  }
}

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
// one that comes up later gets its listener at the first re-check, on the
// 31st pass. Each pass asks the core module for the identity once, and
// the module looks for the new listener while it holds that request: the
// first 31 requests come before the re-check, the 32nd after it.
TEST_F(ServiceBinaryTest, ListensAtStartUpAndRechecksEvery31Passes) {
  SilentModule tModule([] { return LogHas("tcp listener on eth0 port 10008"); });
  ASSERT_TRUE(tModule.Listening());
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
  std::vector<int64_t> aSeen = tModule.WaitForAttempts(kRecheckPass + 1);
  std::vector<bool> aListening = tModule.Probes();
  ASSERT_GE(aSeen.size(), static_cast<size_t>(kRecheckPass + 1)) << "the main loop stopped turning";
  for (int i = 0; i < kRecheckPass; i++) EXPECT_FALSE(aListening[i]) << "eth0 listened at request " << i + 1;
  EXPECT_TRUE(aListening[kRecheckPass]) << "no eth0 listener after the re-check";
  int64_t nAfterMs = aSeen[kRecheckPass] - nStartMs;
  RecordProperty("eth0_listener_after_ms", static_cast<int>(nAfterMs));
  printf("eth0 listener open before %.1f s after start\n", nAfterMs / 1000.0);
  EXPECT_TRUE(Running());
}

// A core module that never answers: the service asks once a pass, the passes
// come a second apart, and requests are still answered.
TEST_F(ServiceBinaryTest, MainLoopTurnsOnceASecondWhileNothingAnswers) {
  SilentModule tModule;
  ASSERT_TRUE(tModule.Listening());
  StartService();
  std::vector<int64_t> aSeen = tModule.WaitForAttempts(kMeasuredPasses + 1);
  ASSERT_GE(aSeen.size(), static_cast<size_t>(kMeasuredPasses + 1)) << "the main loop stopped turning";
  aSeen.resize(kMeasuredPasses + 1);
  ExpectAPassApart(aSeen);
  double dSeconds = static_cast<double>(aSeen[kMeasuredPasses] - aSeen[0]) / 1000.0;
  RecordProperty("elapsed_ms", static_cast<int>(aSeen[kMeasuredPasses] - aSeen[0]));
  printf("main loop: %d passes in %.3f s = %.3f passes/s\n", kMeasuredPasses, dSeconds, kMeasuredPasses / dSeconds);
  // Requests are served meanwhile, on the listener threads.
  std::string sCurl = "curl -s --max-time " + std::to_string(testsupport::HangGuardMs() / 1000) +
                      " http://127.0.0.1:10008/Update/TransMode";
  FILE* pCurl = popen(sCurl.c_str(), "r");
  ASSERT_NE(nullptr, pCurl);
  char szReply[256] = {0};
  size_t nRead = fread(szReply, 1, sizeof(szReply) - 1, pCurl);
  pclose(pCurl);
  EXPECT_NE(nullptr, strstr(szReply, "\"TransModeMask\":138")) << std::string(szReply, nRead);
  EXPECT_TRUE(Running());
}

// Nothing listens at first (every connection refused); a module that comes
// up later is asked from the next pass on, at every pass, and once a pass.
TEST_F(ServiceBinaryTest, RunsOnWhileTheModulePortIsClosed) {
  StartService();
  WaitForLog("update service started");
  MainLoopPasses tPasses(m_nPid);
  ASSERT_TRUE(tPasses.WaitForCount(kQuietPasses)) << "the main loop stopped turning";
  ASSERT_TRUE(Running());
  SilentModule tModule;
  ASSERT_TRUE(tModule.Listening());
  int nUpAt = tPasses.Count();
  ASSERT_TRUE(tPasses.WaitForCount(nUpAt + kAskedPasses));
  // Passes first, requests after: each pass counted asked before it slept,
  // but for the one that may have asked just before the module came up.
  int nPasses = tPasses.Count() - nUpAt;
  std::vector<int64_t> aSeen = tModule.Attempts();
  EXPECT_GE(static_cast<int>(aSeen.size()), nPasses - 1) << nPasses << " passes";
  ExpectAPassApart(aSeen);
  EXPECT_TRUE(Running());
}

TEST_F(ServiceBinaryTest, StopsAskingOnceTheIdentityIsLoaded) {
  StartModuleSim({});
  StartService();
  MainLoopPasses tPasses(m_nPid);
  ASSERT_TRUE(testsupport::WaitFor([] { return IdentityRequests() >= 1; })) << "the identity was never asked for";
  // The pass that loaded it may not have slept yet: watch the ones after it.
  ASSERT_TRUE(tPasses.WaitForCount(tPasses.Count() + 1 + kQuietPasses));
  EXPECT_EQ(1, IdentityRequests()) << ReadFile(kSimLogPath);
  EXPECT_TRUE(Running());
}

// A reply that carries only members that do not count leaves the identity
// unloaded, so every pass asks again, and no pass more than once.
TEST_F(ServiceBinaryTest, AsksAgainWhileTheReplyDoesNotCountAsLoaded) {
  {
    std::ofstream tOut("/tmp/identity-partial.json");
    tOut << R"({"Version": {"SoftwareModel": "NC-SW", "CustomerSN": "CSN1"}})";
  }
  StartModuleSim({"--identity", "/tmp/identity-partial.json"});
  int64_t nStartMs = Common_GetTickMs();
  StartService();
  MainLoopPasses tPasses(m_nPid);
  ASSERT_TRUE(tPasses.WaitForCount(4)) << "the main loop stopped turning";
  // Passes first: each pass counted has asked before it slept. The passes are
  // read from the main thread's sleeps in /proc, which on a loaded machine
  // can run a request ahead of the simulator's log (seen: 4 passes, 3
  // requests); a service that stopped asking never catches up.
  int nPasses = tPasses.Count();
  EXPECT_TRUE(testsupport::WaitFor([&] { return IdentityRequests() >= nPasses; })) << nPasses << " passes\n"
                                                                                   << ReadFile(kSimLogPath);
  int nAsked = IdentityRequests();
  int64_t nElapsedMs = Common_GetTickMs() - nStartMs;
  // And a pass asks once: requests in a window a pass apart at the least.
  EXPECT_LE(nAsked, nElapsedMs / 1000 + 1) << ReadFile(kSimLogPath);
  EXPECT_TRUE(Running());
}

}  // namespace
