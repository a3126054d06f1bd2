// Raw partition images into MTD flash ("/dev/mtd%d"), NOR (type 3) and NAND
// (type 4). A write erases the target range block by block (NAND bad blocks
// skipped), then writes the image in units padded with 0xFF; on NAND a block
// whose write fails is marked bad and its data goes to the next good block.
//
// Also here: the progress record shared with the eMMC writer, and the one
// table of system calls under both writers, which tests replace by a fake.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>

constexpr const char* FLASH_MTD_DEVICE_FMT = "/dev/mtd%d";
constexpr const char* FLASH_PROC_MTD = "/proc/mtd";
constexpr const char* FLASH_FACTORY_NAME = "factory";

constexpr int kFlashMtdIndexMax = 5;             // writable MTD devices: 0 .. 5
constexpr uint32_t kFlashNorUnitMax = 0x100000;  // NOR write unit: at most 1 MiB
constexpr uint32_t kFlashPauseBytes = 0x80000;   // pause after this much erased or written
constexpr unsigned kFlashPauseUs = 10000;        // the pause: 10 ms
constexpr size_t kFlashProcMtdMax = 64 * 1024;   // "/proc/mtd" read at most this far
constexpr int kFlashPathMax = 64;

// MTD types of MEMGETINFO the writer takes.
constexpr uint8_t kFlashTypeNor = 3;
constexpr uint8_t kFlashTypeNand = 4;

// Progress states.
enum FlashState : int32_t {
  FLASH_STATE_IDLE = 0,
  FLASH_STATE_OPENING = 1,
  FLASH_STATE_ERASING = 2,
  FLASH_STATE_WRITING = 3,
  FLASH_STATE_CLOSING = 4,
};

// The progress record, one per process. Written by the writer's thread, read
// by status requests on other threads without a lock: hence single atomic
// words (relaxed; each field is meaningful alone).
struct FlashProgress {
  std::atomic<int32_t> nState;         // FlashState
  std::atomic<uint32_t> uWritten;      // bytes of the image written
  std::atomic<uint32_t> uTotal;        // bytes of the image
  std::atomic<int32_t> bNand;          // 1 while the device written (or last written) is NAND
  std::atomic<int32_t> nFd;            // open MTD device while a write runs, else -1
  std::atomic<uint32_t> uEraseBlocks;  // blocks to erase
  std::atomic<uint32_t> uErased;       // blocks erased so far
};
extern FlashProgress g_tFlashProgress;

// The system calls under the MTD and eMMC writers (devices, "/proc/mtd",
// "/proc/cmdline"); tests swap them for an in-process fake flash.
struct Flash_Os {
  int (*pfnOpen)(const char* pszPath, int nFlags);
  int (*pfnIoctl)(int nFd, unsigned long uRequest, void* pArg);
  ssize_t (*pfnRead)(int nFd, void* pBuf, size_t nLen);
  ssize_t (*pfnWrite)(int nFd, const void* pBuf, size_t nLen);
  int64_t (*pfnLseek)(int nFd, int64_t nOffset, int nWhence);
  int (*pfnFsync)(int nFd);
  int (*pfnClose)(int nFd);
};
// Installs a table (null restores the real calls); returns the previous one.
const Flash_Os* Flash_SetOs(const Flash_Os* pOs);
// The table in use.
const Flash_Os* Flash_GetOs(void);

// Every raw write ends with a read-back of the written range (NAND bad
// blocks skipped as the writer skipped them) whose MD5 must be the one the
// caller expects; a write that did not stick fails. The caller may say what
// to expect and learn why a write failed:
constexpr size_t kFlashFaultSize = 224;
struct FlashCheck {
  // The MD5 (16 bytes) that pPrefix and then the image must give, as a
  // package item's digest covers a named item's name before its image;
  // null: the MD5 of the bytes written, computed while writing.
  const unsigned char* pDigest;
  const unsigned char* pPrefix;
  uint32_t uPrefixLen;
  // Out: one line naming the device and the offset of a failed write.
  char szFault[kFlashFaultSize];
};

// Index of the MTD partition named exactly pszName in "/proc/mtd" (the first
// such line), or -1 when there is none or pszName is null or empty.
int Flash_GetMtdIndex(const char* pszName);

// 1 when MTD device 0 is NAND, else 0 (also when it cannot be opened or queried).
int Flash_IsNand(void);

// Writes uImageSize bytes of pImage to MTD device iMtdBlockNum (0 .. 5) at
// uStartPos (a multiple of the erase size) after erasing uEraseLen bytes from
// there (0: to the end of the device), then reads them back (pCheck, above).
// One write at a time in the process. 0, or -1 on any failure (the device
// may then be erased or partly written; pCheck->szFault says why).
int Kelu_update_Flash_WriteMtd(int iMtdBlockNum, const unsigned char* pImage, uint32_t uImageSize, uint32_t uStartPos,
                               uint32_t uEraseLen, FlashCheck* pCheck = nullptr);
// As above, the image read from pFile, which is positioned at its start.
// On success the stream is left just behind the image.
int Kelu_update_Flash_WriteFileMtd(int iMtdBlockNum, FILE* pFile, uint32_t uImageSize, uint32_t uStartPos,
                                   uint32_t uEraseLen, FlashCheck* pCheck = nullptr);
// The same, to the partition named pszName ("/proc/mtd"). A name not found,
// and the factory partition (by name, any case, or by its index), are refused: -1.
int Flash_WriteMtd(const char* pszName, const unsigned char* pImage, uint32_t uImageSize, uint32_t uStartPos,
                   uint32_t uEraseLen, FlashCheck* pCheck = nullptr);
int Flash_WriteFileMtd(const char* pszName, FILE* pFile, uint32_t uImageSize, uint32_t uStartPos, uint32_t uEraseLen,
                       FlashCheck* pCheck = nullptr);

// The current item's stage and percentage from g_tFlashProgress. 0, or -1
// when the share cannot be computed (nothing to erase or to write).
int Flash_GetProgress(int* pnStage, int* pnPercent);
