#include "common/clock.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/common_clock.h"

namespace {

std::string g_sCall;

const Common_ClockOs kRecordingOs = {
    [](unsigned s) -> unsigned {
      g_sCall = "sleep " + std::to_string(s);
      return 0;
    },
    [](uint64_t us) -> int {
      g_sCall = "usleep " + std::to_string(us);
      return 0;
    },
    [](const struct timespec* t) -> int {
      g_sCall = "nanosleep " + std::to_string(t->tv_sec) + "." + std::to_string(t->tv_nsec);
      return 0;
    },
    clock_gettime,
};

TEST(Clock, SleepPicksTheCallByLength) {
  struct Case {
    unsigned uSec, uUsec;
    const char* pszCall;
  } aCases[] = {
      {0, 5000, "nanosleep 0.5000000"}, {0, 9999, "nanosleep 0.9999000"},
      {0, 10000, "usleep 10000"},       {1, 0, "sleep 1"},
      {1, 1, "usleep 1000001"},         {0, 0, "sleep 0"},
  };
  const Common_ClockOs* pOld = Common_Clock_SetOs(&kRecordingOs);
  for (const Case& c : aCases) {
    Common_Sleep(c.uSec, c.uUsec);
    EXPECT_EQ(c.pszCall, g_sCall) << c.uSec << "s " << c.uUsec << "us";
  }
  Common_Clock_SetOs(pOld);
}

TEST(Clock, TickIsMonotonicAndAgreesWithMs) {
  int64_t nSec = 0;
  uint32_t uMs = 1000;
  EXPECT_EQ(0, Common_GetTick(&nSec, &uMs));
  EXPECT_LT(uMs, 1000u);
  EXPECT_GE(Common_GetTickMs(), nSec * 1000 + uMs);  // the real clock never goes back
  EXPECT_EQ(0, Common_GetTick(nullptr, nullptr));

  // One reading, both forms: seconds and the millisecond part, and milliseconds.
  const struct {
    int64_t nSec;
    long nNsec;
    uint32_t uMs;
    int64_t nTickMs;
  } aCases[] = {{12, 345678901, 345, 12345}, {0, 999999999, 999, 999}, {86400, 0, 0, 86400000}};
  testsupport::SetMonotonic tClock;
  for (const auto& c : aCases) {
    tClock.Set(c.nSec, c.nNsec);
    EXPECT_EQ(0, Common_GetTick(&nSec, &uMs));
    EXPECT_EQ(c.nSec, nSec);
    EXPECT_EQ(c.uMs, uMs);
    EXPECT_EQ(c.nTickMs, Common_GetTickMs());
  }
}

TEST(Clock, DateRoundTrip) {
  setenv("TZ", "UTC", 1);
  tzset();
  Common_DateTime tDate;
  ASSERT_EQ(0, Common_Time2Date(1767139200, &tDate));  // 2025-12-31 00:00:00 UTC, a Wednesday
  EXPECT_EQ(2025, tDate.uYear);
  EXPECT_EQ(12, tDate.uMonth);
  EXPECT_EQ(31, tDate.uDay);
  EXPECT_EQ(3, tDate.uWeekDay);
  EXPECT_EQ(364, tDate.uYearDay);
  tDate.uHour = 13;
  tDate.uMinute = 5;
  int64_t nSec = 0;
  ASSERT_EQ(0, Common_Date2Time(&tDate, &nSec));
  EXPECT_EQ(1767139200 + 13 * 3600 + 5 * 60, nSec);
  EXPECT_EQ(-1, Common_Time2Date(0, nullptr));
  EXPECT_EQ(-1, Common_Date2Time(nullptr, &nSec));
  EXPECT_GT(Common_GetDate(&tDate), 1767139200LL * 1000);
}

TEST(Clock, CompareAndDiff) {
  Common_TimeVal a{10, 500000}, b{10, 400000}, c{9, 999999};
  EXPECT_EQ(1, Common_TimeCompare(&a, &b));
  EXPECT_EQ(-1, Common_TimeCompare(&c, &b));
  EXPECT_EQ(0, Common_TimeCompare(&a, &a));
  EXPECT_EQ(100, Common_TimeDiffMs(&a, &b));
  EXPECT_EQ(-401, Common_TimeDiffMs(&c, &b));
  EXPECT_EQ(10500, Common_TimeDiffMs(&a, nullptr));
}

}  // namespace
