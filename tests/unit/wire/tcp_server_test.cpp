#include "wire/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "message/json_path.h"
#include "tests/support/deadline.h"
#include "tests/unit/wire/tcp_client.h"

using namespace tcp_test;

namespace {

constexpr const char* kLo = "127.0.0.1";
constexpr int kPort = kUpdateServicePort;
const std::string kTransMode = "{\"Header\":{\"Uri\":\"/Update/TransMode\",\"Method\":\"Get\"}}";

// What the test callback does with a request.
enum CallbackMode : int {
  kAnswer,           // reply {"Header":{"Code":0},"Data":{"Uri":...,"IfIndex":...}}
  kFail,             // return -1, no tree
  kFailWithTree,     // leave a tree but return 1: the server must drop it
  kAnswerNoTree,     // return 0 without a tree
  kBlockThenAnswer,  // wait until released, then answer
  kAnswerHuge,       // a reply far larger than the socket buffers
};

std::atomic<int> g_nMode{kAnswer};
std::atomic<int> g_nCalls{0};
std::atomic<int> g_nBlocked{0};
std::atomic<bool> g_bRelease{false};
std::mutex g_tSeenLock;
struct Seen {
  std::string sUri, sMethod, sData;
  int nIfIndex = -1;
  int nTcp = -1;
} g_tSeen;

std::string Text(JsonNode* pTree, const char* pszPath) {
  const char* psz = nullptr;
  Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, &psz, nullptr, nullptr);
  return psz != nullptr ? psz : "";
}

JsonNode* Reply(int nCode) {
  JsonNode* pReply = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  Common_Json_SetAttrValue(pReply, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pReply, -1, "Header/Code", JSON_INT, 0, nullptr, nCode);
  return pReply;
}

int TestCallback(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUser) {
  EXPECT_EQ(nullptr, pUser);
  EXPECT_EQ(nullptr, *ppReply);
  {
    std::lock_guard<std::mutex> tGuard(g_tSeenLock);
    g_tSeen.sUri = Text(pRequest, "Header/Uri");
    g_tSeen.sMethod = Text(pRequest, "Header/Method");
    char* pszData = Common_Json_PrintUnformatted(Common_Json_GetItem(pRequest, -1, "Data"), nullptr);
    g_tSeen.sData = pszData != nullptr ? pszData : "";
    Common_Mem_Free(pszData, __func__, __LINE__);
    g_tSeen.nIfIndex = pClient->nIfIndex;
    g_tSeen.nTcp = pClient->nTcp;
  }
  g_nCalls++;
  switch (g_nMode.load()) {
    case kFail:
      return -1;
    case kFailWithTree:
      *ppReply = Reply(0);
      return 1;
    case kAnswerNoTree:
      return 0;
    case kBlockThenAnswer:
      g_nBlocked++;
      while (!g_bRelease) usleep(1000);
      break;
    default:
      break;
  }
  JsonNode* pReply = Reply(0);
  Common_Json_SetAttrValue(pReply, -1, "Data", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pReply, -1, "Data/Uri", JSON_STRING, 0, Text(pRequest, "Header/Uri").c_str(), 0);
  Common_Json_SetAttrValue(pReply, -1, "Data/IfIndex", JSON_INT, 0, nullptr, pClient->nIfIndex);
  if (g_nMode == kAnswerHuge) {
    std::string sHuge(8 << 20, 'h');
    Common_Json_SetAttrValue(pReply, -1, "Data/Huge", JSON_STRING, 0, sHuge.c_str(), 0);
  }
  *ppReply = pReply;
  return 0;
}

int ReplyCode(const std::string& sText) {
  JsonNode* pTree = Common_Json_Parse(sText.c_str(), nullptr, nullptr);
  int nCode = 12345;
  Common_Json_GetItemValue(pTree, -1, "Header/Code", nullptr, nullptr, &nCode, nullptr);
  Common_Json_Delete(pTree);
  return nCode;
}

std::string ReplyText(const std::string& sText, const char* pszPath) {
  JsonNode* pTree = Common_Json_Parse(sText.c_str(), nullptr, nullptr);
  std::string s = Text(pTree, pszPath);
  Common_Json_Delete(pTree);
  return s;
}

int ReplyInt(const std::string& sText, const char* pszPath) {
  JsonNode* pTree = Common_Json_Parse(sText.c_str(), nullptr, nullptr);
  int n = -100;
  Common_Json_GetItemValue(pTree, -1, pszPath, nullptr, nullptr, &n, nullptr);
  Common_Json_Delete(pTree);
  return n;
}

// The system-log copy of every log line, from any thread.
std::mutex g_tLogLock;
std::vector<std::string> g_aLogLines;
void CaptureLog(const char* pszLine) {
  std::lock_guard<std::mutex> tGuard(g_tLogLock);
  g_aLogLines.emplace_back(pszLine);
}
int LogLinesWith(const std::string& sText) {
  std::lock_guard<std::mutex> tGuard(g_tLogLock);
  int n = 0;
  for (const std::string& sLine : g_aLogLines) n += sLine.find(sText) != std::string::npos ? 1 : 0;
  return n;
}

int64_t CpuMs() {
  struct timespec tNow;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &tNow);
  return (int64_t)tNow.tv_sec * 1000 + tNow.tv_nsec / 1000000;
}

// Until the server serves exactly nWanted connections, within the hang guard.
bool WaitForConnections(int nWanted) {
  return testsupport::WaitFor([&] { return Update_Tcp_ConnectionCount() == nWanted; });
}

// The server's clock. While it is held, every thread but the test's own
// reads one monotonic time that only the test moves on (Advance), so the
// server's bounds (the idle bound, an eviction's minimum silence, an unsent
// reply) pass exactly when a test says, and a close that comes while the
// clock stands still came "at once", never from a bound. The test's own
// waits keep the real clock.
class ServerClock {
 public:
  static void Hold() {
    // Made once, on the test thread: threads of an earlier test may still
    // read through it.
    static const Common_ClockOs s_tOs = [] {
      s_tTestThread = pthread_self();
      Common_ClockOs tOs = *Common_Clock_SetOs(nullptr);
      tOs.pfnClockGettime = Read;
      return tOs;
    }();
    struct timespec tNow;
    clock_gettime(CLOCK_MONOTONIC, &tNow);
    s_nHeldMs = static_cast<int64_t>(tNow.tv_sec) * 1000 + tNow.tv_nsec / 1000000;
    Common_Clock_SetOs(&s_tOs);
  }
  static void Release() { Common_Clock_SetOs(nullptr); }
  static void Advance(int64_t nMs) { s_nHeldMs += nMs; }
  // Until nThreads server threads have each read the clock twice since this
  // call: each has then decided at least once with the time it has now.
  static bool WaitUntilLookedAt(size_t nThreads) {
    {
      std::lock_guard<std::mutex> tGuard(s_tReadersLock);
      s_aReaders.clear();
    }
    return testsupport::WaitFor([&] {
      std::lock_guard<std::mutex> tGuard(s_tReadersLock);
      size_t nTwice = 0;
      for (const auto& t : s_aReaders) nTwice += t.second >= 2 ? 1 : 0;
      return nTwice >= nThreads;
    });
  }

 private:
  static int Read(clockid_t nClock, struct timespec* pTs) {
    if (nClock != CLOCK_MONOTONIC || pthread_equal(pthread_self(), s_tTestThread)) return clock_gettime(nClock, pTs);
    int64_t nMs = s_nHeldMs;
    pTs->tv_sec = static_cast<time_t>(nMs / 1000);
    pTs->tv_nsec = static_cast<long>(nMs % 1000) * 1000000L;
    std::lock_guard<std::mutex> tGuard(s_tReadersLock);
    for (auto& t : s_aReaders) {
      if (pthread_equal(t.first, pthread_self())) {
        t.second++;
        return 0;
      }
    }
    s_aReaders.emplace_back(pthread_self(), 1);
    return 0;
  }
  static inline pthread_t s_tTestThread;
  static inline std::atomic<int64_t> s_nHeldMs{0};
  static inline std::mutex s_tReadersLock;
  static inline std::vector<std::pair<pthread_t, int>> s_aReaders;
};

// The service's logger, which lets every level through. Sanitizer runtimes
// start a helper thread along with the first thread of the process: let
// that happen before any thread count is taken.
class ServerEnvironment : public ::testing::Environment {
  void SetUp() override {
    Common_LogHandle hLog = nullptr;
    if (Common_Log_Create(&hLog, "Update", COMMON_LOG_LEVEL_DEBUG) == 0) Common_Log_SetDefault(hLog);
    std::thread([] {}).join();
  }
};
const ::testing::Environment* const g_pEnvironment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Ended auto-release threads are joined by the next thread creation: make
// one, so that none is left unjoined.
void ReapEndedThreads() {
  Common_ThreadHandle hThread = nullptr;
  auto pfnNothing = [](Common_ThreadHandle, void*) { return 0; };
  if (Common_Thread_Create(&hThread, "reap", 0, pfnNothing, nullptr) == 0) Common_Thread_Destroy(&hThread);
}

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nMode = kAnswer;
    g_nCalls = 0;
    g_nBlocked = 0;
    g_bRelease = false;
    FreshNetworkNamespace();
    {
      std::lock_guard<std::mutex> tGuard(g_tLogLock);
      g_aLogLines.clear();
    }
    Common_Log_SetSyslog(CaptureLog);
    m_nThreads = CountEntries("/proc/self/task");
    m_nFds = CountEntries("/proc/self/fd");
    Update_Service_Reset(&m_tService);
    m_tService.pfnRequest = TestCallback;
    ServerClock::Hold();
  }
  void TearDown() override {
    g_bRelease = true;
    ServerClock::Release();
    EXPECT_EQ(0, Update_Tcp_Stop(&m_tService));
    EXPECT_EQ(0, Update_Tcp_ConnectionCount());
    // Before the counts: the sweep's own thread must be gone too, or the
    // next test would count it in its figures at rest.
    ReapEndedThreads();
    // Nothing of the server outlives it: no thread, no descriptor.
    EXPECT_LE(WaitForCount("/proc/self/task", m_nThreads), m_nThreads);
    EXPECT_LE(WaitForCount("/proc/self/fd", m_nFds), m_nFds);
    Common_Log_SetSyslog(nullptr);
  }
  void Start() {
    ASSERT_EQ(0, Update_Tcp_Start(&m_tService));
    ASSERT_GE(m_tService.aTcpSock[kServiceInterfaceLo], 0);
  }
  UpdateService m_tService;
  int m_nThreads = 0;
  int m_nFds = 0;
};

TEST_F(TcpServerTest, HttpAndFramedRequestsOnOnePortReachTheCallback) {
  Start();
  // HTTP from curl: 200 with the callback's Data as the JSON body.
  const std::string sCurl = "curl -s -i --max-time " + std::to_string(IoGuardMs() / 1000);
  std::string sOut = Shell(sCurl + " http://127.0.0.1:10008/Update/TransMode");
  HttpReply tHttp = ParseHttp(sOut);
  EXPECT_EQ(200, tHttp.nStatus) << sOut;
  EXPECT_NE(std::string::npos, tHttp.sHead.find("Content-Type: application/json; charset=UTF-8\r\n")) << sOut;
  EXPECT_EQ("/Update/TransMode", ReplyText(tHttp.sBody, "Uri")) << sOut;
  EXPECT_EQ(kServiceInterfaceLo, ReplyInt(tHttp.sBody, "IfIndex"));
  {
    std::lock_guard<std::mutex> tGuard(g_tSeenLock);
    EXPECT_EQ("GET", g_tSeen.sMethod);
    EXPECT_EQ(kServiceInterfaceLo, g_tSeen.nIfIndex);
    EXPECT_EQ(1, g_tSeen.nTcp);
  }

  // A body reaches the callback as "Data".
  sOut = Shell(sCurl + " -X PUT -d '{\"Mac\":\"00:11:22:33:44:55\"}' http://127.0.0.1:10008/Update/SetMac");
  EXPECT_EQ(200, ParseHttp(sOut).nStatus) << sOut;
  {
    std::lock_guard<std::mutex> tGuard(g_tSeenLock);
    EXPECT_EQ("PUT", g_tSeen.sMethod);
    EXPECT_EQ("/Update/SetMac", g_tSeen.sUri);
    EXPECT_EQ("{\"Mac\":\"00:11:22:33:44:55\"}", g_tSeen.sData);
  }

  // The same resource in a frame: the reply comes framed, then the close.
  bool bClosed = false;
  FrameReply tFrame = ParseFrame(Exchange(kLo, kPort, Frame(kTransMode), &bClosed));
  ASSERT_TRUE(tFrame.bComplete);
  EXPECT_TRUE(bClosed);
  EXPECT_EQ(0, tFrame.nExtLen);
  EXPECT_EQ((int32_t)tFrame.sText.size() + 1, tFrame.nBodyLen);
  EXPECT_EQ(0, ReplyCode(tFrame.sText));
  EXPECT_EQ("/Update/TransMode", ReplyText(tFrame.sText, "Data/Uri"));
  std::lock_guard<std::mutex> tGuard(g_tSeenLock);
  EXPECT_EQ("Get", g_tSeen.sMethod);
  EXPECT_EQ(3, g_nCalls.load());
}

TEST_F(TcpServerTest, CallbackOutcomesGiveTheirCodesInBothProtocols) {
  struct Case {
    const char* pszName;
    int nMode;
    bool bCallback;
    std::string sFramedText;  // exact reply text, or empty to check nFramedCode
    int nFramedCode;
    int nHttpStatus;
  };
  const Case aCases[] = {
      {"callback fails", kFail, true, "", -6, 400},
      {"callback fails and leaves a tree", kFailWithTree, true, "", -6, 400},
      {"answered without a tree", kAnswerNoTree, true, kTcpEmptyReply, 0, 400},
      {"no callback", kAnswer, false, "", -6, 400},
  };
  Start();
  for (const Case& c : aCases) {
    g_nMode = c.nMode;
    m_tService.pfnRequest = c.bCallback ? TestCallback : nullptr;
    bool bClosed = false;
    FrameReply tFrame = ParseFrame(Exchange(kLo, kPort, Frame(kTransMode), &bClosed));
    ASSERT_TRUE(tFrame.bComplete) << c.pszName;
    if (!c.sFramedText.empty()) {
      EXPECT_EQ(c.sFramedText, tFrame.sText) << c.pszName;
      EXPECT_EQ(22, tFrame.nBodyLen) << c.pszName;
    }
    EXPECT_EQ(c.nFramedCode, ReplyCode(tFrame.sText)) << c.pszName << ": " << tFrame.sText;
    HttpReply tHttp = ParseHttp(Exchange(kLo, kPort, HttpGet("/Update/TransMode"), &bClosed));
    EXPECT_EQ(c.nHttpStatus, tHttp.nStatus) << c.pszName;
    EXPECT_NE(std::string::npos, tHttp.sHead.find("Content-Length: 0\r\n")) << c.pszName << tHttp.sHead;
    EXPECT_TRUE(bClosed) << c.pszName;
  }
}

TEST_F(TcpServerTest, FramedRequestSkipsExtensionAndEchoesHeaderBytes) {
  Start();
  const uint8_t aTail[6] = {0x34, 0x92, 0x78, 0x56, 0xef, 0xbe};
  std::string sRequest = Frame(kTransMode, 5, 0xa5, aTail);
  bool bClosed = false;
  FrameReply tFrame = ParseFrame(Exchange(kLo, kPort, sRequest, &bClosed));
  ASSERT_TRUE(tFrame.bComplete);
  EXPECT_EQ("/Update/TransMode", ReplyText(tFrame.sText, "Data/Uri"));
  EXPECT_EQ(0, tFrame.nExtLen);
  EXPECT_EQ((uint8_t)0xa5, (uint8_t)tFrame.sHead[8]);
  EXPECT_EQ(sRequest.substr(10, 6), tFrame.sHead.substr(10, 6));
}

TEST_F(TcpServerTest, FrameHeaderIsAssembledFromAnySplit) {
  Start();
  std::string sRequest = Frame(kTransMode);
  for (size_t nSplit = 1; nSplit < kFrameHeaderSize + 2; nSplit++) {
    int nSock = Connect(kLo, kPort);
    ASSERT_GE(nSock, 0);
    ASSERT_TRUE(SendAll(nSock, sRequest.substr(0, nSplit)));
    usleep(15 * 1000);  // the server sees the first piece alone
    ASSERT_TRUE(SendAll(nSock, sRequest.substr(nSplit)));
    bool bClosed = false;
    FrameReply tFrame = ParseFrame(RecvUntilClose(nSock, IoGuardMs(), &bClosed));
    close(nSock);
    EXPECT_TRUE(tFrame.bComplete) << "split at " << nSplit;
    EXPECT_EQ("/Update/TransMode", ReplyText(tFrame.sText, "Data/Uri")) << "split at " << nSplit;
  }
}

TEST_F(TcpServerTest, BadFramesAreClosedWithoutReply) {
  Start();
  struct Case {
    const char* pszName;
    std::string sBytes;
  };
  const Case aCases[] = {
      {"nBodyLen 0", FrameHead(0, 0)},
      {"negative nBodyLen", FrameHead(-5, 0)},
      {"text that does not parse", Frame("{\"Header\":")},
      {"empty text", Frame("")},
  };
  for (const Case& c : aCases) {
    bool bClosed = false;
    std::string sReply = Exchange(kLo, kPort, c.sBytes, &bClosed);
    EXPECT_TRUE(bClosed) << c.pszName;
    EXPECT_EQ("", sReply) << c.pszName;
  }
  EXPECT_EQ(0, g_nCalls.load());
}

// Every allocation of the process while a hook is installed: the largest
// size asked for, and the count of body buffers of framed requests.
std::atomic<long> g_nLargestAlloc{0};
std::atomic<int> g_nBodyBuffers{0};
void* CountingAlloc(long nSize, int, const char* pszTag, int) {
  long nSeen = g_nLargestAlloc;
  while (nSize > nSeen && !g_nLargestAlloc.compare_exchange_weak(nSeen, nSize)) {
  }
  if (pszTag != nullptr && strcmp(pszTag, "static_Module_Thread_Client") == 0) g_nBodyBuffers++;
  return malloc((size_t)nSize);
}
void PlainFree(void* pBlock, const char*, int) { free(pBlock); }

// Both sides of the body bound; nothing is allocated for a refused header.
TEST_F(TcpServerTest, FramedBodyBoundRefusesBeforeAllocating) {
  Start();
  struct Case {
    int32_t nBodyLen;
    bool bAnswered;
  };
  const Case aCases[] = {{2147483647, false}, {kTcpMaxFrameBody + 1, false}, {kTcpMaxFrameBody, true}};
  for (const Case& c : aCases) {
    std::string sRequest;
    if (c.bAnswered) {
      // A valid document padded with spaces to exactly nBodyLen - 1 characters.
      std::string sText = kTransMode;
      sText.append((size_t)c.nBodyLen - 1 - sText.size(), ' ');
      sRequest = Frame(sText);
    } else {
      // Only the header: its announcement alone must end the connection.
      sRequest = FrameHead(c.nBodyLen, 0);
    }
    g_nLargestAlloc = 0;
    g_nBodyBuffers = 0;
    Common_Mem_SetHooks(CountingAlloc, PlainFree);
    bool bClosed = false;
    FrameReply tFrame = ParseFrame(Exchange(kLo, kPort, sRequest, &bClosed));
    Common_Mem_SetHooks(nullptr, nullptr);
    EXPECT_TRUE(bClosed) << c.nBodyLen;
    EXPECT_EQ(c.bAnswered, tFrame.bComplete) << c.nBodyLen;
    EXPECT_EQ(c.bAnswered ? 1 : 0, g_nBodyBuffers.load()) << c.nBodyLen;
    EXPECT_LE(g_nLargestAlloc.load(), c.bAnswered ? kTcpMaxFrameBody + 1 : 64 * 1024) << c.nBodyLen;
  }
}

TEST_F(TcpServerTest, HttpEdgeCases) {
  Start();
  bool bClosed = false;
  // Keep-alive asked for: answered, and then the server closes (at once:
  // its clock stands still, no bound can have passed).
  HttpReply tHttp =
      ParseHttp(Exchange(kLo, kPort, HttpGet("/Update/TransMode", "Connection: keep-alive\r\n"), &bClosed));
  EXPECT_EQ(200, tHttp.nStatus);
  EXPECT_TRUE(bClosed);

  // Both sides of the body bound.
  std::string sData = "{\"Pad\":\"\"}";
  std::string sBody = "{\"Pad\":\"" + std::string((size_t)kTcpMaxHttpBody - sData.size(), 'p') + "\"}";
  ASSERT_EQ((size_t)kTcpMaxHttpBody, sBody.size());
  auto Post = [](const std::string& s, size_t nLength) {
    return "POST /Update/Start HTTP/1.1\r\nHost: camera\r\nContent-Length: " + std::to_string(nLength) + "\r\n\r\n" + s;
  };
  tHttp = ParseHttp(Exchange(kLo, kPort, Post(sBody, sBody.size()), &bClosed));
  EXPECT_EQ(200, tHttp.nStatus);
  {
    std::lock_guard<std::mutex> tGuard(g_tSeenLock);
    EXPECT_EQ(sBody, g_tSeen.sData);
  }
  int nCalls = g_nCalls;
  std::string sReply = Exchange(kLo, kPort, Post(sBody + " ", sBody.size() + 1), &bClosed);
  EXPECT_EQ("", sReply);
  EXPECT_TRUE(bClosed);
  // Announced only: refused at the header already.
  sReply = Exchange(kLo, kPort, Post("", 2147483647), &bClosed);
  EXPECT_EQ("", sReply);
  EXPECT_TRUE(bClosed);
  // Neither a method nor "qarn": not HTTP either.
  sReply = Exchange(kLo, kPort, "BREW /pot HTTP/1.1\r\n\r\n", &bClosed);
  EXPECT_EQ("", sReply);
  EXPECT_TRUE(bClosed);
  EXPECT_EQ(nCalls, g_nCalls.load());
}

// Each HTTP connection's descriptor is closed when its thread ends.
TEST_F(TcpServerTest, HttpConnectionsLeaveNoDescriptorBehind) {
  Start();
  int nServing = CountEntries("/proc/self/fd");
  for (int i = 0; i < 50; i++) {
    bool bClosed = false;
    HttpReply tHttp = ParseHttp(Exchange(kLo, kPort, HttpGet("/Update/TransMode"), &bClosed));
    ASSERT_EQ(200, tHttp.nStatus) << i;
    ASSERT_TRUE(bClosed) << i;
  }
  ASSERT_TRUE(WaitForConnections(0));
  EXPECT_LE(WaitForCount("/proc/self/fd", nServing), nServing);
}

// Fewer than four bytes: the thread waits between looks instead of spinning,
// and ends as soon as the peer has shut its side.
TEST_F(TcpServerTest, ShortGreetingNeitherSpinsNorOutlivesItsPeer) {
  Start();
  int nSock = Connect(kLo, kPort);
  ASSERT_GE(nSock, 0);
  ASSERT_TRUE(SendAll(nSock, "GE"));
  ASSERT_TRUE(WaitForConnections(1));
  int64_t nCpuStart = CpuMs();
  usleep(600 * 1000);
  int64_t nCpuUsed = CpuMs() - nCpuStart;
  EXPECT_LT(nCpuUsed, 200) << "a connection thread is spinning";
  EXPECT_EQ(1, Update_Tcp_ConnectionCount());

  // Closed once the peer has shut its side, with the server's clock
  // standing still: not at a bound.
  shutdown(nSock, SHUT_WR);
  bool bClosed = false;
  EXPECT_EQ("", RecvUntilClose(nSock, IoGuardMs(), &bClosed));
  EXPECT_TRUE(bClosed);
  close(nSock);
  EXPECT_TRUE(WaitForConnections(0));
  EXPECT_EQ(0, g_nCalls.load());
}

// A silent peer, one that stopped after two bytes, a slowloris and a peer
// that does not read its reply are each closed at their bound.
TEST_F(TcpServerTest, IdleTricklingAndNonReadingPeersAreClosedAtTheirBounds) {
  g_nMode = kAnswerHuge;
  Start();
  int nSilent = Connect(kLo, kPort);
  int nShort = Connect(kLo, kPort);
  int nTrickle = Connect(kLo, kPort);
  ASSERT_GE(nSilent, 0);
  ASSERT_GE(nShort, 0);
  ASSERT_GE(nTrickle, 0);
  ASSERT_TRUE(SendAll(nShort, "qa"));
  // Never reads: the 8 MiB reply cannot all go into the socket buffers.
  int nDeaf = socket(AF_INET, SOCK_STREAM, 0);
  int nSmall = 4096;
  setsockopt(nDeaf, SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof(nSmall));
  struct sockaddr_in tAddr = {};
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons(kPort);
  tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(nDeaf, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)));
  ASSERT_TRUE(SendAll(nDeaf, HttpGet("/Update/TransMode")));

  std::atomic<bool> bStop{false};
  std::thread tTrickle([&] {
    std::string sRequest = HttpGet("/Update/TransMode");
    for (size_t i = 0; i < sRequest.size() - 1 && !bStop; i++) {
      if (send(nTrickle, &sRequest[i], 1, MSG_NOSIGNAL) != 1) break;
      usleep(300 * 1000);
    }
  });
  ASSERT_TRUE(WaitForConnections(4));
  // The reply to the deaf peer has begun (its bound counts from there).
  ASSERT_TRUE(testsupport::WaitFor([&] {
    int nQueued = 0;
    return ioctl(nDeaf, FIONREAD, &nQueued) == 0 && nQueued > 0;
  }));
  // The server's clock a millisecond short of both bounds, counted from the
  // accepts and the reply's start: each connection thread looks at it and
  // keeps its connection.
  ServerClock::Advance(kTcpIdleTimeoutMs - 1);
  ASSERT_TRUE(ServerClock::WaitUntilLookedAt(4));
  EXPECT_EQ(4, Update_Tcp_ConnectionCount()) << "closed before the bound";
  // A millisecond past them: every one is closed.
  ServerClock::Advance(2);
  static_assert(kTcpSendTimeoutMs == kTcpIdleTimeoutMs, "one step passes both bounds");
  EXPECT_TRUE(WaitForConnections(0)) << Update_Tcp_ConnectionCount() << " still open after the bound";
  bStop = true;
  tTrickle.join();
  for (int nSock : {nSilent, nShort}) {
    bool bClosed = false;
    EXPECT_EQ("", RecvUntilClose(nSock, IoGuardMs(), &bClosed));
    EXPECT_TRUE(bClosed);
  }
  for (int nSock : {nSilent, nShort, nTrickle, nDeaf}) close(nSock);
  EXPECT_EQ(1, g_nCalls.load());
}

TEST_F(TcpServerTest, ConnectionsOverTheLimitAreRefusedWhileAllAreAnswering) {
  g_nMode = kBlockThenAnswer;
  Start();
  std::vector<int> aSocks;
  for (int i = 0; i < kTcpMaxConnections; i++) {
    int nSock = Connect(kLo, kPort);
    ASSERT_GE(nSock, 0);
    ASSERT_TRUE(SendAll(nSock, Frame(kTransMode)));
    aSocks.push_back(nSock);
  }
  testsupport::WaitFor([] { return g_nBlocked >= kTcpMaxConnections; });
  ASSERT_EQ(kTcpMaxConnections, g_nBlocked.load());

  // Every slot is answering: the newcomer is closed at once (the server's
  // clock stands still, so no bound freed a slot for it).
  bool bClosed = false;
  EXPECT_EQ("", Exchange(kLo, kPort, Frame(kTransMode), &bClosed));
  EXPECT_TRUE(bClosed);
  EXPECT_EQ(kTcpMaxConnections, Update_Tcp_ConnectionCount());
  EXPECT_EQ(1, LogLinesWith("64 connections served: connection on lo refused\n"));

  g_bRelease = true;
  for (int nSock : aSocks) {
    FrameReply tFrame = ParseFrame(RecvUntilClose(nSock, IoGuardMs(), &bClosed));
    EXPECT_TRUE(tFrame.bComplete);
    close(nSock);
  }
  EXPECT_EQ(kTcpMaxConnections, g_nCalls.load());
}

TEST_F(TcpServerTest, AtTheLimitTheLongestSilentConnectionMakesRoom) {
  Start();
  std::vector<int> aSocks;
  for (int i = 0; i < kTcpMaxConnections; i++) {
    int nSock = Connect(kLo, kPort);
    ASSERT_GE(nSock, 0);
    aSocks.push_back(nSock);
    if (i > 0) continue;
    // The first is the longest silent: accepted 50 ms of the server's clock
    // before the others.
    ASSERT_TRUE(WaitForConnections(1));
    ServerClock::Advance(50);
  }
  ASSERT_TRUE(WaitForConnections(kTcpMaxConnections));
  // Every one silent for the eviction's minimum at least.
  ServerClock::Advance(kTcpEvictMinIdleMs);

  // Served at once, in the slot of the one closed for it: the clock stands
  // still, so no bound freed a slot.
  bool bClosed = false;
  FrameReply tFrame = ParseFrame(Exchange(kLo, kPort, Frame(kTransMode), &bClosed));
  EXPECT_TRUE(tFrame.bComplete);
  EXPECT_LE(Update_Tcp_ConnectionCount(), kTcpMaxConnections);
  EXPECT_EQ("", RecvUntilClose(aSocks[0], IoGuardMs(), &bClosed));
  EXPECT_TRUE(bClosed) << "the oldest silent connection was kept";
  EXPECT_EQ(1, LogLinesWith("64 connections served: closing one on lo silent for "));
  for (int nSock : aSocks) close(nSock);
}

TEST_F(TcpServerTest, StartRefusesBadPortsAndOpensNothing) {
  for (int nPort : {0, -1, 65535, 70000}) {
    Update_Service_Reset(&m_tService);
    m_tService.nTcpPort = nPort;
    EXPECT_EQ(-1, Update_Tcp_Start(&m_tService)) << nPort;
    for (int i = 0; i < kServiceInterfaceCount; i++) EXPECT_EQ(-1, m_tService.aTcpSock[i]) << nPort;
    EXPECT_EQ(nullptr, m_tService.hTcpThread) << nPort;
  }
  m_tService.nTcpPort = 65534;
  m_tService.pfnRequest = TestCallback;
  ASSERT_EQ(0, Update_Tcp_Start(&m_tService));
  bool bClosed = false;
  EXPECT_TRUE(ParseFrame(Exchange(kLo, 65534, Frame(kTransMode), &bClosed)).bComplete);
}

// Listeners that are open with no accept thread (a start that failed to
// make it) get their thread from the next start; a second start adds none.
TEST_F(TcpServerTest, StartMakesAMissingAcceptThreadAndNoSecond) {
  m_tService.aTcpSock[kServiceInterfaceLo] = Update_Socket_Create(kServiceInterfaceLo, 1, kPort);
  ASSERT_GE(m_tService.aTcpSock[kServiceInterfaceLo], 0);
  ASSERT_EQ(nullptr, m_tService.hTcpThread);
  ASSERT_EQ(0, Update_Tcp_Start(&m_tService));
  EXPECT_NE(nullptr, m_tService.hTcpThread);
  int nThreads = CountEntries("/proc/self/task");
  bool bClosed = false;
  EXPECT_TRUE(ParseFrame(Exchange(kLo, kPort, Frame(kTransMode), &bClosed)).bComplete);
  EXPECT_EQ(0, Update_Tcp_Start(&m_tService));
  EXPECT_LE(WaitForCount("/proc/self/task", nThreads), nThreads);
}

TEST_F(TcpServerTest, SocketCreationBindsToTheInterface) {
  EXPECT_EQ(-1, Update_Socket_Create(5, 1, kPort));
  EXPECT_EQ(-1, Update_Socket_Create(-1, 0, kPort));
  EXPECT_EQ(-1, Update_Socket_Create(2, 1, kPort)) << "no wlan0 in this namespace";
  for (int bTcp : {0, 1}) {
    int nSock = Update_Socket_Create(kServiceInterfaceLo, bTcp, kPort);
    ASSERT_GE(nSock, 0) << bTcp;
    char aIf[IFNAMSIZ] = {0};
    socklen_t nLen = sizeof(aIf);
    // The emulator of the cross build cannot read this option back.
    if (getsockopt(nSock, SOL_SOCKET, SO_BINDTODEVICE, aIf, &nLen) == 0) {
      EXPECT_STREQ("lo", aIf);
    }
    EXPECT_NE(0, fcntl(nSock, F_GETFL) & O_NONBLOCK);
    int nValue = 0;
    nLen = sizeof(nValue);
    getsockopt(nSock, SOL_SOCKET, SO_TYPE, &nValue, &nLen);
    EXPECT_EQ(bTcp ? SOCK_STREAM : SOCK_DGRAM, nValue);
    getsockopt(nSock, SOL_SOCKET, bTcp ? SO_ACCEPTCONN : SO_BROADCAST, &nValue, &nLen);
    EXPECT_EQ(1, nValue) << (bTcp ? "listening" : "broadcast");
    getsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &nValue, &nLen);
    EXPECT_EQ(1, nValue);
    struct sockaddr_in tAddr = {};
    nLen = sizeof(tAddr);
    getsockname(nSock, reinterpret_cast<struct sockaddr*>(&tAddr), &nLen);
    EXPECT_EQ(kPort, ntohs(tAddr.sin_port));
    EXPECT_EQ(htonl(INADDR_ANY), tAddr.sin_addr.s_addr);
    close(nSock);
  }
}

// "wlan0" absent: the other listeners open and serve, each connection
// carrying its listener's index; an interface that appears later gets its
// listener from the next start.
TEST_F(TcpServerTest, ListenersFollowTheInterfacesThatExist) {
  const char* pszSetup =
      "ip link add eth0 type veth peer name peer0 && ip link add eth1 type veth peer name peer1 && "
      "ip link add ppp0 type veth peer name peer3 && "
      "ip netns add tcpclient && ip link set peer0 netns tcpclient && ip addr add 10.77.0.1/24 dev eth0 && "
      "ip link set eth0 up && ip netns exec tcpclient ip addr add 10.77.0.2/24 dev peer0 && "
      "ip netns exec tcpclient ip link set peer0 up && echo ok";
  if (Shell(std::string(pszSetup) + " 2>&1").find("ok") == std::string::npos) {
    Shell(
        "ip link del eth0 2>/dev/null; ip link del eth1 2>/dev/null; ip link del ppp0 2>/dev/null; "
        "ip netns del tcpclient 2>/dev/null");
    GTEST_SKIP() << "cannot make interfaces here";
  }
  Start();
  EXPECT_GE(m_tService.aTcpSock[0], 0);
  EXPECT_GE(m_tService.aTcpSock[1], 0);
  EXPECT_EQ(-1, m_tService.aTcpSock[2]);
  EXPECT_GE(m_tService.aTcpSock[3], 0);

  const std::string sMaxTime = " --max-time " + std::to_string(IoGuardMs() / 1000);
  std::string sOut =
      Shell("ip netns exec tcpclient curl -s -i" + sMaxTime + " http://10.77.0.1:10008/Update/TransMode");
  HttpReply tHttp = ParseHttp(sOut);
  EXPECT_EQ(200, tHttp.nStatus) << sOut;
  EXPECT_EQ(0, ReplyInt(tHttp.sBody, "IfIndex")) << "eth0 is index 0";
  bool bClosed = false;
  FrameReply tFrame = ParseFrame(Exchange(kLo, kPort, Frame(kTransMode), &bClosed));
  EXPECT_EQ(kServiceInterfaceLo, ReplyInt(tFrame.sText, "Data/IfIndex"));

  // The connection threads of the requests above end on their own: count
  // once they are gone, leaving the accept thread alone beside the test's.
  ASSERT_TRUE(WaitForConnections(0));
  int nThreads = WaitForCount("/proc/self/task", m_nThreads + 1);
  EXPECT_EQ(m_nThreads + 1, nThreads) << "one accept thread";
  Shell("ip link add wlan0 type veth peer name peer2");
  EXPECT_EQ(0, Update_Tcp_Start(&m_tService));
  EXPECT_GE(m_tService.aTcpSock[2], 0);
  EXPECT_EQ(nThreads, CountEntries("/proc/self/task")) << "a second accept thread";

  // eth0 goes away and comes back (a redial, a replugged adapter): its old
  // listener never sees traffic again, so the next start renews it.
  const std::string sCurl = "ip netns exec tcpclient curl -s -o /dev/null -w '%{http_code}'" + sMaxTime +
                            " http://10.77.0.1:10008/Update/TransMode";
  Shell(
      "ip link del eth0 && ip link add eth0 type veth peer name peer0 && ip link set peer0 netns tcpclient && "
      "ip addr add 10.77.0.1/24 dev eth0 && ip link set eth0 up && "
      "ip netns exec tcpclient ip addr add 10.77.0.2/24 dev peer0 && ip netns exec tcpclient ip link set peer0 up");
  int nEth1 = m_tService.aTcpSock[1];
  EXPECT_NE("200", Shell(sCurl)) << "served through a listener of the old eth0";
  EXPECT_EQ(0, Update_Tcp_Start(&m_tService));
  ASSERT_GE(m_tService.aTcpSock[0], 0);
  EXPECT_EQ(nEth1, m_tService.aTcpSock[1]) << "eth1 stayed and keeps its listener";
  EXPECT_EQ("200", Shell(sCurl));

  EXPECT_EQ(0, Update_Tcp_Stop(&m_tService));
  Shell("ip link del eth0; ip link del eth1; ip link del ppp0; ip link del wlan0; ip netns del tcpclient");
}

// A listener that fails is closed and set to -1; the next start opens it again.
TEST_F(TcpServerTest, FailedListenerIsClosedAndReopenedByTheNextStart) {
  Start();
  int nOld = m_tService.aTcpSock[kServiceInterfaceLo];
  shutdown(nOld, SHUT_RDWR);
  testsupport::WaitFor([&] { return m_tService.aTcpSock[kServiceInterfaceLo] == -1; });
  ASSERT_EQ(-1, m_tService.aTcpSock[kServiceInterfaceLo]);
  ASSERT_EQ(0, Update_Tcp_Start(&m_tService));
  ASSERT_GE(m_tService.aTcpSock[kServiceInterfaceLo], 0);
  bool bClosed = false;
  EXPECT_TRUE(ParseFrame(Exchange(kLo, kPort, Frame(kTransMode), &bClosed)).bComplete);
}

}  // namespace
