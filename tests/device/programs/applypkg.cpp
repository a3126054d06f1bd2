// applypkg: one update package through the service's task manager, as the
// update worker hands it over, for the tests on the emulated camera.
//   applypkg [--board TYPE] [--clobber OFFSET] PACKAGE
// Prints "handle=N", then "progress=P" each time the progress changes, then
// "status=S" (0 done, -1 failed, 1 no data) and "ms=N"; exits 0 when the
// task was created and ended with status 0.
// --clobber OFFSET: once a write has covered OFFSET of its device, that
// place is changed on the real device behind the writer's back (on MTD its
// erase block erased again, on a block device the byte there inverted): a
// write that did not stick, for the writer's read-back to find.
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include "common/clock.h"
#include "tools/cli/cli.h"
#include "update/mtd_writer.h"
#include "update/task_manager.h"

namespace {

const char kUsage[] =
    "usage: applypkg [--board TYPE] [--clobber OFFSET] PACKAGE\n"
    "       applypkg --version\n";
enum Key { kKeyBoard = 1, kKeyClobber };
constexpr CliOption kOptions[] = {{"board", kCliValue, kKeyBoard}, {"clobber", kCliValue, kKeyClobber}};
const CliCommand kCommand = {"applypkg", kUsage, kOptions, Cli_Count(kOptions), false, nullptr};

const Flash_Os* g_pRealOs = nullptr;
int64_t g_nClobberAt = -1;  // device offset; -1 once done or never asked

// The byte at the offset inverted through the same descriptor, the file
// position kept. 0 or -1.
int static_InvertByte(int nFd, int64_t nPos, unsigned char uWritten) {
  const unsigned char uOther = (unsigned char)~uWritten;
  const int64_t nKept = g_pRealOs->pfnLseek(nFd, 0, SEEK_CUR);
  if (g_pRealOs->pfnLseek(nFd, nPos, SEEK_SET) != nPos) return -1;
  const ssize_t n = g_pRealOs->pfnWrite(nFd, &uOther, 1);
  return g_pRealOs->pfnLseek(nFd, nKept, SEEK_SET) == nKept && n == 1 ? 0 : -1;
}

// The real write, then the place of the offset changed, the first time a
// write covers it: an MTD device's erase block erased again, a block
// device's byte inverted.
ssize_t static_ClobberingWrite(int nFd, const void* pBuf, size_t nLen) {
  const int64_t nPos = g_pRealOs->pfnLseek(nFd, 0, SEEK_CUR);
  const ssize_t nWritten = g_pRealOs->pfnWrite(nFd, pBuf, nLen);
  if (g_nClobberAt < 0 || nWritten <= 0 || nPos > g_nClobberAt || g_nClobberAt >= nPos + nWritten) return nWritten;
  mtd_info_user tInfo = {};
  if (g_pRealOs->pfnIoctl(nFd, MEMGETINFO, &tInfo) == 0 && tInfo.erasesize > 0) {
    erase_info_user tErase = {(uint32_t)(g_nClobberAt / tInfo.erasesize * tInfo.erasesize), tInfo.erasesize};
    const int nErased = g_pRealOs->pfnIoctl(nFd, MEMERASE, &tErase);
    printf("clobbered 0x%x-0x%x: %d\n", tErase.start, tErase.start + tErase.length, nErased);
  } else {
    const int nRet = static_InvertByte(nFd, g_nClobberAt, ((const unsigned char*)pBuf)[g_nClobberAt - nPos]);
    printf("clobbered 0x%llx-0x%llx: %d\n", (unsigned long long)g_nClobberAt, (unsigned long long)g_nClobberAt + 1,
           nRet);
  }
  g_nClobberAt = -1;
  return nWritten;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t uBoard = 0;
  CliScan tScan;
  Cli_Begin(&tScan, &kCommand, argc, argv);
  for (int nKey; (nKey = Cli_Next(&tScan)) != kCliEnd;) {
    if (nKey == kCliExit) return Cli_ExitStatus(&tScan);
    if (nKey == kKeyBoard) uBoard = (uint32_t)strtoul(Cli_Value(&tScan), nullptr, 0);
    if (nKey == kKeyClobber) g_nClobberAt = (int64_t)strtoull(Cli_Value(&tScan), nullptr, 0);
  }
  int nArgs = 0;
  char** apszArgs = Cli_Operands(&tScan, &nArgs);
  if (nArgs != 1) return Cli_Usage(&kCommand, "name one package");
  UpdataSvrMgr* pMgr = GetUpdataItem();
  if (pMgr == nullptr) return 1;
  pMgr->SetDeviceBoardType(uBoard);
  static Flash_Os tClobbering;
  if (g_nClobberAt >= 0) {
    g_pRealOs = Flash_GetOs();
    tClobbering = *g_pRealOs;
    tClobbering.pfnWrite = static_ClobberingWrite;
    Flash_SetOs(&tClobbering);
  }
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
