// Start-up and the main loop of the update service, and the one service
// record (wire/transport.h) that its TCP server and UDP service share.
//
// Start-up creates the process logger "Update", puts the session record and
// the service record into their starting state and creates the shared locks.
// The main thread then turns the main loop, once a second, for ever: it is
// the service's clock. Requests are served on the listener threads.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/lock.h"
#include "common/thread.h"
#include "wire/transport.h"

constexpr const char* kUpdateLoggerName = "Update";
// The program's name in its version line (--version and the start-up line).
constexpr const char* kUpdateProgramName = "update";
constexpr unsigned kUpdateLoggerLevel = 3;  // debug: every line is emitted
constexpr unsigned kMainLoopSleepSec = 1;   // one pass, plus the time its calls take
constexpr int kMainLoopRecheckPasses = 30;  // listeners re-checked on every 31st pass

extern UpdateService g_tUpdateService;

// Start-up, run once before the main loop: the default logger "Update"
// (level 3), the idle session record, the empty device identity and port
// cache, sequence number 0, the session lock and "Update_version_lock", the
// service record. A lock that already exists is kept. Returns 0, or -1 when
// the logger or a lock could not be made (the service runs on regardless:
// the records are static).
int Update_Service_Init(void);

// Opens the listeners of pService that are missing (entry -1), UDP first,
// then TCP, and starts their threads when they are not running; called at
// start-up and by the re-check pass, it only fills gaps. 0, or -1 when either
// start failed (a bad port, a thread that could not be started); callers go
// on regardless and the next re-check tries again.
int Update_Service_Listen(UpdateService* pService);

// One pass of the main loop over pService with its pass counter *pnPass (0
// at first): the forced identity load while the identity is not loaded, one
// sleep of kMainLoopSleepSec, and on the pass that takes the counter above
// kMainLoopRecheckPasses the listener re-check (Update_Service_Listen), which
// resets it to 0; then one step of the update worker (Update_Thread).
// Returns 1 when that pass made the re-check, 0 otherwise, -1 when an
// argument is null.
int Update_Service_Pass(UpdateService* pService, int* pnPass);
