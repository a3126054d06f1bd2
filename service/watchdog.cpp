#include "service/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "common/log.h"

namespace {
// The request codes of the camera's kernel (32-bit ARM); the same numbers on
// every target this is built for.
static_assert(WDIOC_SETOPTIONS == 0x80045704, "WDIOC_SETOPTIONS");
static_assert(WDIOC_KEEPALIVE == 0x80045705, "WDIOC_KEEPALIVE");
static_assert(WDIOC_SETTIMEOUT == 0xC0045706, "WDIOC_SETTIMEOUT");
static_assert(WDIOC_GETTIMEOUT == 0x80045707, "WDIOC_GETTIMEOUT");
static_assert(WDIOS_DISABLECARD == 1, "WDIOS_DISABLECARD");
static_assert(sizeof(int) == sizeof(int32_t), "the requests take a 32-bit int");

// Close-on-exec: a child started by another thread meanwhile must not keep
// the device open, or the next operation would find it busy.
constexpr int kOpenFlags = O_WRONLY | O_CLOEXEC;

int static_Watchdog_Open(const char* pszPath, int nFlags) { return open(pszPath, nFlags); }
int static_Watchdog_Ioctl(int nFd, unsigned long uRequest, void* pArg) { return ioctl(nFd, uRequest, pArg); }

const Watchdog_Os g_tWatchdogOsReal = {static_Watchdog_Open, static_Watchdog_Ioctl, close};
std::atomic<const Watchdog_Os*> g_pWatchdogOs{&g_tWatchdogOsReal};

// No node, or a node with no driver behind it: the board has no watchdog.
bool static_Watchdog_IsMissing(int nErr) { return nErr == ENOENT || nErr == ENODEV || nErr == ENXIO; }

#define WATCHDOG_LOG_ERR(func, line, ...) \
  Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, line, func, "[ERROR]", __VA_ARGS__)

constexpr int kRequestDone = 0;
constexpr int kRequestNoDevice = 1;

// Opens the device, issues one request and closes it. kRequestDone,
// kRequestNoDevice, or -1 for any other failure. pszConsole, when given, is
// printed as one line when the request fails.
int static_Watchdog_Request(const char* pszFunc, int nLine, const char* pszName, unsigned long uRequest, void* pArg,
                            const char* pszConsole) {
  const Watchdog_Os* pOs = g_pWatchdogOs.load();
  int nFd = pOs->pfnOpen(WATCHDOG_DEVICE, kOpenFlags);
  if (nFd < 0) {
    int nErr = errno;
    if (static_Watchdog_IsMissing(nErr)) return kRequestNoDevice;
    WATCHDOG_LOG_ERR(pszFunc, nLine, "open %s failed: %s\n", WATCHDOG_DEVICE, strerror(nErr));
    return -1;
  }
  int nRet = kRequestDone;
  if (pOs->pfnIoctl(nFd, uRequest, pArg) != 0) {
    int nErr = errno;
    if (pszConsole != nullptr) puts(pszConsole);
    WATCHDOG_LOG_ERR(pszFunc, nLine, "%s on %s failed: %s\n", pszName, WATCHDOG_DEVICE, strerror(nErr));
    nRet = -1;
  }
  if (pOs->pfnClose(nFd) != 0) {
    WATCHDOG_LOG_ERR(pszFunc, nLine, "close %s failed: %s\n", WATCHDOG_DEVICE, strerror(errno));
    nRet = -1;
  }
  return nRet;
}

int static_Watchdog_Result(int nRequest) { return nRequest == kRequestNoDevice ? 0 : nRequest; }
}  // namespace

const Watchdog_Os* Watchdog_SetOs(const Watchdog_Os* pOs) {
  return g_pWatchdogOs.exchange(pOs != nullptr ? pOs : &g_tWatchdogOsReal);
}

int Watchdog_Start(void) {
  const Watchdog_Os* pOs = g_pWatchdogOs.load();
  int nFd = pOs->pfnOpen(WATCHDOG_DEVICE, kOpenFlags);
  if (nFd < 0) {
    int nErr = errno;
    puts("watchdog open failed");
    WATCHDOG_LOG_ERR(__func__, __LINE__, "open %s failed: %s\n", WATCHDOG_DEVICE, strerror(nErr));
    return -1;
  }
  if (pOs->pfnClose(nFd) != 0) {
    WATCHDOG_LOG_ERR(__func__, __LINE__, "close %s failed: %s\n", WATCHDOG_DEVICE, strerror(errno));
    return -1;
  }
  return 0;
}

int Watchdog_Stop(void) {
  int nOption = WDIOS_DISABLECARD;
  return static_Watchdog_Result(
      static_Watchdog_Request(__func__, __LINE__, "WDIOC_SETOPTIONS", WDIOC_SETOPTIONS, &nOption, nullptr));
}

int Watchdog_SetTimeout(int32_t nSeconds) {
  int nTimeout = nSeconds;
  return static_Watchdog_Result(static_Watchdog_Request(__func__, __LINE__, "WDIOC_SETTIMEOUT", WDIOC_SETTIMEOUT,
                                                        &nTimeout, "set watchdog time err"));
}

int Watchdog_GetTimeout(int32_t* pnSeconds) {
  if (pnSeconds == nullptr) {
    puts("get watchdog time err");
    COMMON_LOG_ERR("null result address\n");
    return -1;
  }
  int nTimeout = 0;
  int nRet = static_Watchdog_Request(__func__, __LINE__, "WDIOC_GETTIMEOUT", WDIOC_GETTIMEOUT, &nTimeout,
                                     "get watchdog time err");
  if (nRet == kRequestDone) *pnSeconds = nTimeout;  // untouched when there is no device
  return static_Watchdog_Result(nRet);
}

int Watchdog_Keepalive(void) {
  int nDummy = 0;
  return static_Watchdog_Result(
      static_Watchdog_Request(__func__, __LINE__, "WDIOC_KEEPALIVE", WDIOC_KEEPALIVE, &nDummy, nullptr));
}
