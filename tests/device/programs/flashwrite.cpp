// flashwrite: the update engine's flash writers, one call per command line,
// for the tests and benchmarks on the emulated camera. Prints "result=N"
// (and "ms=N", the call's wall time, then "pauses=N" and "pause_ms=N", the
// writer's pauses and the time they took); exits 0 when the call returned 0.
//   flashwrite mtd INDEX IMAGE [mem|file] [START ERASE-LEN]
//   flashwrite mtdname NAME IMAGE [mem|file]
//   flashwrite emmc INDEX IMAGE [mem|file] [START]
//   flashwrite emmcname NAME IMAGE [mem|file]
//   flashwrite index NAME          (Flash_GetMtdIndex)
//   flashwrite isnand | isemmc
//   flashwrite time CMD ARGS...    (runs CMD, prints its status and wall time)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "tools/cli/cli.h"
#include "update/emmc_writer.h"
#include "update/mtd_writer.h"

// The writers' pauses (Common_Sleep), counted and timed apart so that a
// benchmark can report the write without them. This program alone is linked
// with --wrap for the function (programs.cmake): the writers run unchanged.
extern "C" void __real__Z12Common_Sleepjj(unsigned uSeconds, unsigned uMicroseconds);

namespace {

int g_nPauses = 0;
int64_t g_nPauseMs = 0;

}  // namespace

extern "C" void __wrap__Z12Common_Sleepjj(unsigned uSeconds, unsigned uMicroseconds) {
  const int64_t nStart = Common_GetTickMs();
  __real__Z12Common_Sleepjj(uSeconds, uMicroseconds);
  g_nPauseMs += Common_GetTickMs() - nStart;
  g_nPauses++;
}

namespace {

const char kUsage[] =
    "usage: flashwrite mtd INDEX IMAGE [mem|file] [START ERASE-LEN]\n"
    "       flashwrite mtdname NAME IMAGE [mem|file]\n"
    "       flashwrite emmc INDEX IMAGE [mem|file] [START]\n"
    "       flashwrite emmcname NAME IMAGE [mem|file]\n"
    "       flashwrite index NAME | isnand | isemmc\n"
    "       flashwrite time CMD ARGS...\n"
    "       flashwrite --version\n";
// The first operand is the call; its arguments (a timed command's options too) follow.
const CliCommand kCommand = {"flashwrite", kUsage, nullptr, 0, true, nullptr};

int static_Usage(void) {
  fputs(kUsage, stderr);
  return kCliExitUsage;
}

// The image, whole in memory (as the service holds a package in memory mode).
unsigned char* static_Load(const char* pszPath, uint32_t* puSize) {
  FILE* pFile = fopen(pszPath, "rb");
  if (pFile == nullptr) return nullptr;
  fseek(pFile, 0, SEEK_END);
  long nSize = ftell(pFile);
  rewind(pFile);
  unsigned char* pData = (unsigned char*)COMMON_MALLOC(nSize > 0 ? nSize : 1);
  if (pData != nullptr && fread(pData, 1, (size_t)nSize, pFile) != (size_t)nSize) {
    COMMON_FREE(pData);
    pData = nullptr;
  }
  fclose(pFile);
  *puSize = (uint32_t)nSize;
  return pData;
}

enum class Target { kMtd, kMtdName, kEmmc, kEmmcName };

int static_Write(Target eTarget, int argc, char** argv) {
  if (argc < 2) return static_Usage();
  const char* pszWhere = argv[0];
  const char* pszImage = argv[1];
  const bool bFile = argc >= 3 && strcmp(argv[2], "file") == 0;
  const uint32_t uStart = argc >= 4 ? (uint32_t)strtoul(argv[3], nullptr, 0) : 0;
  const uint32_t uErase = argc >= 5 ? (uint32_t)strtoul(argv[4], nullptr, 0) : 0;
  const int nIndex = atoi(pszWhere);
  int nResult = -1;
  int64_t nStart = 0;
  if (bFile) {
    FILE* pFile = fopen(pszImage, "rb");
    if (pFile == nullptr) return static_Usage();
    fseek(pFile, 0, SEEK_END);
    uint32_t uSize = (uint32_t)ftell(pFile);
    rewind(pFile);
    nStart = Common_GetTickMs();
    switch (eTarget) {
      case Target::kMtd:
        nResult = Kelu_update_Flash_WriteFileMtd(nIndex, pFile, uSize, uStart, uErase);
        break;
      case Target::kMtdName:
        nResult = Flash_WriteFileMtd(pszWhere, pFile, uSize, 0, 0);
        break;
      case Target::kEmmc:
        nResult = Kelu_update_Flash_WriteFileEmmc(nIndex, pFile, (int)uSize, (int)uStart);
        break;
      case Target::kEmmcName:
        nResult = Flash_WriteFileEmmc(pszWhere, pFile, (int)uSize, 0);
        break;
    }
    fclose(pFile);
  } else {
    uint32_t uSize = 0;
    unsigned char* pData = static_Load(pszImage, &uSize);
    if (pData == nullptr) return static_Usage();
    nStart = Common_GetTickMs();
    switch (eTarget) {
      case Target::kMtd:
        nResult = Kelu_update_Flash_WriteMtd(nIndex, pData, uSize, uStart, uErase);
        break;
      case Target::kMtdName:
        nResult = Flash_WriteMtd(pszWhere, pData, uSize, 0, 0);
        break;
      case Target::kEmmc:
        nResult = Kelu_update_Flash_WriteEmmc(nIndex, pData, (int)uSize, (int)uStart);
        break;
      case Target::kEmmcName:
        nResult = Flash_WriteEmmc(pszWhere, pData, (int)uSize, 0);
        break;
    }
    COMMON_FREE(pData);
  }
  const int64_t nMs = Common_GetTickMs() - nStart;
  fflush(stdout);
  printf("result=%d\nms=%lld\npauses=%d\npause_ms=%lld\n", nResult, (long long)nMs, g_nPauses, (long long)g_nPauseMs);
  return nResult == 0 ? 0 : 1;
}

int static_Time(int argc, char** argv) {
  if (argc < 1) return static_Usage();
  fflush(stdout);
  int64_t nStart = Common_GetTickMs();
  pid_t nPid = fork();
  if (nPid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int nStatus = 0;
  if (nPid < 0 || waitpid(nPid, &nStatus, 0) != nPid) return 1;
  int nCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128;
  printf("status=%d\nms=%lld\n", nCode, (long long)(Common_GetTickMs() - nStart));
  return nCode;
}

}  // namespace

int main(int argc, char** argv) {
  char** apszArgs = nullptr;
  int nArgs = 0;
  int nExit = Cli_ReadOperands(&kCommand, argc, argv, &apszArgs, &nArgs);
  if (nExit >= 0) return nExit;
  if (nArgs < 1) return static_Usage();
  const char* pszOp = apszArgs[0];
  if (strcmp(pszOp, "mtd") == 0) return static_Write(Target::kMtd, nArgs - 1, apszArgs + 1);
  if (strcmp(pszOp, "mtdname") == 0) return static_Write(Target::kMtdName, nArgs - 1, apszArgs + 1);
  if (strcmp(pszOp, "emmc") == 0) return static_Write(Target::kEmmc, nArgs - 1, apszArgs + 1);
  if (strcmp(pszOp, "emmcname") == 0) return static_Write(Target::kEmmcName, nArgs - 1, apszArgs + 1);
  if (strcmp(pszOp, "time") == 0) return static_Time(nArgs - 1, apszArgs + 1);
  int nResult;
  if (strcmp(pszOp, "index") == 0 && nArgs >= 2) {
    nResult = Flash_GetMtdIndex(apszArgs[1]);
  } else if (strcmp(pszOp, "isnand") == 0) {
    nResult = Flash_IsNand();
  } else if (strcmp(pszOp, "isemmc") == 0) {
    nResult = Kelu_IsEmmcFlash();
  } else {
    return static_Usage();
  }
  printf("result=%d\n", nResult);
  return 0;
}
