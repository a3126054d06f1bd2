// Helpers shared by the digest tests: every algorithm behind one table of
// operations, deterministic test bytes, and running a reference tool.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "message/digest.h"

namespace digest_test {

// One plain digest or one keyed HMAC (pKey/nKeyLen ignored by plain ones).
struct DigestOps {
  const char* pszName;     // our tool's name for it
  const char* pszOpenssl;  // "openssl dgst" option
  bool bKeyed;
  int nSize;
  int (*pfnCreate)(void** ph, const void* pKey, int nKeyLen);
  int (*pfnUpdate)(void* h, const void* pData, int nCount);
  int (*pfnFinal)(void* h, unsigned char* pRaw, char* pszHex);
  int (*pfnDestroy)(void** ph);
  int (*pfnData)(const void* pKey, int nKeyLen, const void* pData, int nCount, unsigned char* pRaw, char* pszHex);
  int (*pfnFile)(const char* pszPath, unsigned char* pRaw, char* pszHex);  // null for HMAC
};

#define DIGEST_TEST_PLAIN(NAME, OPT, SIZE, PREFIX, HANDLE)                                                           \
  DigestOps {                                                                                                        \
    NAME, OPT, false, SIZE,                                                                                          \
        [](void** ph, const void*, int) { return PREFIX##_Create(reinterpret_cast<HANDLE*>(ph)); },                  \
        [](void* h, const void* p, int n) { return PREFIX##_Update(static_cast<HANDLE>(h), p, n); },                 \
        [](void* h, unsigned char* r, char* x) { return PREFIX##_Final(static_cast<HANDLE>(h), r, x); },             \
        [](void** ph) { return PREFIX##_Destroy(reinterpret_cast<HANDLE*>(ph)); },                                   \
        [](const void*, int, const void* p, int n, unsigned char* r, char* x) { return PREFIX##_Data(p, n, r, x); }, \
        PREFIX##_File                                                                                                \
  }

#define DIGEST_TEST_HMAC(NAME, OPT, SIZE, PREFIX, HANDLE)                                                       \
  DigestOps {                                                                                                   \
    NAME, OPT, true, SIZE,                                                                                      \
        [](void** ph, const void* k, int nk) { return PREFIX##_Create(reinterpret_cast<HANDLE*>(ph), k, nk); }, \
        [](void* h, const void* p, int n) { return PREFIX##_Update(static_cast<HANDLE>(h), p, n); },            \
        [](void* h, unsigned char* r, char* x) { return PREFIX##_Final(static_cast<HANDLE>(h), r, x); },        \
        [](void** ph) { return PREFIX##_Destroy(reinterpret_cast<HANDLE*>(ph)); },                              \
        [](const void* k, int nk, const void* p, int n, unsigned char* r, char* x) {                            \
          return PREFIX##_Data(k, nk, p, n, r, x);                                                              \
        },                                                                                                      \
        nullptr                                                                                                 \
  }

inline const std::vector<DigestOps>& AllOps() {
  static const std::vector<DigestOps> kOps = {
      DIGEST_TEST_PLAIN("md5", "-md5", COMMON_MD5_DIGEST_SIZE, Common_Md5, Common_Md5Handle),
      DIGEST_TEST_PLAIN("sha1", "-sha1", COMMON_SHA1_DIGEST_SIZE, Common_Sha1, Common_Sha1Handle),
      DIGEST_TEST_PLAIN("sha256", "-sha256", COMMON_SHA256_DIGEST_SIZE, Common_Sha256, Common_Sha256Handle),
      DIGEST_TEST_HMAC("hmac-sha1", "-sha1", COMMON_SHA1_DIGEST_SIZE, Common_HMacSha1, Common_HMacSha1Handle),
      DIGEST_TEST_HMAC("hmac-sha256", "-sha256", COMMON_SHA256_DIGEST_SIZE, Common_HMacSha256, Common_HMacSha256Handle),
  };
  return kOps;
}

inline const DigestOps& Ops(const char* pszName) {
  for (const DigestOps& tOps : AllOps()) {
    if (std::string(tOps.pszName) == pszName) return tOps;
  }
  ADD_FAILURE() << "no digest " << pszName;
  return AllOps()[0];
}

// Deterministic bytes that are not a repeating pattern within a block.
inline std::string TestBytes(size_t nLen, uint32_t uSeed) {
  std::string sOut(nLen, '\0');
  uint32_t x = uSeed * 2654435761u + 1;
  for (size_t i = 0; i < nLen; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    sOut[i] = static_cast<char>(x >> 24);
  }
  return sOut;
}

// Feeds sData through a handle in pieces whose sizes cycle through aPieces.
inline std::string StreamHex(const DigestOps& tOps, const std::string& sKey, const std::string& sData,
                             const std::vector<size_t>& aPieces) {
  void* h = nullptr;
  EXPECT_EQ(0, tOps.pfnCreate(&h, sKey.data(), static_cast<int>(sKey.size())));
  size_t nPos = 0;
  for (size_t i = 0; nPos < sData.size(); i++) {
    size_t nPiece = std::min(aPieces[i % aPieces.size()], sData.size() - nPos);
    EXPECT_EQ(0, tOps.pfnUpdate(h, sData.data() + nPos, static_cast<int>(nPiece)));
    nPos += nPiece;
  }
  char szHex[COMMON_SHA256_HEX_SIZE] = {0};
  EXPECT_EQ(0, tOps.pfnFinal(h, nullptr, szHex));
  EXPECT_EQ(0, tOps.pfnDestroy(&h));
  EXPECT_EQ(nullptr, h);
  return szHex;
}

inline std::string DataHex(const DigestOps& tOps, const std::string& sKey, const std::string& sData) {
  char szHex[COMMON_SHA256_HEX_SIZE] = {0};
  EXPECT_EQ(0, tOps.pfnData(sKey.data(), static_cast<int>(sKey.size()), sData.data(), static_cast<int>(sData.size()),
                            nullptr, szHex));
  return szHex;
}

inline std::string ToHex(const std::string& sBytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string sOut;
  for (unsigned char c : sBytes) {
    sOut += kDigits[c >> 4];
    sOut += kDigits[c & 15];
  }
  return sOut;
}

// Runs a shell command and returns its standard output; *pnStatus gets the
// exit status (-1 when it did not exit normally).
inline std::string RunCommand(const std::string& sCommand, int* pnStatus) {
  std::string sOut;
  FILE* pPipe = popen(sCommand.c_str(), "r");
  if (pPipe == nullptr) {
    *pnStatus = -1;
    return sOut;
  }
  char aBuf[4096];
  size_t nGot;
  while ((nGot = fread(aBuf, 1, sizeof(aBuf), pPipe)) > 0) sOut.append(aBuf, nGot);
  int nWait = pclose(pPipe);
  *pnStatus = (nWait != -1 && WIFEXITED(nWait)) ? WEXITSTATUS(nWait) : -1;
  return sOut;
}

inline void WriteFile(const std::string& sPath, const std::string& sData) {
  FILE* pFile = fopen(sPath.c_str(), "wb");
  ASSERT_NE(nullptr, pFile) << sPath;
  ASSERT_EQ(sData.size(), fwrite(sData.data(), 1, sData.size(), pFile));
  ASSERT_EQ(0, fclose(pFile));
}

// The lines of "openssl dgst -r" (or md5sum) output: the first word of each.
inline std::vector<std::string> FirstWords(const std::string& sOut) {
  std::vector<std::string> aWords;
  size_t nPos = 0;
  while (nPos < sOut.size()) {
    size_t nEnd = sOut.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = sOut.size();
    std::string sLine = sOut.substr(nPos, nEnd - nPos);
    aWords.push_back(sLine.substr(0, sLine.find(' ')));
    nPos = nEnd + 1;
  }
  return aWords;
}

// "openssl dgst" over the files, one digest per file in order. A key is
// passed as hexadecimal; the empty key as 64 zero bytes, which HMAC pads it
// to anyway (openssl refuses an empty hexkey).
inline std::vector<std::string> OpensslDigests(const DigestOps& tOps, const std::string& sKey,
                                               const std::vector<std::string>& aPaths) {
  std::string sCommand = std::string("openssl dgst -r ") + tOps.pszOpenssl;
  if (tOps.bKeyed) {
    std::string sHexKey = sKey.empty() ? std::string(128, '0') : ToHex(sKey);
    sCommand += " -mac HMAC -macopt hexkey:" + sHexKey;
  }
  for (const std::string& sPath : aPaths) sCommand += " '" + sPath + "'";
  int nStatus = 0;
  std::string sOut = RunCommand(sCommand, &nStatus);
  EXPECT_EQ(0, nStatus) << sCommand;
  std::vector<std::string> aDigests = FirstWords(sOut);
  EXPECT_EQ(aPaths.size(), aDigests.size()) << sCommand;
  return aDigests;
}

// For each plain digest: the file operation on every path agrees with
// "openssl dgst", and so does every other form of the same bytes that
// fnOtherForms returns for (digest, index of the path).
inline void ExpectFilesAgreeWithOpenssl(
    const std::vector<std::string>& aPaths,
    const std::function<std::vector<std::string>(const DigestOps&, size_t)>& fnOtherForms) {
  for (const DigestOps& tOps : AllOps()) {
    if (tOps.pfnFile == nullptr) continue;
    SCOPED_TRACE(tOps.pszName);
    std::vector<std::string> aExpected = OpensslDigests(tOps, "", aPaths);
    ASSERT_EQ(aPaths.size(), aExpected.size());
    for (size_t i = 0; i < aPaths.size(); i++) {
      SCOPED_TRACE(aPaths[i]);
      char szHex[COMMON_SHA256_HEX_SIZE];
      ASSERT_EQ(0, tOps.pfnFile(aPaths[i].c_str(), nullptr, szHex));
      EXPECT_EQ(aExpected[i], szHex);
      for (const std::string& sOther : fnOtherForms(tOps, i)) EXPECT_EQ(aExpected[i], sOther);
    }
  }
}

}  // namespace digest_test
