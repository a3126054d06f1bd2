// Host lists as the command line gives them, and the unicast sweep against
// peers of the test's own on loopback (the sandbox's network namespace).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/camtool/discovery.h"
#include "tools/camtool/hosts.h"
#include "wire/frame.h"

namespace {

// Keeps the order of the list, so a comparison also checks the order in which addresses were
// parsed.
std::vector<std::string> Texts(const CamHosts& t) {
  std::vector<std::string> a;
  for (int i = 0; i < t.nAddrs; i++) {
    char sz[INET_ADDRSTRLEN];
    Camtool_HostText(t.aAddrs[i], sz);
    a.push_back(sz);
  }
  return a;
}

TEST(CamtoolHosts, ParsesAddressesRangesAndBlocksInOrderEachOnce) {
  struct Case {
    const char* pszList;
    std::vector<std::string> aWant;
  } const aCases[] = {
      {"10.78.0.5", {"10.78.0.5"}},
      {"10.78.0.5,10.78.0.7 10.78.0.5", {"10.78.0.5", "10.78.0.7"}},
      {"10.78.0.5-7", {"10.78.0.5", "10.78.0.6", "10.78.0.7"}},
      {"10.78.0.254-10.78.1.1", {"10.78.0.254", "10.78.0.255", "10.78.1.0", "10.78.1.1"}},
      {"10.78.0.0/30", {"10.78.0.1", "10.78.0.2"}},
      {"10.78.0.9/31", {"10.78.0.8", "10.78.0.9"}},
      {"10.78.0.9/32", {"10.78.0.9"}},
  };
  for (const Case& c : aCases) {
    CamHosts t = {};
    char szError[256] = "";
    ASSERT_EQ(0, Camtool_ParseHosts(c.pszList, &t, szError, sizeof(szError))) << c.pszList << ": " << szError;
    EXPECT_EQ(c.aWant, Texts(t)) << c.pszList;
  }
  CamHosts t = {};
  char szError[256];
  ASSERT_EQ(0, Camtool_ParseHosts("10.78.0.0/20", &t, szError, sizeof(szError)));
  // A /20 block has 4096 addresses, less the first and the last.
  EXPECT_EQ(4094, t.nAddrs);
}

// The limit holds for one entry and for the sum. A /20 and a /24 are each small enough, but 4094
// and 254 make 4348. A list of separators alone is an error too, so an empty sweep is not mistaken
// for a successful one.
TEST(CamtoolHosts, RefusesWhatIsNoAddressWithOneLine) {
  struct Case {
    const char* pszList;
    const char* pszMessage;
  } const aCases[] = {
      {"10.78.0.300", "\"10.78.0.300\" is no address (10.78.0.5), range"},
      {"camera-1", "\"camera-1\" is no address"},
      {"10.78.0.9-5", "the range \"10.78.0.9-5\" ends before it starts"},
      {"10.78.0.5-300", "\"10.78.0.5-300\" is no address"},
      {"10.78.0.0/33", "\"10.78.0.0/33\" has no prefix of 0 to 32"},
      {"10.0.0.0/16", "\"10.0.0.0/16\" holds more than 4096 addresses"},
      {"10.0.0.0/20,10.0.16.0/24", "more than 4096 addresses in all"},
      {" , ", "--hosts names no address"},
  };
  for (const Case& c : aCases) {
    CamHosts t = {};
    char szError[256] = "";
    EXPECT_EQ(-1, Camtool_ParseHosts(c.pszList, &t, szError, sizeof(szError))) << c.pszList;
    // Only part of the message is compared; several rows give just its beginning.
    EXPECT_NE(nullptr, strstr(szError, c.pszMessage)) << c.pszList << ": " << szError;
  }
}

TEST(CamtoolHosts, ReadsListFilesAndTheAddressColumnOfACsv) {
  // Covers a comment line, a comment after an address, an empty line and several entries on one
  // line. Each temporary stream is closed at the end of its statement, so the files are complete
  // before they are parsed.
  std::ofstream("/tmp/hosts.txt") << "# site A\n10.78.0.5   # gate\n\n10.78.0.6, 10.78.0.8-9\n";
  std::ofstream("/tmp/cameras.csv") << "address,mac,serial,model,version,interface\n"
                                       "10.78.0.21,02:5a:00:00:02:05,\"SN,1\",NC-1,\"'=V1\",eth-a\n"
                                       "10.78.0.22,02:5a:00:00:02:06,SN2,NC-2,V2,eth-a\n";
  std::ofstream("/tmp/report.csv") << "device,mac,address,serial,result,time_s,reason\n"
                                      "02:5a:00:00:02:07,02:5a:00:00:02:07,,,absent,,\"no answer, check it\"\n"
                                      "02:5a:00:00:02:05,02:5a:00:00:02:05,10.78.0.21,SN1,failed,2.0,x\n";
  std::ofstream("/tmp/bad.txt") << "10.78.0.5\nnot-an-address\n";
  CamHosts t = {};
  char szError[256] = "";
  ASSERT_EQ(0, Camtool_ParseHosts("/tmp/hosts.txt,/tmp/cameras.csv /tmp/report.csv", &t, szError, sizeof(szError)))
      << szError;
  EXPECT_EQ((std::vector<std::string>{"10.78.0.5", "10.78.0.6", "10.78.0.8", "10.78.0.9", "10.78.0.21", "10.78.0.22"}),
            Texts(t));
  CamHosts tBad = {};
  EXPECT_EQ(-1, Camtool_ParseHosts("/tmp/bad.txt", &tBad, szError, sizeof(szError)));
  EXPECT_NE(nullptr, strstr(szError, "\"not-an-address\" (/tmp/bad.txt, line 2) is no address")) << szError;
}

// A peer on 127.0.0.N:10008 that answers one request as a camera does
// (framed), closes without a word, or says nothing.
enum PeerMode { kAnswer, kCloseAtOnce, kSilent };

// Serves a single connection on a thread of its own. The socket is bound and listening before the
// constructor returns, so a sweep started afterwards cannot come too early.
struct Peer {
  int nListen = -1;
  std::thread tThread;
  Peer(const char* pszAddr, PeerMode eMode) {
    nListen = socket(AF_INET, SOCK_STREAM, 0);
    int nOn = 1;
    // Lets the port be bound again while connections of an earlier run are still winding down.
    setsockopt(nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in tAddr = {};
    tAddr.sin_family = AF_INET;
    tAddr.sin_port = htons(kDiscoverServicePort);
    inet_pton(AF_INET, pszAddr, &tAddr.sin_addr);
    EXPECT_EQ(0, bind(nListen, (sockaddr*)&tAddr, sizeof(tAddr)));
    EXPECT_EQ(0, listen(nListen, 4));
    // The thread gets its own copy, so it does not depend on how long the caller's text lives.
    std::string sAddr = pszAddr;
    tThread = std::thread([this, eMode, sAddr] {
      int nConn = accept(nListen, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before anyone has connected.
      if (nConn < 0) return;
      uint8_t aHead[kFrameHeaderSize];
      size_t nGot = 0;
      // TCP may deliver the header in pieces, so reading goes on until it is whole or the other
      // side has gone.
      while (eMode != kCloseAtOnce && nGot < sizeof(aHead)) {
        ssize_t n = recv(nConn, aHead + nGot, sizeof(aHead) - nGot, 0);
        if (n <= 0) break;
        nGot += (size_t)n;
      }
      if (eMode == kAnswer) {
        std::string sBody =
            "{\"Header\":{\"Code\":0},\"Data\":{\"Mac\":\"02:5a:00:00:09:01\",\"SerialNumber\":\"SN9\","
            "\"Ipv4\":\"" +
            sAddr + "\",\"EnableDhcp\":0}}";
        FrameHeader tHeader;
        // The announced length includes the terminating zero, and the send of the body below
        // passes the same size plus one.
        Update_Frame_Init(&tHeader, (int32_t)sBody.size() + 1);
        tHeader.bResponse = 1;
        uint8_t aOut[kFrameHeaderSize];
        Update_Frame_Write(&tHeader, aOut);
        send(nConn, aOut, sizeof(aOut), 0);
        send(nConn, sBody.c_str(), sBody.size() + 1, 0);
      }
      // Silent: reads everything until the sweep gives up and closes.
      char aSink[256];
      while (eMode == kSilent && recv(nConn, aSink, sizeof(aSink), 0) > 0) {
      }
      close(nConn);
    });
  }
  ~Peer() {
    // The order matters: shutdown wakes a thread still waiting in accept, join waits until it is
    // done with the socket, and only then is the descriptor closed. Destroying a thread that was
    // not joined would end the program.
    shutdown(nListen, SHUT_RDWR);
    tThread.join();
    close(nListen);
  }
};

struct Seen {
  std::vector<std::string> aMisses;
};

// Matches the callback's plain signature, so the place to collect into comes through pUser, which
// must point to a Seen.
void OnMiss(uint32_t nAddr, const char* pszWhy, void* pUser) {
  char sz[INET_ADDRSTRLEN];
  Camtool_HostText(nAddr, sz);
  ((Seen*)pUser)->aMisses.push_back(std::string(sz) + ": " + pszWhy);
}

TEST(CamtoolHosts, SweepFindsTheCameraAndNamesEveryAddressThatDidNotAnswer) {
  Peer tCamera("127.0.0.1", kAnswer);
  Peer tMute("127.0.0.4", kCloseAtOnce);
  Peer tSilent("127.0.0.5", kSilent);
  CamHosts t = {};
  char szError[256] = "";
  ASSERT_EQ(0, Camtool_ParseHosts("127.0.0.1-5", &t, szError, sizeof(szError)));
  CamDeviceList* pList = new CamDeviceList();
  Seen tSeen;
  // No interface here can broadcast: the list alone is asked.
  ASSERT_EQ(0,
            Camtool_DiscoverHosts(nullptr, &t, 1000, pList, nullptr, nullptr, OnMiss, &tSeen, szError, sizeof(szError)))
      << szError;
  // Checked with ASSERT because the first entry is read next.
  ASSERT_EQ(1, pList->nDevices);
  const CamDevice& d = pList->aDevices[0];
  EXPECT_STREQ("02:5a:00:00:09:01", d.szMac);
  EXPECT_STREQ("127.0.0.1", d.szAddress);
  EXPECT_STREQ("lo", d.szIface);
  EXPECT_TRUE(d.bByHost);
  EXPECT_EQ(0, d.nDhcp);
  // Misses are reported as they happen, so their order is not fixed; sorting makes the comparison
  // independent of it.
  std::sort(tSeen.aMisses.begin(), tSeen.aMisses.end());
  EXPECT_EQ((std::vector<std::string>{
                "127.0.0.2: connection refused: no update service at that address",
                "127.0.0.3: connection refused: no update service at that address",
                "127.0.0.4: closed the connection without a reply: no camera's update service?",
                "127.0.0.5: no reply within 1.0 s",
            }),
            tSeen.aMisses);
  delete pList;
}

}  // namespace
