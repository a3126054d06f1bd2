// Waits on the main loop of the real service binary, for the system tests
// of the service core: its passes counted where it sleeps, a count and
// never a time budget. (SilentModule, beside it, tells what held at each
// pass that asked for the identity.)
#pragma once

#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/deadline.h"

namespace testsupport {

// Counts the passes of the main loop of process nPid. Each pass sleeps once
// on the main thread, and nothing else there sleeps; the sleep lasts a
// second, the rest of a pass a few system calls, too short to be seen
// awake. So a pass is counted where the main thread is found in its sleep
// having blocked again since the look before (its count of voluntary
// switches moved), looking every kPollStepUs. A starved watcher can only
// count fewer passes, never more.
class MainLoopPasses {
 public:
  explicit MainLoopPasses(pid_t nPid) : m_sTask("/proc/" + std::to_string(nPid) + "/task/" + std::to_string(nPid)) {
    m_tThread = std::thread([this] {
      long nLastSwitches = -1;
      while (!m_bStop) {
        // The switches first: a sleep begun after that read is counted at the next look.
        long nSwitches = VoluntarySwitches();
        if (Asleep() && nLastSwitches >= 0 && nSwitches != nLastSwitches) m_nPasses++;
        nLastSwitches = nSwitches;
        usleep(kPollStepUs);
      }
    });
  }
  ~MainLoopPasses() {
    m_bStop = true;
    m_tThread.join();
  }
  int Count() const { return m_nPasses; }
  // Until nCount passes have begun their sleep, within the hang guard.
  bool WaitForCount(int nCount) {
    return testsupport::WaitFor([&] { return m_nPasses >= nCount; });
  }

 private:
  bool Asleep() const {
    FILE* pFile = fopen((m_sTask + "/syscall").c_str(), "r");
    if (pFile == nullptr) return false;
    long nCall = -1;
    int nRead = fscanf(pFile, "%ld", &nCall);
    fclose(pFile);
    return nRead == 1 && (nCall == SYS_clock_nanosleep || nCall == SYS_nanosleep);
  }
  long VoluntarySwitches() const {
    FILE* pFile = fopen((m_sTask + "/status").c_str(), "r");
    if (pFile == nullptr) return -1;
    char szLine[256];
    long nSwitches = -1;
    while (fgets(szLine, sizeof(szLine), pFile) != nullptr) {
      if (sscanf(szLine, "voluntary_ctxt_switches: %ld", &nSwitches) == 1) break;
    }
    fclose(pFile);
    return nSwitches;
  }
  std::string m_sTask;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nPasses{0};
  std::thread m_tThread;
};

}  // namespace testsupport
