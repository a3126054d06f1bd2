#include "common/memory.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class MemoryAccounting : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, Common_Mem_DebugStart(0, 0, nullptr)); }
  void TearDown() override { Common_Mem_DebugStop(); }
};

TEST(Memory, MallocOfZeroOrLessGivesNone) {
  EXPECT_EQ(nullptr, Common_Mem_Malloc(0, 0, "t", 1));
  EXPECT_EQ(nullptr, Common_Mem_Malloc(-5, 0, "t", 1));
  Common_Mem_Free(nullptr, "t", 1);  // must do nothing
}

TEST(Memory, MallocClearsFirstByteAndCallocZeroes) {
  char* p = static_cast<char*>(COMMON_MALLOC(16));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ('\0', p[0]);
  COMMON_FREE(p);
  unsigned char* q = static_cast<unsigned char*>(COMMON_CALLOC(4, 8));
  ASSERT_NE(nullptr, q);
  for (int i = 0; i < 32; i++) EXPECT_EQ(0, q[i]);
  COMMON_FREE(q);
  EXPECT_EQ(nullptr, COMMON_CALLOC(__LONG_MAX__, 4));  // product overflows
}

TEST(Memory, StrdupAndStrndup) {
  EXPECT_EQ(nullptr, COMMON_STRDUP(nullptr));
  char* p = COMMON_STRDUP("camera");
  EXPECT_STREQ("camera", p);
  COMMON_FREE(p);
  char* q = COMMON_STRNDUP("camera", 3);
  EXPECT_STREQ("cam", q);
  COMMON_FREE(q);
  char* r = COMMON_STRNDUP("ab", 10);
  EXPECT_STREQ("ab", r);
  COMMON_FREE(r);
}

TEST_F(MemoryAccounting, CountsPerTagAcrossEightThreads) {
  static constexpr int kThreads = 8;
  static constexpr int kBlocks = 500;
  std::vector<std::thread> tThreads;
  for (int t = 0; t < kThreads; t++) {
    tThreads.emplace_back([t] {
      std::string sTag = "worker" + std::to_string(t);
      std::vector<void*> aBlocks;
      for (int i = 0; i < kBlocks; i++) aBlocks.push_back(Common_Mem_Malloc(10 + t, 0, sTag.c_str(), 7));
      // Keep the first 100, release the rest.
      for (int i = 100; i < kBlocks; i++) Common_Mem_Free(aBlocks[i], sTag.c_str(), 8);
      Common_MemTagStat tStat;
      Common_Mem_GetTagStat(sTag.c_str(), &tStat);
      EXPECT_EQ(100, tStat.nLiveBlocks);
      EXPECT_EQ(100 * (10 + t), tStat.nBytesHeld);
      EXPECT_EQ(kBlocks, tStat.nMallocs);
      EXPECT_EQ(kBlocks - 100, tStat.nFrees);
      for (int i = 0; i < 100; i++) Common_Mem_Free(aBlocks[i], sTag.c_str(), 8);
    });
  }
  for (auto& tThread : tThreads) tThread.join();
  for (int t = 0; t < kThreads; t++) {
    Common_MemTagStat tStat;
    // A record with no live block left is removed.
    EXPECT_EQ(0, Common_Mem_GetTagStat(("worker" + std::to_string(t)).c_str(), &tStat));
  }
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
}

TEST_F(MemoryAccounting, DoubleReleaseRecordsOneException) {
  void* p = Common_Mem_Malloc(32, 0, "twice", 1);
  Common_Mem_Free(p, "twice", 2);
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
  // The second release must not reach the heap; a release hook stands in.
  static int s_nReleased;
  s_nReleased = 0;
  Common_Mem_SetHooks(nullptr, [](void*, const char*, int) { s_nReleased++; });
  Common_Mem_Free(p, "twice", 3);
  Common_Mem_SetHooks(nullptr, nullptr);
  EXPECT_EQ(1, Common_Mem_GetExceptionCount());
  EXPECT_EQ(1, s_nReleased);
}

TEST_F(MemoryAccounting, ReallocMovesTheCount) {
  void* p = Common_Mem_Malloc(8, 0, "grow", 1);
  p = Common_Mem_Realloc(p, 4096, "grow", 1);
  Common_MemTagStat tStat;
  ASSERT_EQ(1, Common_Mem_GetTagStat("grow", &tStat));
  EXPECT_EQ(4096, tStat.nBytesHeld);
  EXPECT_EQ(1, tStat.nLiveBlocks);
  Common_Mem_Free(p, "grow", 2);
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
}

TEST_F(MemoryAccounting, DumpListsTagsBlocksAndExceptions) {
  char* p = static_cast<char*>(Common_Mem_Malloc(32, 0, "dumped", 42));
  strcpy(p, "{\"a\":  1,\n\tb}");
  int nBogus = 0;
  Common_Mem_SetHooks(nullptr, [](void*, const char*, int) {});  // keep it from the heap
  Common_Mem_Free(&nBogus, "stray", 9);
  Common_Mem_SetHooks(nullptr, nullptr);
  char szPath[] = "/tmp/memdumpXXXXXX";
  int nFd = mkstemp(szPath);
  ASSERT_GE(nFd, 0);
  close(nFd);
  ASSERT_EQ(0, Common_Mem_Dump(szPath));
  FILE* pIn = fopen(szPath, "r");
  char szText[4096] = {0};
  fread(szText, 1, sizeof(szText) - 1, pIn);
  fclose(pIn);
  unlink(szPath);
  EXPECT_NE(nullptr, strstr(szText, "[dumped.42]>Malloc[1] Free[0] Size[32] Exception[0] Hold[1]:\n"));
  // Blanks after a colon or comma are dropped; a tab after "1," collapses.
  EXPECT_NE(nullptr, strstr(szText, ":{\"a\":1,b}]"));
  EXPECT_NE(nullptr, strstr(szText, "\nFree Memory Exception:\n\t[stray.9."));
  EXPECT_NE(nullptr, strstr(szText, "\nTotal Mem Size:32\n"));
  Common_Mem_Free(p, "dumped", 43);
}

TEST_F(MemoryAccounting, IntervalIsClamped) {
  struct Case {
    int nIn;
    int nStored;
  } aCases[] = {{1, 3}, {2, 3}, {3, 3}, {60, 60}, {2592000, 2592000}, {3000000, 3600}};
  for (const Case& c : aCases) {
    ASSERT_EQ(0, Common_Mem_DebugStart(1, c.nIn, "/dev/null"));
    int nInterval = 0;
    Common_Mem_GetDumpSettings(&nInterval, nullptr, 0);
    EXPECT_EQ(c.nStored, nInterval) << "interval " << c.nIn;
  }
  Common_Mem_DebugStart(0, 0, nullptr);
}

}  // namespace
