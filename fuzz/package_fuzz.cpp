// Random bytes as an update package, checked in both forms: from a buffer of
// known length and from a file (a memfd) of the same bytes. Both forms must
// agree on the verdict, the fault and the item; a refused package never
// reaches the walk, and every walked item lies inside the bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "update/package.h"

namespace {

struct Bounds {
  const unsigned char* pBegin;
  size_t nSize;
  int nCalls;
};

int static_Fuzz_Item(void* pUser, int /*nIndex*/, uint32_t uOffset, const PackageItemHeader* pItem, FILE* /*pFile*/,
                     const unsigned char* pData) {
  Bounds* pBounds = static_cast<Bounds*>(pUser);
  pBounds->nCalls++;
  const uint64_t uEnd = static_cast<uint64_t>(uOffset) + kPackageItemHeaderSize + pItem->uDataLen;
  if (pData != nullptr && (uEnd > pBounds->nSize || pData != pBounds->pBegin + uOffset + kPackageItemHeaderSize)) {
    abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  // Inputs stay below the first block that the file form reads at once, so
  // both forms see the same bytes for the tables.
  if (nSize > kPackageReadBufSize) return 0;
  static PackageInfo tMem, tFile;
  PackageFault tMemFault = {}, tFileFault = {};
  PackageCheck tCheck = {"CreateTask", nullptr, 0, 0, nullptr};

  Bounds tBounds = {pData, nSize, 0};
  const int nMem = Package_CheckBufferAndWalk(pData, nSize, &tCheck, &tMem, &tMemFault, static_Fuzz_Item, &tBounds);
  if (nMem != 0 && tBounds.nCalls != 0) abort();

  const int nFd = memfd_create("package_fuzz", 0);
  if (nFd < 0) return 0;
  if (nSize > 0 && write(nFd, pData, nSize) != static_cast<ssize_t>(nSize)) {
    close(nFd);
    return 0;
  }
  char szPath[64];
  snprintf(szPath, sizeof szPath, "/proc/self/fd/%d", nFd);
  Bounds tFileBounds = {pData, nSize, 0};
  tCheck.pszOperation = "CreateTaskFile";
  const int nFile = Package_CheckFileAndWalk(szPath, &tCheck, &tFile, &tFileFault, static_Fuzz_Item, &tFileBounds);
  close(nFd);
  if (nFile != 0 && tFileBounds.nCalls != 0) abort();

  // An empty file reads nothing; an empty buffer is too short. Otherwise the
  // two forms are one implementation and must agree.
  if (nSize == 0) return 0;
  if (nMem != nFile || tMemFault.eError != tFileFault.eError || tMemFault.nItem != tFileFault.nItem) abort();
  if (nMem == 0 && (tMem.uTotalLen != tFile.uTotalLen || tBounds.nCalls != tFileBounds.nCalls)) abort();
  return 0;
}
