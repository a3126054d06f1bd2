// The one deadline a test waits with. Tests wait for the event they need (a
// line, a state, a port, a process's end); the deadline only stops a hang, so
// it is far longer than any event takes on a loaded 2-core machine. Trees that
// run slowly (qemu-arm, sanitizers) scale it.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

constexpr int64_t kHangGuardMs = 60000;
// Under qemu-arm or a sanitizer runtime everything runs this many times slower.
constexpr int64_t kSlowTreeFactor = 4;
// How often a wait looks again: short against the events, long against a spin.
constexpr unsigned kPollStepUs = 2000;

inline bool SlowTree() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return getenv("CAM_EMULATOR") != nullptr;
#endif
#else
  return getenv("CAM_EMULATOR") != nullptr;
#endif
}

// The hang guard of this tree, in milliseconds.
inline int64_t HangGuardMs() { return SlowTree() ? kHangGuardMs * kSlowTreeFactor : kHangGuardMs; }

// The real monotonic clock in milliseconds: the guard holds even while a
// test has swapped the clock table the code reads.
inline int64_t RealTickMs() {
  struct timespec tNow;
  clock_gettime(CLOCK_MONOTONIC, &tNow);
  return (int64_t)tNow.tv_sec * 1000 + tNow.tv_nsec / 1000000;
}

// Calls fDone until it returns true or the hang guard passes; whether it did.
template <class Done>
bool WaitFor(Done fDone, int64_t nGuardMs = HangGuardMs()) {
  int64_t nDeadline = RealTickMs() + nGuardMs;
  for (;;) {
    if (fDone()) return true;
    if (RealTickMs() >= nDeadline) return fDone();
    usleep(kPollStepUs);
  }
}

}  // namespace testsupport
