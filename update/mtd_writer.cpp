#include "update/mtd_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/strings.h"
#include "update/flash_readback.h"

// The request numbers the device's kernel speaks.
static_assert(MEMGETINFO == 0x80204d01, "MEMGETINFO");
static_assert(MEMERASE == 0x40084d02, "MEMERASE");
static_assert(MEMGETBADBLOCK == 0x40084d0b, "MEMGETBADBLOCK");
static_assert(MEMSETBADBLOCK == 0x40084d0c, "MEMSETBADBLOCK");

FlashProgress g_tFlashProgress{{FLASH_STATE_IDLE}, {0}, {0}, {0}, {-1}, {0}, {0}};

namespace {

int static_Os_Open(const char* pszPath, int nFlags) { return open(pszPath, nFlags | O_CLOEXEC); }
int static_Os_Ioctl(int nFd, unsigned long uRequest, void* pArg) { return ioctl(nFd, uRequest, pArg); }
int64_t static_Os_Lseek(int nFd, int64_t nOffset, int nWhence) { return lseek(nFd, nOffset, nWhence); }

const Flash_Os g_tFlashOsReal = {static_Os_Open, static_Os_Ioctl, read, write, static_Os_Lseek, fsync, close};
std::atomic<const Flash_Os*> g_pFlashOs{&g_tFlashOsReal};

// Claims the in-progress guard before the device is open.
constexpr int kFlashFdClaimed = 0;

// Names that the writer's console messages carry (their line marks are in
// common/console_texts.h).
constexpr const char* kWriteMtdName = "Kelu_update_Flash_WriteMtd";
constexpr const char* kWriteFileMtdName = "Kelu_update_Flash_WriteFileMtd";

// Where the image comes from: memory, or the package stream read forward
// (and back, to redo a block that went bad).
struct MtdSource {
  const unsigned char* pImage;
  FILE* pFile;
  uint32_t uFilePos;  // image bytes the stream has passed
};

// Points *ppOut at uLen image bytes from uOffset: in place for memory, read
// into pBuf from the stream. 0 or -1.
int static_Source_Get(MtdSource* pSrc, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf,
                      const unsigned char** ppOut) {
  if (pSrc->pFile == nullptr) {
    *ppOut = pSrc->pImage + uOffset;
    return 0;
  }
  if (uOffset != pSrc->uFilePos) {
    if (fseeko(pSrc->pFile, (off_t)uOffset - (off_t)pSrc->uFilePos, SEEK_CUR) != 0) {
      perror("fseek");
      printf("Failed to seek backwards to recover from write error\n");
      return -1;
    }
    pSrc->uFilePos = uOffset;
  }
  size_t nRead = fread(pBuf, 1, uLen, pSrc->pFile);
  pSrc->uFilePos += (uint32_t)nRead;
  if (nRead != uLen) {
    printf("ReadFile err\n");
    return -1;
  }
  *ppOut = pBuf;
  return 0;
}

// The last, short unit: the rest of the image into the 0xFF-filled buffer.
int static_Source_GetPadded(MtdSource* pSrc, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf, uint32_t uUnit) {
  memset(pBuf, 0xFF, uUnit);
  if (pSrc->pFile == nullptr) {
    memcpy(pBuf, pSrc->pImage + uOffset, uLen);
    return 0;
  }
  const unsigned char* pOut = nullptr;
  return static_Source_Get(pSrc, uOffset, uLen, pBuf, &pOut);
}

// 1 bad, 0 good, -1 the query failed.
int static_Mtd_IsBad(const Flash_Os* pOs, int nFd, uint64_t uOffset) {
  loff_t nOffset = (loff_t)uOffset;
  int nRet = pOs->pfnIoctl(nFd, MEMGETBADBLOCK, &nOffset);
  if (nRet < 0) {
    perror("ioctl(MEMGETBADBLOCK)\n");
    return -1;
  }
  return nRet > 0 ? 1 : 0;
}

void static_Mtd_PauseAfter(uint32_t* puSincePause, uint32_t uBytes) {
  *puSincePause += uBytes;
  if (*puSincePause > kFlashPauseBytes) {
    Common_Sleep(0, kFlashPauseUs);
    *puSincePause = 0;
  }
}

struct MtdWrite {
  const Flash_Os* pOs;
  int nIndex;
  bool bFileForm;
  char szDev[kFlashPathMax];
  int nFd;
  mtd_info_user tInfo;
  unsigned char* pUnitBuf;
  uint32_t uUnit;
  FlashCheck* pCheck;
};

// Erases uCount blocks from uAddr with one MEMERASE. 0, or -1 with the
// fault and the console line naming the block that failed: after a failed
// run the blocks are erased again one at a time, so that the one that fails
// is the one named.
int static_Mtd_EraseRun(MtdWrite* pW, uint32_t uAddr, uint32_t uCount) {
  const uint32_t uEs = pW->tInfo.erasesize;
  erase_info_user tErase = {uAddr, uEs * uCount};
  if (pW->pOs->pfnIoctl(pW->nFd, MEMERASE, &tErase) == 0) return 0;
  for (uint32_t i = 0; uCount > 1 && i < uCount; i++) {
    tErase = {uAddr + i * uEs, uEs};
    if (pW->pOs->pfnIoctl(pW->nFd, MEMERASE, &tErase) != 0) {
      uAddr = tErase.start;
      break;
    }
    if (i + 1 == uCount) return 0;  // the run failed once and not again: every block is erased now
  }
  Flash_CheckFault(pW->pCheck, "erasing %s at offset 0x%x failed: %s", pW->szDev, uAddr, strerror(errno));
  if (!pW->bFileForm) {
    printf("[%s.%d]While erasing blocks 0x%.8x-0x%.8x on %s: %m\n", kWriteMtdName, kConsoleMarkMtdErase, uAddr,
           uAddr + uEs, pW->szDev);
  }
  return -1;
}

// On NAND block by block, each asked first whether it is bad. On NOR the
// blocks up to each pause go in one MEMERASE: the kernel still erases them
// one by one, but one call in place of one per block (4 KiB blocks: 128
// per 512 KiB) took a third of the time on the emulated chip.
int static_Mtd_Erase(MtdWrite* pW, uint32_t uStartPos, uint32_t uEraseLen) {
  const uint32_t uEs = pW->tInfo.erasesize;
  const bool bNand = g_tFlashProgress.bNand.load(std::memory_order_relaxed) != 0;
  g_tFlashProgress.nState.store(FLASH_STATE_ERASING, std::memory_order_relaxed);
  uint32_t uBlocks = (uEraseLen != 0 ? uEraseLen : pW->tInfo.size - uStartPos) / uEs;
  g_tFlashProgress.uEraseBlocks.store(uBlocks, std::memory_order_relaxed);
  g_tFlashProgress.uErased.store(0, std::memory_order_relaxed);
  uint32_t uSincePause = 0;
  uint32_t uAddr = uStartPos;
  for (uint32_t i = 1; i <= uBlocks;) {
    if (bNand) {
      int nBad = static_Mtd_IsBad(pW->pOs, pW->nFd, uAddr);
      if (nBad < 0) return -1;
      if (nBad == 1) {
        fprintf(stderr, "Bad block at %x block(s) from %x will be skipped\n", i, uAddr);
        g_tFlashProgress.uErased.store(i, std::memory_order_relaxed);
        i++;
        uAddr += uEs;
        continue;
      }
    }
    // The blocks until the next pause falls due (one on NAND), the pause
    // coming after the same blocks as when each was erased alone.
    uint32_t uRun = 1;
    while (!bNand && i + uRun <= uBlocks && uSincePause + uRun * uEs <= kFlashPauseBytes) uRun++;
    if (static_Mtd_EraseRun(pW, uAddr, uRun) != 0) return -1;
    i += uRun;
    uAddr += uRun * uEs;
    g_tFlashProgress.uErased.store(i - 1, std::memory_order_relaxed);
    static_Mtd_PauseAfter(&uSincePause, uRun * uEs);
  }
  return 0;
}

// Reports a failed or short write of the unit at uWritten (bytes so far).
void static_Mtd_ReportWrite(const MtdWrite* pW, ssize_t nRet, uint32_t uWritten, uint32_t uUnit, uint32_t uTotal) {
  if (nRet < 0) {
    if (pW->bFileForm) {
      printf("While writing data to 0x%08x-0x%08x on %s\n", uWritten, uWritten + uUnit, pW->szDev);
    } else {
      printf("[%s.%d]While writing data to 0x%08x-0x%08x on %s\n", kWriteMtdName, kConsoleMarkMtdWrite, uWritten,
             uWritten + uUnit, pW->szDev);
    }
  } else if (pW->bFileForm) {
    printf(
        "Short write count returned while writing to x%08x-0x%08x on %s: %d/%d bytes written to flash ret = "
        "%d\n",
        uWritten, uWritten + uUnit, pW->szDev, (int)(uWritten + (uint32_t)nRet), (int)uTotal, (int)nRet);
  } else {
    printf("[%s.%d]Short write count returned while writing to x%08x-0x%08x on %s: %d/%d bytes written to flash\n",
           kWriteMtdName, kConsoleMarkMtdShortWrite, uWritten, uWritten + uUnit, pW->szDev,
           (int)(uWritten + (uint32_t)nRet), (int)uTotal);
  }
}

// Writes the whole image from uStartPos on. On NAND, bad blocks are passed
// over, and a block whose write fails is marked bad and its part of the
// image written again from its start into the next good block.
int static_Mtd_WriteImage(MtdWrite* pW, MtdSource* pSrc, uint32_t uImageSize, uint32_t uStartPos) {
  const Flash_Os* pOs = pW->pOs;
  const bool bNand = g_tFlashProgress.bNand.load(std::memory_order_relaxed) != 0;
  const uint32_t uEs = pW->tInfo.erasesize;
  const uint32_t uPage = pW->tInfo.writesize;
  uint32_t uUnit = bNand ? uPage : (kFlashNorUnitMax / uPage) * uPage;
  if (uUnit == 0) uUnit = uPage;
  pW->uUnit = uUnit;
  pW->pUnitBuf = (unsigned char*)COMMON_MALLOC(uUnit);
  if (pW->pUnitBuf == nullptr) {
    Flash_CheckFault(pW->pCheck, "no memory for the write unit of %s", pW->szDev);
    return -1;
  }
  if (uStartPos != 0) {
    int64_t nPos = pOs->pfnLseek(pW->nFd, uStartPos, SEEK_SET);
    if (nPos != (int64_t)uStartPos) {
      if (pW->bFileForm) {
        printf("While seeking to start of %s: %d\n", pW->szDev, (int)nPos);
      } else {
        printf("[%s.%d]While seeking to start of %s: %d\n", kWriteMtdName, kConsoleMarkMtdSeek, pW->szDev, (int)nPos);
      }
      return -1;
    }
  }
  const uint64_t uDevSize = pW->tInfo.size;
  uint64_t uPos = uStartPos;
  uint32_t uData = 0;  // image bytes placed so far
  uint32_t uSincePause = 0;
  int64_t nDevPos = uStartPos;  // the descriptor's position; -1 when not known
  while (uData < uImageSize && uPos < uDevSize) {
    const uint64_t uBlock = uPos - uPos % uEs;
    if (bNand && uPos == uBlock) {
      // Units never straddle blocks, so one query per block covers them all.
      int nBad = static_Mtd_IsBad(pOs, pW->nFd, uPos);
      if (nBad < 0) return -1;
      if (nBad == 1) {
        fprintf(stderr, pW->bFileForm ? "Bad block from %x will be skipped\n" : "Bad block  from %x will be skipped\n",
                (unsigned)uPos);
        uPos = uBlock + uEs;
        continue;
      }
    }
    const uint32_t uRemain = uImageSize - uData;
    const unsigned char* pUnit = nullptr;
    uint32_t uLen = uUnit;
    uint32_t uWriteLen = uUnit;
    int nGot;
    if (uRemain >= uUnit) {
      nGot = static_Source_Get(pSrc, uData, uUnit, pW->pUnitBuf, &pUnit);
    } else {
      uLen = uRemain;
      uWriteLen = (uRemain + uPage - 1) / uPage * uPage;
      nGot = static_Source_GetPadded(pSrc, uData, uRemain, pW->pUnitBuf, uUnit);
      pUnit = pW->pUnitBuf;
    }
    if (nGot != 0) return -1;
    // A full write leaves the device where the next unit goes: seek only after a jump.
    if ((int64_t)uPos != nDevPos) {
      if (pOs->pfnLseek(pW->nFd, (int64_t)uPos, SEEK_SET) != (int64_t)uPos) return -1;
      nDevPos = (int64_t)uPos;
    }
    ssize_t nRet = pOs->pfnWrite(pW->nFd, pUnit, uWriteLen);
    if (nRet == (ssize_t)uWriteLen) {
      uData += uLen;
      uPos += uWriteLen;
      nDevPos = (int64_t)uPos;
      g_tFlashProgress.uWritten.store(uData, std::memory_order_relaxed);
      static_Mtd_PauseAfter(&uSincePause, uWriteLen);
      continue;
    }
    nDevPos = -1;
    static_Mtd_ReportWrite(pW, nRet, uData, uUnit, uImageSize);
    Flash_CheckFault(pW->pCheck, "writing %s at offset 0x%llx failed: %s", pW->szDev, (unsigned long long)uPos,
                     nRet < 0 ? strerror(errno) : "short write");
    if (!bNand) return -1;
    printf("Marking block at %08lx bad\n", (unsigned long)uPos);
    if (uBlock == 0 && pW->nIndex == 0) return -1;  // the first block of the first partition is never marked
    loff_t nBadAt = (loff_t)uBlock;
    if (pOs->pfnIoctl(pW->nFd, MEMSETBADBLOCK, &nBadAt) != 0) {
      printf("MEMSETBADBLOCK\n");
      return -1;
    }
    // What this block already took goes again, from the block's start, into the next one.
    const uint32_t uBack = (uint32_t)(uPos - uBlock);
    uData -= uBack;
    g_tFlashProgress.uWritten.store(uData, std::memory_order_relaxed);
    uPos = uBlock + uEs;
  }
  if (uData < uImageSize) {
    printf("Data was only partially written due to error\n");
    Flash_CheckFault(pW->pCheck, "%s has too few good blocks: %u of %u bytes written", pW->szDev, uData, uImageSize);
    return -1;
  }
  return 0;
}

// The written range, read back in the writer's layout: units from the start
// offset on, NAND blocks that are bad now (those that were, and those the
// write marked) passed over.
struct MtdReadBack {
  MtdWrite* pW;
  uint32_t uStartPos;
  uint64_t uPos;
};

int static_Mtd_ReadPiece(void* pUser, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf, uint64_t* puDevOffset) {
  MtdReadBack* pRb = (MtdReadBack*)pUser;
  MtdWrite* pW = pRb->pW;
  const Flash_Os* pOs = pW->pOs;
  const uint32_t uEs = pW->tInfo.erasesize;
  if (uOffset == 0) pRb->uPos = pRb->uStartPos;
  const bool bNand = g_tFlashProgress.bNand.load(std::memory_order_relaxed) != 0;
  while (bNand && pRb->uPos % uEs == 0 && pRb->uPos < pW->tInfo.size) {
    const int nBad = static_Mtd_IsBad(pOs, pW->nFd, pRb->uPos);
    if (nBad < 0) return -1;
    if (nBad == 0) break;
    pRb->uPos += uEs;
  }
  if (pRb->uPos + uLen > pW->tInfo.size) return -1;
  if (pOs->pfnLseek(pW->nFd, (int64_t)pRb->uPos, SEEK_SET) != (int64_t)pRb->uPos) return -1;
  for (uint32_t uGot = 0; uGot < uLen;) {
    const ssize_t n = pOs->pfnRead(pW->nFd, pBuf + uGot, uLen - uGot);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    uGot += (uint32_t)n;
  }
  *puDevOffset = pRb->uPos;
  pRb->uPos += uLen;
  return 0;
}

int static_Mtd_SourcePiece(void* pUser, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf,
                           const unsigned char** ppOut) {
  return static_Source_Get((MtdSource*)pUser, uOffset, uLen, pBuf, ppOut);
}

// Without a digest to meet, the device is compared with the image itself
// (memory, or the package stream read again): the same check as the MD5 of
// what was written, without hashing the image twice.
int static_Mtd_CheckWritten(MtdWrite* pW, MtdSource* pSrc, uint32_t uImageSize, uint32_t uStartPos) {
  MtdReadBack tRb = {pW, uStartPos, uStartPos};
  FlashReadBack tCheck = {pW->szDev, uImageSize, pW->uUnit, static_Mtd_ReadPiece, &tRb, static_Mtd_SourcePiece, pSrc};
  return Flash_ReadBackCheck(&tCheck, pW->pCheck);
}

// Opens and checks the device; the guard is already held. 0 or -1.
int static_Mtd_Open(MtdWrite* pW) {
  snprintf(pW->szDev, sizeof(pW->szDev), FLASH_MTD_DEVICE_FMT, pW->nIndex);
  pW->nFd = pW->pOs->pfnOpen(pW->szDev, O_RDWR | O_SYNC);
  if (pW->nFd < 0) {
    printf("Device open err : device = %s, ret = %d\n", pW->szDev, pW->nFd);
    Flash_CheckFault(pW->pCheck, "%s cannot be opened: %s", pW->szDev, strerror(errno));
    return -1;
  }
  g_tFlashProgress.nFd.store(pW->nFd, std::memory_order_relaxed);
  int nRet = pW->pOs->pfnIoctl(pW->nFd, MEMGETINFO, &pW->tInfo);
  if (nRet != 0) {
    printf("This doesn't seem to be a valid MTD flash device :%s ret = %d\n", pW->szDev, nRet);
    Flash_CheckFault(pW->pCheck, "%s is not an MTD device", pW->szDev);
    return -1;
  }
  if (pW->tInfo.type == kFlashTypeNand) {
    g_tFlashProgress.bNand.store(1, std::memory_order_relaxed);
    if (pW->bFileForm) printf(CONSOLE_TEXT_MARK, kWriteFileMtdName, kConsoleMarkMtdFileNand);
  }
  if ((pW->tInfo.type != kFlashTypeNor && pW->tInfo.type != kFlashTypeNand) || pW->tInfo.erasesize == 0 ||
      pW->tInfo.writesize == 0 || pW->tInfo.erasesize % pW->tInfo.writesize != 0) {
    printf("This doesn't seem to be a valid MTD flash device :%s type = %d ret = %d\n", pW->szDev, pW->tInfo.type,
           nRet);
    Flash_CheckFault(pW->pCheck, "%s is MTD type %d, neither NOR nor NAND", pW->szDev, pW->tInfo.type);
    return -1;
  }
  return 0;
}

int static_Mtd_CheckRange(const MtdWrite* pW, uint32_t uImageSize, uint32_t uStartPos, uint32_t uEraseLen) {
  const mtd_info_user& tInfo = pW->tInfo;
  const uint64_t uSize = tInfo.size;
  Flash_CheckFault(pW->pCheck, "%u bytes from offset 0x%x do not fit %s (%u bytes)", uImageSize, uStartPos, pW->szDev,
                   tInfo.size);
  if (uImageSize > uSize) {
    printf("Size %d won't fit into %s : device size = %d\n", (int)uImageSize, pW->szDev, (int)tInfo.size);
    return -1;
  }
  if (uStartPos % tInfo.erasesize != 0 || uStartPos > uSize) {
    printf("Start pos %d won't fit into %s : device size = %d\n", (int)uStartPos, pW->szDev, (int)tInfo.size);
    return -1;
  }
  // The image must fit behind the start offset too, not only in the device.
  if ((uint64_t)uStartPos + uImageSize > uSize) {
    printf("Size %d won't fit into %s : device size = %d\n", (int)uImageSize, pW->szDev, (int)tInfo.size);
    return -1;
  }
  if (uEraseLen % tInfo.erasesize != 0 || (uint64_t)uStartPos + uEraseLen > uSize) {
    printf("Erase pos %d won't fit into %s : device size = %d\n", (int)uEraseLen, pW->szDev, (int)tInfo.size);
    return -1;
  }
  if (pW->pCheck != nullptr) pW->pCheck->szFault[0] = '\0';
  return 0;
}

int static_Mtd_Write(int iMtdBlockNum, MtdSource* pSrc, uint32_t uImageSize, uint32_t uStartPos, uint32_t uEraseLen,
                     FlashCheck* pCheck) {
  const bool bFileForm = pSrc->pFile != nullptr;
  if (pCheck != nullptr) pCheck->szFault[0] = '\0';
  if (bFileForm) printf("[%s.%d] \n", kWriteFileMtdName, kConsoleMarkMtdFileEntry);
  if ((unsigned)iMtdBlockNum > (unsigned)kFlashMtdIndexMax) {
    printf("Param err : iMtdBlockNum = %d\n", iMtdBlockNum);
    Flash_CheckFault(pCheck, "no MTD partition %d to write (0 to %d)", iMtdBlockNum, kFlashMtdIndexMax);
    return -1;
  }
  int nIdle = -1;
  if (!g_tFlashProgress.nFd.compare_exchange_strong(nIdle, kFlashFdClaimed)) {
    printf("Writing now!\n");
    Flash_CheckFault(pCheck, "another flash write is running");
    return -1;
  }
  MtdWrite tW;
  memset(&tW, 0, sizeof(tW));
  tW.pOs = Flash_GetOs();
  tW.nIndex = iMtdBlockNum;
  tW.bFileForm = bFileForm;
  tW.nFd = -1;
  tW.pCheck = pCheck;
  g_tFlashProgress.bNand.store(0, std::memory_order_relaxed);
  g_tFlashProgress.nState.store(FLASH_STATE_OPENING, std::memory_order_relaxed);

  int nResult = -1;
  if (static_Mtd_Open(&tW) == 0 && static_Mtd_CheckRange(&tW, uImageSize, uStartPos, uEraseLen) == 0 &&
      static_Mtd_Erase(&tW, uStartPos, uEraseLen) == 0) {
    g_tFlashProgress.uWritten.store(0, std::memory_order_relaxed);
    g_tFlashProgress.uTotal.store(uImageSize, std::memory_order_relaxed);
    g_tFlashProgress.nState.store(FLASH_STATE_WRITING, std::memory_order_relaxed);
    if (uImageSize == 0) {
      printf("No data to Write\n");
      nResult = 0;
    } else if (static_Mtd_WriteImage(&tW, pSrc, uImageSize, uStartPos) == 0 &&
               static_Mtd_CheckWritten(&tW, pSrc, uImageSize, uStartPos) == 0) {
      g_tFlashProgress.nState.store(FLASH_STATE_CLOSING, std::memory_order_relaxed);
      nResult = 0;
    }
  }
  if (tW.nFd >= 0) tW.pOs->pfnClose(tW.nFd);
  COMMON_FREE(tW.pUnitBuf);
  g_tFlashProgress.nState.store(FLASH_STATE_IDLE, std::memory_order_relaxed);
  g_tFlashProgress.nFd.store(-1, std::memory_order_relaxed);
  return nResult;
}

// Reads a whole small file through the table into a heap text (caller
// releases it); null when it cannot be opened.
char* static_ReadText(const char* pszPath, size_t nMax) {
  const Flash_Os* pOs = Flash_GetOs();
  int nFd = pOs->pfnOpen(pszPath, O_RDONLY);
  if (nFd < 0) return nullptr;
  char* pszText = (char*)COMMON_MALLOC(nMax + 1);
  size_t nLen = 0;
  while (pszText != nullptr && nLen < nMax) {
    ssize_t nRead = pOs->pfnRead(nFd, pszText + nLen, nMax - nLen);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    nLen += (size_t)nRead;
  }
  pOs->pfnClose(nFd);
  if (pszText != nullptr) pszText[nLen] = '\0';
  return pszText;
}

}  // namespace

const Flash_Os* Flash_SetOs(const Flash_Os* pOs) { return g_pFlashOs.exchange(pOs != nullptr ? pOs : &g_tFlashOsReal); }

const Flash_Os* Flash_GetOs(void) { return g_pFlashOs.load(); }

int Flash_GetMtdIndex(const char* pszName) {
  if (pszName == nullptr || pszName[0] == '\0') return -1;
  char* pszText = static_ReadText(FLASH_PROC_MTD, kFlashProcMtdMax);
  if (pszText == nullptr) return -1;
  // Lines: mtd3: 00400000 00001000 "kernel". The name between the quotes
  // must equal pszName: a part of a name never selects a partition.
  const size_t nNameLen = strlen(pszName);
  int nIndex = -1;
  char* pszSave = nullptr;
  for (char* pszLine = strtok_r(pszText, "\n", &pszSave); pszLine != nullptr && nIndex < 0;
       pszLine = strtok_r(nullptr, "\n", &pszSave)) {
    if (strncmp(pszLine, "mtd", 3) != 0) continue;
    char* pszEnd = nullptr;
    long nNum = strtol(pszLine + 3, &pszEnd, 10);
    if (pszEnd == pszLine + 3 || *pszEnd != ':' || nNum < 0) continue;
    const char* pszOpen = strchr(pszLine, '"');
    const char* pszClose = strrchr(pszLine, '"');
    if (pszOpen == nullptr || pszClose == pszOpen) continue;
    if ((size_t)(pszClose - pszOpen - 1) == nNameLen && strncmp(pszOpen + 1, pszName, nNameLen) == 0) {
      nIndex = (int)nNum;
    }
  }
  COMMON_FREE(pszText);
  return nIndex;
}

int Flash_IsNand(void) {
  const Flash_Os* pOs = Flash_GetOs();
  char szDev[kFlashPathMax];
  snprintf(szDev, sizeof(szDev), FLASH_MTD_DEVICE_FMT, 0);
  int nFd = pOs->pfnOpen(szDev, O_RDONLY);
  if (nFd < 0) {
    printf("Device open err : device = %s, ret = %d\n", szDev, nFd);
    return 0;
  }
  mtd_info_user tInfo;
  memset(&tInfo, 0, sizeof(tInfo));
  int nRet = pOs->pfnIoctl(nFd, MEMGETINFO, &tInfo);
  pOs->pfnClose(nFd);
  if (nRet != 0) {
    printf("This doesn't seem to be a valid MTD flash device :%s ret = %d\n", szDev, nRet);
    return 0;
  }
  return tInfo.type == kFlashTypeNand ? 1 : 0;
}

int Kelu_update_Flash_WriteMtd(int iMtdBlockNum, const unsigned char* pImage, uint32_t uImageSize, uint32_t uStartPos,
                               uint32_t uEraseLen, FlashCheck* pCheck) {
  if (pImage == nullptr && uImageSize != 0) {
    printf("Param err : iMtdBlockNum = %d\n", iMtdBlockNum);
    Flash_CheckFault(pCheck, "no image to write");
    return -1;
  }
  MtdSource tSrc = {pImage, nullptr, 0};
  return static_Mtd_Write(iMtdBlockNum, &tSrc, uImageSize, uStartPos, uEraseLen, pCheck);
}

int Kelu_update_Flash_WriteFileMtd(int iMtdBlockNum, FILE* pFile, uint32_t uImageSize, uint32_t uStartPos,
                                   uint32_t uEraseLen, FlashCheck* pCheck) {
  if (pFile == nullptr) {
    printf("Param err : iMtdBlockNum = %d\n", iMtdBlockNum);
    Flash_CheckFault(pCheck, "no image to write");
    return -1;
  }
  MtdSource tSrc = {nullptr, pFile, 0};
  const int nRet = static_Mtd_Write(iMtdBlockNum, &tSrc, uImageSize, uStartPos, uEraseLen, pCheck);
  // The read-back may have read the image again: leave the stream behind it.
  if (nRet == 0 && tSrc.uFilePos != uImageSize &&
      fseeko(pFile, (off_t)uImageSize - (off_t)tSrc.uFilePos, SEEK_CUR) != 0) {
    return -1;
  }
  return nRet;
}

namespace {

// The factory data is never written: by name, any case, nor through a name
// that resolves to its partition.
int static_Mtd_ResolveName(const char* pszName) {
  if (Common_StrCaseCmp(pszName, FLASH_FACTORY_NAME) == 0) {
    COMMON_TRACE_ERR("partition %s is never written\n", pszName);
    return -1;
  }
  int nIndex = Flash_GetMtdIndex(pszName);
  if (nIndex >= 0 && nIndex == Flash_GetMtdIndex(FLASH_FACTORY_NAME)) {
    COMMON_TRACE_ERR("partition %s is the factory partition (mtd%d), never written\n", pszName, nIndex);
    return -1;
  }
  return nIndex;
}

}  // namespace

namespace {

// A name that resolves to no partition fails in the index writer, which
// says so as for any bad index; the fault names the name.
int static_Mtd_NameFault(int nRet, int nIndex, const char* pszName, FlashCheck* pCheck) {
  if (nIndex < 0) Flash_CheckFault(pCheck, "no MTD partition \"%s\" to write", pszName != nullptr ? pszName : "");
  return nRet;
}

}  // namespace

int Flash_WriteMtd(const char* pszName, const unsigned char* pImage, uint32_t uImageSize, uint32_t uStartPos,
                   uint32_t uEraseLen, FlashCheck* pCheck) {
  const int nIndex = static_Mtd_ResolveName(pszName);
  return static_Mtd_NameFault(Kelu_update_Flash_WriteMtd(nIndex, pImage, uImageSize, uStartPos, uEraseLen, pCheck),
                              nIndex, pszName, pCheck);
}

int Flash_WriteFileMtd(const char* pszName, FILE* pFile, uint32_t uImageSize, uint32_t uStartPos, uint32_t uEraseLen,
                       FlashCheck* pCheck) {
  const int nIndex = static_Mtd_ResolveName(pszName);
  return static_Mtd_NameFault(Kelu_update_Flash_WriteFileMtd(nIndex, pFile, uImageSize, uStartPos, uEraseLen, pCheck),
                              nIndex, pszName, pCheck);
}

int Flash_GetProgress(int* pnStage, int* pnPercent) {
  if (pnStage == nullptr || pnPercent == nullptr) return -1;
  const int32_t nState = g_tFlashProgress.nState.load(std::memory_order_relaxed);
  // 64 bits: bytes written times 100 overflows 32 bits beyond 42 MB.
  const uint64_t uWritten = g_tFlashProgress.uWritten.load(std::memory_order_relaxed);
  const uint64_t uTotal = g_tFlashProgress.uTotal.load(std::memory_order_relaxed);
  if (g_tFlashProgress.bNand.load(std::memory_order_relaxed) != 0) {
    if (nState == FLASH_STATE_IDLE) {
      *pnStage = 0;
      *pnPercent = 100;
      return 0;
    }
    if (uTotal == 0) {
      printf("Write err : totalsize is null\n");
      return -1;
    }
    const uint64_t uShare = uWritten * 100 / uTotal;
    if (uShare < 30) {
      *pnStage = 2;
      *pnPercent = (int)(uShare * 100 / 30);
    } else if (uShare >= 100) {
      *pnStage = 4;
      *pnPercent = 0;
    } else {
      *pnStage = 3;
      *pnPercent = (int)((uShare - 30) * 100 / 70);
    }
    return 0;
  }
  *pnStage = nState;
  switch (nState) {
    case FLASH_STATE_IDLE:
      *pnPercent = 100;
      return 0;
    case FLASH_STATE_ERASING: {
      const uint64_t uBlocks = g_tFlashProgress.uEraseBlocks.load(std::memory_order_relaxed);
      if (uBlocks == 0) {
        printf("Erase err : blocks is null\n");
        return -1;
      }
      *pnPercent = (int)(g_tFlashProgress.uErased.load(std::memory_order_relaxed) * 100ull / uBlocks);
      return 0;
    }
    case FLASH_STATE_WRITING:
      if (uTotal == 0) {
        printf("Write err : totalsize is null\n");
        return -1;
      }
      *pnPercent = (int)(uWritten * 100 / uTotal);
      return 0;
    default:
      *pnPercent = 0;
      return 0;
  }
}
