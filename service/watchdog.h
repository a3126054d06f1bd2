// Hardware watchdog control through the kernel's watchdog device. The device
// is never kept open: every operation opens it write-only, issues one
// request and closes it again.
//
// A missing device (no node, or no driver behind it) is not an error: the
// operations that issue a request return 0 without doing anything, so an
// update runs on a board without a watchdog. Any other failure (a device
// held by another process, a refused request) is logged and returns -1.
#pragma once

#include <stdint.h>

constexpr const char* WATCHDOG_DEVICE = "/dev/watchdog";

// Arms the watchdog: opening the device starts it, and the close does not
// write the magic character that would stop it. 0, or -1 when the device
// cannot be opened (also when it is missing), after "watchdog open failed".
int Watchdog_Start(void);
// Disables the watchdog (WDIOC_SETOPTIONS with WDIOS_DISABLECARD). 0 when
// disabled or when there is no device; -1 when the device is there but could
// not be opened or refused the request, so the watchdog may still be armed.
int Watchdog_Stop(void);
// Sets the time-out in seconds. 0; -1 on failure ("set watchdog time err").
int Watchdog_SetTimeout(int32_t nSeconds);
// Reads the time-out in seconds into *pnSeconds. 0; -1 on failure ("get
// watchdog time err"); pnSeconds must not be null.
int Watchdog_GetTimeout(int32_t* pnSeconds);
// Pings the watchdog. 0; -1 on failure.
int Watchdog_Keepalive(void);

// The system calls under the operations; tests swap them for fakes.
struct Watchdog_Os {
  int (*pfnOpen)(const char* pszPath, int nFlags);
  int (*pfnIoctl)(int nFd, unsigned long uRequest, void* pArg);
  int (*pfnClose)(int nFd);
};
// Installs a table (null restores the real calls); returns the previous one.
const Watchdog_Os* Watchdog_SetOs(const Watchdog_Os* pOs);
