/*
 * Validates an update package, given as an open stream or as a buffer, and then hands its items
 * one by one to a callback. The work runs in a fixed order: header check, item check, walk. The
 * first two fill the caller's PackageInfo and the later steps depend on what it holds, so they
 * must not be called on a record the header check has not passed. Both forms share the same checks
 * through a small source record that hides where bytes come from. A failure returns -1, usually
 * with a trace line and a fault record that can be turned into text.
 */
#include "update/package.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/memory.h"
#include "message/digest.h"
#include "update/signature.h"
#include "wire/byte_order.h"

// Item offsets are 32-bit and a data length is added to them, so a position can exceed 32 bits;
// with a 32-bit off_t the casts before fseeko would cut it to a wrong place.
static_assert(sizeof(off_t) == 8, "package offsets and sizes need 64-bit file offsets");
// static_DigestData copies the leading name out of the first piece only, so a name that ran into a
// second piece would be copied from beyond what was read.
static_assert(kPackageMaxLeadingName < kPackageReadBufSize, "a leading name fits in the first digest piece");
// The file form tests the header and both tables inside a single buffer read from offset 0. A
// buffer smaller than this would refuse packages with the maximum item count.
static_assert(kPackageMaxItems * 4 + kPackageHeaderSize <= kPackageReadBufSize, "a full offset table can fit");

namespace {

// The application's magic message keeps the line number callers grep for.
constexpr int kPackageWalkMagicLine = 811;
// Longest trace line (a file name of PATH_MAX and its message); longer
// lines are cut.
constexpr size_t kPackageTraceMax = PATH_MAX + 256;

// Declared separately to carry the format attribute, which lets the compiler compare the arguments
// with the format string at each use.
void static_Trace(const PackageCheck* pCheck, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// Formats into a local buffer and passes on one finished line. Without a check record or a trace
// function nothing is formatted, so callers need no test of their own.
void static_Trace(const PackageCheck* pCheck, const char* pszFormat, ...) {
  if (pCheck == nullptr || pCheck->pfnTrace == nullptr) return;
  char szLine[kPackageTraceMax];
  va_list ap;
  va_start(ap, pszFormat);
  vsnprintf(szLine, sizeof szLine, pszFormat, ap);
  va_end(ap);
  // The line goes out as an argument of "%s", not as the format: a file name containing a percent
  // sign would otherwise be formatted a second time.
  pCheck->pfnTrace("%s", szLine);
}

// The signature check of this validation, or null.
SignatureCheck* static_Sig(const PackageCheck* pCheck) {
  // Skipping digests also turns the signature check off, even when pSignature is set.
  return pCheck != nullptr && !pCheck->bSkipDigests ? pCheck->pSignature : nullptr;
}

// Name shown in the trace prefix; "Package" stands in when the caller gives none.
const char* static_Op(const PackageCheck* pCheck) {
  return pCheck != nullptr && pCheck->pszOperation != nullptr ? pCheck->pszOperation : "Package";
}

// The error trace prefix with the operation's name and this file's line.
#define PKG_TRACE_ERR(check, fmt, ...) \
  static_Trace((check), "[ERR.%s.%d]" fmt, static_Op(check), __LINE__, ##__VA_ARGS__)
// Differs from the macro above in the prefix text alone; both kinds go to the same trace function.
// __LINE__ is that of the line using the macro, so moving code changes the number printed.
#define PKG_TRACE_DBG(check, fmt, ...) \
  static_Trace((check), "[DBG.%s.%d]" fmt, static_Op(check), __LINE__, ##__VA_ARGS__)

// Fills the record from zero, which also clears nOther and the two digests. Callers that set those
// must do so after this call. Item -1 means the package as a whole, and pszField is kept as a
// pointer, so the text must outlive the record.
void static_Fault(PackageFault* pFault, PackageError eError, int nItem, const char* pszField, uint64_t uOffset,
                  uint64_t uValue, uint64_t uLimit) {
  if (pFault == nullptr) return;
  memset(pFault, 0, sizeof *pFault);
  pFault->eError = eError;
  pFault->nItem = nItem;
  pFault->pszField = pszField;
  pFault->uOffset = uOffset;
  pFault->uValue = uValue;
  pFault->uLimit = uLimit;
}

// Where the bytes come from: a stream (file form) or a buffer (memory form).
struct Source {
  // Null in the memory form; this alone decides which form is in use.
  FILE* pFile;
  const unsigned char* pBuf;
  // In the file form the size serves the extent test and the signature's end, while reads rely on
  // the stream to stop at its end. In the memory form it also limits static_ReadAt.
  uint64_t uSize;  // kPackageSizeUnknown when not known
};

bool static_IsFile(const Source& tSrc) { return tSrc.pFile != nullptr; }

// Copies up to nCount bytes at uOffset; returns the count copied.
size_t static_ReadAt(const Source& tSrc, uint64_t uOffset, unsigned char* pOut, size_t nCount) {
  if (static_IsFile(tSrc)) {
    // Seeks before each read, so callers need not care where an earlier read or an item callback
    // left the stream. A failed seek looks like a read of 0 bytes.
    if (fseeko(tSrc.pFile, static_cast<off_t>(uOffset), SEEK_SET) != 0) return 0;
    return fread(pOut, 1, nCount, tSrc.pFile);
  }
  if (tSrc.uSize != kPackageSizeUnknown) {
    // Tested first so that the subtraction below cannot wrap. With 100 bytes in the buffer, a read
    // of 56 at offset 80 is cut to 20, and one at offset 100 gives 0.
    if (uOffset >= tSrc.uSize) return 0;
    if (nCount > tSrc.uSize - uOffset) nCount = static_cast<size_t>(tSrc.uSize - uOffset);
  }
  memcpy(pOut, tSrc.pBuf + uOffset, nCount);
  return nCount;
}

// Tests the header and tables in pHead (nHead bytes: what the file form
// read, or the buffer when its length is unknown) and fills pInfo.
int static_CheckHeader(const Source& tSrc, const unsigned char* pHead, uint64_t uHead, const PackageCheck* pCheck,
                       PackageInfo* pInfo, PackageFault* pFault) {
  // The tests go from the fixed fields to what depends on them: the counts are bounded before they
  // size the tables, and the tables are bounded before they are read. A failure leaves the fields
  // read so far in pInfo.
  const bool bFile = static_IsFile(tSrc);
  const char* pszEnd = bFile ? "\n" : "";
  if (uHead < kPackageHeaderSize) {
    PKG_TRACE_ERR(pCheck, "Updata packed err : file too short = %d\n", static_cast<int>(uHead));
    static_Fault(pFault, PKG_ERR_TOO_SHORT, -1, "header", 0, uHead, kPackageHeaderSize);
    return -1;
  }
  // A reference into the caller's record, so the header values are there even when a test below
  // refuses them.
  PackageHeader& tHead = pInfo->tHeader;
  Package_ReadHeader(pHead, &tHead);
  if (tHead.uMagic != kPackageMagic) {
    PKG_TRACE_ERR(pCheck, "Updata packed err : magic = 0x%x%s", tHead.uMagic, pszEnd);
    static_Fault(pFault, PKG_ERR_MAGIC, -1, "magic", kPkgOffMagic, tHead.uMagic, kPackageMagic);
    return -1;
  }
  // Also protects the fixed arrays aItems and aItemOffsets, which are indexed up to this count
  // here and in the later steps.
  if (tHead.uItemCount < 1 || tHead.uItemCount > kPackageMaxItems) {
    PKG_TRACE_ERR(pCheck, "Updata package num err : num = %d%s", static_cast<int>(tHead.uItemCount), pszEnd);
    static_Fault(pFault, PKG_ERR_ITEM_COUNT, -1, "item count", kPkgOffItemCount, tHead.uItemCount, kPackageMaxItems);
    return -1;
  }
  if (tHead.uTypeMark == 0) {
    PKG_TRACE_ERR(pCheck, "Updata package type mark err : mark = 0x%x%s", tHead.uTypeMark, pszEnd);
    static_Fault(pFault, PKG_ERR_TYPE_MARK, -1, "type mark", kPkgOffTypeMark, 0, 0);
    return -1;
  }
  if (tHead.uBoardTypeCount < 1 || tHead.uBoardTypeCount > kPackageMaxBoardTypes) {
    PKG_TRACE_ERR(pCheck, "Updata package boardnum  err : num = %d%s", static_cast<int>(tHead.uBoardTypeCount), pszEnd);
    static_Fault(pFault, PKG_ERR_BOARD_COUNT, -1, "board type count", kPkgOffBoardCount, tHead.uBoardTypeCount,
                 kPackageMaxBoardTypes);
    return -1;
  }
  // Summed in 64 bits: a table offset of 0xFFFFFFFC with two entries ends at 0x100000004, which in
  // 32 bits would wrap to 4 and pass the test below.
  const uint64_t uBoardEnd = static_cast<uint64_t>(tHead.uBoardTableOffset) + 4ull * tHead.uBoardTypeCount;
  const uint64_t uItemEnd = static_cast<uint64_t>(tHead.uItemTableOffset) + 4ull * tHead.uItemCount;
  // In the file form uHead is what one buffer read returned, so both tables must lie within the
  // first kPackageReadBufSize bytes however long the file is. In the memory form they may lie
  // anywhere in the buffer. An unknown length leaves nothing to compare with.
  if (uHead != kPackageSizeUnknown && (uBoardEnd > uHead || uItemEnd > uHead)) {
    PKG_TRACE_ERR(pCheck, "Updata packed err : file too short = %d\n", static_cast<int>(uHead));
    // When both tables run over, the board table is the one reported.
    if (uBoardEnd > uHead) {
      static_Fault(pFault, PKG_ERR_BOARD_TABLE, -1, "board type table offset", kPkgOffBoardTable,
                   tHead.uBoardTableOffset, uHead);
    } else {
      static_Fault(pFault, PKG_ERR_ITEM_TABLE, -1, "item table offset", kPkgOffItemTable, tHead.uItemTableOffset,
                   uHead);
    }
    // Set after static_Fault, which clears the record; the fault text prints it as the number of
    // table entries.
    if (pFault != nullptr) {
      pFault->nOther = static_cast<int>(uBoardEnd > uHead ? tHead.uBoardTypeCount : tHead.uItemCount);
    }
    return -1;
  }
  for (uint32_t i = 0; i < tHead.uBoardTypeCount; i++) {
    pInfo->aBoardTypes[i] = Package_GetU32(pHead + tHead.uBoardTableOffset + 4 * i);
  }
  for (uint32_t i = 0; i < tHead.uItemCount; i++) {
    pInfo->aItemOffsets[i] = Package_GetU32(pHead + tHead.uItemTableOffset + 4 * i);
  }
  const uint32_t uDevice = pCheck != nullptr ? pCheck->uBoardType : 0;
  // A board type of 0, or no check record, accepts a package for any board.
  if (uDevice != 0) {
    bool bMatch = false;
    // Stops at the first match, so the file form traces only the entries compared up to then.
    for (uint32_t i = 0; i < tHead.uBoardTypeCount && !bMatch; i++) {
      if (bFile) PKG_TRACE_ERR(pCheck, "[%d]boardtype = 0x%x\n", static_cast<int>(i), pInfo->aBoardTypes[i]);
      bMatch = pInfo->aBoardTypes[i] == uDevice;
    }
    if (!bMatch) {
      if (bFile) {
        PKG_TRACE_ERR(pCheck, "Updata package boardtype mismatch device [0x%x]\n", uDevice);
      } else {
        PKG_TRACE_ERR(pCheck, "Updata package boardtype mismatch device");
      }
      // Here the value is the number of entries compared and the limit is the device's own type,
      // as the fault text expects them.
      static_Fault(pFault, PKG_ERR_BOARD_MISMATCH, -1, "board type table", tHead.uBoardTableOffset,
                   tHead.uBoardTypeCount, uDevice);
      return -1;
    }
  }
  pInfo->uItemsRead = 0;
  pInfo->uTotalLen = 0;
  // Begun only once the header has passed, and given the raw header bytes together with the
  // decoded record. The signature calls for the items follow in static_CheckItems.
  if (SignatureCheck* pSig = static_Sig(pCheck)) Signature_CheckBegin(pSig, pHead, uHead, pInfo);
  return 0;
}

// For the trace line only. The words are printed with %x and lose their leading zeros, so that
// line is not the usual hex form of a digest; Package_FaultText produces that one.
void static_Md5Words(const unsigned char* pMd5, uint32_t* pWords) {
  for (int i = 0; i < 4; i++) pWords[i] = Package_GetU32(pMd5 + 4 * i);
}

// Reads the item data at uData once and keeps its first nKeep bytes in
// pKeep: into an MD5 computation when pMd5 is given, into the signature's
// hash when pSig is. The file form reads it in kPackageReadBufSize pieces
// through pBuf.
int static_DigestData(const Source& tSrc, uint64_t uData, uint32_t uLen, unsigned char* pBuf, unsigned char* pMd5,
                      SignatureCheck* pSig, unsigned char* pKeep, size_t nKeep, const PackageCheck* pCheck, int nItem,
                      PackageFault* pFault) {
  // Preconditions: uLen is not 0, the data lies inside the source, and nKeep is at most uLen.
  // static_CheckItem ensures the last by refusing a name longer than its data.
  if (!static_IsFile(tSrc)) {
    const unsigned char* pData = tSrc.pBuf + uData;
    // The name is copied whether or not an MD5 is wanted, so the early return below must stay
    // behind this line.
    memcpy(pKeep, pData, nKeep);
    if (pSig != nullptr) Signature_CheckData(pSig, pData, uLen);
    if (pMd5 == nullptr) return 0;
    if (uLen <= static_cast<uint32_t>(INT_MAX)) return Common_Md5_Data(pData, static_cast<int>(uLen), pMd5, nullptr);
    // Only 0x80000000 itself is beyond one call's count.
    Common_Md5Handle hMd5 = nullptr;
    if (Common_Md5_Create(&hMd5) != 0) return -1;
    int nRet = Common_Md5_Update(hMd5, pData, INT_MAX);
    // For 0x80000000 bytes the first call takes 0x7FFFFFFF and this one the remaining 1. The split
    // is enough only because static_CheckItem bounds the data length.
    if (nRet == 0) nRet = Common_Md5_Update(hMd5, pData + INT_MAX, static_cast<int>(uLen - INT_MAX));
    if (nRet == 0) nRet = Common_Md5_Final(hMd5, pMd5, nullptr);
    Common_Md5_Destroy(&hMd5);
    return nRet;
  }
  if (fseeko(tSrc.pFile, static_cast<off_t>(uData), SEEK_SET) != 0) {
    PKG_TRACE_ERR(pCheck, "read file failed ret = %d(%d)\n", -1, errno);
    static_Fault(pFault, PKG_ERR_DATA_READ, nItem, "data", uData, 0, uLen);
    return -1;
  }
  // Stays null when only the signature's hash or the name is wanted; the loop tests it for each
  // piece.
  Common_Md5Handle hMd5 = nullptr;
  if (pMd5 != nullptr && Common_Md5_Create(&hMd5) != 0) {
    static_Fault(pFault, PKG_ERR_NO_MEMORY, nItem, "data", uData, 0, 0);
    return -1;
  }
  uint32_t uDone = 0;
  int nRet = 0;
  while (uDone < uLen) {
    // A length of two and a half buffers is read as two full pieces and one half piece.
    const size_t nWant = uLen - uDone < kPackageReadBufSize ? uLen - uDone : kPackageReadBufSize;
    const size_t nGot = fread(pBuf, 1, nWant, tSrc.pFile);
    // The item header promised these bytes, so a short read is an error even at the end of the
    // file. This is what catches cut data when the stream has no known size.
    if (nGot != nWant) {
      PKG_TRACE_ERR(pCheck, "read file failed ret = %d(%d)\n", static_cast<int>(nGot), ferror(tSrc.pFile));
      // The offset is that of the first byte missing, and the value counts the item's bytes that
      // did arrive.
      static_Fault(pFault, PKG_ERR_DATA_READ, nItem, "data", uData + uDone + nGot, uDone + nGot, uLen);
      nRet = -1;
      break;
    }
    // The first piece holds the whole name: it is as long as the buffer or as the data, and the
    // name exceeds neither.
    if (uDone == 0) memcpy(pKeep, pBuf, nKeep);
    if (hMd5 != nullptr) Common_Md5_Update(hMd5, pBuf, static_cast<int>(nGot));
    if (pSig != nullptr) Signature_CheckData(pSig, pBuf, nGot);
    uDone += static_cast<uint32_t>(nGot);
  }
  if (nRet == 0 && hMd5 != nullptr) Common_Md5_Final(hMd5, pMd5, nullptr);
  // Reached after a failed read too, so the MD5 handle is released on both ways out.
  Common_Md5_Destroy(&hMd5);
  return nRet;
}

// One item at table position nItem: header, length, leading name, extent,
// overlap with the items before it, digest.
int static_CheckItem(const Source& tSrc, int nItem, unsigned char* pBuf, const PackageCheck* pCheck, PackageInfo* pInfo,
                     PackageFault* pFault) {
  // Items must be checked in table order from 0, because the overlap test uses the records of the
  // earlier ones. pInfo's totals grow as items pass.
  const bool bFile = static_IsFile(tSrc);
  const uint32_t uOffset = pInfo->aItemOffsets[nItem];
  const int nCount = static_cast<int>(pInfo->tHeader.uItemCount);
  PKG_TRACE_DBG(pCheck, "[%d/%d] offset = 0x%x\n", nItem, nCount, uOffset);

  unsigned char aRaw[kPackageItemHeaderSize];
  const size_t nGot = static_ReadAt(tSrc, uOffset, aRaw, sizeof aRaw);
  // A short read here means the offset lies at or too near the end of the package, or that the
  // read itself failed.
  if (nGot != sizeof aRaw) {
    PKG_TRACE_ERR(pCheck, "read failed ret = %d (%d)\n", static_cast<int>(nGot), bFile ? ferror(tSrc.pFile) : 0);
    static_Fault(pFault, PKG_ERR_ITEM_HEADER_READ, nItem, "item header", uOffset, nGot, kPackageItemHeaderSize);
    return -1;
  }
  PackageItemHeader& tItem = pInfo->aItems[nItem];
  Package_ReadItemHeader(aRaw, &tItem);
  // Counts headers decoded, not items accepted: if item 2 fails a test below, this stays at 3.
  pInfo->uItemsRead = static_cast<uint32_t>(nItem) + 1;

  if (tItem.uMagicNumber != kPackageItemMagic) {
    if (bFile) {
      PKG_TRACE_ERR(pCheck, "Updata package %d  invalid\n", nItem);
      PKG_TRACE_ERR(pCheck, "package magic err 0x%X\n", tItem.uMagicNumber);
    } else {
      PKG_TRACE_ERR(pCheck, "Updata package %d  invalid", nItem);
    }
    static_Fault(pFault, PKG_ERR_ITEM_MAGIC, nItem, "item magic", uOffset + kItemOffMagic, tItem.uMagicNumber,
                 kPackageItemMagic);
    return -1;
  }
  // Must come before the data is touched: the two-call MD5 split in static_DigestData depends on
  // this bound.
  if (tItem.uDataLen > kPackageMaxDataLen) {
    if (bFile) {
      PKG_TRACE_ERR(pCheck, "Updata package len too long %d\tinvalid\n", static_cast<int>(tItem.uDataLen));
    } else {
      PKG_TRACE_ERR(pCheck, "Updata package len too long %d  invalid", static_cast<int>(tItem.uDataLen));
    }
    static_Fault(pFault, PKG_ERR_ITEM_LEN, nItem, "data length", uOffset + kItemOffDataLen, tItem.uDataLen,
                 kPackageMaxDataLen);
    return -1;
  }
  // The two types whose leading name is a path. A named partition also has a leading name and gets
  // the length tests, but not the test for a terminator.
  const bool bPath = tItem.UpdataType == PKG_ITEM_FILE || tItem.UpdataType == PKG_ITEM_ARCHIVE;
  const bool bNamed = Package_ItemHasName(tItem.UpdataType) != 0;
  // The name is the front part of the data and is counted in its length. For types without a name,
  // uNameLen is ignored.
  if (bNamed && tItem.uNameLen > tItem.uDataLen) {
    PKG_TRACE_ERR(pCheck, "Updata package file path len too long %d\tinvalid%s", static_cast<int>(tItem.uNameLen),
                  bFile ? "\n" : "");
    static_Fault(pFault, PKG_ERR_NAME_LEN, nItem, "leading-name length", uOffset + kItemOffNameLen, tItem.uNameLen,
                 tItem.uDataLen);
    return -1;
  }
  // One bound for every leading name: a partition name is read whole into
  // memory before it is written, so its length must not reach the data's.
  if (bNamed && tItem.uNameLen > kPackageMaxLeadingName) {
    PKG_TRACE_ERR(pCheck, "Updata package [%d] %s len %u above %u\tinvalid\n", nItem,
                  bPath ? "file path" : "partition name", tItem.uNameLen, kPackageMaxLeadingName);
    static_Fault(pFault, PKG_ERR_NAME_TOO_LONG, nItem, "leading-name length", uOffset + kItemOffNameLen, tItem.uNameLen,
                 kPackageMaxLeadingName);
    return -1;
  }
  const uint64_t uData = static_cast<uint64_t>(uOffset) + kPackageItemHeaderSize;
  // In 64 bits, since offset, header and length together can pass 4 GiB.
  const uint64_t uEnd = uData + tItem.uDataLen;
  if (tSrc.uSize != kPackageSizeUnknown && uEnd > tSrc.uSize) {
    PKG_TRACE_ERR(pCheck, "Updata package [%d] ends at %llu beyond file size %llu\tinvalid\n", nItem,
                  static_cast<unsigned long long>(uEnd), static_cast<unsigned long long>(tSrc.uSize));
    // The limit is the number of bytes really present from uData on. With a size of 1000, data at
    // 900 and a length of 200, the end is 1100 and the limit 100. Taking the smaller of uData and
    // the size keeps the difference from wrapping.
    static_Fault(pFault, PKG_ERR_ITEM_EXTENT, nItem, "data length", uOffset + kItemOffDataLen, tItem.uDataLen,
                 tSrc.uSize - (uData < tSrc.uSize ? uData : tSrc.uSize));
    return -1;
  }
  for (int j = 0; j < nItem; j++) {
    const uint64_t uOtherStart = pInfo->aItemOffsets[j];
    const uint64_t uOtherEnd = uOtherStart + kPackageItemHeaderSize + pInfo->aItems[j].uDataLen;
    // Each range runs from the item header up to, but not including, the end of its data. An item
    // starting exactly where another ends passes, while two table entries with the same offset are
    // refused.
    if (uOffset < uOtherEnd && uOtherStart < uEnd) {
      PKG_TRACE_ERR(pCheck, "Updata package [%d] overlaps package [%d]\tinvalid\n", nItem, j);
      // Points at the item's entry in the offset table, not at the item, since the entry holds the
      // value in question.
      static_Fault(pFault, PKG_ERR_ITEM_OVERLAP, nItem, "item offset",
                   pInfo->tHeader.uItemTableOffset + 4ull * static_cast<uint32_t>(nItem), uOffset, uOtherStart);
      if (pFault != nullptr) pFault->nOther = j;
      return -1;
    }
  }

  // The path of a type-8 or type-9 item (checked below): taken from the
  // first piece when the data is read anyway (for its digest or the
  // signature's hash), read on its own otherwise.
  unsigned char aName[kPackageMaxLeadingName];
  // Stays 0 for types without a path, so nothing is copied into aName for them.
  const size_t nName = bPath ? tItem.uNameLen : 0;
  // An MD5 is compared unless the item opts out, has no data, or the caller skips digests. An
  // opted-out item may still be read for the signature's hash.
  const bool bDigest = tItem.uNoDigest == 0 && tItem.uDataLen != 0 && (pCheck == nullptr || !pCheck->bSkipDigests);
  SignatureCheck* pSig = static_Sig(pCheck);
  if (pSig != nullptr) Signature_CheckItem(pSig, nItem, uOffset, aRaw, &tItem);
  // Null means the data takes no part in the signature's hash, either because no signature is
  // checked or because this is an item the hash leaves out.
  SignatureCheck* pHashed = pSig != nullptr && Signature_CheckHashesData(pSig, &tItem) ? pSig : nullptr;
  if (pSig != nullptr && pHashed == nullptr) {
    // The signature item's own data: read, never hashed.
    unsigned char aSig[kSignatureDataSize];
    // A length other than kSignatureDataSize gives a count of 0 and leaves aSig unfilled. An MD5
    // the item carries is still compared below, since bDigest does not depend on this branch.
    const size_t nSig = tItem.uDataLen == kSignatureDataSize ? static_ReadAt(tSrc, uData, aSig, sizeof aSig) : 0;
    Signature_CheckSignatureData(pSig, aSig, nSig);
  }
  unsigned char aMd5[kItemMd5Size];
  // One pass over the data serves the digest, the signature's hash and the name, so a large item
  // is not read twice. aMd5 is filled only when bDigest is set.
  if ((bDigest || pHashed != nullptr) && tItem.uDataLen != 0 &&
      static_DigestData(tSrc, uData, tItem.uDataLen, pBuf, bDigest ? aMd5 : nullptr, pHashed, aName, nName, pCheck,
                        nItem, pFault) != 0) {
    return -1;
  }
  if (bDigest) {
    if (memcmp(aMd5, tItem.aMd5, sizeof aMd5) != 0) {
      uint32_t aC[4], aE[4];
      static_Md5Words(aMd5, aC);
      static_Md5Words(tItem.aMd5, aE);
      if (bFile) {
        PKG_TRACE_ERR(pCheck, "Updata package [%d]  check failed %x%x%x%x ->%x%x%x%x\n", nItem, aC[0], aC[1], aC[2],
                      aC[3], aE[0], aE[1], aE[2], aE[3]);
      } else {
        PKG_TRACE_ERR(pCheck, "Updata package [%d]  check failed %x%x%x%x", nItem, aC[0], aC[1], aC[2], aC[3]);
      }
      // The digests do not fit the value and limit fields, so those stay 0 and both digests are
      // copied into the record below.
      static_Fault(pFault, PKG_ERR_DIGEST, nItem, "MD5", uOffset + kItemOffMd5, 0, 0);
      if (pFault != nullptr) {
        memcpy(pFault->aComputed, aMd5, sizeof aMd5);
        memcpy(pFault->aExpected, tItem.aMd5, sizeof aMd5);
      }
      return -1;
    }
  } else if (pHashed == nullptr && nName > 0 && static_ReadAt(tSrc, uData, aName, nName) != nName) {
    PKG_TRACE_ERR(pCheck, "read file failed ret = %d(%d)\n", -1, bFile ? ferror(tSrc.pFile) : 0);
    static_Fault(pFault, PKG_ERR_DATA_READ, nItem, "leading name", uData, 0, nName);
    return -1;
  }
  // A path must end inside its own bytes; an archive's unused name part may
  // be absent, but when present it is a name like any other.
  const bool bTerminated = memchr(aName, '\0', nName) != nullptr;
  // With a length of 0 no terminator is found: a file item is then refused, while an archive item
  // is accepted.
  if (bPath && !bTerminated && (tItem.UpdataType == PKG_ITEM_FILE || tItem.uNameLen > 0)) {
    PKG_TRACE_ERR(pCheck, "Updata package [%d] file path not terminated\tinvalid\n", nItem);
    static_Fault(pFault, PKG_ERR_NAME_NO_NUL, nItem, "leading name", uData, tItem.uNameLen, 0);
    return -1;
  }
  // Added last, so the total covers accepted items only.
  pInfo->uTotalLen += tItem.uDataLen;
  return 0;
}

// The verdict of the signature check after the last item; 0 when it passed.
int static_CheckSignature(const Source& tSrc, SignatureCheck* pSig, const PackageCheck* pCheck, PackageFault* pFault) {
  // Called only after the last item has passed, when the hash has taken in all it is going to get.
  const int nVerdict = Signature_CheckEnd(pSig, tSrc.uSize);
  if (nVerdict == SIG_VERDICT_OK) return 0;
  PKG_TRACE_ERR(pCheck, "Updata package signature refused : %s (%s)\n", Signature_VerdictText(nVerdict),
                pSig->pszDetail);
  // The general fields are reused here: the detail text takes the field's place, value and limit
  // hold the version and its floor, and nOther receives the verdict below.
  static_Fault(pFault, PKG_ERR_SIGNATURE, pSig->nItem, pSig->pszDetail, 0, pSig->tData.uVersion, pSig->uVersionFloor);
  if (pFault != nullptr) pFault->nOther = nVerdict;
  return -1;
}

int static_CheckItems(const Source& tSrc, unsigned char* pBuf, const PackageCheck* pCheck, PackageInfo* pInfo,
                      PackageFault* pFault) {
  // Cleared again so that a repeated check of the same record does not add to the totals of an
  // earlier run.
  pInfo->uItemsRead = 0;
  pInfo->uTotalLen = 0;
  SignatureCheck* pSig = static_Sig(pCheck);
  // Comes before the first item because the items feed the hash that this call prepares.
  if (pSig != nullptr && Signature_CheckStart(pSig) != 0) {
    static_Fault(pFault, PKG_ERR_NO_MEMORY, -1, "package hash", 0, 0, 0);
    return -1;
  }
  for (uint32_t i = 0; i < pInfo->tHeader.uItemCount; i++) {
    if (static_CheckItem(tSrc, static_cast<int>(i), pBuf, pCheck, pInfo, pFault) != 0) {
      // A failed item ends the check without a verdict, so the signature check is stopped here
      // instead of being ended by Signature_CheckEnd.
      Signature_CheckStop(pSig);
      return -1;
    }
  }
  return pSig != nullptr ? static_CheckSignature(tSrc, pSig, pCheck, pFault) : 0;
}

// The file form's read buffer (kPackageReadBufSize bytes, the caller's to
// free); null, traced and in *pFault, when there is no memory.
unsigned char* static_ReadBuffer(const PackageCheck* pCheck, PackageFault* pFault) {
  unsigned char* pBuf = static_cast<unsigned char*>(COMMON_MALLOC(kPackageReadBufSize));
  if (pBuf == nullptr) {
    PKG_TRACE_ERR(pCheck, "new update buff failed");
    static_Fault(pFault, PKG_ERR_NO_MEMORY, -1, "read buffer", 0, 0, kPackageReadBufSize);
  }
  return pBuf;
}

uint64_t static_StreamSize(FILE* pFile) {
  struct stat tStat;
  // Only a regular file has a meaningful st_size. For a pipe or a device the extent test is
  // skipped, and short reads report missing data instead.
  if (fstat(fileno(pFile), &tStat) != 0 || !S_ISREG(tStat.st_mode)) return kPackageSizeUnknown;
  return static_cast<uint64_t>(tStat.st_size);
}

}  // namespace

// Header words and table entries are read through this one function, which keeps their byte order
// the same throughout.
uint32_t Package_GetU32(const unsigned char* pBytes) { return Update_GetLe32(pBytes); }

void Package_PutU32(unsigned char* pBytes, uint32_t uValue) { Update_PutLe32(pBytes, uValue); }

namespace {

// The 32-bit words of each header: wire offset and record member, one
// table for the reader and the writer alike. The item digest is bytes.
template <typename Record>
struct Word {
  // Pairs a wire offset with a pointer to member, so the record's layout in memory need not match
  // the bytes in the package.
  uint32_t uOff;
  uint32_t Record::*pField;
};
// A new header word needs an entry here and nothing more: reading and writing both follow the
// table.
constexpr Word<PackageHeader> kHeaderWords[] = {
    {kPkgOffMagic, &PackageHeader::uMagic},
    {kPkgOffTypeMark, &PackageHeader::uTypeMark},
    {kPkgOffWord8, &PackageHeader::uWord8},
    {kPkgOffWord12, &PackageHeader::uWord12},
    {kPkgOffClearConfig, &PackageHeader::uClearConfig},
    {kPkgOffBoardCount, &PackageHeader::uBoardTypeCount},
    {kPkgOffBoardTable, &PackageHeader::uBoardTableOffset},
    {kPkgOffItemCount, &PackageHeader::uItemCount},
    {kPkgOffItemTable, &PackageHeader::uItemTableOffset},
};
// Nine words make 36 bytes. The test catches a missing entry, but not one offset listed twice.
static_assert(sizeof kHeaderWords / sizeof kHeaderWords[0] * 4 == kPackageHeaderSize, "every header word");
constexpr Word<PackageItemHeader> kItemWords[] = {
    {kItemOffMagic, &PackageItemHeader::uMagicNumber},   {kItemOffType, &PackageItemHeader::UpdataType},
    {kItemOffWord8, &PackageItemHeader::uWord8},         {kItemOffWord12, &PackageItemHeader::uWord12},
    {kItemOffDataLen, &PackageItemHeader::uDataLen},     {kItemOffWord20, &PackageItemHeader::uWord20},
    {kItemOffNoDigest, &PackageItemHeader::uNoDigest},   {kItemOffNameLen, &PackageItemHeader::uNameLen},
    {kItemOffPartition, &PackageItemHeader::uPartition}, {kItemOffWord52, &PackageItemHeader::uWord52},
};
// Ten words make 40 bytes, and the digest supplies the rest of the item header.
static_assert(sizeof kItemWords / sizeof kItemWords[0] * 4 + kItemMd5Size == kPackageItemHeaderSize,
              "every item word besides the digest");

// N is deduced from the table, so no count is passed. Record members without an entry are left as
// they were.
template <typename Record, size_t N>
void static_ReadWords(const unsigned char* pBytes, const Word<Record> (&aWords)[N], Record* pRecord) {
  for (const Word<Record>& t : aWords) pRecord->*t.pField = Package_GetU32(pBytes + t.uOff);
}

// Writes only the bytes the table names; the item form must add the digest itself.
template <typename Record, size_t N>
void static_WriteWords(const Record* pRecord, const Word<Record> (&aWords)[N], unsigned char* pBytes) {
  for (const Word<Record>& t : aWords) Package_PutU32(pBytes + t.uOff, pRecord->*t.pField);
}

}  // namespace

// Decodes without judging: pBytes must hold kPackageHeaderSize bytes, and the values need
// static_CheckHeader before they are used as counts or offsets.
void Package_ReadHeader(const unsigned char* pBytes, PackageHeader* pHeader) {
  static_ReadWords(pBytes, kHeaderWords, pHeader);
}

void Package_WriteHeader(const PackageHeader* pHeader, unsigned char* pBytes) {
  static_WriteWords(pHeader, kHeaderWords, pBytes);
}

void Package_ReadItemHeader(const unsigned char* pBytes, PackageItemHeader* pItem) {
  static_ReadWords(pBytes, kItemWords, pItem);
  // The digest is a byte string and is copied as it stands, with no byte order applied.
  memcpy(pItem->aMd5, pBytes + kItemOffMd5, kItemMd5Size);
}

// Fills kPackageItemHeaderSize bytes and takes the digest from the record; it does not compute one
// from any data.
void Package_WriteItemHeader(const PackageItemHeader* pItem, unsigned char* pBytes) {
  static_WriteWords(pItem, kItemWords, pBytes);
  memcpy(pBytes + kItemOffMd5, pItem->aMd5, kItemMd5Size);
}

// On success the stream belongs to the caller, who must close it. Null means failure, with the
// reason in pFault.
FILE* Package_OpenFile(const char* pszFileName, const PackageCheck* pCheck, PackageFault* pFault) {
  if (pszFileName == nullptr) {
    PKG_TRACE_ERR(pCheck, "FileName = NULL");
    static_Fault(pFault, PKG_ERR_NO_PACKAGE, -1, "file name", 0, 0, 0);
    return nullptr;
  }
  static_Trace(pCheck, "FileName = %s\n", pszFileName);
  FILE* pFile = fopen(pszFileName, "rb");
  if (pFile == nullptr) {
    // Saved at once, because the trace call below may change errno before it is stored.
    const int nErrno = errno;
    PKG_TRACE_ERR(pCheck, "open failed FileName = %s\n", pszFileName);
    static_Fault(pFault, PKG_ERR_OPEN, -1, "file", 0, 0, 0);
    if (pFault != nullptr) pFault->nOther = nErrno;
    return nullptr;
  }
  return pFile;
}

// First step of the file form. It clears pInfo, records the stream's size for the later steps and
// reads one buffer from offset 0. The stream stays open and its position changes.
int Package_CheckFileHeader(FILE* pFile, const PackageCheck* pCheck, PackageInfo* pInfo, PackageFault* pFault) {
  if (pFile == nullptr || pInfo == nullptr) {
    static_Fault(pFault, PKG_ERR_NO_PACKAGE, -1, "file", 0, 0, 0);
    return -1;
  }
  memset(pInfo, 0, sizeof *pInfo);
  unsigned char* pBuf = static_ReadBuffer(pCheck, pFault);
  if (pBuf == nullptr) return -1;
  Source tSrc = {pFile, nullptr, static_StreamSize(pFile)};
  pInfo->uFileSize = tSrc.uSize;
  const size_t nRead = static_ReadAt(tSrc, 0, pBuf, kPackageReadBufSize);
  int nRet = -1;
  // Nothing read at all is reported apart from a file that is merely too short: 0 bytes end here,
  // 1 to 35 bytes fail in static_CheckHeader.
  if (nRead == 0) {
    PKG_TRACE_ERR(pCheck, "read update file failed");
    static_Fault(pFault, PKG_ERR_READ, -1, "header", 0, 0, kPackageHeaderSize);
  } else {
    nRet = static_CheckHeader(tSrc, pBuf, nRead, pCheck, pInfo, pFault);
  }
  COMMON_FREE(pBuf);
  return nRet;
}

// Second step of the file form: pInfo must come from a successful Package_CheckFileHeader on the
// same stream, since the item count, offsets and size are taken from it without a new test.
int Package_CheckFileItems(FILE* pFile, const PackageCheck* pCheck, PackageInfo* pInfo, PackageFault* pFault) {
  if (pFile == nullptr || pInfo == nullptr) {
    static_Fault(pFault, PKG_ERR_NO_PACKAGE, -1, "file", 0, 0, 0);
    return -1;
  }
  unsigned char* pBuf = static_ReadBuffer(pCheck, pFault);
  if (pBuf == nullptr) return -1;
  Source tSrc = {pFile, nullptr, pInfo->uFileSize};
  const int nRet = static_CheckItems(tSrc, pBuf, pCheck, pInfo, pFault);
  COMMON_FREE(pBuf);
  return nRet;
}

namespace {

// Shared by both buffer steps so that a missing buffer or record gives the same trace and fault.
bool static_BufferGiven(const unsigned char* pBuf, const PackageInfo* pInfo, const PackageCheck* pCheck,
                        PackageFault* pFault) {
  if (pBuf != nullptr && pInfo != nullptr) return true;
  PKG_TRACE_ERR(pCheck, "Updata packed pbuff = NULL");
  static_Fault(pFault, PKG_ERR_NO_PACKAGE, -1, "buffer", 0, 0, 0);
  return false;
}

}  // namespace

// First step of the memory form. The whole buffer serves as the header block, so no copy is made
// and the tables may lie beyond the first kPackageReadBufSize bytes.
int Package_CheckBufferHeader(const unsigned char* pBuf, uint64_t uSize, const PackageCheck* pCheck, PackageInfo* pInfo,
                              PackageFault* pFault) {
  if (!static_BufferGiven(pBuf, pInfo, pCheck, pFault)) return -1;
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->uFileSize = uSize;
  Source tSrc = {nullptr, pBuf, uSize};
  return static_CheckHeader(tSrc, pBuf, uSize, pCheck, pInfo, pFault);
}

// Second step of the memory form. uSize is passed again and should be the one given to the header
// step, whose pInfo this continues.
int Package_CheckBufferItems(const unsigned char* pBuf, uint64_t uSize, const PackageCheck* pCheck, PackageInfo* pInfo,
                             PackageFault* pFault) {
  if (!static_BufferGiven(pBuf, pInfo, pCheck, pFault)) return -1;
  Source tSrc = {nullptr, pBuf, uSize};
  // No read buffer is needed, because the digests run directly over the caller's memory.
  return static_CheckItems(tSrc, nullptr, pCheck, pInfo, pFault);
}

namespace {

// Reads each item header again from the source instead of using aItems, and tests the length read
// and the magic once more. Data, digests and extents are not checked again, so the item check must
// have passed before.
int static_Walk(const Source& tSrc, const PackageInfo* pInfo, const PackageCheck* pCheck, PackageItemFn pfnItem,
                void* pUser) {
  const int nCount = static_cast<int>(pInfo->tHeader.uItemCount);
  for (int i = 0; i < nCount; i++) {
    const uint32_t uOffset = pInfo->aItemOffsets[i];
    unsigned char aRaw[kPackageItemHeaderSize];
    const size_t nGot = static_ReadAt(tSrc, uOffset, aRaw, sizeof aRaw);
    if (nGot != sizeof aRaw) {
      static_Trace(pCheck, "[%d/%d]Read file failed lRet = %d %d\n", i, nCount, static_cast<int>(nGot),
                   static_cast<int>(kPackageItemHeaderSize));
      return -1;
    }
    PackageItemHeader tItem;
    Package_ReadItemHeader(aRaw, &tItem);
    if (tItem.uMagicNumber != kPackageItemMagic) {
      // Two trace calls that form one line: the prefix has no newline, and the message follows it.
      static_Trace(pCheck, "[ERR.%s.%d]", static_Op(pCheck), kPackageWalkMagicLine);
      static_Trace(pCheck, "uMagicNumber = %x\n", tItem.uMagicNumber);
      return -1;
    }
    // Without a callback the walk only confirms that the headers can still be read.
    if (pfnItem == nullptr) continue;
    // Points into the caller's buffer, not at a copy, so it is valid only as long as that buffer.
    const unsigned char* pData = static_IsFile(tSrc) ? nullptr : tSrc.pBuf + uOffset + kPackageItemHeaderSize;
    // In the file form the stream now stands just behind the item header, at the first data byte,
    // and the callback may move it since the next item seeks again. tItem is local to this pass,
    // so the callback must copy what it wants to keep.
    const int nRet = pfnItem(pUser, i, uOffset, &tItem, tSrc.pFile, pData);
    // A nonzero result ends the walk and becomes its return value. A callback returning -1
    // therefore cannot be told from a failed read.
    if (nRet != 0) return nRet;
  }
  return 0;
}

}  // namespace

// Third step of the file form. There is no fault record here: errors of the walk show only in the
// trace and the return value.
int Package_WalkFile(FILE* pFile, const PackageInfo* pInfo, const PackageCheck* pCheck, PackageItemFn pfnItem,
                     void* pUser) {
  if (pFile == nullptr || pInfo == nullptr) return -1;
  Source tSrc = {pFile, nullptr, pInfo->uFileSize};
  return static_Walk(tSrc, pInfo, pCheck, pfnItem, pUser);
}

int Package_WalkBuffer(const unsigned char* pBuf, const PackageInfo* pInfo, const PackageCheck* pCheck,
                       PackageItemFn pfnItem, void* pUser) {
  if (pBuf == nullptr || pInfo == nullptr) return -1;
  // The size comes from the record the header step filled, as this function takes none.
  Source tSrc = {nullptr, pBuf, pInfo->uFileSize};
  return static_Walk(tSrc, pInfo, pCheck, pfnItem, pUser);
}

// Runs the three steps on one open stream. The callback is not called until the last item has
// passed its checks, so a package with a bad final item is refused before any item is handed over.
int Package_CheckFileAndWalk(const char* pszFileName, const PackageCheck* pCheck, PackageInfo* pInfo,
                             PackageFault* pFault, PackageItemFn pfnItem, void* pUser) {
  if (pInfo == nullptr) {
    static_Fault(pFault, PKG_ERR_NO_PACKAGE, -1, "package record", 0, 0, 0);
    return -1;
  }
  FILE* pFile = Package_OpenFile(pszFileName, pCheck, pFault);
  if (pFile == nullptr) return -1;
  int nRet = Package_CheckFileHeader(pFile, pCheck, pInfo, pFault);
  if (nRet == 0) nRet = Package_CheckFileItems(pFile, pCheck, pInfo, pFault);
  if (nRet == 0) nRet = Package_WalkFile(pFile, pInfo, pCheck, pfnItem, pUser);
  // Closed on success and failure alike, so a callback must not keep the stream.
  fclose(pFile);
  return nRet;
}

// The same sequence on a buffer, with the same guarantee that no item is handed over before the
// whole check has passed.
int Package_CheckBufferAndWalk(const unsigned char* pBuf, uint64_t uSize, const PackageCheck* pCheck,
                               PackageInfo* pInfo, PackageFault* pFault, PackageItemFn pfnItem, void* pUser) {
  int nRet = Package_CheckBufferHeader(pBuf, uSize, pCheck, pInfo, pFault);
  if (nRet == 0) nRet = Package_CheckBufferItems(pBuf, uSize, pCheck, pInfo, pFault);
  if (nRet == 0) nRet = Package_WalkBuffer(pBuf, pInfo, pCheck, pfnItem, pUser);
  return nRet;
}

// For these types the data begins with uNameLen bytes of name, and the content follows. The item
// check uses this to decide whether uNameLen has to be tested.
int Package_ItemHasName(uint32_t uType) {
  return uType == PKG_ITEM_FILE || uType == PKG_ITEM_ARCHIVE || uType == PKG_ITEM_NAMED_PART ? 1 : 0;
}

const char* Package_ItemTypeName(uint32_t uType) {
  switch (uType) {
    case PKG_ITEM_PART0:
      return "partition 0";
    case PKG_ITEM_PART3:
      return "partition 3";
    case PKG_ITEM_PART4:
      return "partition 4";
    case PKG_ITEM_PART2:
      return "partition 2";
    case PKG_ITEM_FILE:
      return "file";
    case PKG_ITEM_ARCHIVE:
      return "archive";
    case PKG_ITEM_NAMED_PART:
      return "named partition";
    case PKG_ITEM_NUMBERED_PART:
      return "numbered partition";
    case PKG_ITEM_WHOLE_FLASH:
      return "whole flash";
    case kPackageItemSignature:
      return "signature";
    default:
      return "skipped";
  }
}

// Turns a fault into one line in pszOut and returns that pointer, so the call can stand inside a
// print statement. Text longer than nSize is cut and still terminated; a null or zero-sized output
// is returned untouched.
const char* Package_FaultText(const PackageFault* pFault, char* pszOut, size_t nSize) {
  if (pszOut == nullptr || nSize == 0) return pszOut;
  if (pFault == nullptr) {
    snprintf(pszOut, nSize, "no fault");
    return pszOut;
  }
  char szWhere[64];
  // Faults of the package as a whole carry item -1 and are described as belonging to the header.
  if (pFault->nItem >= 0) {
    snprintf(szWhere, sizeof szWhere, "item %d, %s at offset 0x%llx", pFault->nItem, pFault->pszField,
             static_cast<unsigned long long>(pFault->uOffset));
  } else {
    snprintf(szWhere, sizeof szWhere, "header, %s at offset 0x%llx", pFault->pszField,
             static_cast<unsigned long long>(pFault->uOffset));
  }
  // What the two numbers mean depends on the error, so each case must match the static_Fault call
  // that raised it.
  const unsigned long long v = pFault->uValue, l = pFault->uLimit;
  switch (pFault->eError) {
    case PKG_OK:
      snprintf(pszOut, nSize, "no fault");
      break;
    case PKG_ERR_NO_PACKAGE:
      snprintf(pszOut, nSize, "no package given");
      break;
    case PKG_ERR_OPEN:
      // For this error nOther holds the errno saved by Package_OpenFile.
      snprintf(pszOut, nSize, "cannot open the package: %s", strerror(pFault->nOther));
      break;
    case PKG_ERR_NO_MEMORY:
      snprintf(pszOut, nSize, "out of memory for the %s", pFault->pszField);
      break;
    case PKG_ERR_READ:
      snprintf(pszOut, nSize, "header: nothing could be read (empty file?)");
      break;
    case PKG_ERR_TOO_SHORT:
      snprintf(pszOut, nSize, "header at offset 0: file too short, %llu bytes, the header needs %llu", v, l);
      break;
    case PKG_ERR_MAGIC:
      snprintf(pszOut, nSize, "%s: 0x%08llx, expected 0x%08llx (\"FPUA\")", szWhere, v, l);
      break;
    case PKG_ERR_ITEM_COUNT:
      snprintf(pszOut, nSize, "%s: %llu, expected 1 to %llu", szWhere, v, l);
      break;
    case PKG_ERR_TYPE_MARK:
      snprintf(pszOut, nSize, "%s: 0, must not be 0", szWhere);
      break;
    case PKG_ERR_BOARD_COUNT:
      snprintf(pszOut, nSize, "%s: %llu, expected 1 to %llu", szWhere, v, l);
      break;
    case PKG_ERR_BOARD_TABLE:
    case PKG_ERR_ITEM_TABLE:
      // The number of entries is in nOther; the value is the table's offset and the limit is how
      // many bytes were available to the header check.
      snprintf(pszOut, nSize, "%s: the table of %d entries at 0x%llx goes beyond the first %llu bytes", szWhere,
               pFault->nOther, v, l);
      break;
    case PKG_ERR_BOARD_MISMATCH:
      snprintf(pszOut, nSize, "%s: none of its %llu board types is the device's 0x%llx", szWhere, v, l);
      break;
    case PKG_ERR_ITEM_HEADER_READ:
      snprintf(pszOut, nSize, "%s: only %llu of its %llu bytes are in the package", szWhere, v, l);
      break;
    case PKG_ERR_ITEM_MAGIC:
      snprintf(pszOut, nSize, "%s: 0x%08llx, expected 0x%08llx (\"*PPS\")", szWhere, v, l);
      break;
    case PKG_ERR_ITEM_LEN:
      snprintf(pszOut, nSize, "%s: 0x%llx, above 0x%llx", szWhere, v, l);
      break;
    case PKG_ERR_NAME_LEN:
      snprintf(pszOut, nSize, "%s: %llu, above the data length %llu", szWhere, v, l);
      break;
    case PKG_ERR_NAME_TOO_LONG:
      snprintf(pszOut, nSize, "%s: %llu, above %llu", szWhere, v, l);
      break;
    case PKG_ERR_NAME_NO_NUL:
      snprintf(pszOut, nSize, "%s: no NUL terminator within its %llu bytes", szWhere, v);
      break;
    case PKG_ERR_ITEM_EXTENT:
      snprintf(pszOut, nSize, "%s: %llu, but only %llu bytes of data are in the package", szWhere, v, l);
      break;
    case PKG_ERR_ITEM_OVERLAP:
      snprintf(pszOut, nSize, "%s: 0x%llx, overlaps item %d at 0x%llx", szWhere, v, pFault->nOther, l);
      break;
    case PKG_ERR_DATA_READ:
      snprintf(pszOut, nSize, "%s: read failed after %llu of %llu bytes", szWhere, v, l);
      break;
    case PKG_ERR_DIGEST: {
      char szC[COMMON_MD5_HEX_SIZE], szE[COMMON_MD5_HEX_SIZE];
      for (uint32_t i = 0; i < kItemMd5Size; i++) {
        // Each byte takes two characters plus a NUL that the next byte overwrites: byte 0 fills
        // positions 0 and 1, byte 1 starts at 2. The NUL of the last byte ends the string.
        snprintf(szC + 2 * i, 3, "%02x", pFault->aComputed[i]);
        snprintf(szE + 2 * i, 3, "%02x", pFault->aExpected[i]);
      }
      snprintf(pszOut, nSize, "%s: %s, but the data gives %s", szWhere, szE, szC);
      break;
    }
    case PKG_ERR_SIGNATURE:
      // nOther carries the signature verdict here, and pszField the detail text, which may be
      // null.
      snprintf(pszOut, nSize, "signature: %s (%s)", Signature_VerdictText(pFault->nOther),
               pFault->pszField != nullptr ? pFault->pszField : "refused");
      break;
  }
  return pszOut;
}
