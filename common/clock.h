// Sleeping and the clocks. The monotonic clock is for up-times and time-outs;
// the wall clock only for dates shown to people and for session Ids.
#pragma once

#include <stdint.h>
#include <time.h>

struct Common_DateTime {
  uint16_t uYear;  // full year
  uint8_t uMonth;  // 1-12
  uint8_t uDay;    // day of month
  uint8_t uHour;
  uint8_t uMinute;
  uint8_t uSecond;
  uint8_t uWeekDay;   // 0 = Sunday
  uint16_t uYearDay;  // 0-365
};

struct Common_TimeVal {
  int32_t nSec;
  int32_t nUsec;
};

// The system calls the clocks and sleeps go through; tests swap them.
struct Common_ClockOs {
  unsigned (*pfnSleep)(unsigned uSeconds);
  int (*pfnUsleep)(uint64_t uMicroseconds);
  int (*pfnNanosleep)(const struct timespec* pReq);
  int (*pfnClockGettime)(clockid_t nClock, struct timespec* pTs);
};
// Installs a table (null restores the real calls); returns the previous one.
const Common_ClockOs* Common_Clock_SetOs(const Common_ClockOs* pOs);

// Whole-second sleep for 0 microseconds; otherwise a microsecond sleep when
// the total is over 9 ms, else a nanosecond sleep.
void Common_Sleep(unsigned uSeconds, unsigned uMicroseconds);

// Wall clock; each out-parameter may be null. Result of the clock call.
int Common_GetTimeOfDay(int64_t* pnSeconds, uint32_t* puMilliseconds);
// Monotonic clock as milliseconds.
int64_t Common_GetTickMs(void);
// Monotonic seconds and the millisecond part; each may be null. Returns 0.
int Common_GetTick(int64_t* pnSeconds, uint32_t* puMilliseconds);

// Local broken-down time of nSeconds; -1 if pDate is null.
int Common_Time2Date(int64_t nSeconds, Common_DateTime* pDate);
// Current local date; returns milliseconds since the epoch (-1 if pDate is null).
int64_t Common_GetDate(Common_DateTime* pDate);
// Replaces the date and time of day of *pnSeconds (local time) by pDate's.
int Common_Date2Time(const Common_DateTime* pDate, int64_t* pnSeconds);

// -1, 0 or 1, by seconds then microseconds.
int Common_TimeCompare(const Common_TimeVal* pA, const Common_TimeVal* pB);
// pA minus pB (0 when pB is null) in milliseconds.
int64_t Common_TimeDiffMs(const Common_TimeVal* pA, const Common_TimeVal* pB);
