// applypkg: one update package through the service's task manager, as the
// update worker hands it over, for the tests on the emulated camera.
//   applypkg [--board TYPE] PACKAGE
// Prints "handle=N", then "progress=P" each time the progress changes, then
// "status=S" (0 done, -1 failed, 1 no data) and "ms=N"; exits 0 when the
// task was created and ended with status 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/clock.h"
#include "update/task_manager.h"

int main(int argc, char** argv) {
  uint32_t uBoard = 0;
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "--board") == 0) {
    uBoard = (uint32_t)strtoul(argv[2], nullptr, 0);
    i = 3;
  }
  if (i + 1 != argc) {
    fprintf(stderr, "usage: applypkg [--board TYPE] PACKAGE\n");
    return 2;
  }
  UpdataSvrMgr* pMgr = GetUpdataItem();
  if (pMgr == nullptr) return 1;
  pMgr->SetDeviceBoardType(uBoard);
  const int64_t nStart = Common_GetTickMs();
  const int nHandle = pMgr->CreateTaskFile(argv[i]);
  printf("handle=%d\n", nHandle);
  if (nHandle < 0) return 1;
  int nStatus = UPDATA_STATUS_APPLYING, nLast = -1;
  while (true) {
    int nProgress = 0;
    if (pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress) != 1) break;
    if (nProgress != nLast) printf("progress=%d\n", nProgress);
    nLast = nProgress;
    if (nStatus == UPDATA_STATUS_DONE || nStatus == UPDATA_STATUS_FAILED) break;
    Common_Sleep(0, 20000);
  }
  pMgr->DestroyTask(nHandle);
  printf("status=%d\nms=%lld\n", nStatus, (long long)(Common_GetTickMs() - nStart));
  return nStatus == UPDATA_STATUS_DONE ? 0 : 1;
}
