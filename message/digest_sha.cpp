// SHA-1 and SHA-256 (FIPS 180-4).
#include <string.h>

#include "message/digest_internal.h"

namespace {

// Built from single bytes, so neither alignment nor host order matters: 01 02 03 04 gives
// 0x01020304. The casts come before the shifts because a byte promotes to signed int, where 0x80
// << 24 would reach the sign bit.
inline uint32_t LoadBe32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// For both rotations s must lie in 1 to 31, since a shift by 32 is undefined.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
inline uint32_t Rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

}  // namespace

// Unlike the MD5 form, this reloads pState for each block, as the sums at the end of the loop have
// already updated it.
void Digest_Sha1Compress(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks) {
  for (; nBlocks > 0; nBlocks--, pBlocks += DIGEST_BLOCK_SIZE) {
    uint32_t w[80];
    for (int t = 0; t < 16; t++) w[t] = LoadBe32(pBlocks + 4 * t);
    // Each word depends on earlier ones only, so the array must be filled upwards: w[16] comes
    // from w[13], w[8], w[2] and w[0].
    for (int t = 16; t < 80; t++) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3], e = pState[4];
    for (int t = 0; t < 80; t++) {
      uint32_t f, k;
      if (t < 20) {
        // Choice: the bit of c where b is 1, that of d where b is 0.
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (t < 60) {
        // Majority: a bit is set when at least two of the three have it. For b = 1, c = 0, d = 1
        // it is 0 | (1 & 1) = 1.
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      // Computed before the shift below, which overwrites a and e. The variables then move from e
      // up to b, so each is read before it is replaced.
      uint32_t tmp = Rotl(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = tmp;
    }
    // Adding to the old state, modulo 2^32, chains the blocks; plain assignment would lose what
    // came before.
    pState[0] += a;
    pState[1] += b;
    pState[2] += c;
    pState[3] += d;
    pState[4] += e;
  }
}

namespace {

// One constant per round, used at index t by Digest_Sha256Compress; both values and order are part
// of the algorithm.
constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

}  // namespace

void Digest_Sha256Compress(uint32_t* pState, const unsigned char* pBlocks, size_t nBlocks) {
  for (; nBlocks > 0; nBlocks--, pBlocks += DIGEST_BLOCK_SIZE) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) w[t] = LoadBe32(pBlocks + 4 * t);
    for (int t = 16; t < 64; t++) {
      // The last term is a plain shift, not a third rotation, so its top bits are filled with
      // zeros; the same holds for s1.
      uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      // Unsigned addition wraps modulo 2^32 as the algorithm requires. w[16] uses w[0], w[1], w[9]
      // and w[14].
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];
    uint32_t e = pState[4], f = pState[5], g = pState[6], h = pState[7];
    for (int t = 0; t < 64; t++) {
      // Separate from the s1 and s0 of the schedule: these use three rotations each and work on
      // the running variables.
      uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      uint32_t ch = g ^ (e & (f ^ g));
      // Both sums are taken before the shift, since t1 needs the old h and t2 the old a, b and c.
      uint32_t t1 = h + s1 + ch + kSha256K[t] + w[t];
      uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      uint32_t maj = (a & b) | (c & (a | b));
      uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      // Must run before d takes the value of c: t1 enters the chain twice, here and in a.
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    pState[0] += a;
    pState[1] += b;
    pState[2] += c;
    pState[3] += d;
    pState[4] += e;
    pState[5] += f;
    pState[6] += g;
    pState[7] += h;
  }
}

namespace {

// The one-shot form of the SHA family: a count of 0 is the empty message, a
// negative count or missing bytes are refused rather than digested as empty.
template <typename A>
int Sha_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex) {
  // Null bytes are accepted with a count of 0, because Digest_OneShot then skips Feed and the
  // pointer is never read.
  if (nCount < 0 || (nCount > 0 && pData == nullptr)) return -1;
  Digest_OneShot<A>(pData, nCount, pRaw, pszHex);
  return 0;
}

}  // namespace

// Adds no members: the handle templates use only Algo, tCtx and bFinished of the base.
struct CommonSha1 : DigestState<Sha1Algo> {};
struct CommonSha256 : DigestState<Sha256Algo> {};

const uint32_t kDigestSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
const uint32_t kDigestSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

int Common_Sha1_Create(Common_Sha1Handle* phSha1) { return Digest_Create(phSha1, __func__, __LINE__); }

int Common_Sha1_Update(Common_Sha1Handle hSha1, const void* pData, int nCount) {
  // False makes null bytes with a positive count a no-op that returns 0, where Common_Md5_Update
  // returns -1. The handle must still be unfinished.
  return Digest_Update(hSha1, pData, nCount, false);
}

int Common_Sha1_Final(Common_Sha1Handle hSha1, unsigned char* pRaw, char* pszHex) {
  return Digest_Final(hSha1, pRaw, pszHex);
}

int Common_Sha1_Destroy(Common_Sha1Handle* phSha1) { return Digest_Destroy(phSha1, __func__, __LINE__); }

int Common_Sha1_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex) {
  return Sha_Data<Sha1Algo>(pData, nCount, pRaw, pszHex);
}

int Common_Sha1_File(const char* pszPath, unsigned char* pRaw, char* pszHex) {
  return Digest_File<Sha1Algo>(pszPath, pRaw, pszHex, __func__, __LINE__);
}

// On failure *phSha256 is left as it was, so a caller must go by the return value.
int Common_Sha256_Create(Common_Sha256Handle* phSha256) { return Digest_Create(phSha256, __func__, __LINE__); }

int Common_Sha256_Update(Common_Sha256Handle hSha256, const void* pData, int nCount) {
  return Digest_Update(hSha256, pData, nCount, false);
}

int Common_Sha256_Final(Common_Sha256Handle hSha256, unsigned char* pRaw, char* pszHex) {
  // Marks the handle finished even if both outputs are null; a new message needs a new handle.
  return Digest_Final(hSha256, pRaw, pszHex);
}

int Common_Sha256_Destroy(Common_Sha256Handle* phSha256) { return Digest_Destroy(phSha256, __func__, __LINE__); }

int Common_Sha256_Data(const void* pData, int nCount, unsigned char* pRaw, char* pszHex) {
  return Sha_Data<Sha256Algo>(pData, nCount, pRaw, pszHex);
}

int Common_Sha256_File(const char* pszPath, unsigned char* pRaw, char* pszHex) {
  // __func__ and __LINE__ are expanded here so that the buffer's allocation tag names this
  // function, not the shared template.
  return Digest_File<Sha256Algo>(pszPath, pRaw, pszHex, __func__, __LINE__);
}
