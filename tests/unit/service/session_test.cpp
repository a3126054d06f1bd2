#include "service/session.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"

namespace {

void FillWithNoise(UpdateInfo* pInfo) {
  memset(pInfo, 0x5a, sizeof(*pInfo));
  pInfo->szFilePath = pInfo->nMd5sum = pInfo->szServer = pInfo->szUserName = pInfo->szPassword = nullptr;
}

TEST(Session, ClearGivesTheIdleRecord) {
  UpdateInfo tInfo;
  FillWithNoise(&tInfo);
  ASSERT_EQ(0, UpdateInfo_Clear(&tInfo));
  EXPECT_EQ(0, tInfo.nStatus);
  EXPECT_EQ(UPDATE_TRANS_NONE, tInfo.nTransMode);
  EXPECT_EQ(-1, tInfo.lUpgradeHandle);
  EXPECT_EQ(0, tInfo.nFileSize);
  EXPECT_EQ(0, tInfo.nPort);
  EXPECT_STREQ("", tInfo.szUri);
  EXPECT_EQ(nullptr, tInfo.szFilePath);
  EXPECT_EQ(nullptr, tInfo.szPassword);
  const UpdateProgress& tProg = tInfo.nUpdateStatus;
  EXPECT_EQ(0, tProg.nState);
  EXPECT_EQ(0, tProg.nProgress);
  EXPECT_EQ(0, tProg.nPartProgress);
  EXPECT_EQ(0, tProg.nResult);
  EXPECT_EQ(0, tProg.nLastSize);
  EXPECT_EQ(0, tProg.nFailCnt);
}

TEST(Session, NullArgumentsAreRefused) {
  EXPECT_EQ(-1, UpdateInfo_Clear(nullptr));
  EXPECT_EQ(-1, UpdateInfo_SetText(nullptr, "x"));
  EXPECT_EQ(-1, UpdateInfo_ReleaseTexts(nullptr));
  EXPECT_EQ(-1, UpdateInfo_SetTaskProgress(nullptr, 10));
  UpdateInfo tInfo;
  UpdateInfo_Clear(&tInfo);
  uint8_t uSeq = 7;
  EXPECT_EQ(-1, UpdateInfo_NameSession(nullptr, &uSeq, 100));
  EXPECT_EQ(-1, UpdateInfo_NameSession(&tInfo, nullptr, 100));
  EXPECT_EQ(7, uSeq);
  EXPECT_STREQ("", tInfo.szUri);
}

// Accounting on, so the tags and the balance of every copy are visible.
class SessionTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Common_Mem_DebugStop();
    ASSERT_EQ(0, Common_Mem_DebugStart(0, 0, nullptr));
    UpdateInfo_Clear(&m_tInfo);
  }
  void TearDown() override {
    UpdateInfo_ReleaseTexts(&m_tInfo);
    Common_Mem_SetHooks(nullptr, nullptr);
    Common_Mem_DebugStop();
  }
  static int64_t LiveCopies() {
    Common_MemTagStat tStat;
    Common_Mem_GetTagStat("static_Update_CallFunctions", &tStat);
    return tStat.nLiveBlocks;
  }
  UpdateInfo m_tInfo;
};

TEST_F(SessionTextTest, NoneStaysDistinctFromEmptyText) {
  struct Case {
    const char* pszIn;
    bool bNone;
  } aCases[] = {{nullptr, true}, {"", false}, {"fw/camera.bin", false}, {"it's \"quoted\" $(x)", false}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszIn != nullptr ? c.pszIn : "(none)");
    ASSERT_EQ(0, UpdateInfo_SetText(&m_tInfo.szFilePath, c.pszIn));
    if (c.bNone) {
      EXPECT_EQ(nullptr, m_tInfo.szFilePath);
    } else {
      ASSERT_NE(nullptr, m_tInfo.szFilePath);
      EXPECT_NE(c.pszIn, m_tInfo.szFilePath);  // a copy, not the caller's text
      EXPECT_STREQ(c.pszIn, m_tInfo.szFilePath);
    }
    EXPECT_EQ(c.bNone ? 0 : 1, LiveCopies());  // the previous value was released
  }
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
}

TEST_F(SessionTextTest, ReleaseTextsEndsOwnershipOfAllFive) {
  char** apFields[] = {&m_tInfo.szFilePath, &m_tInfo.nMd5sum, &m_tInfo.szServer, &m_tInfo.szUserName,
                       &m_tInfo.szPassword};
  for (char** ppField : apFields) ASSERT_EQ(0, UpdateInfo_SetText(ppField, "value"));
  m_tInfo.nStatus = 1;
  m_tInfo.lUpgradeHandle = 3;
  EXPECT_EQ(5, LiveCopies());

  ASSERT_EQ(0, UpdateInfo_ReleaseTexts(&m_tInfo));
  for (char** ppField : apFields) EXPECT_EQ(nullptr, *ppField);
  EXPECT_EQ(0, LiveCopies());
  Common_MemTagStat tStat;
  EXPECT_EQ(0, Common_Mem_GetTagStat("UpdateInfoFree", &tStat));  // releases made no records of their own
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
  // The numbers belong to the session's end, not to the text release.
  EXPECT_EQ(1, m_tInfo.nStatus);
  EXPECT_EQ(3, m_tInfo.lUpgradeHandle);

  ASSERT_EQ(0, UpdateInfo_ReleaseTexts(&m_tInfo));  // a second end finds nothing to release
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
}

TEST_F(SessionTextTest, CopyWithoutMemoryLeavesNone) {
  ASSERT_EQ(0, UpdateInfo_SetText(&m_tInfo.szServer, "10.0.0.2"));
  Common_Mem_SetHooks([](long, int, const char*, int) -> void* { return nullptr; }, nullptr);
  EXPECT_EQ(-1, UpdateInfo_SetText(&m_tInfo.szServer, "10.0.0.3"));
  Common_Mem_SetHooks(nullptr, nullptr);
  EXPECT_EQ(nullptr, m_tInfo.szServer);
  EXPECT_EQ(0, LiveCopies());
}

TEST(Session, SessionIdStaysWithin31Bits) {
  struct Case {
    int64_t nSeconds;
    uint8_t uSeq;
    int32_t nId;
  } aCases[] = {
      {0, 0, 0},
      {1, 1, 65536 + 1},
      {32767, 255, 2147418367},  // the largest Id there is
      {32768, 3, 3},
      {1767063189, 9, (1767063189 % 32768) * 65536 + 9},
      {-1, 0, 32767 * 65536},  // a clock before the epoch
      {-32768, 5, 5},
      {INT64_MIN, 255, 255},
      {INT64_MAX, 255, 2147418367},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nSeconds);
    int32_t nId = UpdateInfo_SessionId(c.nSeconds, c.uSeq);
    EXPECT_EQ(c.nId, nId);
    EXPECT_GE(nId, 0);
  }
}

TEST(Session, NamingAdvancesTheSequenceAndWritesTheUri) {
  UpdateInfo tInfo;
  UpdateInfo_Clear(&tInfo);
  uint8_t uSeq = 0;
  int32_t nFirst = UpdateInfo_NameSession(&tInfo, &uSeq, 1000);
  EXPECT_EQ(1, uSeq);
  EXPECT_EQ(1000 * 65536 + 1, nFirst);
  EXPECT_EQ("/Update/Updating/" + std::to_string(nFirst), std::string(tInfo.szUri));

  // Two starts within one second differ in the low 8 bits.
  int32_t nSecond = UpdateInfo_NameSession(&tInfo, &uSeq, 1000);
  EXPECT_EQ(nFirst + 1, nSecond);
  EXPECT_EQ(nFirst & ~0xff, nSecond & ~0xff);

  uSeq = 255;  // wraps to 0
  EXPECT_EQ(32767 * 65536, UpdateInfo_NameSession(&tInfo, &uSeq, -1));
  EXPECT_EQ(0, uSeq);
  EXPECT_STREQ("/Update/Updating/2147418112", tInfo.szUri);
}

TEST(Session, TaskProgressMapsToTheSecondHalf) {
  struct Case {
    int32_t nTask, nPart, nOverall;
  } aCases[] = {{0, 0, 50}, {1, 1, 50}, {37, 37, 68}, {99, 99, 99}, {100, 100, 100}, {-1, -1, 50}};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.nTask);
    UpdateInfo tInfo;
    UpdateInfo_Clear(&tInfo);
    ASSERT_EQ(0, UpdateInfo_SetTaskProgress(&tInfo, c.nTask));
    EXPECT_EQ(c.nPart, tInfo.nUpdateStatus.nPartProgress);
    EXPECT_EQ(c.nOverall, tInfo.nUpdateStatus.nProgress);
  }
}

// A start-request thread, the worker (this thread) and status readers share
// the record under its lock, session after session. Readers check the
// invariants; the sanitizers check the locking and every text's lifetime.
TEST(Session, SessionsAcrossThreadsKeepTheInvariants) {
  constexpr int kSessions = 200;
  constexpr int kReaders = 3;
  Common_LockHandle hLock = nullptr;
  ASSERT_EQ(0, Common_Lock_Create(&hLock, nullptr));
  UpdateInfo tInfo;
  UpdateInfo_Clear(&tInfo);
  uint8_t uSeq = 0;
  std::atomic<int> nStarted{0};
  std::atomic<bool> bDone{false};
  std::atomic<int> nViolations{0};

  std::thread tStarter([&] {
    for (int i = 0; i < kSessions; i++) {
      for (;;) {
        Common_LockGuard tGuard(hLock);
        if (tInfo.nStatus != 0) continue;  // a second start while one runs is refused
        UpdateInfo_Clear(&tInfo);
        tInfo.nTransMode = UPDATE_TRANS_TFTP;
        tInfo.nFileSize = i;
        std::string sPath = "pkg-" + std::to_string(i);
        UpdateInfo_SetText(&tInfo.szFilePath, sPath.c_str());
        UpdateInfo_SetText(&tInfo.szServer, "127.0.0.1");
        UpdateInfo_NameSession(&tInfo, &uSeq, 1000);
        tInfo.nStatus = 1;
        nStarted++;
        break;
      }
    }
  });

  std::vector<std::thread> aReaders;
  for (int r = 0; r < kReaders; r++) {
    aReaders.emplace_back([&] {
      while (!bDone) {
        Common_LockGuard tGuard(hLock);
        const UpdateProgress& tProg = tInfo.nUpdateStatus;
        if (tInfo.nStatus == 1) {
          std::string sPath = "pkg-" + std::to_string(tInfo.nFileSize);
          if (tInfo.szFilePath == nullptr || sPath != tInfo.szFilePath || tInfo.szServer == nullptr ||
              strncmp(tInfo.szUri, "/Update/Updating/", 17) != 0)
            nViolations++;
          if (tProg.nState == UPDATE_STATE_APPLYING) UpdateInfo_SetTaskProgress(&tInfo, tProg.nPartProgress);
        } else if (tInfo.szFilePath != nullptr || tInfo.lUpgradeHandle != -1) {
          nViolations++;  // an ended session holds no texts and no task
        }
        if (tInfo.lUpgradeHandle != -1 && tProg.nState != UPDATE_STATE_APPLYING) nViolations++;
      }
    });
  }

  int nEnded = 0;
  while (nEnded < kSessions) {
    Common_LockGuard tGuard(hLock);
    if (tInfo.nStatus == 0) continue;
    UpdateProgress& tProg = tInfo.nUpdateStatus;
    switch (tProg.nState) {
      case UPDATE_STATE_ACCEPTED:
        tProg.nState = UPDATE_STATE_FETCHED;
        break;
      case UPDATE_STATE_FETCHED:
        tProg.nProgress = 50;
        tProg.nPartProgress = 100;
        tProg.nState = UPDATE_STATE_COMPLETE;
        break;
      case UPDATE_STATE_COMPLETE:
        tProg.nState = UPDATE_STATE_APPLYING;
        tInfo.lUpgradeHandle = 0;
        UpdateInfo_SetTaskProgress(&tInfo, 40);
        break;
      default:
        tInfo.lUpgradeHandle = -1;
        tProg.nState = UPDATE_STATE_DONE;
        tProg.nProgress = tProg.nPartProgress = 100;
        UpdateInfo_ReleaseTexts(&tInfo);
        tProg.nResult = UPDATE_RESULT_OK;
        tInfo.nStatus = 0;
        nEnded++;
        break;
    }
  }
  tStarter.join();
  bDone = true;
  for (std::thread& t : aReaders) t.join();

  EXPECT_EQ(kSessions, nStarted.load());
  EXPECT_EQ(0, nViolations.load());
  EXPECT_EQ(static_cast<uint8_t>(kSessions), uSeq);
  // The last session's figures outlive it.
  EXPECT_EQ(UPDATE_STATE_DONE, tInfo.nUpdateStatus.nState);
  EXPECT_EQ(100, tInfo.nUpdateStatus.nProgress);
  EXPECT_EQ(nullptr, tInfo.szFilePath);
  Common_Lock_Destroy(&hLock);
}

}  // namespace
