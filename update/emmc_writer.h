// Raw partition images into the eMMC block devices "/dev/mmcblk0p%d" of a
// device that boots from eMMC, in 512 KiB pieces, feeding the MTD writer's
// progress record (g_tFlashProgress) and using its table of system calls.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "update/mtd_writer.h"

constexpr const char* EMMC_DEVICE_FMT = "/dev/mmcblk0p%d";  // index n is partition n + 1
constexpr const char* EMMC_PROC_CMDLINE = "/proc/cmdline";
constexpr const char* EMMC_CMDLINE_MARK = "blkdevparts=mmcblk";
constexpr uint32_t kEmmcPieceBytes = 0x80000;  // one write: at most 512 KiB
constexpr unsigned kEmmcPauseUs = 10000;       // pause after each piece: 10 ms
constexpr size_t kEmmcCmdlineChunk = 256;      // "/proc/cmdline" is read in pieces of this, to its end

// 1 when the kernel command line holds "blkdevparts=mmcblk", else 0 (also
// when "/proc/cmdline" cannot be read).
int Kelu_IsEmmcFlash(void);

// Index of a partition name (any case): "uboot" 0, "config" 2, "kernel" 3,
// "custom" 4, "smart" 5; -1 for "factory", any other name and null.
int Flash_GetEmmcIndex(const char* pszName);

// Writes iWriteSize bytes of pData at iStartPos of partition device iPartNo
// + 1, has them on the device, and reads them back from it (the page cache
// dropped first) to check them as FlashCheck says (update/mtd_writer.h).
// 0, or -1 when the device is not eMMC, the index or a size is negative,
// the image does not fit the partition (its size as the block device
// reports it), a call fails or the read-back differs (pCheck->szFault).
int Kelu_update_Flash_WriteEmmc(int iPartNo, const unsigned char* pData, int iWriteSize, int iStartPos,
                                FlashCheck* pCheck = nullptr);
// As above, the image read from pFile, which is positioned at its start.
int Kelu_update_Flash_WriteFileEmmc(int iPartNo, FILE* pFile, int iWriteSize, int iStartPos,
                                    FlashCheck* pCheck = nullptr);
// The same by partition name (Flash_GetEmmcIndex); a refused name fails.
int Flash_WriteEmmc(const char* pszName, const unsigned char* pData, int iWriteSize, int iStartPos,
                    FlashCheck* pCheck = nullptr);
int Flash_WriteFileEmmc(const char* pszName, FILE* pFile, int iWriteSize, int iStartPos, FlashCheck* pCheck = nullptr);
