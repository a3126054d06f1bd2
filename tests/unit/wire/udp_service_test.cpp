#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/memory.h"
#include "message/json_path.h"
#include "tests/support/deadline.h"
#include "tests/unit/wire/tcp_client.h"
#include "tests/unit/wire/udp_peer.h"
#include "wire/udp_server.h"

using namespace udp_test;

namespace {

// A thread of the previous test may still be ending when the next one takes
// its baseline (slowly so under qemu or on a loaded 2-core machine): count
// only once the number has stayed the same for kSettleStableMs.
constexpr int kSettleStableMs = 200;
int SettledTaskCount() {
  int64_t nDeadline = Common_GetTickMs() + testsupport::HangGuardMs();
  int n = tcp_test::CountEntries("/proc/self/task");
  int64_t nSince = Common_GetTickMs();
  while (Common_GetTickMs() < nDeadline && Common_GetTickMs() - nSince < kSettleStableMs) {
    usleep(10 * 1000);
    int nNow = tcp_test::CountEntries("/proc/self/task");
    if (nNow != n) {
      n = nNow;
      nSince = Common_GetTickMs();
    }
  }
  return n;
}

}  // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAM_HAS_SANITIZER 1
#endif
#endif
#ifndef CAM_HAS_SANITIZER
#define CAM_HAS_SANITIZER 0
#endif

namespace {

constexpr int kPort = kUpdateServicePort;
// A reply that must come is waited for up to the hang guard; one that must
// not come is shown absent by a later request's reply, which the service
// sends after whatever it had to say before (one queue, one thread).
const int kWaitMs = (int)testsupport::HangGuardMs();

// --- The request callback ------------------------------------------------------
// Replies {"Header":{"Code":0},"Data":{"Uri","IfIndex","Tcp","BlobLen","Tag"}}.
// Request members steer it: "/Header/ReplySendType" becomes the reply's
// "/Header/SendType"; "/Data/ReplySize" N pads the reply so that its printed
// text and zero byte are N bytes; "/Data/Tag" "slow" answers once the test
// says that the tool has gone (g_bToolGone).
// A missing document is counted, not answered.
std::mutex g_tLock;
std::atomic<bool> g_bToolGone{false};
std::atomic<bool> g_bSlowBegun{false};  // a "slow" request is being answered
std::vector<std::string> g_aSeenTags;   // every request's tag, in the order answered
int g_nCalls = 0;
int g_nNullCalls = 0;
ModuleClient g_tSeenClient;
std::string g_sSeenTag;

int TestCallback(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUser) {
  EXPECT_EQ(nullptr, pUser);
  EXPECT_EQ(nullptr, *ppReply);
  std::lock_guard<std::mutex> tGuard(g_tLock);
  g_nCalls++;
  if (pRequest == nullptr) {
    g_nNullCalls++;
    return -1;
  }
  memcpy(static_cast<void*>(&g_tSeenClient), pClient, sizeof(g_tSeenClient));
  g_sSeenTag = Text(pRequest, "Data/Tag");
  g_aSeenTags.push_back(g_sSeenTag);
  if (g_sSeenTag == "slow") {
    g_bSlowBegun = true;
    EXPECT_TRUE(testsupport::WaitFor([] { return g_bToolGone.load(); }));
  }
  JsonNode* pReply = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  Common_Json_SetAttrValue(pReply, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pReply, -1, "Data", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pReply, -1, "Header/Code", JSON_INT, 0, nullptr, 0);
  std::string sSendType = Text(pRequest, "Header/ReplySendType");
  if (!sSendType.empty()) Common_Json_SetAttrValue(pReply, -1, "Header/SendType", JSON_STRING, 0, sSendType.c_str(), 0);
  Common_Json_SetAttrValue(pReply, -1, "Data/Uri", JSON_STRING, 0, Text(pRequest, "Header/Uri").c_str(), 0);
  Common_Json_SetAttrValue(pReply, -1, "Data/IfIndex", JSON_INT, 0, nullptr, pClient->nIfIndex);
  Common_Json_SetAttrValue(pReply, -1, "Data/Tcp", JSON_INT, 0, nullptr, pClient->nTcp);
  Common_Json_SetAttrValue(pReply, -1, "Data/BlobLen", JSON_INT, 0, nullptr, (int)Text(pRequest, "Data/Blob").size());
  Common_Json_SetAttrValue(pReply, -1, "Data/Tag", JSON_STRING, 0, g_sSeenTag.c_str(), 0);
  int nSize = Int(pRequest, "Data/ReplySize", 0);
  if (nSize > 0) {
    Common_Json_SetAttrValue(pReply, -1, "Data/Pad", JSON_STRING, 0, "", 0);
    int nLen = 0;
    Common_Mem_Free(Common_Json_Print(pReply, &nLen), __func__, __LINE__);
    std::string sPad((size_t)(nSize - 1 - nLen), 'p');
    Common_Json_SetAttrValue(pReply, -1, "Data/Pad", JSON_STRING, 0, sPad.c_str(), 0);
  }
  *ppReply = pReply;
  return 0;
}

int Calls() {
  std::lock_guard<std::mutex> tGuard(g_tLock);
  return g_nCalls;
}

// A request document's compact text.
std::string Request(const std::string& sUri, const std::string& sTag = "", size_t nBlob = 0,
                    const std::string& sHeaderExtra = "", const std::string& sDataExtra = "") {
  std::string s = "{\"Header\":{\"Uri\":\"" + sUri + "\",\"Method\":\"Get\"" + sHeaderExtra + "},\"Data\":{\"Tag\":\"" +
                  sTag + "\",\"Blob\":\"" + std::string(nBlob, 'b') + "\"" + sDataExtra + "}}";
  return s;
}

// The reply text of a framed reply datagram (without its zero byte), or "".
std::string ReplyText(const Datagram& t) {
  Frame f = ReadFrame(t.sBytes);
  if (!f.bFramed || f.nExtLen != 0 || f.sPayload.empty() || f.sPayload.back() != '\0') return "";
  return f.sPayload.substr(0, f.sPayload.size() - 1);
}

JsonNode* Parse(const std::string& s) { return Common_Json_Parse(s.c_str(), nullptr, nullptr); }

bool WaitFor(const std::function<bool()>& pfn, int nTimeoutMs = kWaitMs) {
  int64_t nEnd = NowMs() + nTimeoutMs;
  while (!pfn()) {
    if (NowMs() > nEnd) return false;
    usleep(2000);
  }
  return true;
}

// A monotonic clock that runs ahead by g_nClockAheadSec.
std::atomic<int64_t> g_nClockAheadSec{0};
int AheadClockGettime(clockid_t nClock, struct timespec* pTs) {
  int n = clock_gettime(nClock, pTs);
  if (nClock == CLOCK_MONOTONIC) pTs->tv_sec += (time_t)g_nClockAheadSec.load();
  return n;
}

// The monotonic clock of every thread but the test's own stands at
// g_nHeldSec, and their reads are counted: the test moves the time and
// then knows when a thread has looked at it.
std::atomic<int64_t> g_nHeldSec{0};
std::atomic<int64_t> g_nHeldReads{0};
pthread_t g_tClockOwner;
int HeldClockGettime(clockid_t nClock, struct timespec* pTs) {
  if (nClock != CLOCK_MONOTONIC || pthread_equal(pthread_self(), g_tClockOwner)) return clock_gettime(nClock, pTs);
  g_nHeldReads++;  // counted before the second is read: a read counted after Set sees its second
  pTs->tv_sec = (time_t)g_nHeldSec.load();
  pTs->tv_nsec = 0;
  return 0;
}

// Sleeps of every thread but the test's own, counted, for the scope's
// duration; they still sleep, unless the scope says otherwise: then a pause
// is seen (with the seconds of the last whole-second one) without being
// waited for.
std::atomic<int> g_nOtherSleeps{0};
std::atomic<bool> g_bOtherSleepsSleep{true};
std::atomic<unsigned> g_uOtherSleepSec{0};
Common_ClockOs g_tRealClock;
bool OtherSleeps() {
  if (pthread_equal(pthread_self(), g_tClockOwner)) return true;
  g_nOtherSleeps++;
  return g_bOtherSleepsSleep;
}
unsigned CountedSleep(unsigned uSeconds) {
  if (!pthread_equal(pthread_self(), g_tClockOwner)) g_uOtherSleepSec = uSeconds;
  return OtherSleeps() ? g_tRealClock.pfnSleep(uSeconds) : 0;
}
int CountedUsleep(uint64_t uMicroseconds) { return OtherSleeps() ? g_tRealClock.pfnUsleep(uMicroseconds) : 0; }
int CountedNanosleep(const struct timespec* pReq) { return OtherSleeps() ? g_tRealClock.pfnNanosleep(pReq) : 0; }
class CountedSleeps {
 public:
  explicit CountedSleeps(bool bSleep = true) {
    g_tClockOwner = pthread_self();
    g_nOtherSleeps = 0;
    g_bOtherSleepsSleep = bSleep;
    g_tRealClock = *Common_Clock_SetOs(nullptr);
    m_tCounted = g_tRealClock;
    m_tCounted.pfnSleep = CountedSleep;
    m_tCounted.pfnUsleep = CountedUsleep;
    m_tCounted.pfnNanosleep = CountedNanosleep;
    Common_Clock_SetOs(&m_tCounted);
  }
  ~CountedSleeps() {
    Common_Clock_SetOs(nullptr);
    g_bOtherSleepsSleep = true;
  }
  int Count() const { return g_nOtherSleeps; }
  unsigned LastSeconds() const { return g_uOtherSleepSec; }

 private:
  Common_ClockOs m_tCounted;
};

// Installs the held clock for the scope's duration.
class HeldClock {
 public:
  explicit HeldClock(int64_t nSec) {
    g_tClockOwner = pthread_self();
    Set(nSec);
    m_tHeld = *Common_Clock_SetOs(nullptr);
    m_tHeld.pfnClockGettime = HeldClockGettime;
    Common_Clock_SetOs(&m_tHeld);
  }
  ~HeldClock() { Common_Clock_SetOs(nullptr); }
  void Set(int64_t nSec) {
    g_nHeldSec = nSec;
    m_nReadsBefore = g_nHeldReads;
  }
  // Whether the other threads read the clock n times since the last Set.
  // pfnNudge, when given, is called before each of them is waited for.
  bool WaitForReads(int n, const std::function<void()>& pfnNudge = nullptr) const {
    for (int i = 1; i <= n; i++) {
      if (pfnNudge) pfnNudge();
      if (!testsupport::WaitFor([this, i] { return g_nHeldReads - m_nReadsBefore >= i; })) return false;
    }
    return true;
  }

 private:
  Common_ClockOs m_tHeld;
  int64_t m_nReadsBefore = 0;
};

class ThreadBaseline : public ::testing::Environment {
  void SetUp() override {
    std::thread([] {}).join();
  }
};
const ::testing::Environment* const g_pBaseline = ::testing::AddGlobalTestEnvironment(new ThreadBaseline);

void ReapEndedThreads() {
  Common_ThreadHandle hThread = nullptr;
  auto pfnNothing = [](Common_ThreadHandle, void*) { return 0; };
  if (Common_Thread_Create(&hThread, "reap", 0, pfnNothing, nullptr) == 0) Common_Thread_Destroy(&hThread);
}

class UdpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> tGuard(g_tLock);
      g_nCalls = 0;
      g_nNullCalls = 0;
      g_bToolGone = false;
      g_bSlowBegun = false;
      g_aSeenTags.clear();
      memset(static_cast<void*>(&g_tSeenClient), 0, sizeof(g_tSeenClient));
    }
    tcp_test::FreshNetworkNamespace();
    m_nThreads = SettledTaskCount();
    m_nFds = tcp_test::CountEntries("/proc/self/fd");
    Update_Service_Reset(&m_tService);
    m_tService.pfnRequest = TestCallback;
  }
  void TearDown() override {
    EXPECT_EQ(0, Update_Udp_Shutdown(&m_tService));
    EXPECT_EQ(0, Parts());
    EXPECT_LE(tcp_test::WaitForCount("/proc/self/task", m_nThreads, (int)testsupport::HangGuardMs()), m_nThreads);
    EXPECT_LE(tcp_test::WaitForCount("/proc/self/fd", m_nFds, (int)testsupport::HangGuardMs()), m_nFds);
    ReapEndedThreads();
  }
  // Partial messages held now.
  int Parts() const { return Update_Udp_PartsInUse(&m_tService); }
  void Start() {
    ASSERT_EQ(0, Update_Udp_Start(&m_tService));
    ASSERT_GE(m_tService.aUdpSock[kServiceInterfaceLo], 0);
  }
  // Sends and waits for one reply datagram.
  Datagram Ask(const Peer& tPeer, const std::string& sBytes) {
    Datagram t;
    EXPECT_TRUE(tPeer.Send(sBytes));
    EXPECT_TRUE(tPeer.Recv(&t, kWaitMs));
    return t;
  }
  // What tPeer receives before the answer to a request it sends now. The
  // service answers in order, so this is all it had to send before; the
  // request, unfragmented, also ends the peer's unfinished series.
  std::vector<Datagram> BeforeNextAnswer(const Peer& tPeer, const std::string& sTo = "127.0.0.1") {
    std::string sTag = "mark-" + std::to_string(++m_nMarks);
    std::vector<Datagram> a;
    EXPECT_TRUE(tPeer.Send(Framed(Request("/Update", sTag)), sTo));
    Datagram t;
    while (tPeer.Recv(&t, kWaitMs)) {
      if (Member(ReplyText(t), "Data/Tag") == sTag) return a;
      a.push_back(t);
    }
    ADD_FAILURE() << "no answer to " << sTag;
    return a;
  }
  UpdateService m_tService;
  int m_nThreads = 0;
  int m_nFds = 0;
  int m_nMarks = 0;
};

// --- Sending -------------------------------------------------------------------

TEST_F(UdpServiceTest, SendPktFramesSplitsAndPadsPayloads) {
  struct Case {
    int nLen;
    bool bFramed;
    std::vector<int> aSizes;   // datagram sizes
    std::vector<int> aBodies;  // nBodyLen of each
  };
  const Case aCases[] = {
      {10, false, {64}, {}},
      {64, false, {64}, {}},
      {100, false, {100}, {}},
      {1, true, {17}, {1}},
      {1384, true, {1400}, {1384}},
      {1385, true, {1400, 41}, {1372, 13}},
      {3000, true, {1400, 1400, 284}, {1372, 1372, 256}},
      {4116, true, {1400, 1400, 1400}, {1372, 1372, 1372}},
  };
  Peer tTo;
  ASSERT_TRUE(tTo.Ok());
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // What tTo got from nSock: everything before an end mark sent after it.
  auto pfnSent = [&]() {
    struct sockaddr_in tAddr = Peer::Addr("127.0.0.1", tTo.Port());
    EXPECT_EQ(3, sendto(nSock, "end", 3, 0, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)));
    std::vector<Datagram> a;
    Datagram t;
    while (tTo.Recv(&t, kWaitMs) && t.sBytes != "end") a.push_back(t);
    EXPECT_EQ("end", t.sBytes);
    return a;
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nLen);
    std::string sData;
    for (int i = 0; i < c.nLen; i++) sData.push_back((char)('a' + i % 26));
    int nSeq = 5;
    int* pnSeq = c.bFramed ? &nSeq : nullptr;
    ASSERT_EQ(0, Update_udp_SendPkt(nSock, "127.0.0.1", tTo.Port(), 1, 0x1234, pnSeq, sData.data(), c.nLen));
    std::vector<Datagram> a = pfnSent();
    ASSERT_EQ(c.aSizes.size(), a.size());
    std::string sJoined;
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(c.aSizes[i], (int)a[i].sBytes.size());
      if (!c.bFramed) {
        EXPECT_EQ(sData, a[i].sBytes.substr(0, (size_t)c.nLen));
        EXPECT_EQ(std::string(a[i].sBytes.size() - (size_t)c.nLen, '\0'), a[i].sBytes.substr((size_t)c.nLen));
        continue;
      }
      Frame f = ReadFrame(a[i].sBytes);
      EXPECT_TRUE(f.bFramed);
      EXPECT_EQ(5 + (int)i, f.nSeq);
      EXPECT_EQ(1, f.bResponse);
      EXPECT_EQ(0x1234, f.nTransId);
      EXPECT_EQ(c.aBodies[i], f.nBodyLen);
      if (a.size() > 1) {
        EXPECT_TRUE(f.bFragment);
        EXPECT_EQ((uint32_t)c.nLen, f.nTotal);
        EXPECT_EQ((int)a.size(), f.nCount);
        EXPECT_EQ((int)i, f.nIndex);
        EXPECT_EQ(std::string(3, '\0'), a[i].sBytes.substr(17, 3));
      } else {
        EXPECT_EQ(0, f.nExtLen);
      }
      sJoined += f.sPayload;
    }
    if (c.bFramed) {
      EXPECT_EQ(sData, sJoined);
      EXPECT_EQ(5 + (int)a.size(), nSeq);
    }
  }
  // The counter wraps after 32767, also inside a series.
  int nSeq = 32767;
  std::string sData(3000, 'w');
  ASSERT_EQ(0, Update_udp_SendPkt(nSock, "127.0.0.1", tTo.Port(), 0, 0, &nSeq, sData.data(), 3000));
  std::vector<Datagram> a = pfnSent();
  ASSERT_EQ(3u, a.size());
  EXPECT_EQ(32767, ReadFrame(a[0].sBytes).nSeq);
  EXPECT_EQ(0, ReadFrame(a[1].sBytes).nSeq);
  EXPECT_EQ(1, ReadFrame(a[2].sBytes).nSeq);
  EXPECT_EQ(0, ReadFrame(a[2].sBytes).bResponse);
  EXPECT_EQ(2, nSeq);
  nSeq = 32767;
  ASSERT_EQ(0, Update_udp_SendPkt(nSock, "127.0.0.1", tTo.Port(), 0, 0, &nSeq, "x", 2));
  EXPECT_EQ(0, nSeq);
  // No destination, or one that is not an address: nothing is sent.
  EXPECT_EQ(-1, Update_udp_SendPkt(nSock, nullptr, tTo.Port(), 0, 0, &nSeq, "x", 2));
  EXPECT_EQ(-1, Update_udp_SendPkt(nSock, "camera", tTo.Port(), 0, 0, &nSeq, "x", 2));
  EXPECT_EQ(-1, Update_udp_SendPkt(nSock, "127.0.0.1", tTo.Port(), 0, 0, &nSeq, nullptr, 2));
  EXPECT_EQ(1u, pfnSent().size());
  close(nSock);
}

// --- Serving requests -------------------------------------------------------------

TEST_F(UdpServiceTest, FramedRequestIsAnsweredToItsSender) {
  Start();
  Peer tTool;
  for (int nTag : {0, 77}) {
    Datagram t = Ask(tTool, Framed(Request("/Update/Discovery", "t1"), 9, nTag));
    Frame f = ReadFrame(t.sBytes);
    EXPECT_EQ("127.0.0.1", t.sTo);
    EXPECT_EQ(kPort, t.nFromPort);
    EXPECT_EQ(1, f.bResponse);
    EXPECT_EQ(nTag, f.nTransId);  // the request's tag comes back
    EXPECT_EQ(0, f.nSeq);
    std::string sReply = ReplyText(t);
    EXPECT_EQ("/Update/Discovery", Member(sReply, "Data/Uri"));
    EXPECT_EQ(kServiceInterfaceLo, MemberInt(sReply, "Data/IfIndex"));
    EXPECT_EQ(0, MemberInt(sReply, "Data/Tcp"));
    // Printed in the formatted form.
    EXPECT_NE(std::string::npos, sReply.find('\n'));
  }
  std::lock_guard<std::mutex> tGuard(g_tLock);
  EXPECT_EQ(&m_tService, g_tSeenClient.pService);
  EXPECT_EQ(0, g_tSeenClient.nSock);  // all zero but nIfIndex and pService
  EXPECT_EQ(nullptr, g_tSeenClient.pRecvBuf);
}

TEST_F(UdpServiceTest, BroadcastReplyGoesToTheBroadcastAddressAtTheSendersPort) {
  Start();
  Peer tTool("0.0.0.0");
  for (const char* pszType : {"Broadcast", "broadcast", "BROADCAST"}) {
    SCOPED_TRACE(pszType);
    std::string sExtra = std::string(",\"ReplySendType\":\"") + pszType + "\"";
    Datagram t = Ask(tTool, Framed(Request("/Update/Discovery", "", 0, sExtra)));
    EXPECT_EQ("255.255.255.255", t.sTo);
    EXPECT_EQ(kPort, t.nFromPort);
    EXPECT_EQ("/Update/Discovery", Member(ReplyText(t), "Data/Uri"));
    // HTTP replies follow the same rule.
    t = Ask(tTool, "GET /Update/Discovery HTTP/1.1\r\nReplySendType: " + std::string(pszType) + "\r\n\r\n");
    EXPECT_EQ("255.255.255.255", t.sTo);
    EXPECT_EQ(0, t.sBytes.compare(0, 15, "HTTP/1.1 200 OK"));
  }
  // Any other send type is answered directly.
  Datagram t = Ask(tTool, Framed(Request("/Update/Discovery", "", 0, ",\"ReplySendType\":\"Unicast\"")));
  EXPECT_EQ("127.0.0.1", t.sTo);
}

TEST_F(UdpServiceTest, HttpOverUdpIsAnsweredWithOneUnframedDatagram) {
  Start();
  Peer tTool;
  // Over HTTP the body is the request's Data.
  std::string sBody = "{\"Tag\":\"http-tag\",\"Blob\":\"" + std::string(600, 'b') + "\"}";
  Datagram t =
      Ask(tTool, "POST /Update/Start HTTP/1.1\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n\r\n" + sBody);
  EXPECT_EQ("127.0.0.1", t.sTo);
  EXPECT_EQ(kPort, t.nFromPort);
  tcp_test::HttpReply tReply = tcp_test::ParseHttp(t.sBytes);
  EXPECT_EQ(200, tReply.nStatus);
  EXPECT_EQ("/Update/Start", Member(tReply.sBody, "Uri"));
  EXPECT_EQ(600, MemberInt(tReply.sBody, "BlobLen"));
  EXPECT_EQ("http-tag", Member(tReply.sBody, "Tag"));
  EXPECT_EQ(0, MemberInt(tReply.sBody, "Tcp"));
  EXPECT_TRUE(BeforeNextAnswer(tTool).empty());  // one datagram, nothing after
  std::lock_guard<std::mutex> tGuard(g_tLock);
  EXPECT_EQ(&m_tService, g_tSeenClient.pService);
  EXPECT_EQ(kServiceInterfaceLo, g_tSeenClient.nIfIndex);
}

TEST_F(UdpServiceTest, MalformedDatagramsGetNoAnswer) {
  Start();
  Peer tTool;
  std::string sGood = Framed(Request("/Update"));
  std::string sShort = sGood.substr(0, sGood.size() - 1);  // shorter than its header announces
  std::string sExtShort = sGood;
  sExtShort[9] = 5;  // extension bytes announced but missing
  std::string sNegative = sGood;
  Put(&sNegative, 4, 0x80000000u, 4);
  const std::string aBad[] = {
      "q",
      "abc",
      "qar",
      "qarn",
      sGood.substr(0, 15),
      sShort,
      sExtShort,
      sNegative,
      Framed("this is not json"),                                // reaches the callback without a document
      "GET /Update HTTP/1.1\r\nHost: x\r\n",                     // headers never end
      "POST /Update HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}",  // body incomplete
      "hello world, not a request",
      "GET /Update HTTP/1.1\nHost: x\n\n",  // malformed line ends
  };
  for (const std::string& s : aBad) ASSERT_TRUE(tTool.Send(s));
  Datagram t = Ask(tTool, sGood);  // served in order: nothing came before it
  EXPECT_EQ("/Update", Member(ReplyText(t), "Data/Uri"));
  {
    std::lock_guard<std::mutex> tGuard(g_tLock);
    EXPECT_EQ(1, g_nNullCalls);
    EXPECT_EQ(2, g_nCalls);
  }
  EXPECT_TRUE(BeforeNextAnswer(tTool).empty());
}

TEST_F(UdpServiceTest, A3000ByteReplyGoesOutAsThreeFragments) {
  Start();
  Peer tTool;
  ASSERT_TRUE(tTool.Send(Framed(Request("/Update/Discovery", "", 0, "", ",\"ReplySize\":3000"), 0, 5)));
  std::vector<Datagram> a = BeforeNextAnswer(tTool);
  ASSERT_EQ(3u, a.size());
  const int aSizes[] = {1400, 1400, 284};
  const int aBodies[] = {1372, 1372, 256};
  std::string sPayload;
  for (int i = 0; i < 3; i++) {
    Frame f = ReadFrame(a[i].sBytes);
    EXPECT_EQ(aSizes[i], (int)a[i].sBytes.size());
    EXPECT_EQ(aBodies[i], f.nBodyLen);
    EXPECT_EQ(i, f.nSeq);
    EXPECT_EQ(i, f.nIndex);
    EXPECT_EQ(3, f.nCount);
    EXPECT_EQ(3000u, f.nTotal);
    EXPECT_EQ(1, f.bResponse);
    EXPECT_EQ(5, f.nTransId);
    sPayload += f.sPayload;
  }
  ASSERT_EQ(3000u, sPayload.size());
  EXPECT_EQ('\0', sPayload.back());
  EXPECT_EQ("/Update/Discovery", Member(sPayload.substr(0, 2999), "Data/Uri"));
}

// --- Fragmented requests ------------------------------------------------------------

TEST_F(UdpServiceTest, FragmentedRequestIsAnsweredLikeAnUnfragmentedOne) {
  Start();
  Peer tTool("0.0.0.0");
  for (size_t nBlob : {(size_t)1500, (size_t)5000, (size_t)60000}) {
    SCOPED_TRACE(nBlob);
    std::vector<std::string> aParts = Fragments(Request("/Update/Start", "big", nBlob), 100, 42);
    ASSERT_GE(aParts.size(), 2u);
    for (const std::string& s : aParts) ASSERT_TRUE(tTool.Send(s));
    Datagram t;
    ASSERT_TRUE(tTool.Recv(&t, kWaitMs));
    std::string sReply = ReplyText(t);
    EXPECT_EQ((int)nBlob, MemberInt(sReply, "Data/BlobLen"));
    EXPECT_EQ("big", Member(sReply, "Data/Tag"));
    EXPECT_EQ(kServiceInterfaceLo, MemberInt(sReply, "Data/IfIndex"));
    EXPECT_EQ(42, ReadFrame(t.sBytes).nTransId);
    EXPECT_EQ("127.0.0.1", t.sTo);
  }
  // A fragmented request asking for a broadcast reply gets one, in fragments.
  std::string sExtra = ",\"ReplySendType\":\"Broadcast\"";
  for (const std::string& s : Fragments(Request("/Update/Discovery", "", 2000, sExtra, ",\"ReplySize\":3000"))) {
    ASSERT_TRUE(tTool.Send(s));
  }
  std::vector<Datagram> a = BeforeNextAnswer(tTool);
  ASSERT_EQ(3u, a.size());
  for (const Datagram& t : a) EXPECT_EQ("255.255.255.255", t.sTo);
  EXPECT_EQ(0, Parts());
}

TEST_F(UdpServiceTest, InterleavedSeriesOfTwoSendersAreAssembledApart) {
  Start();
  Peer tA, tB;
  std::vector<std::string> aA = Fragments(Request("/Update/Start", "from-a", 3000), 7);
  std::vector<std::string> aB = Fragments(Request("/Update/NetConfig", "from-b", 4200), 7);
  ASSERT_EQ(3u, aA.size());
  ASSERT_EQ(4u, aB.size());
  for (size_t i = 0; i < aB.size(); i++) {
    if (i < aA.size()) {
      ASSERT_TRUE(tA.Send(aA[i]));
    }
    ASSERT_TRUE(tB.Send(aB[i]));
  }
  Datagram tRa, tRb;
  ASSERT_TRUE(tA.Recv(&tRa, kWaitMs));
  ASSERT_TRUE(tB.Recv(&tRb, kWaitMs));
  EXPECT_EQ("from-a", Member(ReplyText(tRa), "Data/Tag"));
  EXPECT_EQ(3000, MemberInt(ReplyText(tRa), "Data/BlobLen"));
  EXPECT_EQ("/Update/Start", Member(ReplyText(tRa), "Data/Uri"));
  EXPECT_EQ("from-b", Member(ReplyText(tRb), "Data/Tag"));
  EXPECT_EQ(4200, MemberInt(ReplyText(tRb), "Data/BlobLen"));
  EXPECT_EQ("/Update/NetConfig", Member(ReplyText(tRb), "Data/Uri"));
  EXPECT_EQ(2, Calls());
}

// Each row: datagrams of one sender, and whether the series is answered
// (with the Tag of the request it carries).
TEST_F(UdpServiceTest, SeriesThatDoNotFitOrDisagreeAreDropped) {
  Start();
  std::string sText = Request("/Update/Start", "series", 3000);  // three fragments
  std::vector<std::string> f = Fragments(sText, 10);
  ASSERT_EQ(3u, f.size());
  uint32_t nTotal = (uint32_t)sText.size() + 1;
  std::string sPart0 = sText.substr(0, 1372);
  std::string sPart1 = sText.substr(1372, 1372);
  auto Tweak = [](std::string s, size_t nOff, uint32_t u, int nBytes) {
    Put(&s, nOff, u, nBytes);
    return s;
  };
  std::string sNext = Framed(Request("/Update", "plain"), 20);
  struct Case {
    const char* pszName;
    std::vector<std::string> aDatagrams;
    bool bAnswered;
  };
  const Case aCases[] = {
      {"in order", {f[0], f[1], f[2]}, true},
      {"first announces a total of 10", {Fragment(sPart0, 10, 1, 0, 10), f[1], f[2]}, false},
      {"first announces more than the bound",
       {Fragment(sPart0, kUdpMaxRequestTotal + 1, (int)((kUdpMaxRequestTotal + 1 + 1371) / 1372), 0, 10), f[1], f[2]},
       false},
      {"count that the total does not give", {Tweak(f[0], 24, 4, 2), f[1], f[2]}, false},
      {"middle fragment lost", {f[0], f[2]}, false},
      {"later fragment disagrees on the total, then the right one",
       {f[0], Tweak(f[1], 20, nTotal + 1, 4), f[1], f[2]},
       true},
      {"later fragment disagrees on the count, then the right one", {f[0], Tweak(f[1], 24, 4, 2), f[1], f[2]}, true},
      {"index skipped with the next sequence number, then the right one",
       {f[0], Tweak(f[2], 10, 11, 2), f[1], f[2]},
       true},
      {"part longer than its index carries", {f[0], Fragment(sPart1 + "xx", nTotal, 3, 1, 11), f[2]}, false},
      {"last fragment repeated", {f[0], f[1], f[1], f[2]}, false},
      {"marker not 1", {Tweak(f[0], 16, 2, 1), f[1], f[2]}, false},
      {"an unfragmented datagram in between ends the series", {f[0], f[1], sNext, f[2]}, false},
      {"a new first fragment starts afresh",
       {f[0], f[1], Tweak(f[0], 10, 12, 2), Tweak(f[1], 10, 13, 2), Tweak(f[2], 10, 14, 2)},
       true},
      {"sequence numbers wrap", Fragments(sText, 32766), true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    Peer tTool;
    for (const std::string& s : c.aDatagrams) ASSERT_TRUE(tTool.Send(s));
    // The request after them also releases whatever is left of the series.
    std::vector<Datagram> a = BeforeNextAnswer(tTool);
    std::vector<std::string> aTags;
    for (const Datagram& t : a) aTags.push_back(Member(ReplyText(t), "Data/Tag"));
    std::vector<std::string> aWanted;
    if (std::find(c.aDatagrams.begin(), c.aDatagrams.end(), sNext) != c.aDatagrams.end()) aWanted.push_back("plain");
    if (c.bAnswered) aWanted.push_back("series");
    EXPECT_EQ(aWanted, aTags);
    EXPECT_EQ(0, Parts());
  }
}

// Puts the service's monotonic clock ahead for the scope's duration.
class ClockAhead {
 public:
  ClockAhead() {
    g_nClockAheadSec = 0;
    m_tAhead = *Common_Clock_SetOs(nullptr);
    m_tAhead.pfnClockGettime = AheadClockGettime;
    Common_Clock_SetOs(&m_tAhead);
  }
  ~ClockAhead() {
    Common_Clock_SetOs(nullptr);
    g_nClockAheadSec = 0;
  }

 private:
  Common_ClockOs m_tAhead;
};

// Eight hosts (each its own loopback address) fill the table with series
// they never finish: a ninth host's series finds no entry. After a minute
// of silence the entries end on time although nothing more arrives, and the
// ninth is answered; the eight late second fragments find nothing.
TEST_F(UdpServiceTest, UnfinishedSeriesEndOnTimeWhateverArrives) {
  Start();
  ClockAhead tClock;

  std::vector<std::unique_ptr<Peer>> aTools;
  for (int i = 0; i < kUdpPartsMax + 1; i++) aTools.emplace_back(new Peer("127.0.1." + std::to_string(i + 1)));
  std::string sText = Request("/Update/Start", "late", 2000);
  std::vector<std::string> aParts = Fragments(sText);
  ASSERT_EQ(2u, aParts.size());
  for (int i = 0; i < kUdpPartsMax; i++) ASSERT_TRUE(aTools[i]->Send(aParts[0]));
  ASSERT_TRUE(WaitFor([this] { return Parts() == kUdpPartsMax; }));
  Peer& tNinth = *aTools[kUdpPartsMax];
  for (const std::string& s : aParts) ASSERT_TRUE(tNinth.Send(s));
  EXPECT_TRUE(BeforeNextAnswer(tNinth).empty());

  // A minute of silence is not enough; more is, with nothing sent.
  Peer tOther;
  g_nClockAheadSec = kUdpPartIdleSec - 1;
  Ask(tOther, Framed(Request("/Update")));
  EXPECT_EQ(kUdpPartsMax, Parts());
  g_nClockAheadSec = kUdpPartIdleSec + 2;
  EXPECT_TRUE(WaitFor([this] { return Parts() == 0; }));
  for (const std::string& s : aParts) ASSERT_TRUE(tNinth.Send(s));
  Datagram t;
  ASSERT_TRUE(tNinth.Recv(&t, kWaitMs));
  EXPECT_EQ("late", Member(ReplyText(t), "Data/Tag"));
  for (int i = 0; i < kUdpPartsMax; i++) ASSERT_TRUE(aTools[i]->Send(aParts[1]));
  for (int i = 0; i < kUdpPartsMax; i++) EXPECT_TRUE(BeforeNextAnswer(*aTools[i]).empty());
}

// Eight junk first fragments from as many ports of one host hold only that
// host's share: another host's fragmented request is answered, and so is
// one from a ninth port of the junk host itself (its oldest junk gives way).
TEST_F(UdpServiceTest, JunkFirstFragmentsOfOneHostLeaveOthersAnswered) {
  Start();
  std::vector<std::unique_ptr<Peer>> aJunk;
  for (int i = 0; i < kUdpPartsMax; i++) aJunk.emplace_back(new Peer());
  std::vector<std::string> aJunkParts = Fragments(Request("/Update/Start", "junk", 60000));
  for (auto& p : aJunk) ASSERT_TRUE(p->Send(aJunkParts[0]));
  ASSERT_TRUE(WaitFor([this] { return Parts() == kUdpPartsPerHost; }));
  for (const char* pszFrom : {"127.0.0.2", "127.0.0.1"}) {
    Peer tAsker(pszFrom);
    std::vector<std::string> aParts = Fragments(Request("/Update/Start", pszFrom, 2000));
    for (const std::string& s : aParts) ASSERT_TRUE(tAsker.Send(s));
    Datagram t;
    ASSERT_TRUE(tAsker.Recv(&t, kWaitMs)) << pszFrom;
    EXPECT_EQ(pszFrom, Member(ReplyText(t), "Data/Tag"));
  }
  EXPECT_LE(Parts(), kUdpPartsPerHost);
}

// While the receive thread answers a slow request, one host sends 40 more
// and another host one: the thread reads them all before it answers again,
// keeps the first host's share of them and answers the other host first.
TEST_F(UdpServiceTest, ABurstWaitsInItsHostsShareAndAnotherHostIsAnsweredFirst) {
  Start();
  Peer tFlood;
  Peer tOther("127.0.0.2");
  ASSERT_TRUE(tFlood.Send(Framed(Request("/Update", "slow"))));
  ASSERT_TRUE(WaitFor([] { return g_bSlowBegun.load(); }));
  for (int i = 0; i < 40; i++) ASSERT_TRUE(tFlood.Send(Framed(Request("/Update", "flood"))));
  ASSERT_TRUE(tOther.Send(Framed(Request("/Update", "other"))));
  g_bToolGone = true;
  Datagram t;
  ASSERT_TRUE(tOther.Recv(&t, kWaitMs));
  EXPECT_EQ("other", Member(ReplyText(t), "Data/Tag"));
  // The slow answer and the host's share of the burst; a mark sent once
  // they are in (the host's share is free again) finds nothing after them.
  for (int i = 0; i < 1 + kUdpPendingPerHost; i++) ASSERT_TRUE(tFlood.Recv(&t, kWaitMs)) << i;
  EXPECT_TRUE(BeforeNextAnswer(tFlood).empty());
  std::vector<std::string> aWanted = {"slow", "other"};
  for (int i = 0; i < kUdpPendingPerHost; i++) aWanted.push_back("flood");
  std::lock_guard<std::mutex> tGuard(g_tLock);
  g_aSeenTags.pop_back();  // BeforeNextAnswer's mark
  EXPECT_EQ(aWanted, g_aSeenTags);
}

// One host's answers: the receive thread's clock stands still but for the
// test's steps, so each answer costs the least charge: kUdpHostBurstMs of
// them at once, then kUdpHostMsPerSec a second; a burst beyond is dropped,
// and another host is answered all the while.
TEST_F(UdpServiceTest, OneHostsBurstIsHeldToItsBudgetAndOthersAreAnswered) {
  HeldClock tClock(1000);
  Start();
  Peer tFlood;
  Peer tOther("127.0.0.2");
  std::string sRequest = Framed(Request("/Update", "flood"));
  // nAnswered requests one at a time, each answered; then nDropped more,
  // none answered (the other host's request after them is, and nothing of
  // the flood came before it).
  auto fnBudget = [&](int nAnswered, int nDropped) {
    int nGot = 0;
    for (int i = 0; i < nAnswered; i++) {
      Datagram t;
      if (tFlood.Send(sRequest) && tFlood.Recv(&t, kWaitMs) && Member(ReplyText(t), "Data/Tag") == "flood") nGot++;
    }
    for (int i = 0; i < nDropped; i++) EXPECT_TRUE(tFlood.Send(sRequest));
    EXPECT_TRUE(BeforeNextAnswer(tOther).empty());
    Datagram t;
    EXPECT_FALSE(tFlood.Recv(&t, 0)) << "a request beyond the budget was answered";
    return nGot;
  };
  // The receive thread charges an answer's time after sending it: the clock
  // moves only once that thread has read it three times more (the charge's
  // two reads, then its next wake-up, which junk datagrams bring), or the
  // jump would be charged to the other host's answer and spend its budget.
  auto fnSettled = [&] {
    int64_t nFrom = g_nHeldReads;
    return testsupport::WaitFor([&] { return tOther.Send("x") && g_nHeldReads - nFrom >= 3; });
  };
  constexpr int kBurst = kUdpHostBurstMs / kUdpAnswerMinChargeMs;
  constexpr int kPerSec = kUdpHostMsPerSec / kUdpAnswerMinChargeMs;
  EXPECT_EQ(kBurst, fnBudget(kBurst, kUdpPendingPerHost));
  ASSERT_TRUE(fnSettled());
  tClock.Set(1001);
  EXPECT_EQ(kPerSec, fnBudget(kPerSec, kUdpPendingPerHost));
  ASSERT_TRUE(fnSettled());
  tClock.Set(1000 + 1 + (kBurst + kPerSec - 1) / kPerSec);
  EXPECT_EQ(kBurst, fnBudget(kBurst, kUdpPendingPerHost));  // full again, and no more
}

// --- Sockets and the receive thread ----------------------------------------------------

TEST_F(UdpServiceTest, StartOpensMissingSocketsAndOneThread) {
  m_tService.nUdpPort = 0;
  EXPECT_EQ(-1, Update_Udp_Start(&m_tService));
  m_tService.nUdpPort = 65535;
  EXPECT_EQ(-1, Update_Udp_Start(&m_tService));
  EXPECT_EQ(-1, Update_Udp_Start(nullptr));
  m_tService.nUdpPort = kPort;
  Start();
  int nLo = m_tService.aUdpSock[kServiceInterfaceLo];
  for (int i = 0; i < kServiceInterfaceLo; i++) EXPECT_EQ(-1, m_tService.aUdpSock[i]);
  int nThreads = SettledTaskCount();
  EXPECT_EQ(m_nThreads + 1, nThreads);
  // An interface that appears later gets its socket at the next start; the
  // thread is not started twice.
  ASSERT_EQ(0, system("ip link add eth1 type veth peer name eth1p && ip link set eth1p up && ip addr add 10.66.0.1/24 "
                      "dev eth1 && ip link set eth1 up"));
  EXPECT_EQ(0, Update_Udp_Start(&m_tService));
  EXPECT_EQ(nLo, m_tService.aUdpSock[kServiceInterfaceLo]);
  EXPECT_GE(m_tService.aUdpSock[1], 0);
  EXPECT_EQ(nThreads, tcp_test::CountEntries("/proc/self/task"));
  Peer tTool;
  Datagram t = Ask(tTool, Framed(Request("/Update")));
  EXPECT_EQ(kServiceInterfaceLo, MemberInt(ReplyText(t), "Data/IfIndex"));
  system("ip link del eth1");
}

// A tool's socket in the network namespace sNs (made with "ip netns add").
std::unique_ptr<Peer> PeerIn(const std::string& sNs) {
  int nHome = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int nNs = open(("/run/netns/" + sNs).c_str(), O_RDONLY | O_CLOEXEC);
  std::unique_ptr<Peer> pPeer;
  if (nNs >= 0 && setns(nNs, CLONE_NEWNET) == 0) {
    pPeer.reset(new Peer("0.0.0.0"));
    setns(nHome, CLONE_NEWNET);
  }
  if (nNs >= 0) close(nNs);
  close(nHome);
  return pPeer;
}

// "eth1" goes away and comes back (a replugged adapter): the old socket,
// bound to the old interface, never sees traffic again; the next start
// renews it, on the same receive thread.
TEST_F(UdpServiceTest, SocketOfAnInterfaceThatCameBackIsRenewed) {
  const std::string sEth1 =
      "ip link add eth1 type veth peer name p1 && ip link set p1 netns udppeer && "
      "ip addr add 10.67.0.1/24 dev eth1 && ip link set eth1 up && "
      "ip -n udppeer addr add 10.67.0.2/24 dev p1 && ip -n udppeer link set p1 up";
  // A failed run's namespace goes first; this run's goes however it ends.
  system("ip netns del udppeer 2>/dev/null");
  std::unique_ptr<void, void (*)(void*)> pNetns(this, [](void*) { system("ip netns del udppeer 2>/dev/null"); });
  ASSERT_EQ(0, system(("ip netns add udppeer && " + sEth1).c_str()));
  Start();
  ASSERT_GE(m_tService.aUdpSock[1], 0);
  int nThreads = SettledTaskCount();
  std::unique_ptr<Peer> pTool = PeerIn("udppeer");
  ASSERT_TRUE(pTool != nullptr);
  Datagram t;
  ASSERT_TRUE(pTool->Send(Framed(Request("/Update", "first")), "10.67.0.1"));
  ASSERT_TRUE(pTool->Recv(&t, kWaitMs));
  EXPECT_EQ(1, MemberInt(ReplyText(t), "Data/IfIndex"));

  ASSERT_EQ(0, system(("ip link del eth1 && " + sEth1).c_str()));
  pTool = PeerIn("udppeer");
  long nNoPorts = UdpNoPorts();
  ASSERT_TRUE(pTool->Send(Framed(Request("/Update", "unheard")), "10.67.0.1"));
  // Arrived and found no socket (not still on its way when the new one opens).
  ASSERT_TRUE(WaitFor([nNoPorts] { return UdpNoPorts() > nNoPorts; }));
  EXPECT_EQ(0, Update_Udp_Start(&m_tService));
  ASSERT_GE(m_tService.aUdpSock[1], 0);
  ASSERT_TRUE(pTool->Send(Framed(Request("/Update", "renewed")), "10.67.0.1"));
  ASSERT_TRUE(pTool->Recv(&t, kWaitMs));
  // The request before the renewal was not served through the old socket.
  EXPECT_EQ("renewed", Member(ReplyText(t), "Data/Tag"));
  EXPECT_EQ(1, MemberInt(ReplyText(t), "Data/IfIndex"));
  EXPECT_EQ(nThreads, tcp_test::CountEntries("/proc/self/task"));
  // Gone for good: its socket is closed, the others stay.
  int nLo = m_tService.aUdpSock[kServiceInterfaceLo];
  system("ip link del eth1");
  EXPECT_EQ(0, Update_Udp_Start(&m_tService));
  EXPECT_EQ(-1, m_tService.aUdpSock[1]);
  EXPECT_EQ(nLo, m_tService.aUdpSock[kServiceInterfaceLo]);
}

TEST_F(UdpServiceTest, SocketWithAnErrorIsClosedAndReopenedByTheNextStart) {
  Start();
  int nThreads = SettledTaskCount();
  int nSock = m_tService.aUdpSock[kServiceInterfaceLo];
  // An error queued on the socket: with errors reported, its reply to a
  // tool that has gone away comes back as "port unreachable".
  int nOn = 1;
  ASSERT_EQ(0, setsockopt(nSock, IPPROTO_IP, IP_RECVERR, &nOn, sizeof(nOn)));
  std::unique_ptr<Peer> pGone(new Peer());
  ASSERT_TRUE(pGone->Send(Framed(Request("/Update", "slow"))));
  pGone.reset();
  g_bToolGone = true;
  ASSERT_TRUE(WaitFor([this] { return m_tService.aUdpSock[kServiceInterfaceLo] == -1; }));
  EXPECT_EQ(0, Update_Udp_Start(&m_tService));
  ASSERT_GE(m_tService.aUdpSock[kServiceInterfaceLo], 0);
  EXPECT_EQ(nThreads, tcp_test::CountEntries("/proc/self/task"));
  Peer tTool;
  Datagram t = Ask(tTool, Framed(Request("/Update")));
  EXPECT_EQ("/Update", Member(ReplyText(t), "Data/Uri"));
}

// --- The client side ------------------------------------------------------------------

// A peer on loopback that answers each request as told, from its own port.
class Responder {
 public:
  explicit Responder(std::function<std::vector<std::string>(const Datagram&)> pfn) : m_pfn(std::move(pfn)) {
    m_tThread = std::thread([this] {
      while (!m_bStop) {
        Datagram t;
        if (!m_tPeer.Recv(&t, 20)) continue;
        {
          std::lock_guard<std::mutex> tGuard(m_tLock);
          m_aSeen.push_back(t);
        }
        std::vector<std::string> aReplies = m_pfn(t);
        if (!aReplies.empty()) m_tPeer.SendBurst(aReplies, t.sFrom, t.nFromPort);
      }
    });
  }
  ~Responder() {
    m_bStop = true;
    m_tThread.join();
  }
  int Port() const { return m_tPeer.Port(); }
  std::vector<Datagram> Seen() {
    std::lock_guard<std::mutex> tGuard(m_tLock);
    return m_aSeen;
  }
  bool WaitForSeen(size_t n) {
    return WaitFor([this, n] { return Seen().size() >= n; });
  }
  // What it received before a mark sent to it now from a peer of the
  // test's, earlier marks left out.
  std::vector<Datagram> SeenBeforeMark() {
    Peer tMarker;
    size_t nBefore = Seen().size();
    EXPECT_TRUE(tMarker.Send("mark", "127.0.0.1", Port()));
    std::vector<Datagram> a;
    EXPECT_TRUE(WaitFor([&] {
      a = Seen();
      for (size_t i = nBefore; i < a.size(); i++) {
        if (a[i].nFromPort == tMarker.Port() && a[i].sBytes == "mark") {
          a.resize(i);
          return true;
        }
      }
      return false;
    }));
    a.erase(std::remove_if(a.begin(), a.end(), [](const Datagram& t) { return t.sBytes == "mark"; }), a.end());
    return a;
  }

 private:
  Peer m_tPeer;
  std::function<std::vector<std::string>(const Datagram&)> m_pfn;
  std::atomic<bool> m_bStop{false};
  std::mutex m_tLock;
  std::vector<Datagram> m_aSeen;
  std::thread m_tThread;
};

// Update_Udp_Require until a call accepts a reply, up to the hang guard;
// the calls made in *pnCalls, the last one's length in *pnTookMs. The peers
// answer at once, but a loaded machine can hold them (or the service's
// thread) past one quiet time-out, and such a call ends in silence.
int RequireAnswered(const char* pszDest, int nPort, JsonNode* pRequest, JsonNode** ppReply, int nTimeoutMs,
                    int* pnCalls = nullptr, int64_t* pnTookMs = nullptr) {
  int64_t nEnd = NowMs() + testsupport::HangGuardMs();
  int nResult = -1;
  int nCalls = 0;
  int64_t nTook = 0;
  do {
    int64_t nStart = NowMs();
    nResult = Update_Udp_Require(pszDest, nPort, pRequest, ppReply, nTimeoutMs);
    nTook = NowMs() - nStart;
    nCalls++;
  } while (nResult != 0 && NowMs() < nEnd);
  if (pnCalls != nullptr) *pnCalls = nCalls;
  if (pnTookMs != nullptr) *pnTookMs = nTook;
  return nResult;
}

std::string ReplyDoc(const std::string& sTag) {
  return "{\"Header\":{\"Code\":0},\"Data\":{\"Tag\":\"" + sTag + "\"}}";
}
// An HTTP reply whose body (the reply's Data) carries the tag.
std::string HttpReplyDoc(const std::string& sTag) {
  std::string sBody = "{\"Tag\":\"" + sTag + "\"}";
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n\r\n" + sBody;
}

TEST_F(UdpServiceTest, RequireTakesTheLastReplyWithItsTagAfterOneQuietTimeout) {
  constexpr int kTimeoutMs = 300;
  Responder tPeer([](const Datagram& t) {
    Frame f = ReadFrame(t.sBytes);
    std::vector<std::string> a;
    a.push_back(Framed(ReplyDoc("other tag"), 0, f.nTransId + 1, 1));
    a.push_back(Framed(ReplyDoc("request flag"), 0, f.nTransId, 0));
    a.push_back(Framed(ReplyDoc("first"), 0, f.nTransId, 1));
    a.push_back(Framed("not json", 0, f.nTransId, 1));
    // A three-fragment reply, then a last plain one.
    for (const std::string& s : Fragments(ReplyDoc(std::string(3000, 'f')), 1, f.nTransId, 1)) a.push_back(s);
    return a;
  });
  JsonNode* pRequest = Parse(Request("/Update/Discovery"));
  JsonNode* pReply = nullptr;
  int nCalls = 0;
  int64_t nTook = 0;
  EXPECT_EQ(0, RequireAnswered("127.0.0.1", tPeer.Port(), pRequest, &pReply, kTimeoutMs, &nCalls, &nTook));
  EXPECT_GE(nTook, kTimeoutMs);
  EXPECT_EQ(std::string(3000, 'f'), Text(pReply, "Data/Tag"));
  Common_Json_Delete(pReply);
  // What went out: one framed request per call, compact, tagged, nSeq 0.
  std::vector<Datagram> aSeen = tPeer.SeenBeforeMark();
  ASSERT_EQ((size_t)nCalls, aSeen.size());
  Frame f = ReadFrame(aSeen.back().sBytes);
  EXPECT_EQ(0, f.bResponse);
  EXPECT_EQ(0, f.nSeq);
  EXPECT_EQ(Request("/Update/Discovery") + std::string(1, '\0'), f.sPayload);
  // The next call uses the next tag; without a reply variable the reply is
  // taken and deleted.
  EXPECT_EQ(0, RequireAnswered("127.0.0.1", tPeer.Port(), pRequest, nullptr, 100, &nCalls));
  aSeen = tPeer.Seen();
  ASSERT_LE((size_t)nCalls, aSeen.size());
  EXPECT_EQ((f.nTransId + 1) & 0xffff, ReadFrame(aSeen[aSeen.size() - (size_t)nCalls].sBytes).nTransId);
  Common_Json_Delete(pRequest);
}

TEST_F(UdpServiceTest, RequireFailsWithoutAnAcceptedReply) {
  Responder tWrong([](const Datagram& t) {
    Frame f = ReadFrame(t.sBytes);
    return std::vector<std::string>{Framed(ReplyDoc("x"), 0, f.nTransId + 1, 1), Framed("{", 0, f.nTransId, 1)};
  });
  JsonNode* pRequest = Parse(Request("/Update"));
  JsonNode* pReply = nullptr;
  EXPECT_EQ(-1, Update_Udp_Require("127.0.0.1", tWrong.Port(), pRequest, &pReply, 200));
  EXPECT_EQ(nullptr, pReply);
  // Nobody there.
  int nClosedPort = 0;
  {
    Peer tGone;
    nClosedPort = tGone.Port();
  }
  EXPECT_EQ(-1, Update_Udp_Require("127.0.0.1", nClosedPort, pRequest, &pReply, 100));
  // Bad arguments.
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Update_Udp_Require(nullptr, 10008, pRequest, &pReply, 100));
  EXPECT_EQ(-1, Update_Udp_Require("127.0.0.1", 65535, pRequest, &pReply, 100));
  EXPECT_EQ("Here\nHere\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(-1, Update_Udp_Require("127.0.0.1", tWrong.Port(), nullptr, &pReply, 100));
  EXPECT_EQ(nullptr, pReply);
  Common_Json_Delete(pRequest);
}

TEST_F(UdpServiceTest, RequireSpeaksHttpOverUdp) {
  Responder tPeer([](const Datagram& t) {
    return std::vector<std::string>{HttpReplyDoc(t.sBytes.compare(0, 4, "GET ") == 0 ? "http" : "wrong")};
  });
  JsonNode* pRequest = Parse(Request("/Update/Discovery", "", 0, ",\"HttpOverUdp\":1"));
  JsonNode* pReply = nullptr;
  int nCalls = 0;
  EXPECT_EQ(0, RequireAnswered("127.0.0.1", tPeer.Port(), pRequest, &pReply, 200, &nCalls));
  EXPECT_EQ("http", Text(pReply, "Data/Tag"));
  EXPECT_EQ(200, Int(pReply, "Header/Code"));
  Common_Json_Delete(pReply);
  Common_Json_Delete(pRequest);
  std::vector<Datagram> aSeen = tPeer.SeenBeforeMark();
  ASSERT_EQ((size_t)nCalls, aSeen.size());
  for (const Datagram& t : aSeen) EXPECT_EQ(0, t.sBytes.compare(0, 31, "GET /Update/Discovery HTTP/1.1\r"));
}

TEST_F(UdpServiceTest, RequireToTheServiceRoundTripsFragmentsBothWays) {
  Start();
  JsonNode* pRequest = Parse(Request("/Update/Start", "round", 4000, "", ",\"ReplySize\":5000"));
  for (int i = 0; i < 3; i++) {
    JsonNode* pReply = nullptr;
    ASSERT_EQ(0, RequireAnswered("127.0.0.1", kPort, pRequest, &pReply, 200));
    EXPECT_EQ("round", Text(pReply, "Data/Tag"));
    EXPECT_EQ(4000, Int(pReply, "Data/BlobLen"));
    int nLen = 0;
    Common_Mem_Free(Common_Json_Print(pReply, &nLen), __func__, __LINE__);
    EXPECT_EQ(4999, nLen);
    Common_Json_Delete(pReply);
  }
  Common_Json_Delete(pRequest);
}

// --- Broadcasts -------------------------------------------------------------------------

struct Collected {
  std::mutex tLock;
  std::vector<std::string> aFrom;
  std::vector<std::string> aTags;
  std::vector<int> aPorts;
};

int CollectReply(UdpBroadcast* pCast, const char* pszFrom, int nPort, JsonNode* pReply, void* pUser) {
  EXPECT_NE(nullptr, pCast);
  Collected* p = static_cast<Collected*>(pUser);
  std::lock_guard<std::mutex> tGuard(p->tLock);
  p->aFrom.push_back(pszFrom);
  p->aPorts.push_back(nPort);
  p->aTags.push_back(Text(pReply, "Data/Tag"));
  return 0;
}

// The broadcast thread's clock stands still at a second the test moves on;
// whether a send is due is all that it decides on that second.
constexpr int64_t kBroadcastStartSec = 1000;

size_t CollectedCount(Collected* p) {
  std::lock_guard<std::mutex> tGuard(p->tLock);
  return p->aTags.size();
}

// Wakes a broadcast's thread for a pass now instead of at the end of its
// one-second wait: a datagram from another port, which it reads and skips.
// (Before its first send its socket has no port yet, and it waits anyway.)
std::function<void()> Nudger(UdpBroadcast* const* phCast) {
  std::shared_ptr<Peer> pPeer = std::make_shared<Peer>();
  return [pPeer, phCast] {
    struct sockaddr_in tAddr;
    socklen_t nLen = sizeof(tAddr);
    if (getsockname((*phCast)->nSock, reinterpret_cast<struct sockaddr*>(&tAddr), &nLen) == 0 && tAddr.sin_port != 0) {
      EXPECT_TRUE(pPeer->Send("nudge", "127.0.0.1", ntohs(tAddr.sin_port)));
    }
  };
}

TEST_F(UdpServiceTest, BroadcastSendsOnScheduleAndHandsRepliesToTheCallback) {
  Responder tPeer([&](const Datagram& t) {
    std::vector<std::string> a = {
        Framed(ReplyDoc("framed"), 0, 0, 1), Framed(ReplyDoc("a request"), 0, 0, 0),  // not a reply
        HttpReplyDoc("http"), t.sBytes.substr(0, 3),                                  // too short
    };
    // A reply too long for one datagram comes in fragments.
    for (const std::string& s : Fragments(ReplyDoc(std::string(3000, 'g')), 3, 0, 1)) a.push_back(s);
    return a;
  });
  constexpr size_t kRepliesPerSend = 3;  // framed, HTTP, fragments
  Collected tGot;
  UdpBroadcast* hCast = nullptr;
  JsonNode* pRequest = Parse(Request("/Update/Discovery"));
  HeldClock tClock(kBroadcastStartSec);
  ASSERT_EQ(0,
            Update_udp_Broadcast(&hCast, "127.0.0.1", tPeer.Port(), pRequest, nullptr, 0, 3, 2, CollectReply, &tGot));
  Common_Json_Delete(pRequest);  // the broadcast keeps its own data
  std::function<void()> pfnNudge = Nudger(&hCast);
  // Three sends every two seconds: at 0, 2 and 4, and none between them or
  // after them (6 would be the fourth).
  size_t nSent = 0;
  for (int64_t nSec : {0, 1, 2, 3, 4, 6}) {
    SCOPED_TRACE(nSec);
    tClock.Set(kBroadcastStartSec + nSec);
    if (nSec % 2 == 0 && nSec <= 4) {
      nSent++;
      pfnNudge();
      ASSERT_TRUE(tPeer.WaitForSeen(nSent));
      // Every reply to it handled: from here on the thread reads the clock
      // only at the start of a pass.
      ASSERT_TRUE(WaitFor([&] { return CollectedCount(&tGot) >= kRepliesPerSend * nSent; }));
    } else {
      // Two looks at this second: the first look's send, had it made one,
      // was out before the second look, and reaches the peer before a mark.
      ASSERT_TRUE(tClock.WaitForReads(2, pfnNudge));
    }
    EXPECT_EQ(nSent, tPeer.SeenBeforeMark().size());
  }
  EXPECT_EQ(0, Update_Udp_Stop(&hCast));
  EXPECT_EQ(nullptr, hCast);
  std::vector<Datagram> aSeen = tPeer.SeenBeforeMark();
  ASSERT_EQ(3u, aSeen.size());
  Frame f = ReadFrame(aSeen[0].sBytes);
  EXPECT_EQ(0, f.bResponse);
  EXPECT_EQ(0, f.nTransId);
  EXPECT_EQ(Request("/Update/Discovery") + std::string(1, '\0'), f.sPayload);
  EXPECT_EQ(1, ReadFrame(aSeen[1].sBytes).nSeq);
  std::lock_guard<std::mutex> tGuard(tGot.tLock);
  std::vector<std::string> aWanted;
  for (int i = 0; i < 3; i++) {
    aWanted.push_back("framed");
    aWanted.push_back("http");
    aWanted.push_back(std::string(3000, 'g'));
  }
  EXPECT_EQ(aWanted, tGot.aTags);
  for (size_t i = 0; i < tGot.aFrom.size(); i++) {
    EXPECT_EQ("127.0.0.1", tGot.aFrom[i]);
    EXPECT_EQ(tPeer.Port(), tGot.aPorts[i]);
  }
}

TEST_F(UdpServiceTest, BroadcastWithoutRepeatCountSendsUntilStopped) {
  Responder tPeer([](const Datagram&) { return std::vector<std::string>(); });
  Collected tGot;
  UdpBroadcast* hCast = nullptr;
  HeldClock tClock(kBroadcastStartSec);
  // A text that is not JSON goes out as it is; the caller's text stays the
  // caller's (a heap block released right after the call).
  char* pszText = Common_Mem_Strdup("PING raw text", __func__, __LINE__);
  ASSERT_EQ(0,
            Update_udp_Broadcast(&hCast, "127.0.0.1", tPeer.Port(), nullptr, pszText, 13, 0, 1, CollectReply, &tGot));
  Common_Mem_Free(pszText, __func__, __LINE__);
  std::function<void()> pfnNudge = Nudger(&hCast);
  // One send each second, for as long as it runs; once a second, not once
  // a pass: two more looks at the last second send nothing more.
  constexpr size_t kSeconds = 4;
  for (size_t i = 0; i < kSeconds; i++) {
    tClock.Set(kBroadcastStartSec + (int64_t)i);
    pfnNudge();
    ASSERT_TRUE(tPeer.WaitForSeen(i + 1)) << i;
  }
  ASSERT_TRUE(tClock.WaitForReads(3, pfnNudge));
  EXPECT_EQ(kSeconds, tPeer.SeenBeforeMark().size());
  EXPECT_EQ(0, Update_Udp_Stop(&hCast));
  // Stopped: nothing more comes.
  std::vector<Datagram> aSeen = tPeer.SeenBeforeMark();
  ASSERT_EQ(kSeconds, aSeen.size());
  for (const Datagram& t : aSeen) EXPECT_EQ("PING raw text", t.sBytes);
  size_t nSent = tPeer.Seen().size();  // with the mark
  // A JSON text is sent as its document would be.
  char aJson[] = "{\"Header\":{\"Uri\":\"/Update\"}}";
  ASSERT_EQ(0, Update_udp_Broadcast(&hCast, "127.0.0.1", tPeer.Port(), nullptr, aJson, (int)strlen(aJson), 1, 1,
                                    CollectReply, &tGot));
  ASSERT_TRUE(WaitFor([&] { return tPeer.Seen().size() == nSent + 1; }));
  EXPECT_EQ(std::string(aJson) + std::string(1, '\0'), ReadFrame(tPeer.Seen()[nSent].sBytes).sPayload);
  // One more send on the broadcast's socket: framed data gives the sender's
  // result, raw data the byte count.
  JsonNode* pMore = Parse(Request("/Update/More"));
  EXPECT_EQ(0, Update_udp_BroadcastSend(&hCast, pMore, nullptr, 0));
  EXPECT_EQ(5, Update_udp_BroadcastSend(&hCast, nullptr, "hello", 5));
  EXPECT_EQ(-1, Update_udp_BroadcastSend(&hCast, nullptr, nullptr, 0));
  ASSERT_TRUE(WaitFor([&] { return tPeer.Seen().size() == nSent + 3; }));
  EXPECT_EQ("hello", tPeer.Seen()[nSent + 2].sBytes);
  EXPECT_EQ(0, Update_Udp_Stop(&hCast));
  UdpBroadcast* hNone = nullptr;
  EXPECT_EQ(0, Update_udp_BroadcastSend(&hNone, pMore, nullptr, 0));
  EXPECT_EQ(0, Update_udp_BroadcastSend(nullptr, pMore, nullptr, 0));
  EXPECT_EQ(0, Update_Udp_Stop(&hNone));
  EXPECT_EQ(0, Update_Udp_Stop(nullptr));
  Common_Json_Delete(pMore);
}

TEST_F(UdpServiceTest, BroadcastRefusesBadArgumentsAndClosesDescriptorZero) {
  Collected tGot;
  UdpBroadcast* hCast = nullptr;
  JsonNode* pRequest = Parse(Request("/Update"));
  struct Case {
    int nPort;
    JsonNode* pRequest;
    const char* pszText;
    int nLen;
    Update_UdpReplyFn pfn;
  };
  const Case aBad[] = {
      {0, pRequest, nullptr, 0, CollectReply},   {65535, pRequest, nullptr, 0, CollectReply},
      {1000, nullptr, nullptr, 5, CollectReply}, {1000, nullptr, "abc", 0, CollectReply},
      {1000, pRequest, nullptr, 0, nullptr},
  };
  for (const Case& c : aBad) {
    EXPECT_EQ(-1, Update_udp_Broadcast(&hCast, nullptr, c.nPort, c.pRequest, c.pszText, c.nLen, 1, 1, c.pfn, &tGot));
    EXPECT_EQ(nullptr, hCast);
  }
  // With standard input closed the broadcast's socket is descriptor 0, and
  // stopping it closes it.
  int nSaved = dup(0);
  close(0);
  ASSERT_EQ(0, Update_udp_Broadcast(&hCast, nullptr, 1000, pRequest, nullptr, 0, 1, 1, CollectReply, &tGot));
  EXPECT_NE(-1, fcntl(0, F_GETFD));
  EXPECT_EQ(0, Update_Udp_Stop(&hCast));
  EXPECT_EQ(-1, fcntl(0, F_GETFD));
  dup2(nSaved, 0);
  close(nSaved);
  Common_Json_Delete(pRequest);
}

// --- Failed waits ----------------------------------------------------------------------

// SIGUSR1 handled without SA_RESTART for the scope's duration: a poll that
// it interrupts fails with EINTR.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction tAction;
    memset(&tAction, 0, sizeof(tAction));
    tAction.sa_handler = [](int) {};
    sigemptyset(&tAction.sa_mask);
    sigaction(SIGUSR1, &tAction, &m_tOld);
  }
  ~Interrupts() { sigaction(SIGUSR1, &m_tOld, nullptr); }
  // Interrupts thread nTid of this process every few milliseconds until
  // pfnDone says so (or the hang guard ends it: false).
  static bool Until(pid_t nTid, const std::function<bool()>& pfnDone) {
    return testsupport::WaitFor([&] {
      syscall(SYS_tgkill, getpid(), nTid, SIGUSR1);
      return pfnDone();
    });
  }

 private:
  struct sigaction m_tOld;
};

// The thread of this process named sName, or 0. The kernel keeps the last
// 15 characters of a thread's name (common/thread.cpp).
pid_t TaskNamed(const std::string& sName) {
  std::string sShown = sName.size() > 15 ? sName.substr(sName.size() - 15) : sName;
  DIR* pDir = opendir("/proc/self/task");
  if (pDir == nullptr) return 0;
  pid_t nFound = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] == '.') continue;
    FILE* pFile = fopen((std::string("/proc/self/task/") + pEntry->d_name + "/comm").c_str(), "r");
    if (pFile == nullptr) continue;
    char aName[32] = {0};
    if (fgets(aName, sizeof(aName), pFile) != nullptr && sShown + "\n" == aName) nFound = (pid_t)atoi(pEntry->d_name);
    fclose(pFile);
  }
  closedir(pDir);
  return nFound;
}

// A wait that fails (here: interrupted by a signal) prints its line and
// costs the client calls a pause of kUdpRetryPauseSec before they wait
// again, as it costs the receive thread; it does not make them spin.
TEST_F(UdpServiceTest, FailedWaitsOfTheClientCallsPauseBeforeWaitingAgain) {
  Responder tPeer([](const Datagram&) { return std::vector<std::string>(); });
  JsonNode* pRequest = Parse(Request("/Update/Discovery"));
  Interrupts tSignals;
  CountedSleeps tPauses(false);
  testing::internal::CaptureStdout();
  // Update_Udp_Require, called until one of its waits has failed and paused.
  std::atomic<pid_t> nCaller{0};
  std::thread tCaller([&] {
    nCaller = (pid_t)syscall(SYS_gettid);
    int64_t nEnd = NowMs() + testsupport::HangGuardMs();
    while (tPauses.Count() == 0 && NowMs() < nEnd) {
      EXPECT_EQ(-1, Update_Udp_Require("127.0.0.1", tPeer.Port(), pRequest, nullptr, 200));
    }
  });
  EXPECT_TRUE(WaitFor([&] { return nCaller != 0; }));
  EXPECT_TRUE(Interrupts::Until(nCaller, [&] { return tPauses.Count() > 0; }));
  tCaller.join();
  EXPECT_EQ(kUdpRetryPauseSec, tPauses.LastSeconds());
  // The broadcast thread.
  int nBefore = tPauses.Count();
  Collected tGot;
  UdpBroadcast* hCast = nullptr;
  EXPECT_EQ(0,
            Update_udp_Broadcast(&hCast, "127.0.0.1", tPeer.Port(), pRequest, nullptr, 0, 1, 1, CollectReply, &tGot));
  pid_t nCast = 0;
  EXPECT_TRUE(WaitFor([&] { return (nCast = TaskNamed("Update_udp_Broadcast")) != 0; }));
  if (nCast != 0) {
    EXPECT_TRUE(Interrupts::Until(nCast, [&] { return tPauses.Count() > nBefore; }));
  }
  EXPECT_EQ(kUdpRetryPauseSec, tPauses.LastSeconds());
  EXPECT_EQ(0, Update_Udp_Stop(&hCast));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, sOut.find("[Update_Udp_Require.")) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("[staticUpdate_BroadcastCallback.")) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("]select   err[" + std::to_string(EINTR) + ",")) << sOut;
  Common_Json_Delete(pRequest);
}

// --- Hostile traffic ---------------------------------------------------------------------

TEST_F(UdpServiceTest, JunkAndUnfinishedSeriesLeaveDiscoveryAnsweredAndMemoryBounded) {
  Start();
  Peer tTool;
  Ask(tTool, Framed(Request("/Update/Discovery")));
  long nRssBefore = tcp_test::RssKib("self");
  // Bursts that the service's receive queue holds even when its thread does
  // not run while they arrive (a loaded machine): a burst that the kernel
  // drops in part can drop the discovery, which would measure the kernel.
  int nQueue = 0;
  socklen_t nQueueLen = sizeof(nQueue);
  ASSERT_EQ(0, getsockopt(m_tService.aUdpSock[kServiceInterfaceLo], SOL_SOCKET, SO_RCVBUF, &nQueue, &nQueueLen));
  std::mt19937 tRandom(4711);
  std::vector<std::unique_ptr<Peer>> aJunk;
  for (int i = 0; i < 16; i++) aJunk.emplace_back(new Peer());
  std::string sFirst = Fragments(Request("/Update/Start", "", 3000))[0];
  // Junk costs the receive thread no sleep: it reads on while there is more.
  CountedSleeps tSleeps;
  constexpr int kJunkDatagrams = 4000;
  int nRound = 0;
  for (int nSent = 0; nSent < kJunkDatagrams; nRound++) {
    std::string sAlive = Framed(Request("/Update/Discovery", "alive-" + std::to_string(nRound)));
    size_t nCharge = QueueCharge(sAlive.size());
    for (;;) {
      const Peer& tFrom = *aJunk[tRandom() % aJunk.size()];
      std::string s(1 + tRandom() % 1700, '\0');
      for (char& c : s) c = (char)tRandom();
      switch (tRandom() % 4) {
        case 0:  // plain junk
          break;
        case 1:  // a header with random fields
          memcpy(&s[0], "qarn", std::min<size_t>(4, s.size()));
          break;
        case 2:  // a fragment with random extension fields
          s = sFirst.substr(0, 16 + tRandom() % 20) + s;
          break;
        default:  // a first fragment that is never continued, random total
          s = sFirst;
          Put(&s, 20, 1 + tRandom() % kUdpMaxRequestTotal, 4);
          Put(&s, 24, (ReadFrame(s).nTotal + 1371) / 1372, 2);
          break;
      }
      nCharge += QueueCharge(s.size());
      if (nCharge > (size_t)nQueue) break;
      ASSERT_TRUE(tFrom.Send(s));
      nSent++;
    }
    // A well-formed discovery behind each burst is answered, and the
    // answer is all that comes back.
    ASSERT_TRUE(tTool.Send(sAlive));
    ASSERT_EQ(0, UdpDrops("/proc/self/net/udp", kPort))
        << "round " << nRound << ": the burst did not fit the receive queue";
    Datagram t;
    ASSERT_TRUE(tTool.Recv(&t, kWaitMs)) << "round " << nRound << ", dropped " << UdpDrops("/proc/self/net/udp", kPort);
    EXPECT_EQ("alive-" + std::to_string(nRound), Member(ReplyText(t), "Data/Tag"));
  }
  EXPECT_EQ(0, tSleeps.Count());
  EXPECT_LE(Parts(), kUdpPartsMax);
  long nRssAfter = tcp_test::RssKib("self");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !CAM_HAS_SANITIZER
  // Eight entries of at most 64 KiB each, and noise. (Sanitizer runtimes
  // keep released blocks in quarantine, so RSS says nothing there.)
  EXPECT_LT(nRssAfter - nRssBefore, 8 * 1024) << nRssBefore << " -> " << nRssAfter;
#else
  (void)nRssBefore;
  (void)nRssAfter;
#endif
  printf("%d junk datagrams in %d bursts, all answered\n", kJunkDatagrams, nRound);
}

}  // namespace
