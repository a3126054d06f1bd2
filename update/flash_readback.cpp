#include "update/flash_readback.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/memory.h"
#include "message/digest.h"
#include "update/mtd_writer.h"

namespace {

void static_Hex(const unsigned char* pMd5, char* pszOut) {
  for (int i = 0; i < COMMON_MD5_DIGEST_SIZE; i++) snprintf(pszOut + 2 * i, 3, "%02x", pMd5[i]);
}

// The MD5 of pPrefix and the whole image as the device holds it. 0 or -1.
int static_DigestDevice(const FlashReadBack* pRb, const FlashCheck* pCheck, unsigned char* pBuf, unsigned char* pMd5) {
  Common_Md5Handle hMd5 = nullptr;
  if (Common_Md5_Create(&hMd5) != 0) return -1;
  if (pCheck != nullptr && pCheck->pDigest != nullptr && pCheck->pPrefix != nullptr && pCheck->uPrefixLen > 0) {
    Common_Md5_Update(hMd5, pCheck->pPrefix, (int)pCheck->uPrefixLen);
  }
  int nRet = 0;
  for (uint32_t uOff = 0; uOff < pRb->uImageSize && nRet == 0; uOff += pRb->uPiece) {
    const uint32_t uLen = pRb->uImageSize - uOff < pRb->uPiece ? pRb->uImageSize - uOff : pRb->uPiece;
    uint64_t uDev = 0;
    nRet = pRb->pfnRead(pRb->pReadUser, uOff, uLen, pBuf, &uDev);
    if (nRet == 0) Common_Md5_Update(hMd5, pBuf, (int)uLen);
  }
  if (nRet == 0) Common_Md5_Final(hMd5, pMd5, nullptr);
  Common_Md5_Destroy(&hMd5);
  return nRet;
}

// Device offset of the first byte that differs from the source, in
// *puDevAt and *puImageAt. 1 found, 0 none, -1 a read failed.
int static_FirstDifference(const FlashReadBack* pRb, unsigned char* pDevBuf, unsigned char* pSrcBuf, uint64_t* puDevAt,
                           uint32_t* puImageAt) {
  for (uint32_t uOff = 0; uOff < pRb->uImageSize; uOff += pRb->uPiece) {
    const uint32_t uLen = pRb->uImageSize - uOff < pRb->uPiece ? pRb->uImageSize - uOff : pRb->uPiece;
    uint64_t uDev = 0;
    const unsigned char* pSrc = nullptr;
    if (pRb->pfnRead(pRb->pReadUser, uOff, uLen, pDevBuf, &uDev) != 0) return -1;
    if (pRb->pfnSource(pRb->pSourceUser, uOff, uLen, pSrcBuf, &pSrc) != 0) return -1;
    if (memcmp(pDevBuf, pSrc, uLen) == 0) continue;  // the library's compare; bytes only where one differs
    for (uint32_t i = 0; i < uLen; i++) {
      if (pDevBuf[i] != pSrc[i]) {
        *puDevAt = uDev + i;
        *puImageAt = uOff + i;
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

void Flash_CheckFault(FlashCheck* pCheck, const char* pszFormat, ...) {
  if (pCheck == nullptr) return;
  va_list ap;
  va_start(ap, pszFormat);
  vsnprintf(pCheck->szFault, sizeof(pCheck->szFault), pszFormat, ap);
  va_end(ap);
}

int Flash_ReadBackCheck(const FlashReadBack* pRb, FlashCheck* pCheck) {
  if (pRb->uImageSize == 0) return 0;
  const unsigned char* pExpected = pCheck != nullptr ? pCheck->pDigest : nullptr;
  unsigned char* pBuf = (unsigned char*)COMMON_MALLOC(pRb->uPiece);
  unsigned char* pSrcBuf = (unsigned char*)COMMON_MALLOC(pRb->uPiece);
  int nRet = -1;
  unsigned char aGot[COMMON_MD5_DIGEST_SIZE];
  if (pBuf == nullptr || pSrcBuf == nullptr) {
    printf("read-back of %s: no memory or nothing to compare with\n", pRb->pszDevice);
    Flash_CheckFault(pCheck, "no memory to read %s back", pRb->pszDevice);
  } else if (pExpected == nullptr) {
    // No digest to meet: the device is compared with the image byte for byte.
    uint64_t uDevAt = 0;
    uint32_t uImageAt = 0;
    const int nFound = static_FirstDifference(pRb, pBuf, pSrcBuf, &uDevAt, &uImageAt);
    if (nFound == 0) {
      nRet = 0;
    } else if (nFound < 0) {
      printf("read-back of %s failed\n", pRb->pszDevice);
      Flash_CheckFault(pCheck, "%s cannot be read back", pRb->pszDevice);
    } else {
      printf("read-back of %s differs at offset 0x%llx (image byte 0x%x)\n", pRb->pszDevice, (unsigned long long)uDevAt,
             uImageAt);
      Flash_CheckFault(pCheck, "%s does not read back what was written: first difference at offset 0x%llx",
                       pRb->pszDevice, (unsigned long long)uDevAt);
    }
  } else if (static_DigestDevice(pRb, pCheck, pBuf, aGot) != 0) {
    printf("read-back of %s failed\n", pRb->pszDevice);
    Flash_CheckFault(pCheck, "%s cannot be read back", pRb->pszDevice);
  } else if (memcmp(aGot, pExpected, sizeof(aGot)) == 0) {
    nRet = 0;
  } else {
    char szGot[COMMON_MD5_HEX_SIZE], szWant[COMMON_MD5_HEX_SIZE];
    static_Hex(aGot, szGot);
    static_Hex(pExpected, szWant);
    uint64_t uDevAt = 0;
    uint32_t uImageAt = 0;
    const int nFound = static_FirstDifference(pRb, pBuf, pSrcBuf, &uDevAt, &uImageAt);
    if (nFound == 1) {
      printf("read-back of %s differs at offset 0x%llx (image byte 0x%x): MD5 %s, expected %s\n", pRb->pszDevice,
             (unsigned long long)uDevAt, uImageAt, szGot, szWant);
      Flash_CheckFault(pCheck, "%s does not read back what was written: first difference at offset 0x%llx",
                       pRb->pszDevice, (unsigned long long)uDevAt);
    } else {
      // The device holds what was read from the package, which is not what
      // the package's digest says: the package changed since its check.
      printf("read-back of %s: MD5 %s, expected %s; the image read from the package gives the same\n", pRb->pszDevice,
             szGot, szWant);
      Flash_CheckFault(pCheck, "%s holds an image whose MD5 %s is not the item's %s", pRb->pszDevice, szGot, szWant);
    }
  }
  COMMON_FREE(pBuf);
  COMMON_FREE(pSrcBuf);
  return nRet;
}
