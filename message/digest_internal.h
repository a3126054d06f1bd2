// Shared machinery of the digests, private to message/. Each algorithm is a
// record of its context and three functions (Init, Feed, Finish), one
// template over its compression function; the handle operations, one-shot
// and file digests are written once over that record.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>

#include "common/log.h"
#include "common/memory.h"
#include "message/digest.h"

// MD5, SHA-1 and SHA-256 all work on 64-byte blocks.
constexpr int DIGEST_BLOCK_SIZE = 64;
// Bytes of the message length written at the end of the padding.
constexpr int DIGEST_LENGTH_FIELD = 8;

// Bytes not yet forming a whole block, and the message length so far.
struct DigestBlocks {
  uint64_t nBytes;
  uint32_t nFill;
  unsigned char aBuf[DIGEST_BLOCK_SIZE];
};

// Runs the compression function over nBlocks whole blocks at pBlocks.
typedef void (*Digest_CompressFn)(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks);

void Digest_Feed(DigestBlocks* pBlocks, uint32_t* pState, Digest_CompressFn pfnCompress, const unsigned char* pData,
                 size_t nLen);
// Appends the padding and the bit length (little-endian for MD5, big-endian
// for the SHA family) and compresses the last block or two.
void Digest_Pad(DigestBlocks* pBlocks, uint32_t* pState, Digest_CompressFn pfnCompress, bool bBigEndianLength);
// Writes nWords state words as bytes, in the algorithm's byte order.
void Digest_StoreWords(const uint32_t* pState, int nWords, bool bBigEndian, unsigned char* pOut);
// Copies the raw digest and/or its "%02x" text to the outputs that are given.
void Digest_Output(const unsigned char* pDigest, int nSize, unsigned char* pRaw, char* pszHex);

// Reads pszPath ("rb") in nBufSize pieces through pBuf and hands each to
// pfnFeed. 0 at the end of the file; -1 when it cannot be opened or a read
// fails, with errno telling why.
int Digest_ReadFile(const char* pszPath, unsigned char* pBuf, size_t nBufSize,
                    void (*pfnFeed)(void* pCtx, const unsigned char* pData, size_t nLen), void* pCtx);

// The compression functions and starting states of the three algorithms.
void Digest_Md5Compress(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks);
void Digest_Sha1Compress(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks);
void Digest_Sha256Compress(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks);
extern const uint32_t kDigestMd5Init[4];
extern const uint32_t kDigestSha1Init[5];
extern const uint32_t kDigestSha256Init[8];

// One algorithm: its context (nWords state words and the pending block) and
// three functions (Init, Feed, Finish). The digest is the state words, in
// the algorithm's byte order, which is also that of the length field.
template <int nWords, const uint32_t (&aInit)[nWords], Digest_CompressFn pfnCompress, bool bBigEndian>
struct BlockAlgo {
  static constexpr int kDigestSize = 4 * nWords;
  struct Ctx {
    uint32_t aState[nWords];
    DigestBlocks tBlocks;
  };
  static void Init(Ctx* pCtx) {
    memcpy(pCtx->aState, aInit, sizeof(aInit));
    pCtx->tBlocks.nBytes = 0;
    pCtx->tBlocks.nFill = 0;
  }
  static void Feed(Ctx* pCtx, const unsigned char* pData, size_t nLen) {
    Digest_Feed(&pCtx->tBlocks, pCtx->aState, pfnCompress, pData, nLen);
  }
  static void Finish(Ctx* pCtx, unsigned char* pDigest) {
    Digest_Pad(&pCtx->tBlocks, pCtx->aState, pfnCompress, bBigEndian);
    Digest_StoreWords(pCtx->aState, nWords, bBigEndian, pDigest);
  }
};

using Md5Algo = BlockAlgo<4, kDigestMd5Init, Digest_Md5Compress, false>;
using Sha1Algo = BlockAlgo<5, kDigestSha1Init, Digest_Sha1Compress, true>;
using Sha256Algo = BlockAlgo<8, kDigestSha256Init, Digest_Sha256Compress, true>;
static_assert(Md5Algo::kDigestSize == COMMON_MD5_DIGEST_SIZE, "MD5 digest size");
static_assert(Sha1Algo::kDigestSize == COMMON_SHA1_DIGEST_SIZE, "SHA-1 digest size");
static_assert(Sha256Algo::kDigestSize == COMMON_SHA256_DIGEST_SIZE, "SHA-256 digest size");

// The record behind a plain digest handle.
template <typename A>
struct DigestState {
  using Algo = A;
  typename A::Ctx tCtx;
  bool bFinished;
};

// The record behind an HMAC handle: the inner hash already fed with the key
// xor 0x36, the outer one with the key xor 0x5c.
template <typename A>
struct HMacState {
  using Algo = A;
  typename A::Ctx tInner;
  typename A::Ctx tOuter;
  bool bFinished;
};

// Allocates a handle record under the caller's tag and hands it to pfnInit.
template <typename H>
H* Digest_Alloc(const char* pszTag, int nLine) {
  void* pBlock = Common_Mem_Malloc(static_cast<long>(sizeof(H)), 0, pszTag, nLine);
  if (pBlock == nullptr) {
    Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, nLine, pszTag, "[ERROR]", "out of memory\n");
    return nullptr;
  }
  H* pHandle = new (pBlock) H();
  pHandle->bFinished = false;
  return pHandle;
}

template <typename H>
int Digest_Create(H** phHandle, const char* pszTag, int nLine) {
  if (phHandle == nullptr) return -1;
  H* pHandle = Digest_Alloc<H>(pszTag, nLine);
  if (pHandle == nullptr) return -1;
  H::Algo::Init(&pHandle->tCtx);
  *phHandle = pHandle;
  return 0;
}

// bNullBytesFail: whether null bytes with a positive count are refused (-1)
// or, as the SHA family allows, ignored (0).
template <typename H>
int Digest_Update(H* pHandle, const void* pData, int nCount, bool bNullBytesFail) {
  if (pHandle == nullptr || pHandle->bFinished) return -1;
  if (nCount <= 0) return 0;
  if (pData == nullptr) return bNullBytesFail ? -1 : 0;
  H::Algo::Feed(&pHandle->tCtx, static_cast<const unsigned char*>(pData), static_cast<size_t>(nCount));
  return 0;
}

template <typename H>
int Digest_Final(H* pHandle, unsigned char* pRaw, char* pszHex) {
  if (pHandle == nullptr || pHandle->bFinished) return -1;
  unsigned char aDigest[H::Algo::kDigestSize];
  H::Algo::Finish(&pHandle->tCtx, aDigest);
  pHandle->bFinished = true;
  Digest_Output(aDigest, H::Algo::kDigestSize, pRaw, pszHex);
  return 0;
}

template <typename H>
int Digest_Destroy(H** phHandle, const char* pszTag, int nLine) {
  if (phHandle == nullptr || *phHandle == nullptr) return -1;
  Common_Mem_Free(*phHandle, pszTag, nLine);
  *phHandle = nullptr;
  return 0;
}

// One buffer, on a context of the stack (nCount may be 0).
template <typename A>
void Digest_OneShot(const void* pData, int nCount, unsigned char* pRaw, char* pszHex) {
  typename A::Ctx tCtx;
  A::Init(&tCtx);
  if (nCount > 0) A::Feed(&tCtx, static_cast<const unsigned char*>(pData), static_cast<size_t>(nCount));
  unsigned char aDigest[A::kDigestSize];
  A::Finish(&tCtx, aDigest);
  Digest_Output(aDigest, A::kDigestSize, pRaw, pszHex);
}

// A whole file through one read buffer tagged with the caller's name.
template <typename A>
int Digest_File(const char* pszPath, unsigned char* pRaw, char* pszHex, const char* pszTag, int nLine) {
  if (pszPath == nullptr || (pRaw == nullptr && pszHex == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  unsigned char* pBuf = static_cast<unsigned char*>(Common_Mem_Malloc(COMMON_DIGEST_FILE_BLOCK, 0, pszTag, nLine));
  if (pBuf == nullptr) {
    Common_Log_Print(Common_Log_Default(), COMMON_LOG_LEVEL_ERROR, nLine, pszTag, "[ERROR]", "out of memory\n");
    errno = ENOMEM;
    return -1;
  }
  typename A::Ctx tCtx;
  A::Init(&tCtx);
  auto pfnFeed = [](void* pCtx, const unsigned char* pData, size_t nLen) {
    A::Feed(static_cast<typename A::Ctx*>(pCtx), pData, nLen);
  };
  int nRet = Digest_ReadFile(pszPath, pBuf, COMMON_DIGEST_FILE_BLOCK, pfnFeed, &tCtx);
  int nErrno = errno;
  Common_Mem_Free(pBuf, pszTag, nLine);
  if (nRet != 0) {
    errno = nErrno;
    return -1;
  }
  unsigned char aDigest[A::kDigestSize];
  A::Finish(&tCtx, aDigest);
  Digest_Output(aDigest, A::kDigestSize, pRaw, pszHex);
  return 0;
}
