#include "service/service.h"

#include <string.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/version.h"
#include "device/device_info.h"
#include "service/journal.h"
#include "service/resources.h"
#include "service/session.h"
#include "service/worker.h"
#include "wire/tcp_server.h"
#include "wire/udp_server.h"

UpdateService g_tUpdateService;

int Update_Service_Init(void) {
  int nResult = 0;
  Common_LogHandle hLog = nullptr;
  if (Common_Log_Create(&hLog, kUpdateLoggerName, kUpdateLoggerLevel) == 0) {
    Common_Log_SetDefault(hLog);
  } else {
    nResult = -1;
  }

  UpdateInfo_Clear(&g_tUpdatInfo);
  DeviceInfo_Reset();
  g_nUpdateSeq = 0;

  // A lock that exists already (a second start-up in one process) is kept.
  if (g_hUpdatInfoLock == nullptr && Common_Lock_Create(&g_hUpdatInfoLock, nullptr) != 0) {
    COMMON_LOG_ERR("cannot create the session lock\n");
    nResult = -1;
  }
  if (g_hVersionLock == nullptr && Common_Lock_Create(&g_hVersionLock, kVersionLockName) != 0) {
    COMMON_LOG_ERR("cannot create %s\n", kVersionLockName);
    nResult = -1;
  }

  // Before the listeners: a session the last run left without its end is
  // "interrupted" by the time anyone can ask.
  if (Journal_Open(UPDATE_JOURNAL_PATH) != 0) {
    COMMON_LOG_ERR("cannot open the journal %s\n", UPDATE_JOURNAL_PATH);
    nResult = -1;
  }

  Update_Service_Reset(&g_tUpdateService);
  g_tUpdateService.pfnRequest = static_Update_CallFunctions;
  Update_Worker_Install();
  char szVersion[kVersionLineSize];
  Common_VersionLine(kUpdateProgramName, szVersion, sizeof(szVersion));
  COMMON_LOG_INFO("%s: update service started: tcp port %d, udp port %d\n", szVersion, g_tUpdateService.nTcpPort,
                  g_tUpdateService.nUdpPort);
  return nResult;
}

namespace {

int static_Service_VersionLoaded(void) {
  Common_LockGuard tGuard(g_hVersionLock);
  return g_bVersionLoaded;
}

}  // namespace

int Update_Service_Listen(UpdateService* pService) {
  if (pService == nullptr) return -1;
  int nUdp = Update_Udp_Start(pService);
  int nTcp = Update_Tcp_Start(pService);
  return nUdp == 0 && nTcp == 0 ? 0 : -1;
}

int Update_Service_Pass(UpdateService* pService, int* pnPass) {
  if (pService == nullptr || pnPass == nullptr) return -1;
  // Until an accepted reply has loaded the identity, ask for it every pass.
  if (!static_Service_VersionLoaded()) LoadVersion(1);
  int bRecheck = 0;
  ++*pnPass;
  Common_Sleep(kMainLoopSleepSec, 0);
  // The counter is reset only by the re-check, so re-checks are 31 passes apart.
  if (*pnPass > kMainLoopRecheckPasses) {
    Update_Service_Listen(pService);  // a failure is retried at the next re-check
    *pnPass = 0;
    bRecheck = 1;
  }
  Update_Thread();
  return bRecheck;
}
