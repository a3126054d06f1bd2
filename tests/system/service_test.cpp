// The real service binary, started as on the camera: its start-up log, the
// pace of its main loop as the core module on 127.0.0.1:10009 sees it, and
// how it asks for the device identity until it has it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

extern char** environ;

namespace {

constexpr const char* kLogPath = "/tmp/update-service-test.log";
constexpr const char* kSimLogPath = "/tmp/module-sim-requests.log";
constexpr int kModulePort = 10009;
constexpr int64_t kStartupWaitMs = 10000;  // a start on a loaded two-core machine
constexpr int kMeasuredPasses = 10;

std::string ReadFile(const std::string& sPath) {
  std::ifstream tIn(sPath);
  std::stringstream tText;
  tText << tIn.rdbuf();
  return tText.str();
}

int CountOf(const std::string& sText, const std::string& sWhat) {
  int nCount = 0;
  for (size_t n = sText.find(sWhat); n != std::string::npos; n = sText.find(sWhat, n + 1)) nCount++;
  return nCount;
}

pid_t Spawn(const std::vector<std::string>& aArgs, const char* pszOut) {
  std::vector<char*> apArgv;
  for (const std::string& s : aArgs) apArgv.push_back(const_cast<char*>(s.c_str()));
  apArgv.push_back(nullptr);
  posix_spawn_file_actions_t tActions;
  posix_spawn_file_actions_init(&tActions);
  posix_spawn_file_actions_addopen(&tActions, 1, pszOut, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&tActions, 1, 2);
  pid_t nPid = -1;
  if (posix_spawn(&nPid, apArgv[0], &tActions, nullptr, apArgv.data(), environ) != 0) nPid = -1;
  posix_spawn_file_actions_destroy(&tActions);
  return nPid;
}

// Plays a core module that answers nothing: it takes each connection, notes
// the time and closes it, so every identity request fails at once.
class SilentModule {
 public:
  SilentModule() {
    m_nSock = socket(AF_INET, SOCK_STREAM, 0);
    int nOn = 1;
    setsockopt(m_nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in tAddr{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(kModulePort);
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_bListening = bind(m_nSock, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0 && listen(m_nSock, 16) == 0;
    m_tThread = std::thread([this] {
      while (!m_bStop) {
        pollfd tPoll = {m_nSock, POLLIN, 0};
        if (poll(&tPoll, 1, 20) <= 0) continue;
        int nConn = accept(m_nSock, nullptr, nullptr);
        if (nConn < 0) continue;
        std::lock_guard<std::mutex> tGuard(m_tMutex);
        m_aAttemptsMs.push_back(Common_GetTickMs());
        close(nConn);
      }
    });
  }
  ~SilentModule() {
    m_bStop = true;
    m_tThread.join();
    close(m_nSock);
  }
  bool Listening() const { return m_bListening; }
  std::vector<int64_t> Attempts() {
    std::lock_guard<std::mutex> tGuard(m_tMutex);
    return m_aAttemptsMs;
  }
  // Waits until nCount attempts have been seen or nWaitMs has passed.
  std::vector<int64_t> WaitForAttempts(size_t nCount, int64_t nWaitMs) {
    int64_t nDeadline = Common_GetTickMs() + nWaitMs;
    std::vector<int64_t> aSeen = Attempts();
    while (aSeen.size() < nCount && Common_GetTickMs() < nDeadline) {
      usleep(20 * 1000);
      aSeen = Attempts();
    }
    return aSeen;
  }

 private:
  int m_nSock = -1;
  bool m_bListening = false;
  std::atomic<bool> m_bStop{false};
  std::mutex m_tMutex;
  std::vector<int64_t> m_aAttemptsMs;
  std::thread m_tThread;
};

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t nPid : m_aPeers) {
      kill(nPid, SIGTERM);
      waitpid(nPid, nullptr, 0);
    }
    if (m_nPid <= 0) return;
    kill(m_nPid, SIGTERM);
    int nStatus = 0;
    waitpid(m_nPid, &nStatus, 0);
    // No handlers: the service ends only when it is killed.
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGTERM) << nStatus;
  }
  void StartService() {
    std::string sBinary = std::string(CAM_BINARY_DIR) + "/bin/update";
    ASSERT_EQ(0, access(sBinary.c_str(), X_OK)) << sBinary;
    m_nPid = Spawn({sBinary}, kLogPath);
    ASSERT_GT(m_nPid, 0);
  }
  void StartModuleSim(const std::vector<std::string>& aOptions) {
    std::vector<std::string> aArgs = {std::string(CAM_BINARY_DIR) + "/bin/module-sim", "--log", kSimLogPath};
    aArgs.insert(aArgs.end(), aOptions.begin(), aOptions.end());
    ASSERT_EQ(0, access(aArgs[0].c_str(), X_OK)) << aArgs[0];
    pid_t nPid = Spawn(aArgs, "/tmp/module-sim.out");
    ASSERT_GT(nPid, 0);
    m_aPeers.push_back(nPid);
    // Listening before the service starts, so its first pass already finds it.
    int64_t nDeadline = Common_GetTickMs() + kStartupWaitMs;
    bool bListening = false;
    while (!bListening && Common_GetTickMs() < nDeadline) {
      int nSock = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in tAddr{};
      tAddr.sin_family = AF_INET;
      tAddr.sin_port = htons(kModulePort);
      tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bListening = connect(nSock, reinterpret_cast<sockaddr*>(&tAddr), sizeof(tAddr)) == 0;
      close(nSock);
      if (!bListening) usleep(10 * 1000);
    }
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
