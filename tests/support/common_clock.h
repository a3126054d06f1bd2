// A monotonic clock that the test sets, for code that reads its time through
// the clock table of common/clock.h (Common_GetTick, Common_GetTickMs): what
// the code prints or decides from the time is then exact, whatever the load.
// The wall clock and the sleeps stay real. One at a time.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "common/clock.h"

namespace testsupport {

class SetMonotonic {
 public:
  SetMonotonic() {
    m_tOs = *Common_Clock_SetOs(nullptr);
    m_tOs.pfnClockGettime = Read;
    Common_Clock_SetOs(&m_tOs);
  }
  ~SetMonotonic() { Common_Clock_SetOs(nullptr); }
  SetMonotonic(const SetMonotonic&) = delete;
  SetMonotonic& operator=(const SetMonotonic&) = delete;

  // From now on the monotonic clock reads nSeconds and nNanoseconds.
  void Set(int64_t nSeconds, long nNanoseconds) { s_nNs = nSeconds * 1000000000 + nNanoseconds; }

 private:
  static int Read(clockid_t nClock, struct timespec* pTs) {
    if (nClock != CLOCK_MONOTONIC) return clock_gettime(nClock, pTs);
    int64_t nNs = s_nNs.load();
    pTs->tv_sec = static_cast<time_t>(nNs / 1000000000);
    pTs->tv_nsec = static_cast<long>(nNs % 1000000000);
    return 0;
  }
  static inline std::atomic<int64_t> s_nNs{0};
  Common_ClockOs m_tOs;
};

}  // namespace testsupport
