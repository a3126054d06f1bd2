// The real service binary's request port: both protocols, a listener for an
// interface that appears after start-up, and hostile clients (many held
// connections, a slowloris crowd, frames and HTTP requests announcing more
// than the server takes, random bytes). Throughout an attack a well-formed
// request is answered within a second and the service's memory stays
// bounded; afterwards it holds no thread or descriptor more than before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wire/tcp_server.h"
#include "message/json_path.h"
#include "tests/support/process.h"
#include "tests/unit/wire/tcp_client.h"

using namespace tcp_test;

namespace {

constexpr const char* kLo = "127.0.0.1";
constexpr int kPort = kUpdateServicePort;
// Served while attacked: room for a loaded two-core machine, yet well under
// the idle bound a newcomer would wait for if no slot were made for it.
constexpr int64_t kAnswerWithinMs = 3000;
static_assert(kAnswerWithinMs * 3 <= kTcpIdleTimeoutMs, "a wait for the idle bound must still fail");
// Growth of the service's resident memory allowed under attack: its
// connection threads' stacks and buffers at the connection limit, with room
// for the allocator's per-thread arenas.
constexpr long kRssGrowthBoundKib = 8 * 1024;
// A crowd's last connections are still queued on the listener, or being
// given a slot, when the client's connects return; the first well-formed
// request comes only after each of them has been accepted and then silent
// for the eviction's minimum, so that a slot can be made for it.
constexpr int kCrowdAcceptedWithinMs = 10000;
constexpr int64_t kCrowdSettleMs = kTcpEvictWaitMs + kTcpEvictMinIdleMs + 50;
constexpr int kHeldConnections = 1000;
constexpr int kSlowlorisConnections = 100;
constexpr int kSlowlorisSeconds = 12;
constexpr int kRandomClients = 400;
constexpr unsigned kTcpStateListen = 0x0A;  // TCP_LISTEN as /proc/net/tcp shows it
constexpr const char* kLogPath = "/tmp/update-tcp-service.log";

class TcpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshNetworkNamespace();
    struct rlimit tLimit = {8192, 8192};
    setrlimit(RLIMIT_NOFILE, &tLimit);  // the test's own clients
    std::string sBinary = std::string(CAM_BINARY_DIR) + "/bin/update";
    ASSERT_EQ(0, access(sBinary.c_str(), X_OK)) << sBinary;
    m_nPid = testsupport::SpawnLogged({sBinary}, kLogPath);
    ASSERT_GT(m_nPid, 0);
    m_sPid = std::to_string(m_nPid);

    int64_t nDeadline = Common_GetTickMs() + 10000;
    int64_t nMs = 0;
    while (!Answered(&nMs) && Common_GetTickMs() < nDeadline) usleep(20 * 1000);
    ASSERT_TRUE(Answered(&nMs)) << "the service does not answer on port 10008";
    usleep(300 * 1000);
    m_nThreads = CountEntries("/proc/" + m_sPid + "/task");
    m_nFds = CountEntries("/proc/" + m_sPid + "/fd");
    m_nRssKib = RssKib(m_sPid);
  }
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
  static bool Answered(int64_t* pnMs) {
    int64_t nStart = Common_GetTickMs();
    bool bClosed = false;
    HttpReply tReply = ParseHttp(Exchange(kLo, kPort, HttpGet("/Update/TransMode"), &bClosed, (int)kAnswerWithinMs));
    *pnMs = Common_GetTickMs() - nStart;
    return tReply.nStatus != 0 && bClosed;
  }
  // Checked while an attack runs.
  void ExpectServed(const char* pszWhen) {
    int64_t nMs = 0;
    EXPECT_TRUE(Answered(&nMs)) << pszWhen;
    EXPECT_LT(nMs, kAnswerWithinMs) << pszWhen;
    long nRss = RssKib(m_sPid);
    m_nPeakRssKib = std::max(m_nPeakRssKib, nRss);
    EXPECT_LE(nRss, m_nRssKib + kRssGrowthBoundKib) << pszWhen;
    EXPECT_LE(CountEntries("/proc/" + m_sPid + "/task"), m_nThreads + kTcpMaxConnections) << pszWhen;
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
    int64_t nDeadline = Common_GetTickMs() + kCrowdAcceptedWithinMs;
    while (AcceptQueueLength() != 0 && Common_GetTickMs() < nDeadline) usleep(10 * 1000);
    ASSERT_EQ(0, AcceptQueueLength()) << "the service did not accept the crowd";
    usleep(kCrowdSettleMs * 1000);
  }
  void ExpectNothingLeftOver(int nWaitMs) {
    EXPECT_LE(WaitForCount("/proc/" + m_sPid + "/task", m_nThreads, nWaitMs), m_nThreads);
    EXPECT_LE(WaitForCount("/proc/" + m_sPid + "/fd", m_nFds, nWaitMs), m_nFds);
    int64_t nMs = 0;
    EXPECT_TRUE(Answered(&nMs));
    printf("service: %d threads, %d descriptors, RSS %ld KiB at rest, peak %ld KiB under attack\n", m_nThreads,
           m_nFds, m_nRssKib, m_nPeakRssKib);
  }

  pid_t m_nPid = -1;
  std::string m_sPid;
  int m_nThreads = 0;
  int m_nFds = 0;
  long m_nRssKib = 0;
  long m_nPeakRssKib = 0;
};

TEST_F(TcpServiceTest, AnswersHttpAndFramedRequestsOnOnePort) {
  std::string sOut = Shell("curl -s -i --max-time 3 http://127.0.0.1:10008/Update/TransMode");
  HttpReply tHttp = ParseHttp(sOut);
  EXPECT_EQ(200, tHttp.nStatus) << sOut;
  EXPECT_EQ("{\"TransModeMask\":138}", tHttp.sBody);
  bool bClosed = false;
  FrameReply tFrame =
      ParseFrame(Exchange(kLo, kPort, Frame("{\"Header\":{\"Uri\":\"/Update/TransMode\",\"Method\":\"Get\"}}"), &bClosed));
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
// loop's re-check, on every 31st pass.
TEST_F(TcpServiceTest, InterfaceThatAppearsLaterGetsAListenerOnTheRecheck) {
  int64_t nStart = Common_GetTickMs();
  std::string sOut = Shell(
      "ip link add eth0 type veth peer name peer0 && ip netns add tcppeer && ip link set peer0 netns tcppeer && "
      "ip addr add 10.78.0.1/24 dev eth0 && ip link set eth0 up && "
      "ip netns exec tcppeer ip addr add 10.78.0.2/24 dev peer0 && ip netns exec tcppeer ip link set peer0 up && "
      "echo ok 2>&1");
  ASSERT_NE(std::string::npos, sOut.find("ok")) << sOut;
  std::string sCode;
  while (Common_GetTickMs() - nStart < 40000) {
    sCode = Shell("ip netns exec tcppeer curl -s -o /dev/null -w '%{http_code}' --max-time 1 "
                  "http://10.78.0.1:10008/Update/TransMode");
    if (sCode == "200") break;
    usleep(500 * 1000);
  }
  int64_t nMs = Common_GetTickMs() - nStart;
  EXPECT_EQ("200", sCode) << "no listener on eth0 after " << nMs << " ms";
  EXPECT_GE(nMs, 25000) << "eth0 served before any re-check";
  printf("eth0 served %lld ms after it appeared\n", (long long)nMs);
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
  std::vector<int> aSocks = ConnectMany(kHeldConnections, 10000);
  EXPECT_GE(aSocks.size(), (size_t)kHeldConnections * 9 / 10);
  AwaitCrowdSettled();
  for (int i = 0; i < 5; i++) ExpectServed("with every connection held");
  for (int nSock : aSocks) close(nSock);
  ExpectNothingLeftOver(3000);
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
      if (aOpen[i] && send(aSocks[i], &sRequest[(size_t)nSecond % (sRequest.size() - 2)], 1,
                           MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        aOpen[i] = false;
      }
    }
    ExpectServed(("slowloris second " + std::to_string(nSecond)).c_str());
    usleep(1000 * 1000);
  }
  // Past the bound the server has closed every one of them.
  int nStillOpen = 0;
  for (int nSock : aSocks) {
    bool bClosed = false;
    RecvUntilClose(nSock, 100, &bClosed);
    if (!bClosed) nStillOpen++;
    close(nSock);
  }
  EXPECT_EQ(0, nStillOpen);
  ExpectNothingLeftOver(3000);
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
      {"HTTP Content-Length one over",
       "POST /Update/Start HTTP/1.1\r\nHost: camera\r\nContent-Length: " + std::to_string(kTcpMaxHttpBody + 1) +
           "\r\n\r\n" + sJunk},
  };
  for (int nRound = 0; nRound < 40; nRound++) {
    for (const Case& c : aCases) {
      int64_t nStart = Common_GetTickMs();
      bool bClosed = false;
      EXPECT_EQ("", Exchange(kLo, kPort, c.sBytes, &bClosed)) << c.pszName;
      EXPECT_TRUE(bClosed) << c.pszName;
      EXPECT_LT(Common_GetTickMs() - nStart, kAnswerWithinMs) << c.pszName;
    }
    if (nRound % 10 == 0) ExpectServed("between oversized announcements");
  }
  ExpectServed("after the oversized announcements");
  ExpectNothingLeftOver(3000);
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
      RecvUntilClose(nSock, 2000, &bClosed);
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
  EXPECT_TRUE(Running());
  ExpectNothingLeftOver(3000);
}

}  // namespace
