// Block buffering, padding, output and file reading shared by every digest.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "message/digest_internal.h"

// Cuts a byte stream into whole blocks for a compression function the caller passes in, closes the
// message with padding, and writes the result as raw bytes or hex text. Between feeds aBuf holds
// the tail that did not fill a block, so nFill stays below DIGEST_BLOCK_SIZE; padding relies on
// this for room for its marker byte. Padding must follow the last feed, and the state words are
// final only after it. The file reader knows no digest: it hands each piece to a callback.
void Digest_Feed(DigestBlocks* pBlocks, uint32_t* pState, Digest_CompressFn pfnCompress, const unsigned char* pData,
                 size_t nLen) {
  pBlocks->nBytes += nLen;
  // With 60 bytes held and 10 arriving, 4 complete the 64-byte block and the other 6 become the
  // new tail below.
  if (pBlocks->nFill > 0) {
    size_t nTake = DIGEST_BLOCK_SIZE - pBlocks->nFill;
    if (nTake > nLen) nTake = nLen;
    memcpy(pBlocks->aBuf + pBlocks->nFill, pData, nTake);
    pBlocks->nFill += static_cast<uint32_t>(nTake);
    pData += nTake;
    nLen -= nTake;
    if (pBlocks->nFill < DIGEST_BLOCK_SIZE) return;
    pfnCompress(pState, pBlocks->aBuf, 1);
    pBlocks->nFill = 0;
  }
  // Whole blocks straight from the caller's bytes, no copy.
  size_t nWhole = nLen / DIGEST_BLOCK_SIZE;
  if (nWhole > 0) {
    pfnCompress(pState, pData, nWhole);
    pData += nWhole * DIGEST_BLOCK_SIZE;
    nLen -= nWhole * DIGEST_BLOCK_SIZE;
  }
  if (nLen > 0) {
    memcpy(pBlocks->aBuf, pData, nLen);
    pBlocks->nFill = static_cast<uint32_t>(nLen);
  }
}

void Digest_Pad(DigestBlocks* pBlocks, uint32_t* pState, Digest_CompressFn pfnCompress, bool bBigEndianLength) {
  // Taken from the message count alone; the marker and zeros added below are not part of the
  // length.
  uint64_t nBits = pBlocks->nBytes * 8;
  uint32_t nFill = pBlocks->nFill;
  pBlocks->aBuf[nFill++] = 0x80;
  // With 55 bytes held the marker makes 56 and the length still fits; with 56 it makes 57, so this
  // block is zero-filled and compressed, and the length goes into a second one.
  if (nFill > DIGEST_BLOCK_SIZE - DIGEST_LENGTH_FIELD) {
    memset(pBlocks->aBuf + nFill, 0, DIGEST_BLOCK_SIZE - nFill);
    pfnCompress(pState, pBlocks->aBuf, 1);
    nFill = 0;
  }
  memset(pBlocks->aBuf + nFill, 0, DIGEST_BLOCK_SIZE - DIGEST_LENGTH_FIELD - nFill);
  unsigned char* pLen = pBlocks->aBuf + DIGEST_BLOCK_SIZE - DIGEST_LENGTH_FIELD;
  for (int i = 0; i < DIGEST_LENGTH_FIELD; i++) {
    int nShift = bBigEndianLength ? 8 * (DIGEST_LENGTH_FIELD - 1 - i) : 8 * i;
    pLen[i] = static_cast<unsigned char>(nBits >> nShift);
  }
  pfnCompress(pState, pBlocks->aBuf, 1);
  pBlocks->nFill = 0;
}

void Digest_StoreWords(const uint32_t* pState, int nWords, bool bBigEndian, unsigned char* pOut) {
  for (int w = 0; w < nWords; w++) {
    for (int i = 0; i < 4; i++) {
      int nShift = bBigEndian ? 8 * (3 - i) : 8 * i;
      pOut[4 * w + i] = static_cast<unsigned char>(pState[w] >> nShift);
    }
  }
}

void Digest_Output(const unsigned char* pDigest, int nSize, unsigned char* pRaw, char* pszHex) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  if (pRaw != nullptr) memcpy(pRaw, pDigest, static_cast<size_t>(nSize));
  if (pszHex != nullptr) {
    for (int i = 0; i < nSize; i++) {
      pszHex[2 * i] = kHexDigits[pDigest[i] >> 4];
      pszHex[2 * i + 1] = kHexDigits[pDigest[i] & 0x0f];
    }
    pszHex[2 * nSize] = '\0';
  }
}

int Digest_ReadFile(const char* pszPath, unsigned char* pBuf, size_t nBufSize,
                    void (*pfnFeed)(void* pCtx, const unsigned char* pData, size_t nLen), void* pCtx) {
  FILE* pFile = fopen(pszPath, "rb");
  if (pFile == nullptr) {
    // Saved because the logging call may change errno, which the caller reads for the cause.
    int nErrno = errno;
    COMMON_LOG_WARN("open %s failed: %s\n", pszPath, strerror(nErrno));
    errno = nErrno;
    return -1;
  }
  int nRet = 0;
  int nErrno = 0;
  for (;;) {
    size_t nGot = fread(pBuf, 1, nBufSize, pFile);
    if (nGot > 0) pfnFeed(pCtx, pBuf, nGot);
    // A full buffer says nothing about the end: a file of exactly one buffer takes a second read
    // that returns 0.
    if (nGot == nBufSize) continue;
    if (!ferror(pFile)) break;  // the end of the file
    // A signal during a read of a pipe or FIFO is not the end of the data.
    if (errno == EINTR) {
      // The error flag is sticky: left set, it would make the later short read at the end look
      // like a failure.
      clearerr(pFile);
      continue;
    }
    // A failed read is never taken for the end: the digest would be of part of the file.
    nErrno = errno;
    COMMON_LOG_WARN("read %s failed: %s\n", pszPath, strerror(nErrno));
    nRet = -1;
    break;
  }
  fclose(pFile);
  if (nRet != 0) errno = nErrno;
  return nRet;
}
