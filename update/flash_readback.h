// The check that ends every raw write (MTD and eMMC): the written range is
// read back from the device, in the layout the writer gave it, and its MD5
// compared with what the image should give. On a mismatch a second pass
// compares device and source piece by piece to name the first byte that
// differs. Shared by both writers; the application sees it only through
// FlashCheck (update/mtd_writer.h).
#pragma once

#include <stdint.h>

struct FlashCheck;

// Reads uLen bytes of the written image, from image offset uOffset on, from
// the device into pBuf, and gives the device offset they came from. Calls
// come in image order from offset 0 (a second pass starts at 0 again).
// 0, or -1 when the device cannot be read.
typedef int (*FlashReadPieceFn)(void* pUser, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf,
                                uint64_t* puDevOffset);
// Points *ppOut at uLen bytes of the source image from uOffset (into pBuf
// when they must be read). 0 or -1.
typedef int (*FlashSourceFn)(void* pUser, uint32_t uOffset, uint32_t uLen, unsigned char* pBuf,
                             const unsigned char** ppOut);

// What one read-back needs: the device, the image, and how to reach both.
struct FlashReadBack {
  const char* pszDevice;
  uint32_t uImageSize;
  uint32_t uPiece;  // bytes per device read
  FlashReadPieceFn pfnRead;
  void* pReadUser;
  // The image's bytes: compared with the device when no digest is given,
  // and for naming the first difference.
  FlashSourceFn pfnSource;
  void* pSourceUser;
};

// 0 when the device gives back what pCheck expects (its digest after its
// prefix, or without one the source's bytes); -1 otherwise, with
// a console line and pCheck->szFault (when pCheck is given) naming the
// device and the offset. Uses two buffers of uPiece bytes of its own.
int Flash_ReadBackCheck(const FlashReadBack* pReadBack, FlashCheck* pCheck);

// Writes a one-line fault into pCheck->szFault (when pCheck is given).
void Flash_CheckFault(FlashCheck* pCheck, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
