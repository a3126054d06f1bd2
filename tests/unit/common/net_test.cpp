#include "common/net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/memory.h"

namespace {

std::vector<std::string> g_aLogLines;

std::string Output(const std::string& sCmd) {
  std::string sOut;
  FILE* pPipe = popen(sCmd.c_str(), "r");
  if (pPipe == nullptr) return sOut;
  char szBuf[512];
  size_t nRead;
  while ((nRead = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0) sOut.append(szBuf, nRead);
  pclose(pPipe);
  return sOut;
}

// The white-space-separated word after sKey in sText, or "".
std::string WordAfter(const std::string& sText, const std::string& sKey) {
  size_t nAt = sText.find(" " + sKey + " ");
  if (nAt == std::string::npos) return "";
  nAt += sKey.size() + 2;
  return sText.substr(nAt, sText.find_first_of(" \n", nAt) - nAt);
}

std::string PrefixToMask(int nPrefix) {
  uint32_t uMask = nPrefix == 0 ? 0 : htonl(~0u << (32 - nPrefix));
  char szText[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &uMask, szText, sizeof(szText));
  return szText;
}

int CountOpenFds() {
  int nCount = 0;
  DIR* pDir = opendir("/proc/self/fd");
  if (pDir == nullptr) return -1;
  while (readdir(pDir) != nullptr) ++nCount;
  closedir(pDir);
  return nCount;
}

std::string Text(const char* psz) { return psz != nullptr ? psz : "(absent)"; }

// What "ip" reports for an interface, read independently of the code under test.
struct IpView {
  std::string sAddr, sNetmask, sMac;
};

IpView ViewOf(const std::string& sIf) {
  IpView tView;
  std::string sAddr = Output("ip -o -4 addr show dev " + sIf);  // "... inet A/P brd ..."
  std::string sCidr = WordAfter(sAddr, "inet");
  if (!sCidr.empty()) {
    size_t nSlash = sCidr.find('/');
    tView.sAddr = sCidr.substr(0, nSlash);
    tView.sNetmask = PrefixToMask(atoi(sCidr.c_str() + nSlash + 1));
  }
  tView.sMac = WordAfter(Output("ip -o link show dev " + sIf), "link/ether");
  return tView;
}

// Each test gets veth pairs of its own in the sandbox's network namespace.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aLogLines.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aLogLines.emplace_back(pszLine); });
  }
  void TearDown() override {
    for (const std::string& sIf : m_aLinks) Run("ip link del " + sIf);
    Common_Log_SetSyslog(nullptr);
  }
  void Run(const std::string& sCmd) { ASSERT_EQ(0, system(sCmd.c_str())) << sCmd; }
  void AddLink(const std::string& sIf, const std::string& sPeer) {
    Run("ip link add " + sIf + " type veth peer name " + sPeer);
    m_aLinks.push_back(sIf);
    Run("ip link set " + sIf + " up");
    Run("ip link set " + sPeer + " up");
  }
  // The gateway Common_GetLocalNetInfo finds for sIf (only the gateway asked).
  std::string GatewayOf(const char* pszIf) {
    char* pszGateway = nullptr;
    EXPECT_EQ(0, Common_GetLocalNetInfo(pszIf, 0, nullptr, nullptr, &pszGateway, nullptr));
    std::string sGateway = Text(pszGateway);
    COMMON_FREE(pszGateway);
    return sGateway;
  }
  std::vector<std::string> m_aLinks;
};

TEST_F(NetTest, InterfaceStateMatchesIp) {
  AddLink("eth0", "peer0");
  Run("ip link set eth0 address 02:0A:5E:c0:FF:ee");
  struct {
    const char* pszCidr;
    const char* pszNetmask;
  } const aCases[] = {
      {"192.168.1.20/24", "255.255.255.0"},
      {"10.20.30.40/8", "255.0.0.0"},
      {"172.16.5.4/20", "255.255.240.0"},
      {"192.0.2.7/32", "255.255.255.255"},
  };
  for (const auto& c : aCases) {
    Run("ip addr flush dev eth0");
    Run(std::string("ip addr add ") + c.pszCidr + " dev eth0");
    Run("ip route replace default via 192.0.2.1 dev eth0 onlink");
    char *pszAddr = nullptr, *pszNetmask = nullptr, *pszGateway = nullptr, *pszMac = nullptr;
    ASSERT_EQ(0, Common_GetLocalNetInfo("eth0", 0, &pszAddr, &pszNetmask, &pszGateway, &pszMac)) << c.pszCidr;
    IpView tIp = ViewOf("eth0");
    EXPECT_EQ(tIp.sAddr, Text(pszAddr)) << c.pszCidr;
    EXPECT_EQ(tIp.sNetmask, Text(pszNetmask)) << c.pszCidr;
    EXPECT_EQ(c.pszNetmask, Text(pszNetmask));
    EXPECT_EQ(WordAfter(Output("ip -o route show default dev eth0"), "via"), "192.0.2.1");
    EXPECT_EQ("192.0.2.1", Text(pszGateway));
    EXPECT_EQ(tIp.sMac, Text(pszMac));
    EXPECT_EQ("02:0a:5e:c0:ff:ee", Text(pszMac));
    COMMON_FREE(pszAddr);
    COMMON_FREE(pszNetmask);
    COMMON_FREE(pszGateway);
    COMMON_FREE(pszMac);
  }
  EXPECT_TRUE(g_aLogLines.empty());
}

TEST_F(NetTest, InterfaceWithoutAddressOrGatewayStillGivesItsMac) {
  AddLink("eth0", "peer0");
  ASSERT_EQ("", Output("ip -o -4 addr show dev eth0"));
  ASSERT_EQ("", Output("ip route show default"));
  char *pszAddr = nullptr, *pszNetmask = nullptr, *pszGateway = nullptr, *pszMac = nullptr;
  ASSERT_EQ(0, Common_GetLocalNetInfo("eth0", 0, &pszAddr, &pszNetmask, &pszGateway, &pszMac));
  EXPECT_EQ(nullptr, pszAddr);
  EXPECT_EQ(nullptr, pszNetmask);
  EXPECT_EQ(nullptr, pszGateway);
  ASSERT_NE(nullptr, pszMac);
  EXPECT_EQ(ViewOf("eth0").sMac, pszMac);
  COMMON_FREE(pszMac);
}

TEST_F(NetTest, GatewayOfTheInterfaceElseTheLastDefaultRoute) {
  AddLink("eth0", "peer0");
  AddLink("wlan0", "peerw");
  AddLink("veth0", "peerv");
  Run("ip addr add 192.168.1.20/24 dev eth0");
  Run("ip addr add 10.0.0.5/24 dev wlan0");
  Run("ip addr add 10.9.0.5/24 dev veth0");
  struct Case {
    const char* pszRoutes;  // added in this order; metrics fix the listing order
    const char* pszEth0;
    const char* pszEth1;
  } const aCases[] = {
      {"default via 10.0.0.1 dev wlan0 metric 100;default via 192.168.1.1 dev eth0 metric 200", "192.168.1.1",
       "192.168.1.1"},
      {"default via 192.168.1.1 dev eth0 metric 100;default via 10.0.0.1 dev wlan0 metric 200", "192.168.1.1",
       "10.0.0.1"},
      {"default via 10.0.0.1 dev wlan0", "10.0.0.1", "10.0.0.1"},
      // "veth0" holds the text "eth0" but is another interface.
      {"default via 10.9.0.1 dev veth0 metric 100;default via 192.168.1.1 dev eth0 metric 200", "192.168.1.1",
       "192.168.1.1"},
      // A default route with no gateway names none.
      {"default dev eth0", "(absent)", "(absent)"},
      {"default dev eth0 metric 100;default via 10.0.0.1 dev wlan0 metric 200", "10.0.0.1", "10.0.0.1"},
      {"", "(absent)", "(absent)"},
  };
  for (const Case& c : aCases) {
    Output("ip route flush default");
    std::string sRoutes = c.pszRoutes;
    for (size_t nAt = 0; nAt < sRoutes.size();) {
      size_t nEnd = sRoutes.find(';', nAt);
      if (nEnd == std::string::npos) nEnd = sRoutes.size();
      Run("ip route add " + sRoutes.substr(nAt, nEnd - nAt));
      nAt = nEnd + 1;
    }
    std::string sListing = Output("ip route show default");
    EXPECT_EQ(c.pszEth0, GatewayOf("eth0")) << c.pszRoutes << "\n" << sListing;
    EXPECT_EQ(c.pszEth1, GatewayOf("eth1")) << c.pszRoutes << "\n" << sListing;
  }
}

TEST_F(NetTest, ReadersInSeveralThreadsAgree) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  AddLink("eth0", "peer0");
  Run("ip addr add 192.168.3.9/24 dev eth0");
  Run("ip route add default via 192.168.3.1 dev eth0");
  const std::string sMac = ViewOf("eth0").sMac;
  std::atomic<int> nGood{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    aThreads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        char *pszAddr = nullptr, *pszGateway = nullptr, *pszMac = nullptr;
        if (Common_GetLocalNetInfo("eth0", 0, &pszAddr, nullptr, &pszGateway, &pszMac) == 0 &&
            Text(pszAddr) == "192.168.3.9" && Text(pszGateway) == "192.168.3.1" && Text(pszMac) == sMac) {
          ++nGood;
        }
        COMMON_FREE(pszAddr);
        COMMON_FREE(pszGateway);
        COMMON_FREE(pszMac);
      }
    });
  }
  for (std::thread& tThread : aThreads) tThread.join();
  EXPECT_EQ(kThreads * kRounds, nGood.load());
}

TEST_F(NetTest, MissingInterfaceFailsWithoutLeaks) {
  int nFds = CountOpenFds();
  char *pszAddr = nullptr, *pszNetmask = nullptr, *pszMac = nullptr;
  EXPECT_EQ(-1, Common_GetLocalNetInfo("nosuch0", 0, &pszAddr, &pszNetmask, nullptr, &pszMac));
  EXPECT_EQ(-1, Common_GetLocalNetInfo("nosuch0", 0, nullptr, nullptr, nullptr, &pszMac));
  EXPECT_EQ(nullptr, pszAddr);
  EXPECT_EQ(nullptr, pszNetmask);
  EXPECT_EQ(nullptr, pszMac);
  EXPECT_EQ(nFds, CountOpenFds());
  // Nothing wanted that needs the interface: nothing to fail.
  EXPECT_EQ(0, Common_GetLocalNetInfo("nosuch0", 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(g_aLogLines.empty());
}

TEST_F(NetTest, TextsAreTaggedWithTheOperation) {
  AddLink("eth0", "peer0");
  Run("ip addr add 192.168.7.2/24 dev eth0");
  Run("ip route add default via 192.168.7.1 dev eth0");
  ASSERT_EQ(0, Common_Mem_DebugStart(0, 0, nullptr));
  char *pszAddr = nullptr, *pszNetmask = nullptr, *pszGateway = nullptr, *pszMac = nullptr;
  ASSERT_EQ(0, Common_GetLocalNetInfo("eth0", 0, &pszAddr, &pszNetmask, &pszGateway, &pszMac));
  Common_MemTagStat tStat;
  ASSERT_GT(Common_Mem_GetTagStat("Common_GetLocalNetInfo", &tStat), 0);
  EXPECT_EQ(4, tStat.nLiveBlocks);
  EXPECT_EQ(static_cast<int64_t>(3 * COMMON_NET_ADDR_SIZE + COMMON_NET_GATEWAY_SIZE), tStat.nBytesHeld);
  COMMON_FREE(pszAddr);
  COMMON_FREE(pszNetmask);
  COMMON_FREE(pszGateway);
  COMMON_FREE(pszMac);
  EXPECT_EQ(0, Common_Mem_GetTagStat("Common_GetLocalNetInfo", &tStat));
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
  Common_Mem_DebugStop();
}

// The one error line logged since SetUp: operation and message.
void ExpectOnlyError(const char* pszFunc, const std::string& sMessage) {
  ASSERT_EQ(1u, g_aLogLines.size());
  const std::string& sLine = g_aLogLines[0];
  EXPECT_EQ(0u, sLine.find("[ERROR]")) << sLine;
  size_t nFunc = sLine.find(std::string("] ") + pszFunc + "/");
  ASSERT_NE(std::string::npos, nFunc) << sLine;
  EXPECT_EQ(sMessage, sLine.substr(sLine.find(": ", nFunc) + 2));
  g_aLogLines.clear();
}

TEST_F(NetTest, SocketWrappers) {
  EXPECT_EQ(-1, Common_Socket_Open(12345, SOCK_STREAM, 0));
  ExpectOnlyError("Common_Socket_Open", std::string("socket fail! ") + strerror(EAFNOSUPPORT) + "\n");
  for (int nFd : {0, 1}) {
    EXPECT_EQ(-1, Common_Socket_Close(nFd));
    ExpectOnlyError("Common_Socket_Close", "socket fd < 2\n");
  }
  int nFd = Common_Socket_Open(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(nFd, 2);
  EXPECT_EQ(1, Common_Socket_IsValid(nFd));
  EXPECT_EQ(0, Common_Socket_Close(nFd));
  EXPECT_EQ(0, Common_Socket_IsValid(nFd));
  EXPECT_EQ(0, Common_Socket_IsValid(1));
  EXPECT_TRUE(g_aLogLines.empty());
  EXPECT_EQ(-1, Common_Socket_Close(nFd));
  ExpectOnlyError("Common_Socket_Close", std::string("close failed ") + strerror(EBADF) + "\n");
}

struct SockAddress {
  int nResult = -2;
  std::string sAddr;
  int nPort = -1;
  int bIpv6 = -1;
};

typedef int (*AddressQuery)(int, char**, int*, int*);

SockAddress Query(AddressQuery pfnQuery, int nFd) {
  SockAddress t;
  char* pszAddr = nullptr;
  t.nResult = pfnQuery(nFd, &pszAddr, &t.nPort, &t.bIpv6);
  t.sAddr = Text(pszAddr);
  COMMON_FREE(pszAddr);
  return t;
}

SockAddress LocalOf(int nFd) { return Query(Common_GetLocalIP, nFd); }
SockAddress RemoteOf(int nFd) { return Query(Common_GetRemoteIP, nFd); }

int PortOf(int nFd) {
  struct sockaddr_storage tAddr;
  socklen_t nLen = sizeof(tAddr);
  getsockname(nFd, reinterpret_cast<sockaddr*>(&tAddr), &nLen);
  return tAddr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&tAddr)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&tAddr)->sin6_port);
}

// A connected pair over loopback: listener, client, accepted.
struct Pair {
  int nListen = -1, nClient = -1, nServer = -1;
  ~Pair() {
    for (int nFd : {nListen, nClient, nServer})
      if (nFd >= 0) close(nFd);
  }
};

void Connect(int nFamily, Pair* p) {
  struct sockaddr_storage tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  socklen_t nLen;
  if (nFamily == AF_INET) {
    auto* pIn = reinterpret_cast<sockaddr_in*>(&tAddr);
    pIn->sin_family = AF_INET;
    pIn->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nLen = sizeof(*pIn);
  } else {
    auto* pIn6 = reinterpret_cast<sockaddr_in6*>(&tAddr);
    pIn6->sin6_family = AF_INET6;
    pIn6->sin6_addr = in6addr_loopback;
    nLen = sizeof(*pIn6);
  }
  p->nListen = socket(nFamily, SOCK_STREAM, 0);
  ASSERT_GE(p->nListen, 0);
  ASSERT_EQ(0, bind(p->nListen, reinterpret_cast<sockaddr*>(&tAddr), nLen)) << strerror(errno);
  ASSERT_EQ(0, listen(p->nListen, 1));
  ASSERT_EQ(0, getsockname(p->nListen, reinterpret_cast<sockaddr*>(&tAddr), &nLen));
  p->nClient = socket(nFamily, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(p->nClient, reinterpret_cast<sockaddr*>(&tAddr), nLen));
  p->nServer = accept(p->nListen, nullptr, nullptr);
  ASSERT_GE(p->nServer, 0);
}

TEST_F(NetTest, LocalAndRemoteAddressesOfIpv4AndIpv6Sockets) {
  struct {
    int nFamily;
    const char* pszLoopback;
    int bIpv6;
  } const aCases[] = {{AF_INET, "127.0.0.1", 0}, {AF_INET6, "::1", 1}};
  for (const auto& c : aCases) {
    Pair tPair;
    ASSERT_NO_FATAL_FAILURE(Connect(c.nFamily, &tPair));
    SockAddress tLocal = LocalOf(tPair.nClient), tRemote = RemoteOf(tPair.nClient);
    EXPECT_EQ(0, tLocal.nResult);
    EXPECT_EQ(c.pszLoopback, tLocal.sAddr);
    EXPECT_EQ(PortOf(tPair.nClient), tLocal.nPort);
    EXPECT_EQ(c.bIpv6, tLocal.bIpv6);
    EXPECT_EQ(0, tRemote.nResult);
    EXPECT_EQ(c.pszLoopback, tRemote.sAddr);
    EXPECT_EQ(PortOf(tPair.nListen), tRemote.nPort);
    EXPECT_EQ(c.bIpv6, tRemote.bIpv6);
    SockAddress tServerRemote = RemoteOf(tPair.nServer);
    EXPECT_EQ(tLocal.nPort, tServerRemote.nPort);
    // Every out-parameter may be absent.
    EXPECT_EQ(0, Common_GetLocalIP(tPair.nClient, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, RemoteOf(tPair.nListen).nResult);  // not connected
  }
}

TEST_F(NetTest, AddressQueriesRefuseWhatHasNoIpAddress) {
  EXPECT_EQ(-1, LocalOf(-1).nResult);
  EXPECT_EQ(-1, RemoteOf(-1).nResult);
  int nFd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(-1, LocalOf(nFd).nResult);  // not a socket
  close(nFd);
  int aPair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, aPair));
  SockAddress tLocal = LocalOf(aPair[0]);
  EXPECT_EQ(-1, tLocal.nResult);
  EXPECT_EQ("(absent)", tLocal.sAddr);
  EXPECT_EQ(-1, RemoteOf(aPair[0]).nResult);
  close(aPair[0]);
  close(aPair[1]);
}

TEST(NetIsValidIp, Cases) {
  struct {
    const char* pszIp;
    int bIpv6;
    int nValid;
  } const aCases[] = {
      {"192.168.1.10", 0, 1},    {"192.168.1.300", 0, 0}, {nullptr, 0, 0},          {"", 0, 0},      {"0.0.0.0", 0, 1},
      {"255.255.255.255", 0, 1}, {"1.2.3", 0, 0},         {" 1.2.3.4", 0, 0},       {"::1", 0, 0},   {"::1", 1, 1},
      {"fe80::1:2", 1, 1},       {"192.168.1.10", 1, 0},  {"::ffff:1.2.3.4", 1, 1}, {"gg::1", 1, 0}, {nullptr, 1, 0},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(c.nValid, Common_IsValidIp(c.pszIp, c.bIpv6)) << Text(c.pszIp) << " ipv6=" << c.bIpv6;
  }
}

}  // namespace
