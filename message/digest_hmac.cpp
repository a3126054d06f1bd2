// HMAC (RFC 2104) over SHA-1 and SHA-256, with the 64-byte block of both.
#include <string.h>

#include "message/digest_internal.h"

namespace {

// Computes a keyed digest with two contexts of one hash: the inner takes the message, the outer
// takes the inner's result. Keying feeds each context one block of the key mixed with its own pad
// byte, so it must come before any message bytes. The templates hold the logic once for both
// hashes, and the public functions only pick the record type. Finishing uses up both contexts, and
// bFinished then blocks further use.
constexpr unsigned char HMAC_INNER_PAD = 0x36;
constexpr unsigned char HMAC_OUTER_PAD = 0x5c;

template <typename H>
void HMac_Key(H* pHMac, const void* pKey, int nKeyLen) {
  using A = typename H::Algo;
  static_assert(A::kDigestSize <= DIGEST_BLOCK_SIZE, "a hashed key must fit the block");
  // The zeros extend a short key to a full block, as the two pads need; they also follow a hashed
  // key, which is shorter than the block.
  unsigned char aKey[DIGEST_BLOCK_SIZE] = {0};
  if (pKey == nullptr || nKeyLen < 0) nKeyLen = 0;
  // A key of 64 bytes is used as it is; one of 65 is replaced by its digest.
  if (nKeyLen > DIGEST_BLOCK_SIZE) {
    typename A::Ctx tCtx;
    A::Init(&tCtx);
    A::Feed(&tCtx, static_cast<const unsigned char*>(pKey), static_cast<size_t>(nKeyLen));
    A::Finish(&tCtx, aKey);
  } else if (nKeyLen > 0) {
    memcpy(aKey, pKey, static_cast<size_t>(nKeyLen));
  }
  unsigned char aPad[DIGEST_BLOCK_SIZE];
  for (int i = 0; i < DIGEST_BLOCK_SIZE; i++) aPad[i] = aKey[i] ^ HMAC_INNER_PAD;
  A::Init(&pHMac->tInner);
  A::Feed(&pHMac->tInner, aPad, DIGEST_BLOCK_SIZE);
  for (int i = 0; i < DIGEST_BLOCK_SIZE; i++) aPad[i] = aKey[i] ^ HMAC_OUTER_PAD;
  A::Init(&pHMac->tOuter);
  A::Feed(&pHMac->tOuter, aPad, DIGEST_BLOCK_SIZE);
  pHMac->bFinished = false;
}

template <typename H>
int HMac_Create(H** phHMac, const void* pKey, int nKeyLen, const char* pszTag, int nLine) {
  if (phHMac == nullptr) return -1;
  H* pHMac = Digest_Alloc<H>(pszTag, nLine);
  if (pHMac == nullptr) return -1;
  // The caller's handle is set only after keying, so a failed create leaves it as it was.
  HMac_Key(pHMac, pKey, nKeyLen);
  *phHMac = pHMac;
  return 0;
}

template <typename H>
int HMac_Update(H* pHMac, const void* pData, int nCount) {
  // A count of 0 is an error here, unlike in the plain SHA update.
  if (pHMac == nullptr || pHMac->bFinished || pData == nullptr || nCount <= 0) return -1;
  H::Algo::Feed(&pHMac->tInner, static_cast<const unsigned char*>(pData), static_cast<size_t>(nCount));
  return 0;
}

template <typename H>
int HMac_Final(H* pHMac, unsigned char* pRaw, char* pszHex) {
  using A = typename H::Algo;
  if (pHMac == nullptr || pHMac->bFinished) return -1;
  unsigned char aDigest[A::kDigestSize];
  A::Finish(&pHMac->tInner, aDigest);
  // The outer context already holds its key block, so it hashes that block followed by the inner
  // digest; aDigest is then reused for the final result.
  A::Feed(&pHMac->tOuter, aDigest, A::kDigestSize);
  A::Finish(&pHMac->tOuter, aDigest);
  // Both contexts have been padded by now, so more data or a second finish would give a wrong
  // digest.
  pHMac->bFinished = true;
  Digest_Output(aDigest, A::kDigestSize, pRaw, pszHex);
  return 0;
}

// The one-call form keys a record on the stack: no allocation to fail.
template <typename H>
int HMac_Data(const void* pKey, int nKeyLen, const void* pData, int nCount, unsigned char* pRaw, char* pszHex) {
  H tHMac;
  HMac_Key(&tHMac, pKey, nKeyLen);
  // An empty message therefore fails here, with neither output written.
  if (HMac_Update(&tHMac, pData, nCount) != 0) return -1;
  return HMac_Final(&tHMac, pRaw, pszHex);
}

}  // namespace

// Completes the type that the public header only declares, so callers handle it by pointer alone.
struct CommonHMacSha1 : HMacState<Sha1Algo> {};
struct CommonHMacSha256 : HMacState<Sha256Algo> {};

int Common_HMacSha1_Create(Common_HMacSha1Handle* phHMac, const void* pKey, int nKeyLen) {
  // The name and line are taken here rather than in the template, so the allocation is tagged with
  // the public function.
  return HMac_Create(phHMac, pKey, nKeyLen, __func__, __LINE__);
}

int Common_HMacSha1_Update(Common_HMacSha1Handle hHMac, const void* pData, int nCount) {
  return HMac_Update(hHMac, pData, nCount);
}

int Common_HMacSha1_Final(Common_HMacSha1Handle hHMac, unsigned char* pRaw, char* pszHex) {
  return HMac_Final(hHMac, pRaw, pszHex);
}

int Common_HMacSha1_Destroy(Common_HMacSha1Handle* phHMac) { return Digest_Destroy(phHMac, __func__, __LINE__); }

int Common_HMacSha1_Data(const void* pKey, int nKeyLen, const void* pData, int nCount, unsigned char* pRaw,
                         char* pszHex) {
  // The record type is named because no argument carries it for the compiler to deduce.
  return HMac_Data<CommonHMacSha1>(pKey, nKeyLen, pData, nCount, pRaw, pszHex);
}

int Common_HMacSha256_Create(Common_HMacSha256Handle* phHMac, const void* pKey, int nKeyLen) {
  return HMac_Create(phHMac, pKey, nKeyLen, __func__, __LINE__);
}

int Common_HMacSha256_Update(Common_HMacSha256Handle hHMac, const void* pData, int nCount) {
  return HMac_Update(hHMac, pData, nCount);
}

int Common_HMacSha256_Final(Common_HMacSha256Handle hHMac, unsigned char* pRaw, char* pszHex) {
  return HMac_Final(hHMac, pRaw, pszHex);
}

int Common_HMacSha256_Destroy(Common_HMacSha256Handle* phHMac) { return Digest_Destroy(phHMac, __func__, __LINE__); }

int Common_HMacSha256_Data(const void* pKey, int nKeyLen, const void* pData, int nCount, unsigned char* pRaw,
                           char* pszHex) {
  return HMac_Data<CommonHMacSha256>(pKey, nKeyLen, pData, nCount, pRaw, pszHex);
}
