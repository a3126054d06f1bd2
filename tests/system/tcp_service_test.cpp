// The real service binary's request port: both protocols, a listener for an
// interface that appears after start-up, and hostile clients (many held
// connections, a slowloris crowd, frames and HTTP requests announcing more
// than the server takes, random bytes). Throughout an attack a well-formed
// request is answered, the first one into a full server by closing a silent
// connection for it, and the service's memory stays bounded; afterwards it
// holds no thread or descriptor more than before. Every wait is for the
// event itself, under the hang guard; what was refused "at once" shows in
// the service's log as never having waited for the idle bound.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message/json_path.h"
#include "service/service.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/service_wait.h"
#include "tests/support/silent_module.h"
#include "tests/unit/wire/tcp_client.h"
#include "wire/tcp_server.h"

using namespace tcp_test;

namespace {

constexpr const char* kLo = "127.0.0.1";
constexpr int kPort = kUpdateServicePort;
// Growth of the service's resident memory allowed under attack: its
// connection threads' stacks and buffers at the connection limit, with room
// for the allocator's per-thread arenas.
constexpr long kRssGrowthBoundKib = 8 * 1024;
// A crowd's last connections are still queued on the listener, or being
// given a slot, when the client's connects return; the first well-formed
// request comes only after each of them has been accepted and then silent
// for the eviction's minimum, so that a slot can be made for it. (A lower
// bound: a slower machine only leaves them silent for longer.)
constexpr int64_t kCrowdSettleMs = kTcpEvictWaitMs + kTcpEvictMinIdleMs + 50;
constexpr int kHeldConnections = 1000;
constexpr int kSlowlorisConnections = 100;
// Fresh crowds made when a slow machine lets the idle bound free a slot
// before the request into a full server comes (the check then says nothing).
constexpr int kFullServerTries = 3;
constexpr int kSlowlorisSeconds = 12;
constexpr int kRandomClients = 400;
constexpr unsigned kTcpStateListen = 0x0A;  // TCP_LISTEN as /proc/net/tcp shows it
constexpr const char* kLogPath = "/tmp/update-tcp-service.log";
// What the service logs when it closes a connection to make room for a new
// one, and when a connection reaches the idle bound.
constexpr const char* kEvictedLine = "connections served: closing one on lo silent for ";
constexpr const char* kIdleClosedLine = "closed: no complete request within";
// A connection thread's name as the kernel keeps it: its last 15 characters.
constexpr const char* kConnectionThreadName = "ListenInComming";
// The pass whose re-check opens listeners of interfaces that came up later.
constexpr int kRecheckPass = kMainLoopRecheckPasses + 1;

int LogLinesWith(const char* pszText) {
  std::string sLog = ReadFile(kLogPath);
  int nCount = 0;
  for (size_t n = sLog.find(pszText); n != std::string::npos; n = sLog.find(pszText, n + 1)) nCount++;
  return nCount;
}

class TcpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshNetworkNamespace();
    BeforeService();
    if (HasFatalFailure()) return;
    struct rlimit tLimit = {8192, 8192};
    setrlimit(RLIMIT_NOFILE, &tLimit);  // the test's own clients
    std::string sBinary = std::string(CAM_BINARY_DIR) + "/bin/update";
    ASSERT_EQ(0, access(sBinary.c_str(), X_OK)) << sBinary;
    m_nPid = testsupport::SpawnLogged({sBinary}, kLogPath);
    ASSERT_GT(m_nPid, 0);
    m_sPid = std::to_string(m_nPid);

    ASSERT_TRUE(testsupport::WaitFor([] { return Answered(); })) << "the service does not answer on port 10008";
    // The figures at rest: once the connection of that request has ended.
    ASSERT_TRUE(testsupport::WaitFor([&] { return ConnectionThreads() == 0; }));
    m_nThreads = CountEntries("/proc/" + m_sPid + "/task");
    m_nFds = CountEntries("/proc/" + m_sPid + "/fd");
    m_nRssKib = RssKib(m_sPid);
  }
  // Runs in the test's network namespace before the service starts.
  virtual void BeforeService() {}
  void TearDown() override {
    if (m_nPid <= 0) return;
    EXPECT_TRUE(Running()) << "the service ended";
    kill(m_nPid, SIGKILL);
    int nStatus = 0;
    waitpid(m_nPid, &nStatus, 0);
  }
  bool Running() {
    int nStatus = 0;
    return waitpid(m_nPid, &nStatus, WNOHANG) == 0;
  }
  // A well-formed request on a new connection gets a whole HTTP reply.
  static bool Answered() {
    bool bClosed = false;
    HttpReply tReply = ParseHttp(Exchange(kLo, kPort, HttpGet("/Update/TransMode"), &bClosed));
    return tReply.nStatus != 0 && bClosed;
  }
  // Threads of the service that serve a connection now.
  int ConnectionThreads() const {
    int nCount = 0;
    for (int nTid : TaskIds()) {
      std::string sName = ReadFile("/proc/" + m_sPid + "/task/" + std::to_string(nTid) + "/comm");
      nCount += sName.compare(0, strlen(kConnectionThreadName), kConnectionThreadName) == 0 ? 1 : 0;
    }
    return nCount;
  }
  std::vector<int> TaskIds() const {
    std::vector<int> aIds;
    DIR* pDir = opendir(("/proc/" + m_sPid + "/task").c_str());
    if (pDir == nullptr) return aIds;
    while (struct dirent* pEntry = readdir(pDir)) {
      if (pEntry->d_name[0] != '.') aIds.push_back(atoi(pEntry->d_name));
    }
    closedir(pDir);
    return aIds;
  }
  // Checked while an attack runs: a request is answered, and memory and
  // threads stay bounded.
  void ExpectServed(const char* pszWhen) {
    EXPECT_TRUE(Answered()) << pszWhen;
    ExpectBounded(pszWhen);
  }
  void ExpectBounded(const char* pszWhen) {
    long nRss = RssKib(m_sPid);
    m_nPeakRssKib = std::max(m_nPeakRssKib, nRss);
    EXPECT_LE(nRss, m_nRssKib + kRssGrowthBoundKib) << pszWhen;
    // One connection thread per slot, and at most kTcpIdleThreads more that
    // have served theirs and wait for the next.
    EXPECT_LE(CountEntries("/proc/" + m_sPid + "/task"), m_nThreads + kTcpMaxConnections + kTcpIdleThreads) << pszWhen;
  }
  // The first request into a server whose every slot is held is served by
  // closing a silent connection for it, not by waiting until the idle bound
  // frees a slot. On a machine so slow that some of the crowd reached the
  // idle bound before the request came, the check says nothing: false, and
  // the caller makes a fresh crowd.
  bool ServedIntoAFullServer(const char* pszWhen) {
    int nEvicted = LogLinesWith(kEvictedLine);
    int nIdleClosed = LogLinesWith(kIdleClosedLine);
    bool bAnswered = Answered();
    if (LogLinesWith(kIdleClosedLine) != nIdleClosed) return false;
    EXPECT_TRUE(bAnswered) << pszWhen;
    EXPECT_EQ(nEvicted + 1, LogLinesWith(kEvictedLine)) << pszWhen << ": no connection closed to make room";
    ExpectBounded(pszWhen);
    return true;
  }
  // Connections on the service's port that the kernel has queued and the
  // service not yet accepted (the listener's rx_queue in /proc/net/tcp);
  // -1 when no listener is found.
  static int AcceptQueueLength() {
    FILE* pFile = fopen("/proc/net/tcp", "r");
    if (pFile == nullptr) return -1;
    int nQueued = -1;
    char szLine[512];
    while (nQueued < 0 && fgets(szLine, sizeof(szLine), pFile) != nullptr) {
      unsigned uLocalPort = 0, uState = 0, uRxQueue = 0;
      if (sscanf(szLine, " %*u: %*x:%x %*x:%*x %x %*x:%x", &uLocalPort, &uState, &uRxQueue) == 3 &&
          uLocalPort == (unsigned)kPort && uState == kTcpStateListen) {
        nQueued = (int)uRxQueue;
      }
    }
    fclose(pFile);
    return nQueued;
  }
  // Waits until the crowd just connected has been accepted and has been
  // silent for long enough that a newcomer may evict one of it.
  static void AwaitCrowdSettled() {
    ASSERT_TRUE(testsupport::WaitFor([] { return AcceptQueueLength() == 0; }))
        << "the service did not accept the crowd";
    usleep(kCrowdSettleMs * 1000);
  }
  void ExpectNothingLeftOver() {
    EXPECT_LE(WaitForCount("/proc/" + m_sPid + "/task", m_nThreads), m_nThreads);
    EXPECT_LE(WaitForCount("/proc/" + m_sPid + "/fd", m_nFds), m_nFds);
    EXPECT_TRUE(Answered());
    printf("service: %d threads, %d descriptors, RSS %ld KiB at rest, peak %ld KiB under attack\n", m_nThreads, m_nFds,
           m_nRssKib, m_nPeakRssKib);
  }

  pid_t m_nPid = -1;
  std::string m_sPid;
  int m_nThreads = 0;
  int m_nFds = 0;
  long m_nRssKib = 0;
  long m_nPeakRssKib = 0;
};

TEST_F(TcpServiceTest, AnswersHttpAndFramedRequestsOnOnePort) {
  std::string sOut =
      Shell("curl -s -i --max-time " + std::to_string(IoGuardMs() / 1000) + " http://127.0.0.1:10008/Update/TransMode");
  HttpReply tHttp = ParseHttp(sOut);
  EXPECT_EQ(200, tHttp.nStatus) << sOut;
  EXPECT_EQ("{\"TransModeMask\":138}", tHttp.sBody);
  bool bClosed = false;
  FrameReply tFrame = ParseFrame(
      Exchange(kLo, kPort, Frame("{\"Header\":{\"Uri\":\"/Update/TransMode\",\"Method\":\"Get\"}}"), &bClosed));
  ASSERT_TRUE(tFrame.bComplete);
  EXPECT_TRUE(bClosed);
  JsonNode* pReply = Common_Json_Parse(tFrame.sText.c_str(), nullptr, nullptr);
  int nCode = -100, nMask = -100;
  Common_Json_GetItemValue(pReply, -1, "Header/Code", nullptr, nullptr, &nCode, nullptr);
  Common_Json_GetItemValue(pReply, -1, "Data/TransModeMask", nullptr, nullptr, &nMask, nullptr);
  Common_Json_Delete(pReply);
  EXPECT_EQ(0, nCode) << tFrame.sText;
  EXPECT_EQ(138, nMask) << tFrame.sText;
}

// An interface that appears after start-up gets its listener from the main
// loop's re-check, on every 31st pass. Each pass asks the core module for
// the identity once; the module looks for the listener while it holds that
// request, so the first 31 requests come before the re-check.
class TcpServiceRecheckTest : public TcpServiceTest {
 protected:
  // The module listens before the service starts, so that it sees every pass.
  void BeforeService() override {
    m_pModule = std::make_unique<SilentModule>(
        [] { return ReadFile(kLogPath).find("tcp listener on eth0") != std::string::npos; });
    ASSERT_TRUE(m_pModule->Listening());
  }
  std::unique_ptr<SilentModule> m_pModule;
};

TEST_F(TcpServiceRecheckTest, InterfaceThatAppearsLaterGetsAListenerOnTheRecheck) {
  std::string sOut = Shell(
      "ip link add eth0 type veth peer name peer0 && ip netns add tcppeer && ip link set peer0 netns tcppeer && "
      "ip addr add 10.78.0.1/24 dev eth0 && ip link set eth0 up && "
      "ip netns exec tcppeer ip addr add 10.78.0.2/24 dev peer0 && ip netns exec tcppeer ip link set peer0 up && "
      "echo ok 2>&1");
  ASSERT_NE(std::string::npos, sOut.find("ok")) << sOut;
  std::vector<int64_t> aSeen = m_pModule->WaitForAttempts(kRecheckPass + 1);
  std::vector<bool> aListening = m_pModule->Probes();
  ASSERT_GE(aSeen.size(), static_cast<size_t>(kRecheckPass + 1)) << "the main loop stopped turning";
  for (int i = 0; i < kRecheckPass; i++) EXPECT_FALSE(aListening[i]) << "eth0 listened at request " << i + 1;
  EXPECT_TRUE(aListening[kRecheckPass]) << "no eth0 listener after the re-check";
  // And the peer behind eth0 is served through it.
  std::string sCode;
  std::string sCurl = "ip netns exec tcppeer curl -s -o /dev/null -w '%{http_code}' --max-time " +
                      std::to_string(IoGuardMs() / 1000) + " http://10.78.0.1:10008/Update/TransMode";
  EXPECT_TRUE(testsupport::WaitFor([&] { return (sCode = Shell(sCurl)) == "200"; })) << sCode;
  Shell("ip link del eth0; ip netns del tcppeer");
}

// nCount connections opened at once (non-blocking connects, then a wait of
// up to nWaitMs for them to complete); those that completed.
std::vector<int> ConnectMany(int nCount, int nWaitMs) {
  std::vector<int> aPending;
  struct sockaddr_in tAddr = {};
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons(kPort);
  tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < nCount; i++) {
    int nSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nSock < 0) break;
    int nResult = connect(nSock, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr));
    if (nResult != 0 && errno != EINPROGRESS) {
      close(nSock);
      continue;
    }
    aPending.push_back(nSock);
  }
  std::vector<int> aDone;
  int64_t nDeadline = Common_GetTickMs() + nWaitMs;
  while (!aPending.empty() && Common_GetTickMs() < nDeadline) {
    std::vector<struct pollfd> aPoll;
    for (int nSock : aPending) aPoll.push_back({nSock, POLLOUT, 0});
    if (poll(aPoll.data(), aPoll.size(), 100) <= 0) continue;
    std::vector<int> aStill;
    for (const struct pollfd& t : aPoll) {
      if (t.revents == 0) {
        aStill.push_back(t.fd);
        continue;
      }
      int nError = -1;
      socklen_t nLen = sizeof(nError);
      getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &nError, &nLen);
      if (nError == 0) {
        aDone.push_back(t.fd);
      } else {
        close(t.fd);
      }
    }
    aPending.swap(aStill);
  }
  for (int nSock : aPending) close(nSock);
  return aDone;
}

TEST_F(TcpServiceTest, ThousandHeldConnectionsLeaveRoomForARequest) {
  bool bChecked = false;
  for (int nTry = 0; nTry < kFullServerTries && !bChecked; nTry++) {
    std::vector<int> aSocks = ConnectMany(kHeldConnections, IoGuardMs());
    EXPECT_GE(aSocks.size(), (size_t)kHeldConnections * 9 / 10);
    AwaitCrowdSettled();
    bChecked = ServedIntoAFullServer("with every connection held");
    for (int i = 0; i < 4; i++) ExpectServed("with every connection held");
    for (int nSock : aSocks) close(nSock);
    ExpectNothingLeftOver();
  }
  EXPECT_TRUE(bChecked) << "in every try the crowd reached the idle bound before the request came";
}

TEST_F(TcpServiceTest, SlowlorisCrowdIsClosedAtTheRequestBound) {
  std::vector<int> aSocks;
  for (int i = 0; i < kSlowlorisConnections; i++) {
    int nSock = Connect(kLo, kPort);
    if (nSock >= 0) aSocks.push_back(nSock);
  }
  AwaitCrowdSettled();
  const std::string sRequest = HttpGet("/Update/TransMode");
  std::vector<bool> aOpen(aSocks.size(), true);
  for (int nSecond = 0; nSecond < kSlowlorisSeconds; nSecond++) {
    for (size_t i = 0; i < aSocks.size(); i++) {
      if (aOpen[i] &&
          send(aSocks[i], &sRequest[(size_t)nSecond % (sRequest.size() - 2)], 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        aOpen[i] = false;
      }
    }
    const std::string sWhen = "slowloris second " + std::to_string(nSecond);
    // (The first second's eviction is proven by the test above; here a
    // check that says nothing is not repeated.)
    if (nSecond != 0 || !ServedIntoAFullServer(sWhen.c_str())) ExpectServed(sWhen.c_str());
    usleep(1000 * 1000);
  }
  // Past the bound the server closes every one of them.
  EXPECT_EQ(0, WaitAllClosed(aSocks));
  for (int nSock : aSocks) close(nSock);
  EXPECT_GE(LogLinesWith(kIdleClosedLine), 1) << "none reached the idle bound";
  ExpectNothingLeftOver();
}

TEST_F(TcpServiceTest, AnnouncedSizesOverTheBoundsAreRefusedAtOnce) {
  const std::string sJunk(1024, 'j');
  struct Case {
    const char* pszName;
    std::string sBytes;
  };
  const Case aCases[] = {
      {"frame of 2147483647 bytes", FrameHead(2147483647, 0) + sJunk},
      {"frame one byte over", FrameHead(kTcpMaxFrameBody + 1, 0) + sJunk},
      {"frame with extension, one over", FrameHead(kTcpMaxFrameBody + 1, 255) + sJunk},
      {"HTTP Content-Length 2147483647",
       "POST /Update/Start HTTP/1.1\r\nHost: camera\r\nContent-Length: 2147483647\r\n\r\n" + sJunk},
      {"HTTP Content-Length past the int range",
       "POST /Update/Start HTTP/1.1\r\nHost: camera\r\nContent-Length: 99999999999\r\n\r\n" + sJunk},
      {"HTTP Content-Length one over", "POST /Update/Start HTTP/1.1\r\nHost: camera\r\nContent-Length: " +
                                           std::to_string(kTcpMaxHttpBody + 1) + "\r\n\r\n" + sJunk},
  };
  for (int nRound = 0; nRound < 40; nRound++) {
    for (const Case& c : aCases) {
      bool bClosed = false;
      EXPECT_EQ("", Exchange(kLo, kPort, c.sBytes, &bClosed)) << c.pszName;
      EXPECT_TRUE(bClosed) << c.pszName;
      // Closed at the announcement: none waited for its body until the idle bound.
      ASSERT_EQ(0, LogLinesWith(kIdleClosedLine)) << c.pszName;
    }
    if (nRound % 10 == 0) ExpectServed("between oversized announcements");
  }
  ExpectServed("after the oversized announcements");
  ExpectNothingLeftOver();
}

TEST_F(TcpServiceTest, RandomBytesNeitherCrashNorHoldTheServer) {
  const std::string aPrefixes[] = {"", "qarn", "GET ", "POST /Update/Start HTTP/1.1\r\n", "PUT"};
  std::atomic<int> nNext{0};
  std::atomic<int> nHeld{0};
  auto Client = [&](unsigned uSeed) {
    std::mt19937 tRandom(uSeed);
    for (int i = nNext++; i < kRandomClients; i = nNext++) {
      std::string sBytes = aPrefixes[tRandom() % 5];
      size_t nLen = 1 + tRandom() % 8192;
      for (size_t k = 0; k < nLen; k++) sBytes.push_back((char)(tRandom() & 0xff));
      int nSock = Connect(kLo, kPort);
      if (nSock < 0) continue;
      SendAll(nSock, sBytes);
      shutdown(nSock, SHUT_WR);  // nothing more comes: the server must let go
      bool bClosed = false;
      RecvUntilClose(nSock, IoGuardMs(), &bClosed);
      if (!bClosed) nHeld++;
      close(nSock);
    }
  };
  std::vector<std::thread> aClients;
  for (unsigned u = 0; u < 8; u++) aClients.emplace_back(Client, 1234u + u);
  while (nNext < kRandomClients) {
    ExpectServed("among random clients");
    usleep(200 * 1000);
  }
  for (std::thread& t : aClients) t.join();
  EXPECT_EQ(0, nHeld.load()) << "connections the server kept after their peer was done";
  // Let go as soon as the peer was done, not at the idle bound.
  EXPECT_EQ(0, LogLinesWith(kIdleClosedLine));
  EXPECT_TRUE(Running());
  ExpectNothingLeftOver();
}

}  // namespace
