// MD5 (RFC 1321). The compression is unrolled with its constants in line and
// reads the words with memcpy, so it is fast on x86 and safe on ARM, where
// package data need not be aligned.
#include <string.h>

#include "message/digest_internal.h"

namespace {

// MD5 takes its words little-endian, so the bytes 01 02 03 04 must give 0x04030201 on every host.
inline uint32_t LoadLe32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // On a big-endian host the copy gives 0x01020304 for those bytes; the swap turns it into
  // 0x04030201.
  v = __builtin_bswap32(v);
#endif
  return v;
}

// S must lie in 1 to 31: at 0 or 32 one of the shifts would be by the full width, which is
// undefined. Rotl<4>(0x80000001) is 0x10 | 0x8 = 0x18.
template <int S>
inline uint32_t Rotl(uint32_t x) {
  return (x << S) | (x >> (32 - S));
}

// The four round functions, in forms that need the fewest dependent steps:
// F and G as selections, G split in two additions that can run in parallel.
template <int S>
inline void StepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k) {
  // Picks the bit of c where b has a 1 and that of d where b has a 0: with b = 1 the term is d ^ c
  // ^ d = c, with b = 0 it is d.
  a += (d ^ (b & (c ^ d))) + x + k;
  a = Rotl<S>(a) + b;
}
template <int S>
inline void StepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k) {
  // Here d selects: b where its bit is 1, c where it is 0. The two terms never share a set bit, so
  // adding them one after the other equals adding their OR.
  a += (~d & c) + x + k;
  a += d & b;
  a = Rotl<S>(a) + b;
}
template <int S>
inline void StepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k) {
  a += (b ^ c ^ d) + x + k;
  a = Rotl<S>(a) + b;
}
template <int S>
inline void StepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, uint32_t k) {
  a += (c ^ (b | ~d)) + x + k;
  a = Rotl<S>(a) + b;
}

}  // namespace

// The state stays in locals across the blocks and is stored once after the last; with nBlocks 0 it
// comes back unchanged.
void Digest_Md5Compress(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks) {
  uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];
  for (; nBlocks > 0; nBlocks--, pBlocks += DIGEST_BLOCK_SIZE) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = LoadLe32(pBlocks + 4 * i);
    // Kept for the additions after the last round. Each step can be undone when x is known, so
    // without them the whole block could be run backwards.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // The arguments rotate instead of the values: a, d, c, b are updated in turn, and after four
    // steps the names are back in place. Each step reads the result of the one before, so the
    // order is fixed.
    StepF<7>(a, b, c, d, x[0], 0xd76aa478);
    StepF<12>(d, a, b, c, x[1], 0xe8c7b756);
    StepF<17>(c, d, a, b, x[2], 0x242070db);
    StepF<22>(b, c, d, a, x[3], 0xc1bdceee);
    StepF<7>(a, b, c, d, x[4], 0xf57c0faf);
    StepF<12>(d, a, b, c, x[5], 0x4787c62a);
    StepF<17>(c, d, a, b, x[6], 0xa8304613);
    StepF<22>(b, c, d, a, x[7], 0xfd469501);
    StepF<7>(a, b, c, d, x[8], 0x698098d8);
    StepF<12>(d, a, b, c, x[9], 0x8b44f7af);
    StepF<17>(c, d, a, b, x[10], 0xffff5bb1);
    StepF<22>(b, c, d, a, x[11], 0x895cd7be);
    StepF<7>(a, b, c, d, x[12], 0x6b901122);
    StepF<12>(d, a, b, c, x[13], 0xfd987193);
    StepF<17>(c, d, a, b, x[14], 0xa679438e);
    StepF<22>(b, c, d, a, x[15], 0x49b40821);

    // Step i of this round, from 0, takes word (5i + 1) mod 16: 1, 6, 11, then 16 mod 16 = 0.
    StepG<5>(a, b, c, d, x[1], 0xf61e2562);
    StepG<9>(d, a, b, c, x[6], 0xc040b340);
    StepG<14>(c, d, a, b, x[11], 0x265e5a51);
    StepG<20>(b, c, d, a, x[0], 0xe9b6c7aa);
    StepG<5>(a, b, c, d, x[5], 0xd62f105d);
    StepG<9>(d, a, b, c, x[10], 0x02441453);
    StepG<14>(c, d, a, b, x[15], 0xd8a1e681);
    StepG<20>(b, c, d, a, x[4], 0xe7d3fbc8);
    StepG<5>(a, b, c, d, x[9], 0x21e1cde6);
    StepG<9>(d, a, b, c, x[14], 0xc33707d6);
    StepG<14>(c, d, a, b, x[3], 0xf4d50d87);
    StepG<20>(b, c, d, a, x[8], 0x455a14ed);
    StepG<5>(a, b, c, d, x[13], 0xa9e3e905);
    StepG<9>(d, a, b, c, x[2], 0xfcefa3f8);
    StepG<14>(c, d, a, b, x[7], 0x676f02d9);
    StepG<20>(b, c, d, a, x[12], 0x8d2a4c8a);

    // Word (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
    StepH<4>(a, b, c, d, x[5], 0xfffa3942);
    StepH<11>(d, a, b, c, x[8], 0x8771f681);
    StepH<16>(c, d, a, b, x[11], 0x6d9d6122);
    StepH<23>(b, c, d, a, x[14], 0xfde5380c);
    StepH<4>(a, b, c, d, x[1], 0xa4beea44);
    StepH<11>(d, a, b, c, x[4], 0x4bdecfa9);
    StepH<16>(c, d, a, b, x[7], 0xf6bb4b60);
    StepH<23>(b, c, d, a, x[10], 0xbebfbc70);
    StepH<4>(a, b, c, d, x[13], 0x289b7ec6);
    StepH<11>(d, a, b, c, x[0], 0xeaa127fa);
    StepH<16>(c, d, a, b, x[3], 0xd4ef3085);
    StepH<23>(b, c, d, a, x[6], 0x04881d05);
    StepH<4>(a, b, c, d, x[9], 0xd9d4d039);
    StepH<11>(d, a, b, c, x[12], 0xe6db99e5);
    StepH<16>(c, d, a, b, x[15], 0x1fa27cf8);
    StepH<23>(b, c, d, a, x[2], 0xc4ac5665);

    // Word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
    StepI<6>(a, b, c, d, x[0], 0xf4292244);
    StepI<10>(d, a, b, c, x[7], 0x432aff97);
    StepI<15>(c, d, a, b, x[14], 0xab9423a7);
    StepI<21>(b, c, d, a, x[5], 0xfc93a039);
    StepI<6>(a, b, c, d, x[12], 0x655b59c3);
    StepI<10>(d, a, b, c, x[3], 0x8f0ccc92);
    StepI<15>(c, d, a, b, x[10], 0xffeff47d);
    StepI<21>(b, c, d, a, x[1], 0x85845dd1);
    StepI<6>(a, b, c, d, x[8], 0x6fa87e4f);
    StepI<10>(d, a, b, c, x[15], 0xfe2ce6e0);
    StepI<15>(c, d, a, b, x[6], 0xa3014314);
    StepI<21>(b, c, d, a, x[13], 0x4e0811a1);
    StepI<6>(a, b, c, d, x[4], 0xf7537e82);
    StepI<10>(d, a, b, c, x[11], 0xbd3af235);
    StepI<15>(c, d, a, b, x[2], 0x2ad7d2bb);
    StepI<21>(b, c, d, a, x[9], 0xeb86d391);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  pState[0] = a;
  pState[1] = b;
  pState[2] = c;
  pState[3] = d;
}

// The extern declaration in the header gives this const array external linkage, which BlockAlgo
// needs to take it by reference in other files too.
const uint32_t kDigestMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

struct CommonMd5 : DigestState<Md5Algo> {};

int Common_Md5_Create(Common_Md5Handle* phMd5) { return Digest_Create(phMd5, __func__, __LINE__); }

int Common_Md5_Update(Common_Md5Handle hMd5, const void* pData, int nCount) {
  // True makes null bytes with a positive count an error; a count of 0 or less returns 0 before
  // the pointer is looked at.
  return Digest_Update(hMd5, pData, nCount, true);
}

int Common_Md5_Final(Common_Md5Handle hMd5, unsigned char* pRaw, char* pszHex) {
  // Works once per handle: the padding has changed the state, so a later Update or Final returns
  // -1.
  return Digest_Final(hMd5, pRaw, pszHex);
}

// Needs no Final first. The caller's handle becomes null, so destroying it twice returns -1
// instead of freeing twice.
int Common_Md5_Destroy(Common_Md5Handle* phMd5) { return Digest_Destroy(phMd5, __func__, __LINE__); }

int Common_Md5_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex) {
  // Every count below 1 is refused, not only 0: a negative count must not
  // pass for the digest of the empty message.
  if (nCount < 1 || pData == nullptr || (pRaw == nullptr && pszHex == nullptr)) return -1;
  Digest_OneShot<Md5Algo>(pData, nCount, pRaw, pszHex);
  return 0;
}

int Common_Md5_File(const char* pszPath, unsigned char* pRaw, char* pszHex) {
  // An empty file succeeds with the digest of the empty message, although Common_Md5_Data refuses
  // a count of 0.
  return Digest_File<Md5Algo>(pszPath, pRaw, pszHex, __func__, __LINE__);
}
