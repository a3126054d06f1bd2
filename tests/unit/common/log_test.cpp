#include "common/log.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/strings.h"
#include "tests/support/common_clock.h"

namespace {

std::vector<std::string> g_aSyslog;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aSyslog.clear();
    Common_Log_SetSyslog([](const char* pszLine) { g_aSyslog.emplace_back(pszLine); });
  }
  void TearDown() override { Common_Log_SetSyslog(nullptr); }
};

TEST_F(LogTest, LineCarriesPrefixAndGoesToBothSinks) {
  Common_LogHandle hLog = nullptr;
  testsupport::SetMonotonic tClock;
  tClock.Set(5, 0);
  ASSERT_EQ(0, Common_Log_Create(&hLog, "Update", 3));
  tClock.Set(17, 42999999);  // 12 s after the logger's creation, 42 ms into the second
  testing::internal::CaptureStdout();
  Common_Log_Print(hLog, 0, 77, "MySys_Cmd", "[ERROR]", "failed %d\n", 5);
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, g_aSyslog.size());
  const std::string& sLine = g_aSyslog[0];
  EXPECT_EQ(0u, sLine.find("[ERROR](000012.042) - "));
  EXPECT_NE(std::string::npos, sLine.find(") - [Update] ["));
  EXPECT_NE(std::string::npos, sLine.find("] MySys_Cmd/77 : failed 5\n"));
  EXPECT_EQ(0u, sOut.find("\33[0;31m"));
  EXPECT_NE(std::string::npos, sOut.find(sLine));
  EXPECT_EQ(sOut.size() - 4, sOut.rfind("\33[0m"));
  Common_Log_Destroy(&hLog);
  EXPECT_EQ(nullptr, hLog);
}

TEST_F(LogTest, LevelFilterAndClamp) {
  Common_LogHandle hLog = nullptr;
  testsupport::SetMonotonic tClock;
  tClock.Set(100, 0);
  ASSERT_EQ(0, Common_Log_Create(&hLog, "L", 2));
  testing::internal::CaptureStdout();
  Common_Log_Print(hLog, 3, 1, "f", nullptr, "debug\n");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(g_aSyslog.empty());
  Common_Log_Destroy(&hLog);

  ASSERT_EQ(0, Common_Log_Create(&hLog, "L", 7));  // behaves as 3
  testing::internal::CaptureStdout();
  Common_Log_Print(hLog, 3, 1, "f", nullptr, "debug\n");
  Common_Log_Print(hLog, 4, 1, "f", nullptr, "beyond\n");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, g_aSyslog.size());
  EXPECT_EQ(0u, g_aSyslog[0].find("(000000.000)"));  // no tag: empty text
  Common_Log_Print(nullptr, 0, 1, "f", "[ERROR]", "dropped\n");
  EXPECT_EQ(1u, g_aSyslog.size());
  Common_Log_Destroy(&hLog);
}

TEST_F(LogTest, LongMessageIsCutAndTerminated) {
  Common_LogHandle hLog = nullptr;
  ASSERT_EQ(0, Common_Log_Create(&hLog, "a-logger-name-longer-than-thirty-chars", 3));
  std::string sLong(5000, 'x');
  testing::internal::CaptureStdout();
  Common_Log_Print(hLog, 2, 1, "f", "[INFO ]", "%s", sLong.c_str());
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, g_aSyslog.size());
  EXPECT_EQ(1021u, g_aSyslog[0].size());
  EXPECT_NE(std::string::npos, g_aSyslog[0].find("[a-logger-name-longer-than-thir]"));
  Common_Log_Destroy(&hLog);
}

TEST_F(LogTest, DefaultLoggerIsNamedAfterTheExecutable) {
  Common_Log_SetDefault(nullptr);
  Common_LogHandle hLog = Common_Log_Default();
  ASSERT_NE(nullptr, hLog);
  EXPECT_EQ(hLog, Common_Log_Default());
  testing::internal::CaptureStdout();
  COMMON_LOG_ERR("boom\n");
  COMMON_LOG_INFO("filtered at level 0\n");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(1u, g_aSyslog.size());
  EXPECT_NE(std::string::npos, g_aSyslog[0].find("[common_log_test]"));
  EXPECT_NE(std::string::npos, g_aSyslog[0].find("TestBody/"));
  Common_LogHandle hMine = nullptr;
  ASSERT_EQ(0, Common_Log_Create(&hMine, "Update", 3));
  Common_Log_SetDefault(hMine);
  EXPECT_EQ(hMine, Common_Log_Default());
  Common_Log_SetDefault(nullptr);
}

TEST(Strings, NullSafeComparisons) {
  EXPECT_EQ(0, Common_StrCmp(nullptr, nullptr));
  EXPECT_EQ(-1, Common_StrCmp("a", nullptr));
  EXPECT_EQ(-1, Common_StrCmp(nullptr, "a"));
  EXPECT_EQ(0, Common_StrCaseCmp("GET", "get"));
  EXPECT_GT(Common_StrCmp("b", "a"), 0);
  EXPECT_EQ(0, Common_StrNCmp("Update/x", "Update/y", 7));
  EXPECT_EQ(0, Common_StrNCaseCmp("UPDATE", "update/", 6));
  EXPECT_EQ(-1, Common_StrNCaseCmp(nullptr, "x", 1));
}

}  // namespace
