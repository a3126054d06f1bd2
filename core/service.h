// Start-up and the main loop of the update service, and the service record
// that the TCP server and the UDP service share.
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

struct JsonNode;
struct ModuleClient;  // one request connection, handed to the callback
struct UdpPartMsg;    // a fragmented UDP request being assembled

constexpr int32_t kUpdateServicePort = 10008;  // TCP and UDP
constexpr int kServiceInterfaceCount = 5;      // listeners: eth0, eth1, wlan0, ppp0, lo
constexpr int kUdpPartsMax = 8;                // fragmented requests assembled at once
constexpr const char* kUpdateLoggerName = "Update";
constexpr unsigned kUpdateLoggerLevel = 3;  // debug: every line is emitted
constexpr unsigned kMainLoopSleepSec = 1;   // one pass, plus the time its calls take
constexpr int kMainLoopRecheckPasses = 30;  // listeners re-checked on every 31st pass

// The request callback of both transports: given the connection's record,
// the request tree (the caller's) and where to store the reply tree (the
// caller's afterwards). Returns 0 when it has answered.
typedef int (*Update_RequestFn)(ModuleClient* pClient, JsonNode* pRequest, JsonNode** ppReply, void* pUserData);

// Socket entries and nStop are read by listener threads while the main
// thread writes them, without a lock: each is one atomic word.
struct UpdateService {
  int32_t nTcpPort;
  std::atomic<int32_t> aTcpSock[kServiceInterfaceCount];  // -1: listener not open
  Common_ThreadHandle hTcpThread;                         // accept thread, none until started
  int32_t nUdpPort;
  std::atomic<int32_t> aUdpSock[kServiceInterfaceCount];  // -1: socket not open
  int32_t nBroadcastOn;                                   // broadcast sending switched on once
  Common_ThreadHandle hUdpThread;                         // receive thread, none until started
  std::atomic<int32_t> nStop;                             // non-zero: the accept thread returns
  Update_RequestFn pfnRequest;
  void* pUserData;
  UdpPartMsg* apUdpParts[kUdpPartsMax];
  std::atomic<int32_t> nUdpParts;    // entries of apUdpParts in use (read by tests)
  std::atomic<int32_t> nUdpStop;     // non-zero: the UDP receive thread returns
  std::atomic<int32_t> nUdpRunning;  // 1 while the UDP receive thread runs
};

extern UpdateService g_tUpdateService;

// Zeroes *pService, then sets both ports to 10008 and every socket entry to
// -1. -1 when pService is null.
int Update_Service_Reset(UpdateService* pService);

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
