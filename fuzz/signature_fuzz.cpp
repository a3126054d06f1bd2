// Random bytes as a signature item's data, as key file text, and as a
// package checked against a fixed trusted key in both forms (a buffer and a
// file of the same bytes). Whatever parses must say what it parsed (a well
// formed signature writes back to the same bytes; a key file read gives a
// key whose text reads back the same); both forms of the package check
// agree on the verdict and leave no hash behind; a package that passes was
// signed by the fixed key (the seeds hold one such).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "update/signature.h"

namespace {

// The fixed key: seed 32 bytes of 0x01 (fuzz/corpus/signature/signed was
// signed with it).
const SignatureKeyring& static_Keys() {
  static SignatureKeyring tKeys;
  if (tKeys.nKeys == 0) {
    unsigned char aSeed[kSignatureSeedSize];
    memset(aSeed, 1, sizeof aSeed);
    if (Signature_KeyFromSeed(aSeed, &tKeys.aKeys[0]) != 0) abort();
    tKeys.nFiles = tKeys.nKeys = 1;
  }
  return tKeys;
}

void static_Data(const uint8_t* pData, size_t nSize) {
  SignatureData tData;
  const int nParse = Signature_ReadData(pData, nSize, &tData);
  if (nParse != SIG_PARSE_OK) return;
  if (nSize != kSignatureDataSize || tData.uMagic != kSignatureMagic || tData.uFormat != kSignatureFormat) abort();
  unsigned char aBack[kSignatureDataSize];
  Signature_WriteData(&tData, aBack);
  if (memcmp(aBack, pData, nSize) != 0) abort();
}

void static_KeyText(const uint8_t* pData, size_t nSize) {
  const char* pszText = reinterpret_cast<const char*>(pData);
  SignatureKey tKey, tBack;
  if (Signature_ParsePublicKey(pszText, nSize, &tKey) == 0) {
    char szText[kSignatureKeyFileMax];
    Signature_FormatPublicKey(tKey.aPublic, szText, sizeof szText);
    if (Signature_ParsePublicKey(szText, strlen(szText), &tBack) != 0 || memcmp(&tKey, &tBack, sizeof tKey) != 0) {
      abort();
    }
  }
  unsigned char aSeed[kSignatureSeedSize];
  Signature_ParseSecretKey(pszText, nSize, aSeed);
}

int static_Package(const uint8_t* pData, size_t nSize, bool bFile, SignatureCheck* pSig) {
  memset(pSig, 0, sizeof *pSig);
  pSig->pKeys = &static_Keys();
  static PackageInfo tInfo;
  PackageFault tFault = {};
  PackageCheck tCheck = {"CreateTaskFile", nullptr, 0, 0, pSig};
  int nRet;
  if (!bFile) {
    nRet = Package_CheckBufferAndWalk(pData, nSize, &tCheck, &tInfo, &tFault, nullptr, nullptr);
  } else {
    const int nFd = memfd_create("signature_fuzz", 0);
    if (nFd < 0) return -3;
    if (nSize > 0 && write(nFd, pData, nSize) != static_cast<ssize_t>(nSize)) {
      close(nFd);
      return -3;
    }
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/self/fd/%d", nFd);
    nRet = Package_CheckFileAndWalk(szPath, &tCheck, &tInfo, &tFault, nullptr, nullptr);
    close(nFd);
  }
  if (pSig->pHash != nullptr) abort();
  if (nRet == 0) {
    if (pSig->eVerdict != SIG_VERDICT_OK || pSig->nKey != 0 || pSig->nItem != static_cast<int>(tInfo.uItemsRead) - 1) {
      abort();
    }
    return SIG_VERDICT_OK;
  }
  return tFault.eError == PKG_ERR_SIGNATURE ? tFault.nOther : -2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static_Data(pData, nSize);
  static_KeyText(pData, nSize);
  // Both forms read the same bytes for the tables only below the first read.
  if (nSize == 0 || nSize > kPackageReadBufSize) return 0;
  static SignatureCheck tMem, tFile;
  const int nMem = static_Package(pData, nSize, false, &tMem);
  const int nFile = static_Package(pData, nSize, true, &tFile);
  if (nFile == -3) return 0;
  if (nMem != nFile) abort();
  if (nMem >= 0 && (tMem.pszDetail == nullptr) != (tFile.pszDetail == nullptr)) abort();
  if (nMem >= 0 && tMem.pszDetail != nullptr && strcmp(tMem.pszDetail, tFile.pszDetail) != 0) abort();
  return 0;
}
