// The real service binary over UDP, each device in a network namespace of
// its own on one bridge, with its own module simulator and its own fixed
// paths (the sandbox with --keep-net): discovery by broadcast on a real L2
// segment, every resource over framed and HTTP datagrams as over TCP, a
// listener for an interface that appears after start, and hostile traffic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "message/json_path.h"
#include "service/service.h"
#include "tests/support/deadline.h"
#include "tests/unit/wire/tcp_client.h"
#include "tests/unit/wire/udp_peer.h"

using namespace udp_test;

namespace {

const std::string kBin = CAM_BINARY_DIR "/bin";
const std::string kSandbox = CAM_SOURCE_DIR "/tests/sandbox/sandbox.sh";
constexpr int kPort = 10008;
constexpr const char* kSubnet = "10.88.0.";
constexpr const char* kToolAddr = "10.88.0.250";
constexpr int kDevices = 20;
// Every wait for the devices: until they have loaded their identities, and
// for each answer that must come.
const int kWaitMs = (int)testsupport::HangGuardMs();

using tcp_test::Shell;

// Moves the calling thread into a network namespace made with "ip netns add".
bool EnterNetns(const std::string& sName) {
  int nFd = open(("/run/netns/" + sName).c_str(), O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return false;
  bool bOk = setns(nFd, CLONE_NEWNET) == 0;
  close(nFd);
  return bOk;
}

// One camera: a network namespace with "eth0" on the bridge, an identity
// file, and the module simulator and the service inside a sandbox of its own.
struct Device {
  std::string sNs;
  std::string sAddr;
  std::string sSerial;
  std::string sName;
  pid_t nGroup = -1;  // process group of everything started for it
};

class Segment {
 public:
  explicit Segment(const std::string& sTag) : m_sTag(sTag) {
    m_nHomeNs = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    m_sWork = std::string(CAM_BINARY_DIR) + "/tests/udp-" + sTag + "-" + std::to_string(getpid());
    Shell("rm -rf " + m_sWork + " && mkdir -p " + m_sWork);
    Shell("ip link add br-" + sTag + " type bridge && ip link set br-" + sTag + " up");
    m_sIdentity = Shell(kBin + "/module-sim --print-identity");
  }
  ~Segment() {
    LeaveTool();
    for (Device& t : m_aDevices) Stop(&t);
    for (const std::string& s : m_aNamespaces) Shell("ip netns del " + s);
    Shell("ip link del br-" + m_sTag);
    Shell("rm -rf " + m_sWork);
    close(m_nHomeNs);
  }

  // A namespace with "eth0" at sAddr on the bridge (none without sAddr).
  std::string AddNamespace(const std::string& sName, const std::string& sAddr) {
    Shell("ip netns add " + sName + " && ip -n " + sName + " link set lo up");
    m_aNamespaces.push_back(sName);
    if (!sAddr.empty()) AttachEth0(sName, sAddr);
    return sName;
  }
  void AttachEth0(const std::string& sName, const std::string& sAddr) {
    // From the segment's own namespace, whichever the caller is in.
    int nHere = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    setns(m_nHomeNs, CLONE_NEWNET);
    std::string sVeth = "v" + sName;
    Shell("ip link add " + sVeth + " type veth peer name eth0 netns " + sName + " && ip link set " + sVeth +
          " master br-" + m_sTag + " up && ip -n " + sName + " addr add " + sAddr + "/24 dev eth0 && ip -n " + sName +
          " link set eth0 up");
    setns(nHere, CLONE_NEWNET);
    close(nHere);
  }

  // Starts the module simulator (with an identity of its own) and the
  // service in the namespace.
  Device* StartDevice(const std::string& sName, const std::string& sAddr, int nIndex) {
    Device t;
    t.sNs = sName;
    t.sAddr = sAddr;
    char aSerial[32];
    snprintf(aSerial, sizeof(aSerial), "L2SN%04d", nIndex);
    t.sSerial = aSerial;
    t.sName = "camera-" + std::to_string(nIndex);
    JsonNode* pIdentity = Common_Json_Parse(m_sIdentity.c_str(), nullptr, nullptr);
    Common_Json_SetAttrValue(pIdentity, -1, "Version/SerialNumber", JSON_STRING, 0, t.sSerial.c_str(), 0);
    Common_Json_SetAttrValue(pIdentity, -1, "Version/DeviceName", JSON_STRING, 0, t.sName.c_str(), 0);
    char* pszText = Common_Json_Print(pIdentity, nullptr);
    std::string sFile = m_sWork + "/" + sName + ".json";
    std::ofstream(sFile) << (pszText != nullptr ? pszText : "");
    Common_Mem_Free(pszText, __func__, __LINE__);
    Common_Json_Delete(pIdentity);
    std::string sLog = m_sWork + "/" + sName;
    std::string sInner = kBin + "/module-sim --identity " + sFile + " >" + sLog + ".sim.log 2>&1 & exec " + kBin +
                         "/update >" + sLog + ".update.log 2>&1";
    std::string sCommand =
        "exec ip netns exec " + sName + " " + kSandbox + " --keep-net --bin " + kBin + " -- sh -c '" + sInner + "'";
    pid_t nPid = fork();
    if (nPid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", sCommand.c_str(), (char*)nullptr);
      _exit(127);
    }
    setpgid(nPid, nPid);
    t.nGroup = nPid;
    m_aDevices.push_back(t);
    return &m_aDevices.back();
  }
  void Stop(Device* pDevice) {
    if (pDevice->nGroup <= 0) return;
    kill(-pDevice->nGroup, SIGTERM);
    waitpid(pDevice->nGroup, nullptr, 0);
    pDevice->nGroup = -1;
  }

  // The tool's own namespace on the segment; the calling thread enters it,
  // so sockets made afterwards are the tool's.
  bool EnterTool() {
    AddNamespace("tool-" + m_sTag, kToolAddr);
    return EnterNetns("tool-" + m_sTag);
  }
  void LeaveTool() { setns(m_nHomeNs, CLONE_NEWNET); }

  std::vector<Device>& Devices() { return m_aDevices; }

  // A socket of the namespace sName (a device's own), made from whichever
  // namespace the caller is in.
  std::unique_ptr<Peer> PeerIn(const std::string& sName) {
    int nHere = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    std::unique_ptr<Peer> pPeer;
    if (EnterNetns(sName)) pPeer.reset(new Peer());
    setns(nHere, CLONE_NEWNET);
    close(nHere);
    return pPeer;
  }

 private:
  std::string m_sTag;
  std::string m_sWork;
  std::string m_sIdentity;
  int m_nHomeNs = -1;
  std::vector<std::string> m_aNamespaces;
  std::vector<Device> m_aDevices;
};

std::string DiscoveryRequest() { return "{\"Header\":{\"Uri\":\"/Update/Discovery\",\"Method\":\"Get\"}}"; }

// A framed reply datagram carrying the tag nTag (its series' last fragment
// when it is one).
bool EndsReply(const Datagram& t, int nTag) {
  Frame f = ReadFrame(t.sBytes);
  return f.bFramed && f.bResponse && f.nTransId == nTag && (f.nExtLen == 0 || f.nIndex == f.nCount - 1);
}

// One broadcast discovery with the tag nTag: its replies by sender
// address, put together from their fragments, once nWanted senders have
// replied whole (or the hang guard passed). Replies with other tags (late
// ones to an earlier request) are left out.
std::map<std::string, std::string> DiscoverAll(const Peer& tTool, size_t nWanted, int nTag,
                                               std::vector<Datagram>* paRaw = nullptr) {
  std::map<std::string, std::string> mReplies;
  if (!tTool.Send(Framed(DiscoveryRequest(), 0, nTag), "255.255.255.255", kPort)) return mReplies;
  ReplyCollector tCollect;
  int64_t nEnd = NowMs() + kWaitMs;
  Datagram t;
  while (mReplies.size() < nWanted && tTool.Recv(&t, (int)std::max<int64_t>(0, nEnd - NowMs()))) {
    Frame f = ReadFrame(t.sBytes);
    if (!f.bFramed || f.nTransId != nTag) continue;
    if (paRaw != nullptr) paRaw->push_back(t);
    tCollect.Add(t);
    for (auto& tDone : tCollect.aDone) mReplies[tDone.first.substr(0, tDone.first.find(':'))] = tDone.second;
  }
  return mReplies;
}

// Everything tTool receives before the device at sAddr answers a request
// sent now with the tag nMark: the device answers its socket's requests in
// order, so this is all it had to say to what came before.
std::vector<Datagram> BeforeMark(const Peer& tTool, const std::string& sAddr, int nMark) {
  std::vector<Datagram> a;
  EXPECT_TRUE(tTool.Send(Framed("{\"Header\":{\"Uri\":\"/Update\",\"Method\":\"Get\"}}", 0, nMark), sAddr, kPort));
  int64_t nEnd = NowMs() + kWaitMs;
  Datagram t;
  while (tTool.Recv(&t, (int)std::max<int64_t>(0, nEnd - NowMs()))) {
    if (EndsReply(t, nMark)) return a;
    if (ReadFrame(t.sBytes).nTransId != nMark) a.push_back(t);
  }
  ADD_FAILURE() << "no answer from " << sAddr << " to the mark " << nMark;
  return a;
}

// One broadcast discovery; the replies by sender address, put together from
// their fragments, until nQuietMs pass without a datagram.
std::map<std::string, std::string> Discover(const Peer& tTool, int nQuietMs, std::vector<Datagram>* paRaw = nullptr) {
  std::map<std::string, std::string> mReplies;
  if (!tTool.Send(Framed(DiscoveryRequest()), "255.255.255.255", kPort)) return mReplies;
  ReplyCollector tCollect;
  for (const Datagram& t : tTool.RecvAll(nQuietMs)) {
    if (paRaw != nullptr) paRaw->push_back(t);
    tCollect.Add(t);
  }
  for (auto& tDone : tCollect.aDone) mReplies[tDone.first.substr(0, tDone.first.find(':'))] = tDone.second;
  return mReplies;
}

// Waits until nWanted devices answer a discovery with their serial number
// (each discovery collects until 300 ms pass without a reply, and is made
// again until they do).
bool WaitForIdentities(const Peer& tTool, size_t nWanted, int nTimeoutMs) {
  int64_t nEnd = NowMs() + nTimeoutMs;
  while (NowMs() < nEnd) {
    size_t nKnown = 0;
    for (auto& t : Discover(tTool, 300)) nKnown += Member(t.second, "Data/SerialNumber").empty() ? 0 : 1;
    if (nKnown >= nWanted) return true;
  }
  return false;
}

TEST(UdpServiceSystem, OneBroadcastOnAnL2SegmentIsAnsweredByEveryDeviceWithItsIdentity) {
  Segment tSegment("l2");
  for (int i = 1; i <= kDevices; i++) {
    std::string sAddr = kSubnet + std::to_string(10 + i);
    tSegment.StartDevice(tSegment.AddNamespace("cam" + std::to_string(i), sAddr), sAddr, i);
  }
  ASSERT_TRUE(tSegment.EnterTool());
  Peer tTool("0.0.0.0", 0, "eth0");
  ASSERT_TRUE(tTool.Ok());
  ASSERT_TRUE(WaitForIdentities(tTool, kDevices, kWaitMs));

  std::vector<Datagram> aRaw;
  int64_t nStart = NowMs();
  std::map<std::string, std::string> mReplies = DiscoverAll(tTool, kDevices, 4711, &aRaw);
  ASSERT_EQ((size_t)kDevices, mReplies.size());
  for (const Device& t : tSegment.Devices()) {
    SCOPED_TRACE(t.sNs);
    ASSERT_EQ(1u, mReplies.count(t.sAddr));
    const std::string& sReply = mReplies[t.sAddr];
    EXPECT_EQ(0, MemberInt(sReply, "Header/Code"));
    EXPECT_EQ("Broadcast", Member(sReply, "Header/SendType"));
    EXPECT_EQ(t.sSerial, Member(sReply, "Data/SerialNumber"));
    EXPECT_EQ(t.sName, Member(sReply, "Data/DeviceName"));
    EXPECT_EQ(t.sAddr, Member(sReply, "Data/Ipv4"));
    EXPECT_EQ(10008, MemberInt(sReply, "Data/UpdatePort"));
    EXPECT_FALSE(Member(sReply, "Data/Mac").empty());
  }
  // Every datagram went to the broadcast address at the tool's port.
  std::set<std::string> aSenders;
  for (const Datagram& t : aRaw) {
    EXPECT_EQ("255.255.255.255", t.sTo);
    EXPECT_EQ(kPort, t.nFromPort);
    aSenders.insert(t.sFrom);
  }
  EXPECT_EQ((size_t)kDevices, aSenders.size());
  printf("20 devices: %zu datagrams, %zu replies, collected in %lld ms\n", aRaw.size(), mReplies.size(),
         (long long)(NowMs() - nStart));

  // The same discovery as HTTP over UDP: one datagram from each device
  // (framed ones are late replies to the discoveries before).
  ASSERT_TRUE(tTool.Send("GET /Update/Discovery HTTP/1.1\r\n\r\n", "255.255.255.255", kPort));
  std::set<std::string> aHttpSenders;
  std::vector<Datagram> aHttp;
  int64_t nEnd = NowMs() + kWaitMs;
  Datagram tNext;
  while (aHttp.size() < (size_t)kDevices && tTool.Recv(&tNext, (int)std::max<int64_t>(0, nEnd - NowMs()))) {
    if (!ReadFrame(tNext.sBytes).bFramed) aHttp.push_back(tNext);
  }
  for (const Datagram& t : aHttp) {
    tcp_test::HttpReply tReply = tcp_test::ParseHttp(t.sBytes);
    EXPECT_EQ(200, tReply.nStatus);
    EXPECT_EQ("255.255.255.255", t.sTo);
    aHttpSenders.insert(t.sFrom + "=" + Member(tReply.sBody, "SerialNumber"));
  }
  std::set<std::string> aWanted;
  for (const Device& t : tSegment.Devices()) aWanted.insert(t.sAddr + "=" + t.sSerial);
  EXPECT_EQ(aWanted, aHttpSenders);
}

// Each row is one request, sent framed over TCP, framed over UDP and as
// HTTP over UDP; all three must be answered alike.
TEST(UdpServiceSystem, EveryResourceAnswersOverUdpAsOverTcp) {
  Segment tSegment("res");
  std::string sAddr = std::string(kSubnet) + "20";
  Device* pCam = tSegment.StartDevice(tSegment.AddNamespace("camres", sAddr), sAddr, 1);
  std::string sSerial = pCam->sSerial;
  ASSERT_TRUE(tSegment.EnterTool());
  Peer tTool("0.0.0.0", 0, "eth0");
  ASSERT_TRUE(WaitForIdentities(tTool, 1, kWaitMs));
  std::string sMac = Member(DiscoverAll(tTool, 1, 4711)[sAddr], "Data/Mac");
  ASSERT_FALSE(sMac.empty());

  struct Case {
    const char* pszMethod;  // over HTTP
    std::string sUri;
    std::string sHeaderExtra;
    std::string sData;  // "" for none
    int nCode;          // the reply's "Header/Code", or kAsTcp
  };
  constexpr int kAsTcp = 9999;
  const std::string sPad(3000, 'p');  // makes the UDP request a fragment series
  const Case aCases[] = {
      {"GET", "/Update", "", "", 0},
      {"GET", "/Update/TransMode", "", "", 0},
      {"GET", "/Update/Discovery", "", "", 0},
      {"PUT", "/Update/SetCustomerSN", "", "{\"CustomerSN\":\"CSN-UDP\",\"SerialNumber\":\"" + sSerial + "\"}", 0},
      {"PUT", "/Update/SetCustomerSN", "",
       "{\"CustomerSN\":\"CSN-BIG\",\"Pad\":\"" + sPad + "\",\"SerialNumber\":\"" + sSerial + "\"}", 0},
      {"PUT", "/Update/SetMac", "", "{\"EthName\":\"eth0\",\"MacAddr\":\"02:11:22:33:44:55\",\"SerialNumber\":\"x\"}",
       -1},
      {"PUT", "/Update/NetConfig", "", "{\"Mac\":\"02:00:00:00:00:99\",\"Ipv4\":\"10.88.0.99\"}", -1},
      {"GET", "/Update/Updating/none", "", "", kAsTcp},
      {"DELETE", "/Update/Updating/none", "", "", kAsTcp},
      {"POST", "/Update/Start", "", "{\"TransMode\":9}", kAsTcp},
      {"GET", "/Update/NoSuchResource", "", "", -1},
  };
  int nMark = 5000;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.sUri + " " + c.sData.substr(0, 40));
    std::string sMethod = std::string(1, c.pszMethod[0]) + (c.pszMethod + 1);
    for (size_t i = 1; i < sMethod.size(); i++) sMethod[i] = (char)tolower(sMethod[i]);
    std::string sDoc = "{\"Header\":{\"Uri\":\"" + c.sUri + "\",\"Method\":\"" + sMethod + "\"" + c.sHeaderExtra + "}" +
                       (c.sData.empty() ? "" : ",\"Data\":" + c.sData) + "}";
    // TCP, framed.
    bool bClosed = false;
    tcp_test::FrameReply tTcp =
        tcp_test::ParseFrame(tcp_test::Exchange(sAddr.c_str(), kPort, tcp_test::Frame(sDoc), &bClosed));
    ASSERT_TRUE(tTcp.bComplete);
    int nCode = c.nCode == kAsTcp ? MemberInt(tTcp.sText, "Header/Code") : c.nCode;
    EXPECT_EQ(nCode, MemberInt(tTcp.sText, "Header/Code"));
    // UDP, framed (fragmented when long), to the device's address.
    std::vector<std::string> aOut;
    if (sDoc.size() + 1 > 1384) {
      aOut = Fragments(sDoc, 0, 9);
    } else {
      aOut.push_back(Framed(sDoc, 0, 9));
    }
    for (const std::string& s : aOut) ASSERT_TRUE(tTool.Send(s, sAddr, kPort));
    ReplyCollector tCollect;
    for (const Datagram& t : BeforeMark(tTool, sAddr, ++nMark)) {
      if (ReadFrame(t.sBytes).nTransId == 9) tCollect.Add(t);
    }
    ASSERT_EQ(1u, tCollect.aDone.size());
    std::string sUdp = tCollect.aDone[0].second;
    EXPECT_EQ(nCode, MemberInt(sUdp, "Header/Code"));
    EXPECT_EQ(Member(tTcp.sText, "Header/Describe"), Member(sUdp, "Header/Describe"));
    EXPECT_EQ(Member(tTcp.sText, "Header/SendType"), Member(sUdp, "Header/SendType"));
    EXPECT_EQ(Member(tTcp.sText, "Data/SerialNumber"), Member(sUdp, "Data/SerialNumber"));
    EXPECT_EQ(Member(tTcp.sText, "Data/CustomerSN"), Member(sUdp, "Data/CustomerSN"));
    // HTTP over UDP.
    std::string sHttp = std::string(c.pszMethod) + " " + c.sUri + " HTTP/1.1\r\n";
    if (!c.sData.empty()) sHttp += "Content-Length: " + std::to_string(c.sData.size()) + "\r\n";
    sHttp += "\r\n" + c.sData;
    if (sHttp.size() <= 1600) {
      ASSERT_TRUE(tTool.Send(sHttp, sAddr, kPort));
      std::vector<Datagram> a;
      for (const Datagram& t : BeforeMark(tTool, sAddr, ++nMark)) {
        if (!ReadFrame(t.sBytes).bFramed) a.push_back(t);
      }
      ASSERT_EQ(1u, a.size());
      tcp_test::HttpReply tReply = tcp_test::ParseHttp(a[0].sBytes);
      EXPECT_EQ(nCode == 0 ? 200 : 400, tReply.nStatus) << a[0].sBytes.substr(0, 40);
    }
  }
  // The change made over UDP shows in the next discovery.
  EXPECT_EQ("CSN-BIG", Member(DiscoverAll(tTool, 1, 4712)[sAddr], "Data/CustomerSN"));
}

TEST(UdpServiceSystem, InterfaceThatAppearsAfterStartGetsItsListenerAtTheRecheck) {
  Segment tSegment("late");
  std::string sAddr = std::string(kSubnet) + "30";
  tSegment.AddNamespace("camlate", "");  // "lo" only at start
  int64_t nStart = NowMs();
  tSegment.StartDevice("camlate", sAddr, 1);
  ASSERT_TRUE(tSegment.EnterTool());
  Peer tTool("0.0.0.0", 0, "eth0");
  // Its start-up has opened the listeners (on "lo" alone) once it answers there.
  std::unique_ptr<Peer> pInside = tSegment.PeerIn("camlate");
  ASSERT_TRUE(pInside != nullptr);
  bool bListening = false;
  Datagram t;
  for (int64_t nEnd = NowMs() + kWaitMs; !bListening && NowMs() < nEnd;) {
    // Not a discovery: its reply would go to the broadcast address.
    ASSERT_TRUE(pInside->Send(Framed("{\"Header\":{\"Uri\":\"/Update\",\"Method\":\"Get\"}}", 0, 77)));
    while (!bListening && pInside->Recv(&t, 250)) bListening = EndsReply(t, 77);
  }
  ASSERT_TRUE(bListening);
  tSegment.AttachEth0("camlate", sAddr);
  int64_t nUp = NowMs();
  bool bAnswered = false;
  while (!bAnswered && NowMs() - nUp < kWaitMs) bAnswered = Discover(tTool, 250).count(sAddr) == 1;
  int64_t nAnswered = NowMs();
  ASSERT_TRUE(bAnswered);
  printf("eth0 up %lld ms after start; first discovery answer %lld ms after start (%lld ms after eth0 came up)\n",
         (long long)(nUp - nStart), (long long)(nAnswered - nStart), (long long)(nAnswered - nUp));
  // The re-check follows the 31st one-second pass: not before it, and at
  // the first re-check, not a later one (the second follows the 62nd).
  constexpr int64_t kRecheckMs = (kMainLoopRecheckPasses + 1) * kMainLoopSleepSec * 1000;
  EXPECT_GE(nAnswered - nStart, kRecheckMs - 2000);
  EXPECT_LT(nAnswered - nStart, 2 * kRecheckMs);
}

// The pid of the one process named "update" in this PID namespace, or "".
std::string UpdatePid() {
  std::string sPid;
  DIR* pDir = opendir("/proc");
  while (struct dirent* pEntry = pDir != nullptr ? readdir(pDir) : nullptr) {
    std::ifstream tComm(std::string("/proc/") + pEntry->d_name + "/comm");
    std::string sComm;
    if (std::getline(tComm, sComm) && sComm == "update") sPid = pEntry->d_name;
  }
  if (pDir != nullptr) closedir(pDir);
  return sPid;
}

// Eight first fragments from as many ports of one host, never continued,
// hold only that host's share of the service's partial requests: another
// host's fragmented request is answered at once, and so is one from a ninth
// port of the first host (its oldest series gives way).
TEST(UdpServiceSystem, JunkFirstFragmentsOfOneHostLeaveOthersAnswered) {
  Segment tSegment("frag");
  std::string sAddr = std::string(kSubnet) + "41";
  tSegment.StartDevice(tSegment.AddNamespace("camfrag", sAddr), sAddr, 1);
  tSegment.AddNamespace("fragother", std::string(kSubnet) + "251");
  ASSERT_TRUE(EnterNetns("fragother"));
  Peer tOther("0.0.0.0", 0, "eth0");
  ASSERT_TRUE(tSegment.EnterTool());
  Peer tTool("0.0.0.0", 0, "eth0");
  ASSERT_TRUE(WaitForIdentities(tTool, 1, kWaitMs));
  std::vector<std::unique_ptr<Peer>> aJunk;
  for (int i = 0; i < 8; i++) aJunk.emplace_back(new Peer("0.0.0.0", 0, "eth0"));
  std::string sJunk = Fragments("{\"Header\":{\"Uri\":\"/Update\"},\"Data\":\"" + std::string(60000, 'j') + "\"}")[0];
  for (const auto& p : aJunk) ASSERT_TRUE(p->Send(sJunk, sAddr, kPort));
  EXPECT_TRUE(BeforeMark(tTool, sAddr, 77).empty());  // the junk is in, and nothing came of it
  const std::string sRequest =
      "{\"Header\":{\"Uri\":\"/Update/TransMode\",\"Method\":\"Get\"},\"Data\":\"" + std::string(3000, 'p') + "\"}";
  int nTag = 500;
  for (const Peer* pAsker : {&tOther, &tTool}) {
    nTag++;
    for (const std::string& sPart : Fragments(sRequest, 0, nTag)) ASSERT_TRUE(pAsker->Send(sPart, sAddr, kPort));
    bool bAnswered = false;
    Datagram t;
    int64_t nEnd = NowMs() + kWaitMs;
    while (!bAnswered && pAsker->Recv(&t, (int)std::max<int64_t>(0, nEnd - NowMs()))) bAnswered = EndsReply(t, nTag);
    EXPECT_TRUE(bAnswered) << (pAsker == &tOther ? "another host" : "a ninth port of the junk's host");
  }
}

TEST(UdpServiceSystem, JunkAndUnfinishedSeriesLeaveDiscoveryAnswered) {
  Segment tSegment("junk");
  std::string sAddr = std::string(kSubnet) + "40";
  tSegment.StartDevice(tSegment.AddNamespace("camjunk", sAddr), sAddr, 1);
  ASSERT_TRUE(tSegment.EnterTool());
  Peer tTool("0.0.0.0", 0, "eth0");
  ASSERT_TRUE(WaitForIdentities(tTool, 1, kWaitMs));
  std::string sPid = UpdatePid();
  ASSERT_FALSE(sPid.empty());
  long nRssBefore = tcp_test::RssKib(sPid);
  ASSERT_GT(nRssBefore, 0);
  // The service's sockets keep the default receive buffer.
  long nQueue = 0;
  std::ifstream("/proc/sys/net/core/rmem_default") >> nQueue;
  ASSERT_GT(nQueue, 0);
  std::string sUdpTable = "/proc/" + sPid + "/net/udp";
  long nDropsBefore = UdpDrops(sUdpTable, kPort);
  std::vector<std::unique_ptr<Peer>> aJunk;
  for (int i = 0; i < 32; i++) aJunk.emplace_back(new Peer("0.0.0.0", 0, "eth0"));
  std::mt19937 tRandom(1234);
  std::string sFirst =
      Fragments("{\"Header\":{\"Uri\":\"/Update/Discovery\"},\"Data\":\"" + std::string(3000, 'x') + "\"}")[0];
  int64_t nWorstMs = 0;
  constexpr int kJunkDatagrams = 6000;
  int nJunk = 0;
  // Bursts that the service's receive queue holds even when the service
  // does not run while they arrive: a burst that the kernel drops in part
  // could drop the discovery, and that would measure the kernel.
  int nRound = 0;
  for (; nJunk < kJunkDatagrams; nRound++) {
    std::string sDiscovery = Framed(DiscoveryRequest(), 0, 4321);
    size_t nCharge = QueueCharge(sDiscovery.size());
    for (;;) {
      const Peer& tFrom = *aJunk[tRandom() % aJunk.size()];
      std::string s(1 + tRandom() % 1700, '\0');
      for (char& c : s) c = (char)tRandom();
      if (tRandom() % 2 == 0) {
        s = sFirst;  // a series begun and never continued
        Put(&s, 20, 1 + tRandom() % (64 * 1024), 4);
        Put(&s, 24, (ReadFrame(s).nTotal + 1371) / 1372, 2);
      } else if (tRandom() % 2 == 0) {
        memcpy(&s[0], "qarn", std::min<size_t>(4, s.size()));
      }
      nCharge += QueueCharge(s.size());
      if (nCharge > (size_t)nQueue) break;
      tFrom.Send(s, tRandom() % 2 ? sAddr : "255.255.255.255", kPort);
      nJunk++;
    }
    int64_t nSent = NowMs();
    ASSERT_TRUE(tTool.Send(sDiscovery, sAddr, kPort));
    bool bGot = false;
    Datagram t;
    int64_t nEnd = NowMs() + kWaitMs;
    while (!bGot && tTool.Recv(&t, (int)std::max<int64_t>(0, nEnd - NowMs()))) bGot = EndsReply(t, 4321);
    ASSERT_TRUE(bGot) << "round " << nRound << ", dropped " << UdpDrops(sUdpTable, kPort) - nDropsBefore;
    nWorstMs = std::max(nWorstMs, NowMs() - nSent);
  }
  EXPECT_EQ(nDropsBefore, UdpDrops(sUdpTable, kPort)) << "a burst did not fit the receive queue";
  long nRssAfter = tcp_test::RssKib(sPid);
  printf("%d junk datagrams in %d bursts: slowest discovery answer %lld ms; update RSS %ld -> %ld KiB\n", nJunk, nRound,
         (long long)nWorstMs, nRssBefore, nRssAfter);
  EXPECT_LT(nRssAfter - nRssBefore, 2048);
}

}  // namespace
