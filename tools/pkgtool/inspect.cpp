// pkgtool list and verify, both through the service's validation.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/memory.h"
#include "message/digest.h"
#include "tools/pkgtool/pkgtool.h"
#include "update/package.h"
#include "update/signature.h"
#include "update/signature_keys.h"

namespace {

// Reads an update package back and reports on it as a text table, one JSON object or a pass/fail
// verdict. Pkgtool_List and Pkgtool_CheckStructure go through static_Inspect_Structure, which
// fills a PackageInfo with the headers and offsets; Pkgtool_Verify hands the whole job to
// Package_CheckFileAndWalk with static_Inspect_VerifyItem as the callback. The printing helpers go
// back to the package stream for names, content and signature data. Each of them seeks before it
// reads, so they don't depend on each other's file position, but the stream must stay open until
// the last one is done.
int static_Inspect_Trace(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
int static_Inspect_Trace(const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  const int n = vprintf(pszFormat, ap);
  va_end(ap);
  return n;
}

void static_Inspect_Refused(const char* pszPackage, const PackageFault* pFault) {
  char szLine[256];
  fprintf(stderr, "pkgtool: %s: %s\n", pszPackage, Package_FaultText(pFault, szLine, sizeof szLine));
}

// Each pass writes two digits and a NUL, and the next pass overwrites that NUL, so only the last
// one stays. pszHex needs 2 * kItemMd5Size + 1 bytes. A byte 0x0a at index 1 puts "0a" at
// positions 2 and 3.
void static_Inspect_Hex(const unsigned char* pMd5, char* pszHex) {
  for (uint32_t i = 0; i < kItemMd5Size; i++) snprintf(pszHex + 2 * i, 3, "%02x", pMd5[i]);
}

// The leading name of a named item, up to its NUL (at most
// kPackageMaxLeadingName bytes). Empty for other items.
void static_Inspect_Name(FILE* pFile, uint32_t uOffset, const PackageItemHeader* pItem, char* pszName) {
  // Set first, so that an item without a name leaves an empty string; the callers print the buffer
  // without asking whether there was a name.
  pszName[0] = '\0';
  if (Package_ItemHasName(pItem->UpdataType) == 0 || pItem->uNameLen == 0) return;
  // uNameLen comes from the package, so it is cut to what the buffer holds. Callers pass
  // kPackageMaxLeadingName + 1 bytes, the extra one for the NUL.
  const size_t nWant = pItem->uNameLen < kPackageMaxLeadingName ? pItem->uNameLen : kPackageMaxLeadingName;
  size_t nGot = 0;
  if (fseeko(pFile, static_cast<off_t>(uOffset) + kPackageItemHeaderSize, SEEK_SET) == 0) {
    nGot = fread(pszName, 1, nWant, pFile);
  }
  // nGot, not nWant: after a failed seek it is 0 and after a short read it ends the text at the
  // last byte that was read.
  pszName[nGot] = '\0';
}

// The data of a signature item, read and parsed; a SignatureParseError.
int static_Inspect_Signature(FILE* pFile, uint32_t uOffset, const PackageItemHeader* pItem, SignatureData* pData) {
  // With any other data length, or when the seek fails, nothing is read and nGot stays 0.
  // Signature_ReadData then gets an empty input and picks the error, so callers have one result
  // code to look at for read and parse faults alike.
  unsigned char aData[kSignatureDataSize];
  size_t nGot = 0;
  if (pItem->uDataLen == kSignatureDataSize &&
      fseeko(pFile, static_cast<off_t>(uOffset) + kPackageItemHeaderSize, SEEK_SET) == 0) {
    nGot = fread(aData, 1, sizeof aData, pFile);
  }
  return Signature_ReadData(aData, nGot, pData);
}

// ", key id K, version N" of a signature item (or why it cannot be read).
void static_Inspect_PrintSignature(FILE* pFile, uint32_t uOffset, const PackageItemHeader* pItem) {
  // tData is used only after SIG_PARSE_OK; any other result prints the reason in the same place in
  // the line.
  SignatureData tData;
  const int nParse = static_Inspect_Signature(pFile, uOffset, pItem, &tData);
  char szKeyId[kSignatureKeyIdTextSize];
  if (nParse != SIG_PARSE_OK) {
    printf("%s", Signature_ParseText(nParse));
  } else {
    printf("key id %s, version %llu", Signature_KeyIdText(tData.aKeyId, szKeyId),
           static_cast<unsigned long long>(tData.uVersion));
  }
}

// What an item carries besides its leading name: the file, image or
// archive it was built from, whose MD5 is what md5sum of that file prints.
struct ItemContent {
  uint64_t uOffset;
  uint32_t uLength;
  char szMd5[COMMON_MD5_HEX_SIZE];  // "(unreadable)" when the package could not be read
};

// Finds where the content starts behind the item header and the leading name, then digests it
// block by block. The placeholder text is written first and replaced only when the last byte has
// been read, so an early return or a short read leaves "(unreadable)" and not the digest of a
// part.
void static_Inspect_Content(FILE* pFile, uint32_t uOffset, const PackageItemHeader* pItem, ItemContent* pContent) {
  // A name longer than the item's data counts as no name; otherwise the subtraction for uLength
  // would wrap round. With uDataLen 1000 and uNameLen 12 the content is 988 bytes; with uNameLen
  // 1200 it is taken as all 1000.
  const uint32_t uName =
      Package_ItemHasName(pItem->UpdataType) != 0 && pItem->uNameLen <= pItem->uDataLen ? pItem->uNameLen : 0;
  // Widened before adding, since an item near the 4 GiB end of the offset range would overflow 32
  // bits.
  pContent->uOffset = static_cast<uint64_t>(uOffset) + kPackageItemHeaderSize + uName;
  pContent->uLength = pItem->uDataLen - uName;
  snprintf(pContent->szMd5, sizeof pContent->szMd5, "(unreadable)");
  Common_Md5Handle hMd5 = nullptr;
  unsigned char* pBuf = static_cast<unsigned char*>(COMMON_MALLOC(kPkgtoolCopyBlock));
  // The handle is created only when the buffer was allocated, so the buffer is the one thing to
  // release here.
  if (pBuf == nullptr || Common_Md5_Create(&hMd5) != 0) {
    COMMON_FREE(pBuf);
    return;
  }
  uint32_t uLeft = pContent->uLength;
  bool bRead = fseeko(pFile, static_cast<off_t>(pContent->uOffset), SEEK_SET) == 0;
  // Empty content skips the loop, and the digest is then the MD5 of no bytes.
  while (bRead && uLeft > 0) {
    const size_t nWant = uLeft < kPkgtoolCopyBlock ? uLeft : kPkgtoolCopyBlock;
    bRead = fread(pBuf, 1, nWant, pFile) == nWant;
    // nWant is at most kPkgtoolCopyBlock, 262144, so the cast to int loses nothing.
    if (bRead) Common_Md5_Update(hMd5, pBuf, static_cast<int>(nWant));
    uLeft -= bRead ? static_cast<uint32_t>(nWant) : 0;
  }
  char szHex[COMMON_MD5_HEX_SIZE];
  unsigned char aRaw[kItemMd5Size];
  // Runs after a failed read as well, where its result is dropped: szHex is copied out only when
  // bRead is still true.
  Common_Md5_Final(hMd5, aRaw, szHex);
  Common_Md5_Destroy(&hMd5);
  COMMON_FREE(pBuf);
  if (bRead) snprintf(pContent->szMd5, sizeof pContent->szMd5, "%s", szHex);
}

// Control bytes, DEL and the backslash come out as \xNN, so a name taken from the package can't
// break the line or be mistaken for an escape: a newline prints as \x0a, a backslash as \x5c.
// Bytes from 0x80 up pass unchanged. The unsigned pointer matters, because as signed char those
// bytes would be negative and count as below 0x20.
void static_Inspect_PrintName(const char* pszName) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pszName); *p != '\0'; p++) {
    if (*p < 0x20 || *p == 0x7f || *p == '\\') {
      printf("\\x%02x", *p);
    } else {
      putchar(*p);
    }
  }
}

// uItems may be less than the item count in the header: after a refusal only the items before the
// refused one are listed, while the first line still prints the header's own count.
void static_Inspect_ListText(const char* pszPackage, FILE* pFile, const PackageInfo* pInfo, uint32_t uItems) {
  const PackageHeader& tHead = pInfo->tHeader;
  printf("package %s: %llu bytes, type mark 0x%x, clear config %u, %u items\n", pszPackage,
         static_cast<unsigned long long>(pInfo->uFileSize), tHead.uTypeMark, tHead.uClearConfig, tHead.uItemCount);
  printf("board types:");
  for (uint32_t i = 0; i < tHead.uBoardTypeCount; i++) printf(" 0x%x", pInfo->aBoardTypes[i]);
  printf("\n%-4s %-10s %-4s %-18s %-10s %-10s %-32s %-10s %-32s %s\n", "item", "offset", "type", "action", "length",
         "end", "md5", "content", "content-md5", "target");
  for (uint32_t i = 0; i < uItems; i++) {
    const PackageItemHeader& tItem = pInfo->aItems[i];
    char szMd5[COMMON_MD5_HEX_SIZE];
    // Without a digest the item's MD5 field says nothing about its data, so the column says so
    // instead of showing the bytes.
    if (tItem.uNoDigest != 0) {
      snprintf(szMd5, sizeof szMd5, "(not checked)");
    } else {
      static_Inspect_Hex(tItem.aMd5, szMd5);
    }
    char szName[kPackageMaxLeadingName + 1];
    static_Inspect_Name(pFile, pInfo->aItemOffsets[i], &tItem, szName);
    // The first offset behind the item: header and data, the leading name being part of uDataLen.
    // Computed in 64 bits for the same reason as the content offset.
    const unsigned long long uEnd =
        static_cast<unsigned long long>(pInfo->aItemOffsets[i]) + kPackageItemHeaderSize + tItem.uDataLen;
    ItemContent tContent;
    static_Inspect_Content(pFile, pInfo->aItemOffsets[i], &tItem, &tContent);
    // Ends without a newline: the target column is put together by the calls below, and szName is
    // empty for items that carry no name.
    printf("%-4u 0x%08x %-4u %-18s %-10u %-10llu %-32s %-10u %-32s ", i, pInfo->aItemOffsets[i], tItem.UpdataType,
           Package_ItemTypeName(tItem.UpdataType), tItem.uDataLen, uEnd, szMd5, tContent.uLength, tContent.szMd5);
    if (tItem.UpdataType == PKG_ITEM_NUMBERED_PART) printf("partition %u", tItem.uPartition);
    if (tItem.UpdataType == kPackageItemSignature) static_Inspect_PrintSignature(pFile, pInfo->aItemOffsets[i], &tItem);
    static_Inspect_PrintName(szName);
    putchar('\n');
  }
}

// Prints one object in pieces, so the order of the calls is the syntax. A refused package still
// gives a complete object: the items before the fault, and pszError as "Error".
void static_Inspect_ListJson(FILE* pFile, const PackageInfo* pInfo, uint32_t uItems, const char* pszError) {
  const PackageHeader& tHead = pInfo->tHeader;
  printf("{\"Size\":%llu,\"TypeMark\":%u,\"ClearConfig\":%u,\"BoardTypes\":[",
         static_cast<unsigned long long>(pInfo->uFileSize), tHead.uTypeMark, tHead.uClearConfig);
  // The comma goes before each element but the first, so an empty list prints as [].
  for (uint32_t i = 0; i < tHead.uBoardTypeCount; i++) printf("%s\"0x%x\"", i ? "," : "", pInfo->aBoardTypes[i]);
  printf("],\"Items\":[");
  for (uint32_t i = 0; i < uItems; i++) {
    const PackageItemHeader& tItem = pInfo->aItems[i];
    const uint32_t uOffset = pInfo->aItemOffsets[i];
    char szMd5[COMMON_MD5_HEX_SIZE];
    static_Inspect_Hex(tItem.aMd5, szMd5);
    char szName[kPackageMaxLeadingName + 1];
    static_Inspect_Name(pFile, uOffset, &tItem, szName);
    ItemContent tContent;
    static_Inspect_Content(pFile, uOffset, &tItem, &tContent);
    // Stops after "Target": so that the name can follow as an escaped string. "Md5" holds the
    // stored bytes even when "Digest" is false, unlike the text list, which hides them.
    printf(
        "%s{\"Index\":%u,\"Offset\":%u,\"Type\":%u,\"Action\":\"%s\",\"DataOffset\":%llu,\"DataLength\":%u,"
        "\"End\":%llu,\"Digest\":%s,\"Md5\":\"%s\",\"NameLength\":%u,\"Partition\":%u,"
        "\"ContentOffset\":%llu,\"ContentLength\":%u,\"ContentMd5\":\"%s\",\"Target\":",
        i ? "," : "", i, uOffset, tItem.UpdataType, Package_ItemTypeName(tItem.UpdataType),
        static_cast<unsigned long long>(uOffset) + kPackageItemHeaderSize, tItem.uDataLen,
        static_cast<unsigned long long>(uOffset) + kPackageItemHeaderSize + tItem.uDataLen,
        tItem.uNoDigest == 0 ? "true" : "false", szMd5, tItem.uNameLen, tItem.uPartition,
        static_cast<unsigned long long>(tContent.uOffset), tContent.uLength, tContent.szMd5);
    Pkgtool_PrintJsonString(szName, strlen(szName));
    putchar('}');
  }
  // The first signature item's key id and version, null without one.
  printf("],\"Signature\":");
  bool bSignature = false;
  for (uint32_t i = 0; i < uItems && !bSignature; i++) {
    SignatureData tData;
    if (pInfo->aItems[i].UpdataType != kPackageItemSignature) continue;
    bSignature = true;
    // Starts empty so that "KeyId" is an empty string when the signature can't be parsed.
    char szKeyId[kSignatureKeyIdTextSize] = "";
    const int nParse = static_Inspect_Signature(pFile, pInfo->aItemOffsets[i], &pInfo->aItems[i], &tData);
    if (nParse == SIG_PARSE_OK) Signature_KeyIdText(tData.aKeyId, szKeyId);
    // "Last" is measured against the header's count, not uItems. With 5 items in the header and
    // only 3 shown, a signature at index 2 gives 3 == 5, false, although it ends the list.
    printf("{\"Item\":%u,\"KeyId\":\"%s\",\"Version\":%llu,\"Last\":%s,\"Error\":", i, szKeyId,
           static_cast<unsigned long long>(tData.uVersion), i + 1 == pInfo->tHeader.uItemCount ? "true" : "false");
    if (nParse == SIG_PARSE_OK) {
      printf("null}");
    } else {
      Pkgtool_PrintJsonString(Signature_ParseText(nParse), strlen(Signature_ParseText(nParse)));
      putchar('}');
    }
  }
  if (!bSignature) printf("null");
  printf(",\"Error\":");
  if (pszError != nullptr) {
    Pkgtool_PrintJsonString(pszError, strlen(pszError));
  } else {
    printf("null");
  }
  printf("}\n");
}

// Callback of Package_CheckFileAndWalk. It computes no digest itself: "md5 matches" rests on the
// walk having checked the item before the call. The missing digest is tested before the length, so
// an empty item without a digest is reported as "no digest". It has no failure of its own and
// returns 0.
int static_Inspect_VerifyItem(void* /*pUser*/, int nIndex, uint32_t uOffset, const PackageItemHeader* pItem,
                              FILE* pFile, const unsigned char* /*pData*/) {
  char szName[kPackageMaxLeadingName + 1];
  static_Inspect_Name(pFile, uOffset, pItem, szName);
  printf("item %d ok: offset 0x%x, type %u (%s), %u bytes, %s", nIndex, uOffset, pItem->UpdataType,
         Package_ItemTypeName(pItem->UpdataType), pItem->uDataLen,
         pItem->uNoDigest != 0  ? "no digest"
         : pItem->uDataLen == 0 ? "empty"
                                : "md5 matches");
  if (pItem->UpdataType == PKG_ITEM_NUMBERED_PART) printf(", partition %u", pItem->uPartition);
  if (pItem->UpdataType == kPackageItemSignature) {
    printf(", ");
    static_Inspect_PrintSignature(pFile, uOffset, pItem);
  }
  if (szName[0] != '\0') {
    printf(", target ");
    static_Inspect_PrintName(szName);
  }
  putchar('\n');
  return 0;
}

// Opens pszPackage and checks its header, tables and items as the camera
// does, digests aside. 0, or -1 with *pFault; *ppFile is the stream (null
// when the file could not be opened) and *pbHeader whether the header step
// passed.
int static_Inspect_Structure(const char* pszPackage, PackageInfo* pInfo, FILE** ppFile, bool* pbHeader,
                             PackageFault* pFault) {
  // Board type 0 asks for no particular board, and the null last member leaves the signature
  // unchecked.
  PackageCheck tCheck = {"pkgtool", nullptr, 0, 1, nullptr};
  *ppFile = Package_OpenFile(pszPackage, &tCheck, pFault);
  // When the file can't be opened the fault from Package_OpenFile stands and this step is skipped.
  int nRet = *ppFile != nullptr ? Package_CheckFileHeader(*ppFile, &tCheck, pInfo, pFault) : -1;
  *pbHeader = nRet == 0;
  // The items are looked at only after the header passed. The stream is left open on failure too;
  // closing it is the caller's job.
  if (nRet == 0) nRet = Package_CheckFileItems(*ppFile, &tCheck, pInfo, pFault);
  return nRet;
}

}  // namespace

void Pkgtool_PrintJsonString(const char* pszText, size_t nLen) {
  putchar('"');
  for (size_t i = 0; i < nLen; i++) {
    const unsigned char c = static_cast<unsigned char>(pszText[i]);
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c < 0x20 || c == 0x7f) {
      printf("\\u%04x", c);
    } else {
      putchar(c);
    }
  }
  putchar('"');
}

// pszFault is written only on failure; after 0 the caller must not read it.
int Pkgtool_CheckStructure(const char* pszPackage, char* pszFault, size_t nFaultSize) {
  PackageInfo* pInfo = static_cast<PackageInfo*>(COMMON_CALLOC(1, sizeof(PackageInfo)));
  if (pInfo == nullptr) {
    snprintf(pszFault, nFaultSize, "out of memory");
    return -1;
  }
  FILE* pFile = nullptr;
  bool bHeader = false;
  PackageFault tFault;
  const int nRet = static_Inspect_Structure(pszPackage, pInfo, &pFile, &bHeader, &tFault);
  if (nRet != 0) Package_FaultText(&tFault, pszFault, nFaultSize);
  // pFile can be open after a refusal, so it is closed by its own test and not by nRet.
  if (pFile != nullptr) fclose(pFile);
  COMMON_FREE(pInfo);
  return nRet;
}

int Pkgtool_List(const char* pszPackage, int bJson) {
  PackageInfo* pInfo = static_cast<PackageInfo*>(COMMON_CALLOC(1, sizeof(PackageInfo)));
  if (pInfo == nullptr) {
    fprintf(stderr, "pkgtool: out of memory\n");
    return PKGTOOL_EXIT_INVALID;
  }
  FILE* pFile = nullptr;
  bool bHeader = false;
  PackageFault tFault;
  // On a refusal uItemsRead counts the refused item as well: with 3 read and the third refused, 2
  // are shown. The test for 0 below keeps the subtraction from wrapping to a huge count.
  const int nRet = static_Inspect_Structure(pszPackage, pInfo, &pFile, &bHeader, &tFault);
  // Items before a refused one are shown; the refused one is named in the error.
  const uint32_t uShown = nRet == 0 ? pInfo->uItemsRead : pInfo->uItemsRead > 0 ? pInfo->uItemsRead - 1 : 0;
  char szError[kPkgtoolFaultSize];
  if (nRet != 0) Package_FaultText(&tFault, szError, sizeof szError);
  // Without a passed header there is nothing to list, so standard output stays empty even with
  // --json. A fault found later appears in the JSON object and on standard error both.
  if (bJson && bHeader) {
    static_Inspect_ListJson(pFile, pInfo, uShown, nRet != 0 ? szError : nullptr);
  } else if (bHeader) {
    static_Inspect_ListText(pszPackage, pFile, pInfo, uShown);
  }
  if (nRet != 0) fprintf(stderr, "pkgtool: %s: %s\n", pszPackage, szError);
  if (pFile != nullptr) fclose(pFile);
  COMMON_FREE(pInfo);
  return nRet == 0 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_INVALID;
}

// Everything is prepared before the package is opened: the three allocations, then the public key
// if one was named. nExit starts as PKGTOOL_EXIT_INVALID and only the fully checked path changes
// it, so each failure just falls through to the shared release at the end.
int Pkgtool_Verify(const char* pszPackage, uint32_t uBoardType, int bTrace, const char* pszPubKey) {
  PackageCheck tCheck = {"CreateTaskFile", bTrace ? static_Inspect_Trace : nullptr, uBoardType, 0, nullptr};
  PackageFault tFault;
  memset(&tFault, 0, sizeof tFault);
  PackageInfo* pInfo = static_cast<PackageInfo*>(COMMON_CALLOC(1, sizeof(PackageInfo)));
  SignatureKeyring* pKeys = static_cast<SignatureKeyring*>(COMMON_CALLOC(1, sizeof(SignatureKeyring)));
  SignatureCheck* pSig = static_cast<SignatureCheck*>(COMMON_CALLOC(1, sizeof(SignatureCheck)));
  int nExit = PKGTOOL_EXIT_INVALID;
  char szError[256];
  if (pInfo == nullptr || pKeys == nullptr || pSig == nullptr) {
    fprintf(stderr, "pkgtool: out of memory\n");
  } else if (pszPubKey != nullptr &&
             Signature_LoadPublicKeyFile(pszPubKey, &pKeys->aKeys[0], szError, sizeof szError) != 0) {
    fprintf(stderr, "pkgtool: %s: %s\n", pszPubKey, szError);
  } else {
    if (pszPubKey != nullptr) {
      // A keyring of exactly one key, the one loaded into aKeys[0] above. Without --pubkey
      // tCheck.pSignature stays null and a signature is only listed.
      pKeys->nFiles = pKeys->nKeys = 1;
      pSig->pKeys = pKeys;
      tCheck.pSignature = pSig;
    }
    const int nRet = Package_CheckFileAndWalk(pszPackage, &tCheck, pInfo, &tFault, static_Inspect_VerifyItem, nullptr);
    char szKeyId[kSignatureKeyIdTextSize], szTrusted[kSignatureKeyIdTextSize];
    if (nRet != 0) {
      // Standard output may be buffered; flushing it puts the item and trace lines before the
      // refusal when both streams go to the same place.
      fflush(stdout);
      static_Inspect_Refused(pszPackage, &tFault);
      // For a signature by some other key both ids are shown. Each needs its own buffer, because
      // the two texts are arguments of a single call.
      if (tFault.eError == PKG_ERR_SIGNATURE && tFault.nOther == SIG_VERDICT_UNKNOWN_KEY) {
        fprintf(stderr, "pkgtool: %s: signed by key id %s; %s is key id %s\n", pszPackage,
                Signature_KeyIdText(pSig->tData.aKeyId, szKeyId), pszPubKey,
                Signature_KeyIdText(pKeys->aKeys[0].aKeyId, szTrusted));
      }
    } else {
      if (pszPubKey != nullptr) {
        printf("signature ok: key id %s (%s), version %llu\n", Signature_KeyIdText(pSig->tData.aKeyId, szKeyId),
               pszPubKey, static_cast<unsigned long long>(pSig->tData.uVersion));
      }
      printf("%s: valid, %u items, %u bytes of item data\n", pszPackage, pInfo->tHeader.uItemCount, pInfo->uTotalLen);
      nExit = PKGTOOL_EXIT_OK;
    }
  }
  COMMON_FREE(pSig);
  COMMON_FREE(pKeys);
  COMMON_FREE(pInfo);
  return nExit;
}
