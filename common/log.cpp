#include "common/log.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "common/clock.h"
#include "common/console_queue.h"
#include "common/files.h"
#include "common/lock.h"
#include "common/memory.h"

namespace {

constexpr size_t kLogNameMax = 30;
constexpr size_t kLogLineSize = 1024;
constexpr size_t kLogLineMax = 1021;  // characters of a line, prefix included
constexpr size_t kLogPrefixMax = 127;
// A line as it goes out: its colour, the date, the line and the reset.
constexpr size_t kLogOutSize = kLogLineSize + 64;

const char* const kLogColours[] = {"\33[0;31m", "\33[0;33m", "\33[0m", "\33[0;36m"};

void static_Log_Syslog(const char* pszLine) { syslog(LOG_USER | LOG_NOTICE, "%s", pszLine); }

std::atomic<Common_Log_SyslogFn> g_pfnLogSyslog{static_Log_Syslog};
std::atomic<Common_LogHandle> g_hLogDefault{nullptr};

}  // namespace

struct CommonLogger {
  unsigned uLevel;
  char szName[kLogNameMax + 1];
  char szLine[kLogLineSize];
  int64_t nCreated;
  Common_LockHandle hLock;
};

int Common_Log_Create(Common_LogHandle* phLog, const char* pszName, unsigned uLevel) {
  if (phLog == nullptr) return -1;
  CommonLogger* pLog =
      static_cast<CommonLogger*>(Common_Mem_Calloc(1, sizeof(CommonLogger), "Common_Log_Create", __LINE__));
  if (pLog == nullptr) return -1;
  pLog->uLevel = uLevel > COMMON_LOG_LEVEL_DEBUG ? COMMON_LOG_LEVEL_DEBUG : uLevel;
  if (pszName != nullptr) snprintf(pLog->szName, sizeof(pLog->szName), "%s", pszName);
  Common_GetTick(&pLog->nCreated, nullptr);
  if (Common_Lock_Create(&pLog->hLock, nullptr) != 0) {
    Common_Mem_Free(pLog, "Common_Log_Create", __LINE__);
    return -1;
  }
  *phLog = pLog;
  return 0;
}

int Common_Log_Destroy(Common_LogHandle* phLog) {
  if (phLog == nullptr || *phLog == nullptr) return -1;
  CommonLogger* pLog = *phLog;
  *phLog = nullptr;
  Common_Lock_Destroy(&pLog->hLock);
  Common_Mem_Free(pLog, "Common_Log_Destroy", __LINE__);
  return 0;
}

int Common_Log_SetLevel(Common_LogHandle hLog, unsigned uLevel) {
  if (hLog == nullptr) return -1;
  Common_LockGuard tGuard(hLog->hLock);
  hLog->uLevel = uLevel > COMMON_LOG_LEVEL_DEBUG ? COMMON_LOG_LEVEL_DEBUG : uLevel;
  return 0;
}

Common_LogHandle Common_Log_Default(void) {
  Common_LogHandle hLog = g_hLogDefault.load();
  if (hLog != nullptr) return hLog;
  char szName[128];
  const char* pszName = Common_GetProcName(szName, sizeof(szName));
  Common_LogHandle hNew = nullptr;
  if (Common_Log_Create(&hNew, pszName != nullptr ? pszName : "Default", COMMON_LOG_LEVEL_ERROR) != 0) return nullptr;
  // Two first callers at once: one logger wins, the other is released.
  Common_LogHandle hExpected = nullptr;
  if (!g_hLogDefault.compare_exchange_strong(hExpected, hNew)) {
    Common_Log_Destroy(&hNew);
    return hExpected;
  }
  return hNew;
}

void Common_Log_SetDefault(Common_LogHandle hLog) {
  Common_LogHandle hOld = g_hLogDefault.exchange(hLog);
  if (hOld != nullptr && hOld != hLog) Common_Log_Destroy(&hOld);
}

void Common_Log_SetSyslog(Common_Log_SyslogFn pfn) { g_pfnLogSyslog.store(pfn != nullptr ? pfn : static_Log_Syslog); }

void Common_Log_Print(Common_LogHandle hLog, unsigned uLevel, int nLine, const char* pszFunc, const char* pszTag,
                      const char* pszFormat, ...) {
  if (hLog == nullptr || uLevel > hLog->uLevel) return;
  Common_LockGuard tGuard(hLog->hLock);
  memset(hLog->szLine, 0, sizeof(hLog->szLine));

  int64_t nNow = 0;
  uint32_t uMs = 0;
  Common_GetTick(&nNow, &uMs);
  char szThread[17] = {0};
  prctl(PR_GET_NAME, szThread, 0, 0, 0);
  long nTid = syscall(SYS_gettid);
  int nPrefix = snprintf(hLog->szLine, kLogPrefixMax + 1,
                         "%s(%06d.%03d) - [%s] [%s:%ld] %s/%-3d: ", pszTag != nullptr ? pszTag : "",
                         static_cast<int>(nNow - hLog->nCreated), static_cast<int>(uMs), hLog->szName, szThread, nTid,
                         pszFunc != nullptr ? pszFunc : "", nLine);
  if (nPrefix < 0) nPrefix = 0;
  if (static_cast<size_t>(nPrefix) > kLogPrefixMax) nPrefix = static_cast<int>(kLogPrefixMax);

  va_list tArgs;
  va_start(tArgs, pszFormat);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  vsnprintf(hLog->szLine + nPrefix, kLogLineMax + 1 - static_cast<size_t>(nPrefix), pszFormat, tArgs);
#pragma GCC diagnostic pop
  va_end(tArgs);

  g_pfnLogSyslog.load()(hLog->szLine);

  Common_DateTime tDate;
  Common_GetDate(&tDate);
  // One text, so that it keeps its place behind the request prints handed
  // to the console writer before it.
  char szOut[kLogOutSize];
  int nOut = snprintf(szOut, sizeof(szOut), "%s%02d-%02d %02d:%02d:%02d %s\33[0m", kLogColours[uLevel > 3 ? 3 : uLevel],
                      tDate.uMonth, tDate.uDay, tDate.uHour, tDate.uMinute, tDate.uSecond, hLog->szLine);
  if (nOut <= 0) return;
  size_t nLen = static_cast<size_t>(nOut) < sizeof(szOut) ? static_cast<size_t>(nOut) : sizeof(szOut) - 1;
  Common_Console_Print(szOut, nLen);
}
