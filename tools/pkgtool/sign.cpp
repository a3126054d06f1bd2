// pkgtool keygen and sign: Ed25519 key files, and the signature item
// appended to a package (update/signature.h). A package is signed by
// writing it again whole: the header, the board type table, the item table
// with one entry more, every item as it was in table order, one after the
// other, then the signature item, so the signature covers every byte of it.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "common/memory.h"
#include "tools/pkgtool/pkgtool.h"
#include "update/package.h"
#include "update/package_hash.h"
#include "update/signature.h"
#include "update/signature_keys.h"

namespace {

// Makes Ed25519 key files and signs packages with them. Pkgtool_Keygen creates both files through
// static_Sign_WriteNew, which refuses an existing name. Pkgtool_Sign reads the seed, checks the
// package, lets static_Sign_Keep decide which items stay, has static_Sign_Write build the new
// package beside the old one and then renames it into place. The hash must see exactly the bytes
// written, in file order, up to the signature data; static_Sign_Put and static_Sign_Copy feed the
// file and the hash together for that reason.
constexpr size_t kPathMax = 4096;
constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;

// Returns PKGTOOL_EXIT_INVALID so that a caller can report and leave in one return statement. The
// attribute has the compiler check the arguments against the format.
int static_Sign_Error(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
int static_Sign_Error(const char* pszFormat, ...) {
  fputs("pkgtool: ", stderr);
  va_list ap;
  va_start(ap, pszFormat);
  vfprintf(stderr, pszFormat, ap);
  va_end(ap);
  fputc('\n', stderr);
  return PKGTOOL_EXIT_INVALID;
}

// Writes pszText as the new file pszPath with nMode, whole: a ".partial"
// beside it, fsync'd, then linked to its name, which must not exist yet. 0
// or -1 (errno set; nothing left behind).
int static_Sign_WriteNew(const char* pszPath, const char* pszText, mode_t nMode) {
  // Holds any path shorter than kPathMax plus the suffix and its NUL. Pkgtool_Keygen has checked
  // that length before it calls.
  char szPartial[kPathMax + sizeof ".partial"];
  snprintf(szPartial, sizeof szPartial, "%s.partial", pszPath);
  // O_EXCL makes an existing .partial an error (EEXIST). The return comes before the unlink below,
  // so a file that belongs to another run is not removed.
  const int nFd = open(szPartial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, nMode);
  if (nFd < 0) return -1;
  const size_t nLen = strlen(pszText);
  // The mode given to open is cut by the umask: under umask 077 a 0644 file would become 0600, so
  // fchmod sets it exactly. A short write counts as a failure, and fsync comes before the file
  // gets its final name.
  bool bOk = fchmod(nFd, nMode) == 0 && write(nFd, pszText, nLen) == static_cast<ssize_t>(nLen) && fsync(nFd) == 0;
  // close stands first in the condition so that it runs even when an earlier step failed.
  bOk = close(nFd) == 0 && bOk;
  // link fails when the name exists, where rename would silently replace it. This also covers a
  // file that appeared after Pkgtool_Keygen looked.
  bOk = bOk && link(szPartial, pszPath) == 0;
  // unlink can change errno, and the caller reports the first failure. The unlink is right after
  // success too: the content then lives on under pszPath.
  const int nErrno = errno;
  unlink(szPartial);
  errno = nErrno;
  return bOk ? 0 : -1;
}

int static_Sign_ReadSecret(const char* pszPath, unsigned char* pSeed) {
  const int nFd = open(pszPath, O_RDONLY | O_CLOEXEC);
  if (nFd < 0) return static_Sign_Error("%s: %s", pszPath, strerror(errno));
  struct stat tStat;
  char szText[kSignatureKeyFileMax + 1];
  ssize_t nLen = -1;
  // Anything but a regular file leaves nLen at -1 and ends in the "not a secret key file" message.
  if (fstat(nFd, &tStat) == 0 && S_ISREG(tStat.st_mode)) nLen = read(nFd, szText, sizeof szText - 1);
  close(nFd);
  // The nLen test comes first because tStat is filled only when fstat worked. Any group or other
  // bit is refused, not just reading: 0640 & 077 is 040, refused; 0600 and 0400 give 0 and pass.
  if (nLen >= 0 && (tStat.st_mode & 077) != 0) {
    return static_Sign_Error("%s can be read by others (mode %03o): a secret key must be yours alone (chmod 600 %s)",
                             pszPath, static_cast<unsigned>(tStat.st_mode & 0777), pszPath);
  }
  const int nRet = nLen >= 0 && Signature_ParseSecretKey(szText, static_cast<size_t>(nLen), pSeed) == 0
                       ? PKGTOOL_EXIT_OK
                       : static_Sign_Error("%s: not a secret key file of pkgtool keygen (\"%s\" and 64 hex digits)",
                                           pszPath, kSignatureSecretTag);
  memset(szText, 0, sizeof szText);
  return nRet;
}

// Copies nLen bytes at uFrom of pIn to pOut and into the hash.
int static_Sign_Copy(FILE* pIn, uint64_t uFrom, uint64_t uLen, FILE* pOut, PackageHash* pHash, unsigned char* pBuf) {
  // The position is set once; the pieces then follow each other. A length of 600 KiB is copied as
  // 256, 256 and 88 KiB.
  if (fseeko(pIn, static_cast<off_t>(uFrom), SEEK_SET) != 0) return -1;
  while (uLen > 0) {
    const size_t nPiece = uLen < kPkgtoolCopyBlock ? static_cast<size_t>(uLen) : kPkgtoolCopyBlock;
    // A source that ends early is an error, so a package can't be written with an item cut short.
    if (fread(pBuf, 1, nPiece, pIn) != nPiece || fwrite(pBuf, 1, nPiece, pOut) != nPiece) return -1;
    PackageHash_Update(pHash, pBuf, nPiece);
    uLen -= nPiece;
  }
  return 0;
}

int static_Sign_Put(const unsigned char* pBytes, size_t nLen, FILE* pOut, PackageHash* pHash) {
  PackageHash_Update(pHash, pBytes, nLen);
  return fwrite(pBytes, 1, nLen, pOut) == nLen ? 0 : -1;
}

// What signing keeps of a valid package: every item but a signature item
// at its end. *puVersion gets that signature's version, when it has one.
int static_Sign_Keep(const char* pszPackage, FILE* pIn, const PackageInfo* pInfo, uint32_t* puKept, uint64_t* puVersion,
                     bool* pbVersion) {
  // Starts as the full item count, which must be at least 1 because the last item is looked at
  // next. It drops by one when that item is a signature.
  uint32_t uKept = pInfo->tHeader.uItemCount;
  const PackageItemHeader& tLast = pInfo->aItems[uKept - 1];
  if (tLast.UpdataType == kPackageItemSignature) {
    // After the decrement uKept is also the index of the dropped item, which is how its offset is
    // found below. The item is dropped even if its data can't be read or parsed; then no old
    // version is reported and *pbVersion stays as the caller set it.
    uKept--;
    unsigned char aData[kSignatureDataSize];
    SignatureData tOld;
    if (tLast.uDataLen == kSignatureDataSize &&
        fseeko(pIn, static_cast<off_t>(pInfo->aItemOffsets[uKept]) + kPackageItemHeaderSize, SEEK_SET) == 0 &&
        fread(aData, 1, sizeof aData, pIn) == sizeof aData && Signature_ReadData(aData, sizeof aData, &tOld) == 0) {
      *puVersion = tOld.uVersion;
      *pbVersion = true;
    }
  }
  for (uint32_t i = 0; i < uKept; i++) {
    if (pInfo->aItems[i].UpdataType == kPackageItemSignature) {
      return static_Sign_Error("%s: item %u is a signature item but not the last item: rebuild the package", pszPackage,
                               i);
    }
  }
  // Room is needed for one item more. A full package is refused unless its last item was a
  // signature, which has just freed a place. static_Sign_Write relies on this limit for its fixed
  // aOffsets array.
  if (uKept + 1 > kPackageMaxItems) {
    return static_Sign_Error("%s: %u items, the most a package holds: there is no room for the signature item",
                             pszPackage, uKept);
  }
  *puKept = uKept;
  return PKGTOOL_EXIT_OK;
}

// Writes the signed package to pszOut (the caller renames it into place).
int static_Sign_Write(const char* pszPackage, FILE* pIn, const PackageInfo* pInfo, uint32_t uKept,
                      const unsigned char* pSeed, uint64_t uVersion, const char* pszOut, uint64_t* puSize) {
  const PackageHeader& tOld = pInfo->tHeader;
  // Header, board type table and item table with 4 bytes for each entry. With 3 board types and 5
  // kept items the tables take 4 * (3 + 5 + 1) = 36 bytes, the 1 being the signature item's entry.
  const uint32_t uTables = kPackageHeaderSize + 4 * (tOld.uBoardTypeCount + uKept + 1);
  uint32_t aOffsets[kPackageMaxItems];
  uint64_t uCursor = uTables;
  // Runs to uKept inclusive; the last round places the signature item. Offsets are computed anew,
  // since gaps between items in the old file are not carried over.
  for (uint32_t i = 0; i <= uKept; i++) {
    // Item table entries are 32 bits wide, so the 64-bit cursor is tested before it is narrowed.
    if (uCursor > UINT32_MAX) return static_Sign_Error("%s: the signed package would pass 4 GiB", pszPackage);
    aOffsets[i] = static_cast<uint32_t>(uCursor);
    uCursor += kPackageItemHeaderSize + (i < uKept ? pInfo->aItems[i].uDataLen : kSignatureDataSize);
  }
  // Copied from the old header so that its other fields stay; only the table offsets and the item
  // count change.
  PackageHeader tHead = tOld;
  tHead.uBoardTableOffset = kPackageHeaderSize;
  tHead.uItemCount = uKept + 1;
  tHead.uItemTableOffset = kPackageHeaderSize + 4 * tOld.uBoardTypeCount;
  unsigned char* pTables = static_cast<unsigned char*>(COMMON_CALLOC(1, uTables));
  unsigned char* pBuf = static_cast<unsigned char*>(COMMON_MALLOC(kPkgtoolCopyBlock));
  PackageHash* pHash = PackageHash_Begin();
  FILE* pOut = fopen(pszOut, "wb");
  // The allocations, the hash and the file are all tried before one common check, and each later
  // step runs only while nRet is 0, so there is a single clean-up at the end.
  int nRet = pTables != nullptr && pBuf != nullptr && pHash != nullptr ? 0 : -1;
  if (nRet == 0 && pOut == nullptr) nRet = -1;
  if (nRet == 0) {
    Package_WriteHeader(&tHead, pTables);
    unsigned char* p = pTables + kPackageHeaderSize;
    for (uint32_t i = 0; i < tOld.uBoardTypeCount; i++, p += 4) Package_PutU32(p, pInfo->aBoardTypes[i]);
    // p simply runs on from the board types, which matches uItemTableOffset: with 3 board types
    // the item table starts 12 bytes behind the header. The order must stay the same as in the
    // offset loop above.
    for (uint32_t i = 0; i <= uKept; i++, p += 4) Package_PutU32(p, aOffsets[i]);
    nRet = static_Sign_Put(pTables, uTables, pOut, pHash);
  }
  for (uint32_t i = 0; nRet == 0 && i < uKept; i++) {
    // Reads from the old offset; the new position follows from writing in table order. The item
    // header is copied along with the data as raw bytes, so stored digests stay as they were.
    nRet = static_Sign_Copy(pIn, pInfo->aItemOffsets[i], kPackageItemHeaderSize + pInfo->aItems[i].uDataLen, pOut,
                            pHash, pBuf);
  }
  unsigned char aHash[kPackageHashSize];
  SignatureData tData;
  unsigned char aRaw[kPackageItemHeaderSize], aData[kSignatureDataSize];
  if (nRet == 0) {
    PackageItemHeader tItem;
    // The signature item's own header goes through the hash as well, so it must be written before
    // PackageHash_Final.
    Signature_ItemHeader(&tItem);
    Package_WriteItemHeader(&tItem, aRaw);
    nRet = static_Sign_Put(aRaw, sizeof aRaw, pOut, pHash);
  }
  const int nFinal = PackageHash_Final(pHash, aHash);
  // The signature is made over the finished hash together with the version, so nothing may be
  // added to the hash after this point.
  if (nRet == 0 && (nFinal != 0 || Signature_Sign(pSeed, uVersion, aHash, &tData) != 0)) nRet = -1;
  if (nRet == 0) {
    Signature_WriteData(&tData, aData);
    // Plain fwrite and not static_Sign_Put: the signature data can't be part of the hash it is
    // made from.
    nRet = fwrite(aData, 1, sizeof aData, pOut) == sizeof aData ? 0 : -1;
  }
  if (pOut != nullptr) {
    // fflush moves the stdio buffer to the kernel and fsync moves it to the disk, so the order
    // matters. Both are done before the caller renames the file over the old package.
    if (nRet == 0 && (fflush(pOut) != 0 || fsync(fileno(pOut)) != 0)) nRet = -1;
    if (fclose(pOut) != 0) nRet = -1;
  }
  COMMON_FREE(pTables);
  COMMON_FREE(pBuf);
  if (nRet != 0) return static_Sign_Error("%s: writing %s failed: %s", pszPackage, pszOut, strerror(errno));
  *puSize = uCursor;
  return PKGTOOL_EXIT_OK;
}

}  // namespace

// strtoull alone would accept leading blanks and signs and turn "-1" into 18446744073709551615, so
// the first character must be a digit. Base 0 then takes decimal, hex and octal: "123", "0x7b" and
// "0173" all give 123. *puValue is written only on success.
int Pkgtool_ParseU64(const char* pszText, uint64_t* puValue) {
  if (pszText == nullptr || pszText[0] < '0' || pszText[0] > '9') return -1;
  char* pszEnd = nullptr;
  // strtoull reports overflow through errno and doesn't clear it, so an older value would look
  // like a failure.
  errno = 0;
  const unsigned long long uValue = strtoull(pszText, &pszEnd, 0);
  // The whole text must be used up: "12k" stops at the k, and "08" stops at the 8, which is no
  // octal digit.
  if (errno != 0 || *pszEnd != '\0') return -1;
  *puValue = uValue;
  return 0;
}

int Pkgtool_Keygen(const char* pszName) {
  char szSecret[kPathMax], szPublic[kPathMax];
  // snprintf returns the length the full text would need, so a result of the buffer size or more
  // means it was cut.
  if (snprintf(szSecret, sizeof szSecret, "%s.key", pszName) >= static_cast<int>(sizeof szSecret) ||
      snprintf(szPublic, sizeof szPublic, "%s.pub", pszName) >= static_cast<int>(sizeof szPublic)) {
    return static_Sign_Error("%s: name too long", pszName);
  }
  // Both names are tested before a key is made. lstat doesn't follow links, so a symbolic link
  // that points nowhere still counts as existing.
  for (const char* pszPath : {szSecret, szPublic}) {
    struct stat tStat;
    if (lstat(pszPath, &tStat) == 0) {
      return static_Sign_Error("%s exists: keygen never replaces a key; give another NAME", pszPath);
    }
  }
  unsigned char aSeed[kSignatureSeedSize];
  SignatureKey tKey;
  if (Signature_NewKeyPair(aSeed, &tKey) != 0) return static_Sign_Error("no random source for a key");
  char szText[kSignatureKeyFileMax];
  Signature_FormatSecretKey(aSeed, szText, sizeof szText);
  memset(aSeed, 0, sizeof aSeed);
  const int nSecret = static_Sign_WriteNew(szSecret, szText, kSecretMode);
  // Cleared at once, before the buffer is used again for the public key. static_Sign_WriteNew's
  // errno is still there for the message below.
  memset(szText, 0, sizeof szText);
  if (nSecret != 0) return static_Sign_Error("cannot write %s: %s", szSecret, strerror(errno));
  Signature_FormatPublicKey(tKey.aPublic, szText, sizeof szText);
  if (static_Sign_WriteNew(szPublic, szText, kPublicMode) != 0) {
    const int nErrno = errno;
    // Without its public half the new secret key file is taken away again, so a failed run leaves
    // no half pair that would block the next one. errno is saved first because unlink may change
    // it.
    unlink(szSecret);
    return static_Sign_Error("cannot write %s: %s", szPublic, strerror(nErrno));
  }
  char szKeyId[kSignatureKeyIdTextSize];
  printf("%s: secret key (mode 0600): keep it with the people who sign, never on a camera\n", szSecret);
  printf("%s: public key, key id %s: a camera trusts it as %s<name>%s\n", szPublic,
         Signature_KeyIdText(tKey.aKeyId, szKeyId), kSignatureKeyDir, kSignatureKeySuffix);
  return PKGTOOL_EXIT_OK;
}

// Works through stages that each need the one before: seed, file type, structure check, choice of
// items, writing, replacing. The old package stays untouched under its name until the rename, so a
// failure before that leaves it as it was.
int Pkgtool_Sign(const char* pszKey, int bVersion, uint64_t uVersion, const char* pszPackage) {
  unsigned char aSeed[kSignatureSeedSize];
  if (static_Sign_ReadSecret(pszKey, aSeed) != PKGTOOL_EXIT_OK) return PKGTOOL_EXIT_INVALID;
  struct stat tStat;
  if (stat(pszPackage, &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
    const bool bMissing = errno == ENOENT;
    memset(aSeed, 0, sizeof aSeed);
    return static_Sign_Error("%s: %s", pszPackage,
                             bMissing ? "no such file" : "not a regular file (a signed package replaces it whole)");
  }
  PackageInfo* pInfo = static_cast<PackageInfo*>(COMMON_CALLOC(1, sizeof(PackageInfo)));
  // No board type and no signature check: the package only has to be well formed, since an old
  // signature at its end is replaced anyway.
  PackageCheck tCheck = {"pkgtool", nullptr, 0, 0, nullptr};
  PackageFault tFault;
  memset(&tFault, 0, sizeof tFault);
  FILE* pIn = pInfo != nullptr ? Package_OpenFile(pszPackage, &tCheck, &tFault) : nullptr;
  int nExit = PKGTOOL_EXIT_INVALID;
  if (pInfo == nullptr) {
    static_Sign_Error("out of memory");
  } else if (pIn == nullptr || Package_CheckFileHeader(pIn, &tCheck, pInfo, &tFault) != 0 ||
             Package_CheckFileItems(pIn, &tCheck, pInfo, &tFault) != 0) {
    char szFault[256];
    static_Sign_Error("%s: not signed, the package is refused: %s", pszPackage,
                      Package_FaultText(&tFault, szFault, sizeof szFault));
  } else {
    uint32_t uKept = 0;
    uint64_t uOldVersion = 0;
    bool bOldVersion = false;
    nExit = static_Sign_Keep(pszPackage, pIn, pInfo, &uKept, &uOldVersion, &bOldVersion);
    // An explicit --version wins, even 0. Without one, the old signature's version 7 is carried
    // over as 7, and an unsigned package gets 0.
    if (!bVersion) uVersion = bOldVersion ? uOldVersion : 0;
    char szPartial[kPathMax + sizeof ".partial"];
    if (nExit == PKGTOOL_EXIT_OK &&
        snprintf(szPartial, sizeof szPartial, "%s.partial", pszPackage) >= static_cast<int>(sizeof szPartial)) {
      nExit = static_Sign_Error("%s: name too long", pszPackage);
    }
    uint64_t uSize = 0;
    if (nExit == PKGTOOL_EXIT_OK) {
      nExit = static_Sign_Write(pszPackage, pIn, pInfo, uKept, aSeed, uVersion, szPartial, &uSize);
      // The old package's permission bits are set before the rename, so the new file never appears
      // under the package's name with other ones. The rename swaps the file in one step, and pIn
      // still reads the old one until it is closed.
      if (nExit == PKGTOOL_EXIT_OK &&
          (chmod(szPartial, tStat.st_mode & 07777) != 0 || rename(szPartial, pszPackage) != 0)) {
        nExit = static_Sign_Error("%s: cannot replace it: %s", pszPackage, strerror(errno));
      }
      // Covers a failed write as well as a failed chmod or rename, so no .partial file stays
      // behind.
      if (nExit != PKGTOOL_EXIT_OK) unlink(szPartial);
    }
    if (nExit == PKGTOOL_EXIT_OK) {
      SignatureKey tKey;
      char szKeyId[kSignatureKeyIdTextSize];
      // The key id isn't stored with the seed, so the public key is derived from it again, just
      // for the message.
      Signature_KeyFromSeed(aSeed, &tKey);
      printf("%s: signed by key id %s, version %llu, %u items, %llu bytes\n", pszPackage,
             Signature_KeyIdText(tKey.aKeyId, szKeyId), static_cast<unsigned long long>(uVersion), uKept + 1,
             static_cast<unsigned long long>(uSize));
    }
  }
  memset(aSeed, 0, sizeof aSeed);
  if (pIn != nullptr) fclose(pIn);
  COMMON_FREE(pInfo);
  return nExit;
}
