// applypkg: one update package through the service's task manager, as the
// update worker hands it over, for the tests on the emulated camera.
//   applypkg [--board TYPE] PACKAGE
// Prints "handle=N", then "progress=P" each time the progress changes, then
// "status=S" (0 done, -1 failed, 1 no data) and "ms=N"; exits 0 when the
// task was created and ended with status 0.
#include <stdio.h>
#include <stdlib.h>

#include "common/clock.h"
#include "tools/cli/cli.h"
#include "update/task_manager.h"

namespace {

const char kUsage[] =
    "usage: applypkg [--board TYPE] PACKAGE\n"
    "       applypkg --version\n";
enum Key { kKeyBoard = 1 };
constexpr CliOption kOptions[] = {{"board", kCliValue, kKeyBoard}};
const CliCommand kCommand = {"applypkg", kUsage, kOptions, Cli_Count(kOptions), false, nullptr};

}  // namespace

int main(int argc, char** argv) {
  uint32_t uBoard = 0;
  CliScan tScan;
  Cli_Begin(&tScan, &kCommand, argc, argv);
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
    uBoard = (uint32_t)strtoul(Cli_Value(&tScan), nullptr, 0);
  }
  int nArgs = 0;
  char** apszArgs = Cli_Operands(&tScan, &nArgs);
  if (nArgs != 1) return Cli_Usage(&kCommand, "name one package");
  UpdataSvrMgr* pMgr = GetUpdataItem();
  if (pMgr == nullptr) return 1;
  pMgr->SetDeviceBoardType(uBoard);
  const int64_t nStart = Common_GetTickMs();
  const int nHandle = pMgr->CreateTaskFile(apszArgs[0]);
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
