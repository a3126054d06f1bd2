#include "message/base64.h"

#include <limits.h>
#include <string.h>

#include "common/log.h"
#include "common/memory.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
// Padding completes a last group of two or three characters: never more.
constexpr int kMaxPad = 2;
// Largest input whose encoded text (plus its terminator) still fits an int.
constexpr int kMaxEncodeCount = (INT_MAX - 4) / 4 * 3;

// Value of an alphabet character, -1 for any other byte.
int static_Base64_Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

char* Common_Base64_Encode(const unsigned char* pBytes, int nCount, int* pnLen) {
  if (pnLen) *pnLen = 0;
  if (!pBytes || nCount < 0) nCount = 0;
  if (nCount > kMaxEncodeCount) {
    COMMON_LOG_ERR("%d bytes are too many to encode\n", nCount);
    return nullptr;
  }
  const int nTextLen = (nCount + 2) / 3 * 4;
  char* pszText = static_cast<char*>(Common_Mem_Malloc(nTextLen + 1, 0, "Common_Base64_Encode", __LINE__));
  if (!pszText) {
    COMMON_LOG_ERR("out of memory for %d characters\n", nTextLen);
    return nullptr;
  }
  int nOut = 0;
  for (int i = 0; i < nCount; i += 3) {
    const int nLeft = nCount - i;
    const unsigned uGroup = (unsigned)pBytes[i] << 16 | (nLeft > 1 ? (unsigned)pBytes[i + 1] << 8 : 0u) |
                            (nLeft > 2 ? (unsigned)pBytes[i + 2] : 0u);
    pszText[nOut++] = kAlphabet[(uGroup >> 18) & 63];
    pszText[nOut++] = kAlphabet[(uGroup >> 12) & 63];
    pszText[nOut++] = nLeft > 1 ? kAlphabet[(uGroup >> 6) & 63] : kPad;
    pszText[nOut++] = nLeft > 2 ? kAlphabet[uGroup & 63] : kPad;
  }
  pszText[nOut] = '\0';
  if (pnLen) *pnLen = nOut;
  return pszText;
}

unsigned char* Common_Base64_Decode(const char* pszText, int nCount, int* pnLen) {
  if (pnLen) *pnLen = 0;
  if (!pszText || nCount < 0) nCount = 0;
  // Every significant character may start a group: size the block for them.
  int nSignificant = 0;
  for (int i = 0; i < nCount; ++i) {
    const unsigned char c = (unsigned char)pszText[i];
    if (c == kPad || static_Base64_Value(c) >= 0) ++nSignificant;
  }
  const long nGroups = (nSignificant + 3L) / 4;
  unsigned char* pOut =
      static_cast<unsigned char*>(Common_Mem_Malloc(nGroups * 3 + 1, 0, "Common_Base64_Decode", __LINE__));
  if (!pOut) {
    COMMON_LOG_ERR("out of memory for %ld groups\n", nGroups);
    return nullptr;
  }
  long nOut = 0;
  unsigned uGroup = 0;
  int nInGroup = 0;
  int nTrailingPad = 0;  // "=" ending the group being read
  for (int i = 0; i < nCount; ++i) {
    const unsigned char c = (unsigned char)pszText[i];
    int nValue = static_Base64_Value(c);
    if (nValue < 0 && c != kPad) continue;
    if (nInGroup == 0) nTrailingPad = 0;
    if (c == kPad) {
      nValue = 0;
      ++nTrailingPad;
    } else {
      nTrailingPad = 0;
    }
    uGroup = uGroup << 6 | (unsigned)nValue;
    if (++nInGroup == 4) {
      pOut[nOut++] = (unsigned char)(uGroup >> 16);
      pOut[nOut++] = (unsigned char)(uGroup >> 8);
      pOut[nOut++] = (unsigned char)uGroup;
      uGroup = 0;
      nInGroup = 0;
    }
  }
  if (nInGroup > 0) {
    // A short last group is completed with zeros and still gives three bytes.
    uGroup <<= 6 * (4 - nInGroup);
    pOut[nOut++] = (unsigned char)(uGroup >> 16);
    pOut[nOut++] = (unsigned char)(uGroup >> 8);
    pOut[nOut++] = (unsigned char)uGroup;
  }
  // Only "=" closing the last group is padding, and at most two of them:
  // "====" or a lone "=" must not drive the length below zero.
  long nLen = nOut - (nTrailingPad > kMaxPad ? kMaxPad : nTrailingPad);
  if (nLen < 0) nLen = 0;
  pOut[nLen] = 0;
  if (pnLen) *pnLen = (int)nLen;
  return pOut;
}
