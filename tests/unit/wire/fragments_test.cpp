// The reassembler on its own: what its user passes in (table size, largest
// payload, idle time, what tells senders apart) and what it hands back. The
// rule on series that disagree is shown through the service's sockets in
// udp_service_test.cpp.
#include "wire/fragments.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "tests/unit/wire/udp_peer.h"

using namespace udp_test;

namespace {

constexpr int kEntries = 2;
constexpr uint32_t kMaxTotal = 3000;
constexpr int64_t kIdleSec = 5;

class FragmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const FragLimits tLimits = {kEntries, kMaxTotal, kIdleSec, 0};
    Update_Frag_Init(&m_tTable, m_aEntries, &tLimits);
  }
  void TearDown() override {
    EXPECT_EQ(0, Update_Frag_Check(&m_tTable));
    Update_Frag_Clear(&m_tTable);
    EXPECT_EQ(0, Update_Frag_InUse(&m_tTable));
  }
  // Feeds one datagram; the completed payload's text (without its zero
  // byte), "whole" for an unfragmented one, "" for nothing.
  std::string Feed(const std::string& s, const FragSender& tFrom, int64_t nNow = 0) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    FrameHeader tHeader;
    Update_Frame_Read(p, &tHeader);
    FragMessage tMsg;
    switch (Update_Frag_Feed(&m_tTable, tFrom, tHeader, p, (int)s.size(), nNow, &tMsg)) {
      case kFragWhole:
        return "whole";
      case kFragComplete: {
        EXPECT_EQ('\0', tMsg.pText[tMsg.nLen]);
        EXPECT_EQ('\0', tMsg.pText[tMsg.nLen - 1]);  // the payload's own zero byte
        std::string sText(tMsg.pText, tMsg.nLen - 1);
        m_nLastTransId = tMsg.tHeader.nTransId;
        COMMON_FREE(tMsg.pText);
        return sText;
      }
      default:
        return "";
    }
  }
  FragEntry m_aEntries[kEntries];
  FragTable m_tTable;
  int m_nLastTransId = -1;
};

const FragSender kA = {0x0100007f, 1000, 0};
const FragSender kB = {0x0100007f, 1001, 0};
const FragSender kC = {0x0200007f, 1000, 0};
const FragSender kAOnOtherIf = {0x0100007f, 1000, 3};

}  // namespace

TEST_F(FragmentsTest, CompletedPayloadIsTheCallersAndCarriesTheFirstHeader) {
  std::string sText(2000, 'x');
  std::vector<std::string> f = Fragments(sText, 7, 42, 1);
  ASSERT_EQ(2u, f.size());
  EXPECT_EQ("", Feed(f[0], kA));
  EXPECT_EQ(1, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ(sText, Feed(f[1], kA));
  EXPECT_EQ(42, m_nLastTransId);
  EXPECT_EQ(0, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ("whole", Feed(Framed("{}"), kA));
}

// The table's size and the bound are the user's: a third sender finds no
// entry, and a total above the bound is dropped at its first fragment.
TEST_F(FragmentsTest, TableSizeAndLargestPayloadAreTheUsers) {
  std::string sFits(kMaxTotal - 1, 'f');  // with its zero byte: the bound
  std::vector<std::string> aFits = Fragments(sFits);
  std::vector<std::string> aOver = Fragments(sFits + "o");
  EXPECT_EQ("", Feed(aOver[0], kA));
  EXPECT_EQ(0, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ("", Feed(aFits[0], kA));
  EXPECT_EQ("", Feed(aFits[0], kB));
  EXPECT_EQ("", Feed(aFits[0], kC));
  EXPECT_EQ(kEntries, Update_Frag_InUse(&m_tTable));
  for (const std::string& s : {aFits[1], aFits[2]}) EXPECT_EQ("", Feed(s, kC));
  EXPECT_EQ("", Feed(aFits[1], kA));
  EXPECT_EQ(sFits, Feed(aFits[2], kA));
}

// Senders are told apart by address, port and the user's interface number:
// the same address and port on another interface is another series, whose
// interleaved fragments do not disturb the first.
TEST_F(FragmentsTest, SeriesAreKeptPerSenderAndInterface) {
  std::vector<std::string> aOne = Fragments(std::string(2900, '1'));
  std::vector<std::string> aTwo = Fragments(std::string(2000, '2'));
  EXPECT_EQ("", Feed(aOne[0], kA));
  EXPECT_EQ("", Feed(aTwo[0], kAOnOtherIf));
  EXPECT_EQ("", Feed(aOne[1], kA));
  EXPECT_EQ(std::string(2000, '2'), Feed(aTwo[1], kAOnOtherIf));
  // An unfragmented datagram ends only its own sender's series.
  EXPECT_EQ("whole", Feed(Framed("{}"), kAOnOtherIf));
  EXPECT_EQ(std::string(2900, '1'), Feed(aOne[2], kA));
}

// A series silent for longer than the user's idle time ends when another
// sender's datagram arrives; its own late fragment then finds nothing.
TEST_F(FragmentsTest, SeriesSilentLongerThanTheIdleTimeEnds) {
  std::vector<std::string> a = Fragments(std::string(2900, 'i'));
  EXPECT_EQ("", Feed(a[0], kA, 100));
  EXPECT_EQ("", Feed(a[1], kA, 101));
  EXPECT_EQ("whole", Feed(Framed("{}"), kB, 101 + kIdleSec));
  EXPECT_EQ(1, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ("whole", Feed(Framed("{}"), kB, 101 + kIdleSec + 1));
  EXPECT_EQ(0, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ("", Feed(a[2], kA, 101 + kIdleSec + 1));
}

// Silent series end at the user's sweep, whatever arrives or does not.
TEST_F(FragmentsTest, ExpireEndsSilentSeriesWithoutAnotherDatagram) {
  std::vector<std::string> a = Fragments(std::string(2900, 'e'));
  EXPECT_EQ("", Feed(a[0], kA, 100));
  EXPECT_EQ("", Feed(a[0], kC, 103));
  EXPECT_EQ(0, Update_Frag_Expire(&m_tTable, 100 + kIdleSec));
  EXPECT_EQ(1, Update_Frag_Expire(&m_tTable, 100 + kIdleSec + 1));
  EXPECT_EQ(1, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ("", Feed(a[1], kA, 106));  // its series is gone
  EXPECT_EQ(1, Update_Frag_Expire(&m_tTable, 103 + kIdleSec + 1));
  EXPECT_EQ(0, Update_Frag_InUse(&m_tTable));
  EXPECT_EQ(0, Update_Frag_Expire(nullptr, 0));
}

// A host's share: eight entries, two per host. A burst of first fragments
// from one host's ports holds two entries, the newest; a series of another
// host is assembled beside them; a full table gives the newcomer the oldest
// entry of the host that holds the most, and refuses it only when every
// host holds one.
TEST(FragmentsShare, OneHostHoldsItsShareAndAFullTableIsShared) {
  constexpr int kTable = 8;
  FragEntry aEntries[kTable];
  FragTable tTable;
  const FragLimits tLimits = {kTable, kMaxTotal, kIdleSec, 2};
  Update_Frag_Init(&tTable, aEntries, &tLimits);
  std::vector<std::string> f = Fragments(std::string(2000, 's'), 0, 9);
  auto fnFeed = [&](const std::string& s, const FragSender& tFrom, int64_t nNow) {
    FrameHeader tHeader;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    Update_Frame_Read(p, &tHeader);
    FragMessage tMsg;
    FragResult eResult = Update_Frag_Feed(&tTable, tFrom, tHeader, p, (int)s.size(), nNow, &tMsg);
    if (eResult == kFragComplete) COMMON_FREE(tMsg.pText);
    return eResult;
  };
  auto fnHost = [](uint32_t nHost, uint16_t nPort) { return FragSender{htonl(0x7f000000u + nHost), nPort, 0}; };
  // Every datagram within the idle time of the first kept one (second 7).
  for (uint16_t nPort = 1; nPort <= 8; nPort++) EXPECT_EQ(kFragNone, fnFeed(f[0], fnHost(1, nPort), nPort));
  EXPECT_EQ(2, Update_Frag_InUse(&tTable));
  // The host's two newest series live on; the older ones are gone.
  EXPECT_EQ(kFragComplete, fnFeed(f[1], fnHost(1, 8), 9));
  EXPECT_EQ(kFragNone, fnFeed(f[1], fnHost(1, 6), 9));
  EXPECT_EQ(kFragNone, fnFeed(f[0], fnHost(2, 1), 10));
  EXPECT_EQ(kFragComplete, fnFeed(f[1], fnHost(2, 1), 10));
  EXPECT_EQ(1, Update_Frag_InUse(&tTable));  // host 1's series from port 7
  // Full: hosts 2 to 4 with two each (host 2's the oldest), hosts 1 and 5 with one.
  for (uint32_t nHost = 2; nHost <= 4; nHost++)
    for (uint16_t nPort = 1; nPort <= 2; nPort++) fnFeed(f[0], fnHost(nHost, nPort), nHost == 2 ? 10 : 11);
  fnFeed(f[0], fnHost(5, 1), 11);
  EXPECT_EQ(kTable, Update_Frag_InUse(&tTable));
  // Host 6 takes host 2's oldest entry.
  EXPECT_EQ(kFragNone, fnFeed(f[0], fnHost(6, 1), 12));
  EXPECT_EQ(kFragComplete, fnFeed(f[1], fnHost(6, 1), 12));
  EXPECT_EQ(kFragNone, fnFeed(f[1], fnHost(2, 1), 12));
  EXPECT_EQ(kFragComplete, fnFeed(f[1], fnHost(2, 2), 12));
  EXPECT_EQ(kTable - 2, Update_Frag_InUse(&tTable));
  // Hosts 6 to 9 come: 6 and 7 fill the table, 8 and 9 take one of hosts 3
  // and 4 each; then every host holds one and a tenth finds no entry.
  for (uint32_t nHost = 6; nHost <= 9; nHost++) EXPECT_EQ(kFragNone, fnFeed(f[0], fnHost(nHost, 1), 12));
  EXPECT_EQ(kTable, Update_Frag_InUse(&tTable));
  EXPECT_EQ(kFragNone, fnFeed(f[0], fnHost(10, 1), 12));
  EXPECT_EQ(kFragNone, fnFeed(f[1], fnHost(10, 1), 12));
  for (uint32_t nHost : {1u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    uint16_t nPort = nHost == 1 ? 7 : nHost == 3 || nHost == 4 ? 2 : 1;
    EXPECT_EQ(kFragComplete, fnFeed(f[1], fnHost(nHost, nPort), 12)) << "host " << nHost;
  }
  EXPECT_EQ(0, Update_Frag_Check(&tTable));
  Update_Frag_Clear(&tTable);
}
