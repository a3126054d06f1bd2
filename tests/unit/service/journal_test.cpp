#include "service/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/clock.h"
#include "common/memory.h"
#include "message/json_path.h"
#include "tests/support/files.h"

namespace {

constexpr const char* kDir = "/tmp/journal-test";
const std::string kPath = std::string(kDir) + "/update_journal.json";

std::string HistoryText() {
  JsonNode* pData = Journal_History();
  char* pszText = Common_Json_PrintUnformatted(pData, nullptr);
  std::string s = pszText != nullptr ? pszText : "(none)";
  COMMON_FREE(pszText);
  Common_Json_Delete(pData);
  return s;
}

ino_t Inode(const std::string& sPath) {
  struct stat t;
  return stat(sPath.c_str(), &t) == 0 ? t.st_ino : 0;
}

JournalStart Start(int32_t nId, const char* pszMd5 = "0123456789abcdef0123456789abcdef") {
  return JournalStart{nId, pszMd5, 4096, 2, "192.168.1.2", "fw.pkg"};
}

int Begin(int32_t nId) {
  const JournalStart t = Start(nId);
  return Journal_Begin(&t);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, system((std::string("rm -rf ") + kDir + " && mkdir -p " + kDir).c_str()));
    ASSERT_EQ(0, Journal_Open(kPath.c_str()));
  }
  void TearDown() override { Journal_Reset(); }
  // The session as the service reads it back after a restart.
  JournalSession Reloaded() {
    Journal_Reset();
    EXPECT_EQ(0, Journal_Open(kPath.c_str()));
    JournalSession t{};
    EXPECT_EQ(1, Journal_Last(&t));
    return t;
  }
};

// The start, each item's start (with the end of the one before it) and the
// end are each one whole write of the file; an item's end alone writes
// nothing. What was written is what a restart reads back.
TEST_F(JournalTest, EachChangeIsOneWholeWriteAndSurvivesARestart) {
  ASSERT_EQ(0, Begin(101));
  ino_t nLast = Inode(kPath);
  ASSERT_NE(0u, nLast);
  Journal_SetItems(3);
  EXPECT_EQ(nLast, Inode(kPath)) << "the item count alone is not written";
  const char* apszItems[] = {"file /usr/etc/a.cfg", "partition kernel", "archive"};
  for (int i = 0; i < 3; i++) {
    Journal_ItemStart(i, 3, apszItems[i]);
    EXPECT_NE(nLast, Inode(kPath)) << "item " << i << " start is written";
    nLast = Inode(kPath);
    Journal_ItemEnd(i, 3, 0);
    EXPECT_EQ(nLast, Inode(kPath)) << "item " << i << " end waits for the next write";
  }
  EXPECT_FALSE(Exists(kPath + ".tmp"));
  JournalSession t = Reloaded();
  EXPECT_EQ(101, t.nId);
  EXPECT_EQ(JOURNAL_INTERRUPTED, t.eResult) << "found running by a restart";
  EXPECT_EQ(3, t.nItem);
  EXPECT_EQ(2, t.nItemsDone) << "the last item's end was not written yet";
  EXPECT_STREQ("interrupted during item 3 of 3 (archive); 2 item(s) written before it", t.szReason);
  EXPECT_EQ(t.nUpdated, t.nEnded) << "an interrupted session ends at its last record";
  EXPECT_STREQ("192.168.1.2", t.szServer);
  EXPECT_STREQ("fw.pkg", t.szFilePath);
  // The interruption itself is written back: a second restart finds the same.
  JournalSession t2 = Reloaded();
  EXPECT_EQ(JOURNAL_INTERRUPTED, t2.eResult);
  EXPECT_STREQ(t.szReason, t2.szReason);
}

TEST_F(JournalTest, EndsRecordResultAndReason) {
  struct Case {
    const char* pszName;
    int nItemsStarted;  // item starts seen, each ended in success
    int nOutcome;
    const char* pszReason;
    int32_t eResult;
    const char* pszRecorded;
  } aCases[] = {
      {"ok", 2, 0, "ignored", JOURNAL_OK, ""},
      {"failed with a reason", 1, -1, "item 2 of 2 (partition kernel): /dev/mtd3 cannot be opened", JOURNAL_FAILED,
       "item 2 of 2 (partition kernel): /dev/mtd3 cannot be opened"},
      {"failed without one", 0, -1, nullptr, JOURNAL_FAILED, "failed"},
      {"cancelled after an item", 1, -2, "", JOURNAL_CANCELLED, "cancelled after 1 of 2 items were written"},
      {"cancelled before the items", 0, -2, nullptr, JOURNAL_CANCELLED, "cancelled before any item was written"},
  };
  int32_t nId = 200;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_EQ(0, Begin(++nId));
    if (c.nItemsStarted > 0) Journal_SetItems(2);
    for (int i = 0; i < c.nItemsStarted; i++) {
      Journal_ItemStart(i, 2, "x");
      Journal_ItemEnd(i, 2, 0);
    }
    ASSERT_EQ(0, Journal_End(c.nOutcome, c.pszReason));
    JournalSession t = Reloaded();
    EXPECT_EQ(nId, t.nId);
    EXPECT_EQ(c.eResult, t.eResult);
    EXPECT_STREQ(c.pszRecorded, t.szReason);
    EXPECT_GE(t.nEnded, t.nStarted);
    EXPECT_GT(t.nStarted, 0);
  }
  EXPECT_EQ(-1, Journal_End(0, nullptr)) << "no session runs";
}

// A camera clock past 2038 (or a wrong one) still reads back whole: the
// file keeps times as texts, History gives them as plain numbers. A
// platform whose time_t has 32 bits stops at its last second.
const Common_ClockOs* g_pRealClock = nullptr;
constexpr int64_t kYear2040 = sizeof(time_t) >= 8 ? 2208988800LL : 2147483647LL;
int Clock2040(clockid_t nClock, struct timespec* pTs) {
  int nRet = g_pRealClock->pfnClockGettime(nClock, pTs);
  if (nClock == CLOCK_REALTIME) pTs->tv_sec = (time_t)kYear2040;
  return nRet;
}

TEST_F(JournalTest, TimesBeyond2038ReadBackWhole) {
  g_pRealClock = Common_Clock_SetOs(nullptr);
  Common_ClockOs tClock = *g_pRealClock;
  tClock.pfnClockGettime = Clock2040;
  Common_Clock_SetOs(&tClock);
  ASSERT_EQ(0, Begin(9));
  ASSERT_EQ(0, Journal_End(0, nullptr));
  Common_Clock_SetOs(nullptr);
  JournalSession t = Reloaded();
  EXPECT_EQ(kYear2040, t.nStarted);
  EXPECT_EQ(kYear2040, t.nEnded);
  const std::string sTime = std::to_string(kYear2040);
  EXPECT_NE(std::string::npos, HistoryText().find("\"Started\":" + sTime + ",\"Ended\":" + sTime + ","))
      << HistoryText();
}

// At most kJournalMaxSessions: the oldest go first.
TEST_F(JournalTest, KeepsTheNewestSixteen) {
  for (int32_t i = 1; i <= kJournalMaxSessions + 4; i++) {
    ASSERT_EQ(0, Begin(i));
    ASSERT_EQ(0, Journal_End(0, nullptr));
  }
  Journal_Reset();
  ASSERT_EQ(0, Journal_Open(kPath.c_str()));
  const std::string s = HistoryText();
  EXPECT_EQ(0u, s.find("{\"Sessions\":[{\"Id\":20,")) << s;
  EXPECT_NE(std::string::npos, s.find("{\"Id\":5,")) << s;
  EXPECT_EQ(std::string::npos, s.find("{\"Id\":4,")) << s;
  size_t nCount = 0;
  for (size_t n = s.find("\"Id\":"); n != std::string::npos; n = s.find("\"Id\":", n + 1)) nCount++;
  EXPECT_EQ((size_t)kJournalMaxSessions, nCount);
}

// A file that is no journal is kept aside and the journal starts empty; a
// temporary that a cut left behind is simply replaced; a folder that
// cannot be written keeps the sessions in memory.
TEST_F(JournalTest, DamagedFileStaleTemporaryAndMissingFolder) {
  WriteText(kPath, "{\"Sessions\": [trunc");
  Journal_Reset();
  ASSERT_EQ(0, Journal_Open(kPath.c_str()));
  EXPECT_EQ("{\"Sessions\":[]}", HistoryText());
  EXPECT_EQ("{\"Sessions\": [trunc", ReadFile(kPath + ".bad"));

  WriteText(kPath + ".tmp", "left by a cut");
  ASSERT_EQ(0, Begin(7));
  EXPECT_FALSE(Exists(kPath + ".tmp"));
  EXPECT_EQ(7, Reloaded().nId);

  Journal_Reset();
  ASSERT_EQ(0, Journal_Open((std::string(kDir) + "/no-such-folder/j.json").c_str()));
  EXPECT_EQ(-1, Begin(8));
  EXPECT_EQ(0u, HistoryText().find("{\"Sessions\":[{\"Id\":8,"));
}

}  // namespace
