// The reassembler on its own: what its user passes in (table size, largest
// payload, idle time, what tells senders apart) and what it hands back. The
// rule on series that disagree is shown through the service's sockets in
// udp_service_test.cpp.
#include "wire/fragments.h"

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
    const FragLimits tLimits = {kEntries, kMaxTotal, kIdleSec};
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
