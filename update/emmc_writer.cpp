#include "update/emmc_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/strings.h"
#include "update/flash_readback.h"
#include "update/mtd_writer.h"

namespace {

constexpr const char* kWriteEmmcName = "Kelu_update_Flash_WriteEmmc";
constexpr const char* kWriteFileEmmcName = "Kelu_update_Flash_WriteFileEmmc";
constexpr const char* kIsEmmcName = "Kelu_IsEmmcFlash";

struct EmmcPart {
  const char* pszName;
  int nIndex;
};
// Partition 2 ("factory") is never written.
constexpr EmmcPart kEmmcParts[] = {
    {"uboot", 0}, {"config", 2}, {"kernel", 3}, {"custom", 4}, {"smart", 5},
};

struct EmmcWrite {
  const Flash_Os* pOs;
  int nFd;
  char szDev[kFlashPathMax];
  int iStartPos;
  FlashCheck* pCheck;
  // Where the image comes from, for naming a difference after the read-back.
  const unsigned char* pData;
  FILE* pFile;
  off_t nFileStart;
};

// The checks every write makes first.
// Then the device opened, its capacity taken
// from the block device itself, and the position set. 0 or -1 (closed).
int static_Emmc_Check(int iPartNo, int iWriteSize, int iStartPos) {
  return Kelu_IsEmmcFlash() == 1 && iPartNo >= 0 && iWriteSize >= 0 && iStartPos >= 0 ? 0 : -1;
}

int static_Emmc_Open(EmmcWrite* pW, int iPartNo, int iWriteSize, int iStartPos, const char* pszTag, int nOpenMark) {
  pW->pOs = Flash_GetOs();
  pW->nFd = -1;
  pW->iStartPos = iStartPos;
  char* szDev = pW->szDev;
  snprintf(szDev, sizeof(pW->szDev), EMMC_DEVICE_FMT, iPartNo + 1);
  pW->nFd = pW->pOs->pfnOpen(szDev, O_RDWR);
  if (pW->nFd < 0) {
    Flash_CheckFault(pW->pCheck, "%s cannot be opened: %s", szDev, strerror(errno));
    if (nOpenMark != 0) printf(CONSOLE_TEXT_MARK, pszTag, nOpenMark);
    return -1;
  }
  uint64_t uDisk = 0;
  if (pW->pOs->pfnIoctl(pW->nFd, BLKGETSIZE64, &uDisk) != 0) {
    COMMON_TRACE_ERR("BLKGETSIZE64 of %s failed: %s\n", szDev, strerror(errno));
    Flash_CheckFault(pW->pCheck, "the size of %s is not known: %s", szDev, strerror(errno));
  } else if ((uint64_t)iStartPos + (uint64_t)iWriteSize > uDisk) {
    printf("[update.Error]iPartNo= %d,totalDisk = %lld iStartPos = %d,iWriteSize = %d\n", iPartNo, (long long)uDisk,
           iStartPos, iWriteSize);
    Flash_CheckFault(pW->pCheck, "%d bytes from offset 0x%x do not fit %s (%llu bytes)", iWriteSize, iStartPos, szDev,
                     (unsigned long long)uDisk);
  } else {
    g_tFlashProgress.nState.store(FLASH_STATE_OPENING, std::memory_order_relaxed);
    if (iStartPos == 0 || pW->pOs->pfnLseek(pW->nFd, iStartPos, SEEK_SET) == (int64_t)iStartPos) {
      g_tFlashProgress.uWritten.store(0, std::memory_order_relaxed);
      g_tFlashProgress.uTotal.store((uint32_t)iWriteSize, std::memory_order_relaxed);
      g_tFlashProgress.nState.store(FLASH_STATE_WRITING, std::memory_order_relaxed);
      return 0;
    }
    Flash_CheckFault(pW->pCheck, "%s cannot be positioned at offset 0x%x", szDev, iStartPos);
  }
  pW->pOs->pfnClose(pW->nFd);
  pW->nFd = -1;
  g_tFlashProgress.nState.store(FLASH_STATE_IDLE, std::memory_order_relaxed);
  return -1;
}

// Writes uLen bytes completely, each write continuing where the last one
// stopped. 0, or -1 with the failing write's result (0 or less) in *pnFailed.
int static_Emmc_WriteAll(EmmcWrite* pW, const unsigned char* pData, uint32_t uLen, ssize_t* pnFailed) {
  uint32_t uDone = 0;
  while (uDone < uLen) {
    ssize_t nRet = pW->pOs->pfnWrite(pW->nFd, pData + uDone, uLen - uDone);
    if (nRet < 0 && errno == EINTR) continue;
    if (nRet <= 0) {
      *pnFailed = nRet;
      return -1;
    }
    uDone += (uint32_t)nRet;
    g_tFlashProgress.uWritten.fetch_add((uint32_t)nRet, std::memory_order_relaxed);
  }
  return 0;
}

// The written range, from the device: its data went out at the fsync, and
// the block device's cache is dropped so that the reads reach the device.
int static_Emmc_ReadPiece(void* pUser, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf, uint64_t* puDevOffset) {
  EmmcWrite* pW = (EmmcWrite*)pUser;
  const int64_t nAt = (int64_t)pW->iStartPos + uOffset;
  if (pW->pOs->pfnLseek(pW->nFd, nAt, SEEK_SET) != nAt) return -1;
  for (uint32_t uGot = 0; uGot < uLen;) {
    const ssize_t n = pW->pOs->pfnRead(pW->nFd, pBuf + uGot, uLen - uGot);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    uGot += (uint32_t)n;
  }
  *puDevOffset = (uint64_t)nAt;
  return 0;
}

int static_Emmc_SourcePiece(void* pUser, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf,
                            const unsigned char** ppOut) {
  EmmcWrite* pW = (EmmcWrite*)pUser;
  if (pW->pData != nullptr) {
    *ppOut = pW->pData + uOffset;
    return 0;
  }
  if (fseeko(pW->pFile, pW->nFileStart + (off_t)uOffset, SEEK_SET) != 0 || fread(pBuf, 1, uLen, pW->pFile) != uLen) {
    return -1;
  }
  *ppOut = pBuf;
  return 0;
}

// Success only once the data has left the page cache for the device and
// reads back as it should.
int static_Emmc_Close(EmmcWrite* pW, int nResult, uint32_t uSize) {
  if (nResult == 0 && pW->pOs->pfnFsync(pW->nFd) != 0) {
    COMMON_TRACE_ERR("fsync of the partition failed: %s\n", strerror(errno));
    Flash_CheckFault(pW->pCheck, "flushing %s failed: %s", pW->szDev, strerror(errno));
    nResult = -1;
  }
  if (nResult == 0) {
    if (pW->pOs->pfnIoctl(pW->nFd, BLKFLSBUF, nullptr) != 0) {
      COMMON_TRACE_ERR("BLKFLSBUF of %s failed (%s): the read-back may come from memory\n", pW->szDev, strerror(errno));
    }
    const off_t nResume = pW->pFile != nullptr ? ftello(pW->pFile) : 0;
    FlashReadBack tRb = {pW->szDev, uSize, kEmmcPieceBytes, static_Emmc_ReadPiece, pW, static_Emmc_SourcePiece, pW};
    nResult = Flash_ReadBackCheck(&tRb, pW->pCheck);
    if (pW->pFile != nullptr && fseeko(pW->pFile, nResume, SEEK_SET) != 0) nResult = -1;
  }
  pW->pOs->pfnClose(pW->nFd);
  pW->nFd = -1;
  g_tFlashProgress.nState.store(FLASH_STATE_IDLE, std::memory_order_relaxed);
  return nResult;
}

}  // namespace

int Kelu_IsEmmcFlash(void) {
  printf(CONSOLE_TEXT_MARK, kIsEmmcName, kConsoleMarkIsEmmc);
  const Flash_Os* pOs = Flash_GetOs();
  int nFd = pOs->pfnOpen(EMMC_PROC_CMDLINE, O_RDONLY);
  if (nFd < 0) return 0;
  // The whole line, piece by piece; the tail of each piece is kept so that
  // the mark is found across a piece boundary too.
  constexpr size_t kMarkLen = sizeof("blkdevparts=mmcblk") - 1;
  static_assert(kMarkLen < kEmmcCmdlineChunk, "mark longer than a piece");
  char szBuf[kMarkLen + kEmmcCmdlineChunk + 1];
  size_t nKept = 0;
  int bFound = 0;
  while (!bFound) {
    ssize_t nRead = pOs->pfnRead(nFd, szBuf + nKept, kEmmcCmdlineChunk);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    size_t nLen = nKept + (size_t)nRead;
    szBuf[nLen] = '\0';
    if (memmem(szBuf, nLen, EMMC_CMDLINE_MARK, kMarkLen) != nullptr) bFound = 1;
    nKept = nLen < kMarkLen - 1 ? nLen : kMarkLen - 1;
    memmove(szBuf, szBuf + nLen - nKept, nKept);
  }
  pOs->pfnClose(nFd);
  return bFound;
}

int Flash_GetEmmcIndex(const char* pszName) {
  if (pszName == nullptr) return -1;
  for (const EmmcPart& tPart : kEmmcParts) {
    if (Common_StrCaseCmp(pszName, tPart.pszName) == 0) return tPart.nIndex;
  }
  return -1;
}

namespace {

// The checks every write makes first, with the fault for the caller.
int static_Emmc_Refused(int iPartNo, int iWriteSize, int iStartPos, FlashCheck* pCheck) {
  if (pCheck != nullptr) pCheck->szFault[0] = '\0';
  if (static_Emmc_Check(iPartNo, iWriteSize, iStartPos) == 0) return 0;
  Flash_CheckFault(pCheck, "no eMMC partition %d to write (not an eMMC device, or a refused partition)", iPartNo);
  return -1;
}

}  // namespace

int Kelu_update_Flash_WriteEmmc(int iPartNo, const unsigned char* pData, int iWriteSize, int iStartPos,
                                FlashCheck* pCheck) {
  if (pData == nullptr && iWriteSize > 0) return -1;
  if (static_Emmc_Refused(iPartNo, iWriteSize, iStartPos, pCheck) != 0) return -1;
  EmmcWrite tW;
  memset(&tW, 0, sizeof(tW));
  tW.pCheck = pCheck;
  tW.pData = pData;
  if (static_Emmc_Open(&tW, iPartNo, iWriteSize, iStartPos, kWriteEmmcName, 0) != 0) return -1;
  const uint32_t uSize = (uint32_t)iWriteSize;
  uint32_t uDone = 0;
  while (uDone < uSize) {
    uint32_t uPiece = uSize - uDone < kEmmcPieceBytes ? uSize - uDone : kEmmcPieceBytes;
    ssize_t nRet = tW.pOs->pfnWrite(tW.nFd, pData + uDone, uPiece);
    if (nRet < 0 && errno == EINTR) continue;
    if (nRet <= 0) {
      printf(CONSOLE_TEXT_MARK, kWriteEmmcName, kConsoleMarkEmmcWrite);
      Flash_CheckFault(pCheck, "writing %s at offset 0x%x failed: %s", tW.szDev, (unsigned)iStartPos + uDone,
                       nRet < 0 ? strerror(errno) : "nothing written");
      return static_Emmc_Close(&tW, -1, uSize);
    }
    uDone += (uint32_t)nRet;
    g_tFlashProgress.uWritten.store(uDone, std::memory_order_relaxed);
    Common_Sleep(0, kEmmcPauseUs);
  }
  return static_Emmc_Close(&tW, 0, uSize);
}

int Kelu_update_Flash_WriteFileEmmc(int iPartNo, FILE* pFile, int iWriteSize, int iStartPos, FlashCheck* pCheck) {
  if (pFile == nullptr || static_Emmc_Refused(iPartNo, iWriteSize, iStartPos, pCheck) != 0) return -1;
  unsigned char* pBuf = (unsigned char*)COMMON_MALLOC(kEmmcPieceBytes);
  if (pBuf == nullptr) {
    Flash_CheckFault(pCheck, "no memory for the write buffer");
    return -1;
  }
  EmmcWrite tW;
  memset(&tW, 0, sizeof(tW));
  tW.pCheck = pCheck;
  tW.pFile = pFile;
  tW.nFileStart = ftello(pFile);
  if (static_Emmc_Open(&tW, iPartNo, iWriteSize, iStartPos, kWriteFileEmmcName, kConsoleMarkEmmcFileOpen) != 0) {
    COMMON_FREE(pBuf);
    return -1;
  }
  const uint32_t uSize = (uint32_t)iWriteSize;
  uint32_t uDone = 0;
  int nResult = 0;
  while (uDone < uSize) {
    uint32_t uPiece = uSize - uDone < kEmmcPieceBytes ? uSize - uDone : kEmmcPieceBytes;
    size_t nRead = fread(pBuf, 1, uPiece, pFile);
    if (nRead == 0) {
      printf("[%s.%d]nReadLen = %d\n", kWriteFileEmmcName, kConsoleMarkEmmcFileRead, (int)nRead);
      Flash_CheckFault(pCheck, "the package ended after %u of the image's %u bytes", uDone, uSize);
      nResult = -1;
      break;
    }
    ssize_t nFailed = 0;
    if (static_Emmc_WriteAll(&tW, pBuf, (uint32_t)nRead, &nFailed) != 0) {
      printf("[%s.%d] nWriteLen %d\n", kWriteFileEmmcName, kConsoleMarkEmmcFileWrite, (int)nFailed);
      Flash_CheckFault(pCheck, "writing %s near offset 0x%x failed: %s", tW.szDev, (unsigned)iStartPos + uDone,
                       nFailed < 0 ? strerror(errno) : "nothing written");
      nResult = -1;
      break;
    }
    uDone += (uint32_t)nRead;
    Common_Sleep(0, kEmmcPauseUs);
  }
  nResult = static_Emmc_Close(&tW, nResult, uSize);
  COMMON_FREE(pBuf);
  return nResult;
}

int Flash_WriteEmmc(const char* pszName, const unsigned char* pData, int iWriteSize, int iStartPos,
                    FlashCheck* pCheck) {
  return Kelu_update_Flash_WriteEmmc(Flash_GetEmmcIndex(pszName), pData, iWriteSize, iStartPos, pCheck);
}

int Flash_WriteFileEmmc(const char* pszName, FILE* pFile, int iWriteSize, int iStartPos, FlashCheck* pCheck) {
  return Kelu_update_Flash_WriteFileEmmc(Flash_GetEmmcIndex(pszName), pFile, iWriteSize, iStartPos, pCheck);
}
