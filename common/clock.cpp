#include "common/clock.h"

#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr unsigned kSleepMicroThresholdMs = 9;  // above this, one microsecond sleep

unsigned static_Clock_Sleep(unsigned uSeconds) { return sleep(uSeconds); }

int static_Clock_Usleep(uint64_t uMicroseconds) {
  struct timespec tReq;
  tReq.tv_sec = static_cast<time_t>(uMicroseconds / 1000000u);
  tReq.tv_nsec = static_cast<long>((uMicroseconds % 1000000u) * 1000u);
  while (nanosleep(&tReq, &tReq) != 0) {
  }
  return 0;
}

int static_Clock_Nanosleep(const struct timespec* pReq) {
  struct timespec tLeft = *pReq;
  while (nanosleep(&tLeft, &tLeft) != 0) {
  }
  return 0;
}

const Common_ClockOs g_tClockOsReal = {static_Clock_Sleep, static_Clock_Usleep, static_Clock_Nanosleep, clock_gettime};
std::atomic<const Common_ClockOs*> g_pClockOs{&g_tClockOsReal};

void static_Clock_FromTm(const struct tm& tTm, Common_DateTime* pDate) {
  pDate->uYear = static_cast<uint16_t>(tTm.tm_year + 1900);
  pDate->uMonth = static_cast<uint8_t>(tTm.tm_mon + 1);
  pDate->uDay = static_cast<uint8_t>(tTm.tm_mday);
  pDate->uHour = static_cast<uint8_t>(tTm.tm_hour);
  pDate->uMinute = static_cast<uint8_t>(tTm.tm_min);
  pDate->uSecond = static_cast<uint8_t>(tTm.tm_sec);
  pDate->uWeekDay = static_cast<uint8_t>(tTm.tm_wday);
  pDate->uYearDay = static_cast<uint16_t>(tTm.tm_yday);
}

}  // namespace

const Common_ClockOs* Common_Clock_SetOs(const Common_ClockOs* pOs) {
  return g_pClockOs.exchange(pOs != nullptr ? pOs : &g_tClockOsReal);
}

void Common_Sleep(unsigned uSeconds, unsigned uMicroseconds) {
  const Common_ClockOs* pOs = g_pClockOs.load();
  if (uMicroseconds == 0) {
    pOs->pfnSleep(uSeconds);
    return;
  }
  uint64_t uMs = static_cast<uint64_t>(uSeconds) * 1000u + uMicroseconds / 1000u;
  if (uMs > kSleepMicroThresholdMs) {
    pOs->pfnUsleep(static_cast<uint64_t>(uSeconds) * 1000000u + uMicroseconds);
    return;
  }
  struct timespec tReq;
  tReq.tv_sec = uSeconds;
  tReq.tv_nsec = static_cast<long>(uMicroseconds) * 1000L;
  pOs->pfnNanosleep(&tReq);
}

int Common_GetTimeOfDay(int64_t* pnSeconds, uint32_t* puMilliseconds) {
  struct timespec tTs;
  int nRet = g_pClockOs.load()->pfnClockGettime(CLOCK_REALTIME, &tTs);
  if (nRet != 0) return nRet;
  if (pnSeconds != nullptr) *pnSeconds = tTs.tv_sec;
  if (puMilliseconds != nullptr) *puMilliseconds = static_cast<uint32_t>(tTs.tv_nsec / 1000000L);
  return 0;
}

int64_t Common_GetTickMs(void) {
  struct timespec tTs;
  g_pClockOs.load()->pfnClockGettime(CLOCK_MONOTONIC, &tTs);
  return static_cast<int64_t>(tTs.tv_sec) * 1000 + tTs.tv_nsec / 1000000L;
}

int Common_GetTick(int64_t* pnSeconds, uint32_t* puMilliseconds) {
  struct timespec tTs;
  g_pClockOs.load()->pfnClockGettime(CLOCK_MONOTONIC, &tTs);
  if (pnSeconds != nullptr) *pnSeconds = tTs.tv_sec;
  if (puMilliseconds != nullptr) *puMilliseconds = static_cast<uint32_t>(tTs.tv_nsec / 1000000L);
  return 0;
}

int Common_Time2Date(int64_t nSeconds, Common_DateTime* pDate) {
  if (pDate == nullptr) return -1;
  time_t tTime = static_cast<time_t>(nSeconds);
  struct tm tTm;
  if (localtime_r(&tTime, &tTm) == nullptr) return -1;
  static_Clock_FromTm(tTm, pDate);
  return 0;
}

int64_t Common_GetDate(Common_DateTime* pDate) {
  if (pDate == nullptr) return -1;
  int64_t nSeconds = 0;
  uint32_t uMs = 0;
  Common_GetTimeOfDay(&nSeconds, &uMs);
  Common_Time2Date(nSeconds, pDate);
  return nSeconds * 1000 + uMs;
}

int Common_Date2Time(const Common_DateTime* pDate, int64_t* pnSeconds) {
  if (pDate == nullptr || pnSeconds == nullptr) return -1;
  time_t tTime = static_cast<time_t>(*pnSeconds);
  struct tm tTm;
  if (localtime_r(&tTime, &tTm) == nullptr) return -1;
  tTm.tm_year = pDate->uYear - 1900;
  tTm.tm_mon = pDate->uMonth - 1;
  tTm.tm_mday = pDate->uDay;
  tTm.tm_hour = pDate->uHour;
  tTm.tm_min = pDate->uMinute;
  tTm.tm_sec = pDate->uSecond;
  tTm.tm_isdst = -1;
  time_t tNew = mktime(&tTm);
  if (tNew == static_cast<time_t>(-1)) return -1;
  *pnSeconds = tNew;
  return 0;
}

int Common_TimeCompare(const Common_TimeVal* pA, const Common_TimeVal* pB) {
  if (pA->nSec != pB->nSec) return pA->nSec < pB->nSec ? -1 : 1;
  if (pA->nUsec != pB->nUsec) return pA->nUsec < pB->nUsec ? -1 : 1;
  return 0;
}

int64_t Common_TimeDiffMs(const Common_TimeVal* pA, const Common_TimeVal* pB) {
  int64_t nA = static_cast<int64_t>(pA->nSec) * 1000 + pA->nUsec / 1000;
  int64_t nB = pB != nullptr ? static_cast<int64_t>(pB->nSec) * 1000 + pB->nUsec / 1000 : 0;
  return nA - nB;
}
