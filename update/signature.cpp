/*
 * Converts signature data and Ed25519 keys between structs, bytes and text, signs and verifies
 * with libsodium, and judges a package's signature in a single pass over its bytes. A pass runs
 * Begin, Start, each item's header before its data, and last End; Stop drops a pass cut short. The
 * pass itself only gathers: the SignatureCheck holds the running hash, where the next item must
 * start and the first signature item's parsed data. End alone turns these into a verdict, so a
 * fault met early surfaces there. Signing and verifying share one message builder, so both work on
 * the same bytes.
 */
#include "update/signature.h"

#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include "wire/byte_order.h"

static_assert(kSignatureSigSize == crypto_sign_ed25519_BYTES, "an Ed25519 signature");
static_assert(kSignaturePublicKeySize == crypto_sign_ed25519_PUBLICKEYBYTES, "an Ed25519 public key");
static_assert(kSignatureSeedSize == crypto_sign_ed25519_SEEDBYTES, "an Ed25519 seed");
static_assert(kSignatureDataSize <= kPackageReadBufSize, "the signature data is read in one piece");

namespace {

// The key id is a prefix of this digest of the public key.
constexpr size_t kKeyIdDigestSize = 32;
static_assert(kKeyIdDigestSize >= crypto_generichash_BYTES_MIN && kSignatureKeyIdSize <= kKeyIdDigestSize,
              "a BLAKE2b-256 digest, cut to the key id");

int static_HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void static_Hex(const unsigned char* pBytes, size_t nLen, char* pszOut) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < nLen; i++) {
    pszOut[2 * i] = kDigits[pBytes[i] >> 4];
    pszOut[2 * i + 1] = kDigits[pBytes[i] & 0xf];
  }
  pszOut[2 * nLen] = '\0';
}

// pszTag, then 2 * nOut hexadecimal digits, then only blanks and line ends.
int static_ParseTagged(const char* pszText, size_t nLen, const char* pszTag, unsigned char* pOut, size_t nOut) {
  const size_t nTag = strlen(pszTag);
  // The length test comes before memcmp, so neither tag nor digits are read past nLen, and the
  // text needs no terminator. A public key needs at least 8 + 64 = 72 characters.
  if (pszText == nullptr || nLen < nTag + 2 * nOut || memcmp(pszText, pszTag, nTag) != 0) return -1;
  const char* p = pszText + nTag;
  for (size_t i = 0; i < nOut; i++) {
    const int nHi = static_HexDigit(p[2 * i]), nLo = static_HexDigit(p[2 * i + 1]);
    // Bytes before the bad digit are already in pOut, so callers must not use it after -1.
    if (nHi < 0 || nLo < 0) return -1;
    pOut[i] = static_cast<unsigned char>(nHi << 4 | nLo);
  }
  for (size_t i = nTag + 2 * nOut; i < nLen; i++) {
    const char c = pszText[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return -1;
  }
  return 0;
}

// Writes all 88 bytes to a scratch copy and keeps the first 24, so the signature field never
// enters the message it signs. The hash then lands at offset 24.
void static_Message(const SignatureData* pData, const unsigned char* pHash, unsigned char* pMessage) {
  unsigned char aData[kSignatureDataSize];
  Signature_WriteData(pData, aData);
  memcpy(pMessage, aData, kSigOffSignature);
  memcpy(pMessage + kSigOffSignature, pHash, kPackageHashSize);
}

int static_Verdict(SignatureCheck* pCheck, int eVerdict, const char* pszDetail) {
  pCheck->eVerdict = eVerdict;
  pCheck->pszDetail = pszDetail;
  return eVerdict;
}

}  // namespace

// On a wrong length *pData is all zero; on a wrong magic or format it is filled all the same, so
// only the return value tells whether it may be used.
int Signature_ReadData(const unsigned char* pBytes, size_t nLen, SignatureData* pData) {
  memset(pData, 0, sizeof *pData);
  if (pBytes == nullptr || nLen != kSignatureDataSize) return SIG_PARSE_LENGTH;
  pData->uMagic = Update_GetLe32(pBytes + kSigOffMagic);
  pData->uFormat = Update_GetLe32(pBytes + kSigOffFormat);
  memcpy(pData->aKeyId, pBytes + kSigOffKeyId, kSignatureKeyIdSize);
  pData->uVersion = Update_GetLe64(pBytes + kSigOffVersion);
  memcpy(pData->aSignature, pBytes + kSigOffSignature, kSignatureSigSize);
  if (pData->uMagic != kSignatureMagic) return SIG_PARSE_MAGIC;
  if (pData->uFormat != kSignatureFormat) return SIG_PARSE_FORMAT;
  return SIG_PARSE_OK;
}

void Signature_WriteData(const SignatureData* pData, unsigned char* pBytes) {
  Update_PutLe32(pBytes + kSigOffMagic, pData->uMagic);
  Update_PutLe32(pBytes + kSigOffFormat, pData->uFormat);
  memcpy(pBytes + kSigOffKeyId, pData->aKeyId, kSignatureKeyIdSize);
  Update_PutLe64(pBytes + kSigOffVersion, pData->uVersion);
  memcpy(pBytes + kSigOffSignature, pData->aSignature, kSignatureSigSize);
}

const char* Signature_ParseText(int nError) {
  switch (nError) {
    case SIG_PARSE_OK:
      return "well formed";
    case SIG_PARSE_LENGTH:
      return "the signature data is not 88 bytes";
    case SIG_PARSE_MAGIC:
      return "the signature data does not begin with \"FPSG\"";
    case SIG_PARSE_FORMAT:
      return "the signature data is of an unknown format version";
    default:
      return "unknown parse error";
  }
}

void Signature_ItemHeader(PackageItemHeader* pItem) {
  // The signed hash covers this header, so the unused fields need fixed values too.
  memset(pItem, 0, sizeof *pItem);
  pItem->uMagicNumber = kPackageItemMagic;
  pItem->UpdataType = kPackageItemSignature;
  pItem->uDataLen = kSignatureDataSize;
  pItem->uNoDigest = 1;
}

// Serves to find a key, not to prove it: two keys may share these 8 bytes, which is why
// Signature_CheckEnd tries the matching keys in turn until one verifies.
void Signature_KeyId(const unsigned char* pPublic, unsigned char* pKeyId) {
  unsigned char aDigest[kKeyIdDigestSize];
  crypto_generichash(aDigest, sizeof aDigest, pPublic, kSignaturePublicKeySize, nullptr, 0);
  memcpy(pKeyId, aDigest, kSignatureKeyIdSize);
}

const char* Signature_KeyIdText(const unsigned char* pKeyId, char* pszOut) {
  static_Hex(pKeyId, kSignatureKeyIdSize, pszOut);
  return pszOut;
}

int Signature_ParsePublicKey(const char* pszText, size_t nLen, SignatureKey* pKey) {
  if (static_ParseTagged(pszText, nLen, kSignaturePublicTag, pKey->aPublic, kSignaturePublicKeySize) != 0) return -1;
  Signature_KeyId(pKey->aPublic, pKey->aKeyId);
  return 0;
}

int Signature_ParseSecretKey(const char* pszText, size_t nLen, unsigned char* pSeed) {
  return static_ParseTagged(pszText, nLen, kSignatureSecretTag, pSeed, kSignatureSeedSize);
}

void Signature_FormatPublicKey(const unsigned char* pPublic, char* pszOut, size_t nSize) {
  char szHex[2 * kSignaturePublicKeySize + 1];
  static_Hex(pPublic, kSignaturePublicKeySize, szHex);
  snprintf(pszOut, nSize, "%s%s\n", kSignaturePublicTag, szHex);
}

void Signature_FormatSecretKey(const unsigned char* pSeed, char* pszOut, size_t nSize) {
  char szHex[2 * kSignatureSeedSize + 1];
  static_Hex(pSeed, kSignatureSeedSize, szHex);
  snprintf(pszOut, nSize, "%s%s\n", kSignatureSecretTag, szHex);
  // szHex spells the secret. A plain memset of an array about to go out of scope may be optimized
  // away; sodium_memzero is not.
  sodium_memzero(szHex, sizeof szHex);
}

int Signature_KeyFromSeed(const unsigned char* pSeed, SignatureKey* pKey) {
  if (sodium_init() < 0) return -1;
  unsigned char aSecret[crypto_sign_ed25519_SECRETKEYBYTES];
  const int nRet = crypto_sign_ed25519_seed_keypair(pKey->aPublic, aSecret, pSeed);
  // Wiped before nRet is looked at, so success and failure both clear the expanded secret.
  sodium_memzero(aSecret, sizeof aSecret);
  if (nRet != 0) return -1;
  Signature_KeyId(pKey->aPublic, pKey->aKeyId);
  return 0;
}

int Signature_NewKeyPair(unsigned char* pSeed, SignatureKey* pKey) {
  if (sodium_init() < 0) return -1;
  randombytes_buf(pSeed, kSignatureSeedSize);
  return Signature_KeyFromSeed(pSeed, pKey);
}

int Signature_Sign(const unsigned char* pSeed, uint64_t uVersion, const unsigned char* pHash, SignatureData* pData) {
  if (sodium_init() < 0) return -1;
  SignatureKey tKey;
  unsigned char aSecret[crypto_sign_ed25519_SECRETKEYBYTES];
  if (crypto_sign_ed25519_seed_keypair(tKey.aPublic, aSecret, pSeed) != 0) return -1;
  // static_Message serializes the whole struct, so aSignature needs defined bytes before it is
  // filled.
  memset(pData, 0, sizeof *pData);
  pData->uMagic = kSignatureMagic;
  pData->uFormat = kSignatureFormat;
  // The id comes from the seed's own public key, so it can't name another one. The fields up to
  // uVersion must be set before static_Message copies them.
  Signature_KeyId(tKey.aPublic, pData->aKeyId);
  pData->uVersion = uVersion;
  unsigned char aMessage[kSignatureMessageSize];
  static_Message(pData, pHash, aMessage);
  const int nRet = crypto_sign_ed25519_detached(pData->aSignature, nullptr, aMessage, sizeof aMessage, aSecret);
  sodium_memzero(aSecret, sizeof aSecret);
  return nRet == 0 ? 0 : -1;
}

// Rebuilds the 24 bytes from the parsed fields, so a changed version or key id breaks the
// signature. It doesn't compare pKey's id with the one in pData; Signature_CheckEnd selects by id.
int Signature_Verify(const SignatureKey* pKey, const unsigned char* pHash, const SignatureData* pData) {
  if (sodium_init() < 0) return -1;
  unsigned char aMessage[kSignatureMessageSize];
  static_Message(pData, pHash, aMessage);
  return crypto_sign_ed25519_verify_detached(pData->aSignature, aMessage, sizeof aMessage, pKey->aPublic) == 0 ? 0 : -1;
}

const char* Signature_VerdictText(int nVerdict) {
  switch (nVerdict) {
    case SIG_VERDICT_OK:
      return "signed";
    case SIG_VERDICT_UNSIGNED:
      return "unsigned";
    case SIG_VERDICT_UNKNOWN_KEY:
      return "unknown key";
    case SIG_VERDICT_BAD:
      return "bad signature";
    case SIG_VERDICT_OLDER:
      return "older version";
    default:
      return "bad signature";
  }
}

void Signature_CheckBegin(SignatureCheck* pCheck, const unsigned char* pHead, uint64_t uHead,
                          const PackageInfo* pInfo) {
  // Must come before the memset, which would lose a hash still running. It reads pHash, so a new
  // SignatureCheck has to be zeroed by its owner.
  Signature_CheckStop(pCheck);
  const SignatureKeyring* pKeys = pCheck->pKeys;
  const uint64_t uFloor = pCheck->uVersionFloor;
  memset(pCheck, 0, sizeof *pCheck);
  pCheck->pKeys = pKeys;
  pCheck->uVersionFloor = uFloor;
  pCheck->nItem = -1;
  pCheck->nKey = -1;
  // Zero would mean SIG_PARSE_OK; this way an item whose data never arrives is refused.
  pCheck->nParse = SIG_PARSE_LENGTH;
  pCheck->nCount = static_cast<int>(pInfo->tHeader.uItemCount);
  // The bytes before the first item are in the header's read; a first item
  // further away would leave bytes out of the hash.
  const uint32_t uFirst = pCheck->nCount > 0 ? pInfo->aItemOffsets[0] : 0;
  if (uFirst > kPackageReadBufSize || (uHead != kPackageSizeUnknown && uFirst > uHead)) {
    // The prefix stays empty and the pass goes on; bGap keeps Signature_CheckEnd from accepting
    // the package.
    pCheck->bGap = 1;
  } else {
    memcpy(pCheck->aPrefix, pHead, uFirst);
    pCheck->uPrefixLen = uFirst;
  }
  pCheck->uNext = uFirst;
}

// Restarts only the hash. Item counts and uNext are reset by Signature_CheckBegin, so each pass
// needs both calls.
int Signature_CheckStart(SignatureCheck* pCheck) {
  Signature_CheckStop(pCheck);
  pCheck->pHash = PackageHash_Begin();
  if (pCheck->pHash == nullptr) return -1;
  PackageHash_Update(pCheck->pHash, pCheck->aPrefix, pCheck->uPrefixLen);
  return 0;
}

void Signature_CheckItem(SignatureCheck* pCheck, int nItem, uint32_t uOffset, const unsigned char* pRaw,
                         const PackageItemHeader* pItem) {
  if (uOffset != pCheck->uNext) pCheck->bGap = 1;
  // An item at 1000 with 200 data bytes makes the next one due at 1000 + 56 + 200 = 1256. The cast
  // makes the sum 64-bit: 4294967280 + 56 + 88 would wrap to 128 in 32 bits.
  pCheck->uNext = static_cast<uint64_t>(uOffset) + kPackageItemHeaderSize + pItem->uDataLen;
  // The bytes are hashed as read, and before the type test, so the signature item's own header is
  // covered.
  PackageHash_Update(pCheck->pHash, pRaw, kPackageItemHeaderSize);
  if (pItem->UpdataType != kPackageItemSignature) return;
  if (pCheck->nSigItems++ == 0) {
    pCheck->nItem = nItem;
    pCheck->uDataEnd = pCheck->uNext;
    pCheck->bBadHeader = pItem->uNoDigest == 0 || pItem->uDataLen != kSignatureDataSize;
  }
}

// The signature is made over the hash, so its own bytes can't be part of it.
int Signature_CheckHashesData(const SignatureCheck* /*pCheck*/, const PackageItemHeader* pItem) {
  return pItem->UpdataType != kPackageItemSignature ? 1 : 0;
}

void Signature_CheckData(SignatureCheck* pCheck, const unsigned char* pData, size_t nLen) {
  PackageHash_Update(pCheck->pHash, pData, nLen);
}

void Signature_CheckSignatureData(SignatureCheck* pCheck, const unsigned char* pData, size_t nLen) {
  if (pCheck->bDataRead) return;  // only the first signature item's
  // Set before parsing, so a later signature item can't replace a malformed first one.
  pCheck->bDataRead = 1;
  pCheck->nParse = Signature_ReadData(pData, nLen, &pCheck->tData);
}

int Signature_CheckEnd(SignatureCheck* pCheck, uint64_t uSize) {
  // Finished ahead of the tests so that no early return leaves the hash open; clearing pHash makes
  // a later Signature_CheckStop do nothing.
  const bool bHashed = pCheck->pHash != nullptr && PackageHash_Final(pCheck->pHash, pCheck->aHash) == 0;
  pCheck->pHash = nullptr;
  pCheck->nKey = -1;
  // The first failing test decides the text. Layout is judged before any key is tried, since a
  // matching signature says nothing about bytes the hash did not see.
  if (pCheck->nSigItems == 0) return static_Verdict(pCheck, SIG_VERDICT_UNSIGNED, "the package has no signature item");
  if (pCheck->nSigItems > 1)
    return static_Verdict(pCheck, SIG_VERDICT_BAD, "the package has more than one signature item");
  if (pCheck->nItem != pCheck->nCount - 1) {
    return static_Verdict(pCheck, SIG_VERDICT_BAD, "the signature item is not the last item");
  }
  if (pCheck->bBadHeader) {
    return static_Verdict(pCheck, SIG_VERDICT_BAD, "the signature item carries an MD5 or is not 88 bytes long");
  }
  if (pCheck->bGap) {
    return static_Verdict(pCheck, SIG_VERDICT_BAD, "bytes between the items lie outside what the signature covers");
  }
  // Bytes after the last item belong to no item and so miss the hash; only a known size can reveal
  // them.
  if (uSize != kPackageSizeUnknown && pCheck->uDataEnd != uSize) {
    return static_Verdict(pCheck, SIG_VERDICT_BAD, "bytes follow the signature item");
  }
  if (pCheck->nParse != SIG_PARSE_OK)
    return static_Verdict(pCheck, SIG_VERDICT_BAD, Signature_ParseText(pCheck->nParse));
  if (!bHashed) return static_Verdict(pCheck, SIG_VERDICT_BAD, "no memory for the package hash");
  bool bKnown = false;
  const int nKeys = pCheck->pKeys != nullptr ? pCheck->pKeys->nKeys : 0;
  // A key with the right id that fails does not end the search. bKnown then tells "bad signature"
  // from "unknown key".
  for (int i = 0; i < nKeys && pCheck->nKey < 0; i++) {
    const SignatureKey& tKey = pCheck->pKeys->aKeys[i];
    if (memcmp(tKey.aKeyId, pCheck->tData.aKeyId, kSignatureKeyIdSize) != 0) continue;
    bKnown = true;
    if (Signature_Verify(&tKey, pCheck->aHash, &pCheck->tData) == 0) pCheck->nKey = i;
  }
  if (!bKnown) return static_Verdict(pCheck, SIG_VERDICT_UNKNOWN_KEY, "signed by a key that is not trusted here");
  if (pCheck->nKey < 0) return static_Verdict(pCheck, SIG_VERDICT_BAD, "the signature does not match the package");
  // Compared only now, as uVersion means nothing until the signature has vouched for it. With a
  // floor of 7, version 7 passes and 6 is refused; nKey stays set either way.
  if (pCheck->tData.uVersion < pCheck->uVersionFloor) {
    return static_Verdict(pCheck, SIG_VERDICT_OLDER, "its version is below the highest one installed");
  }
  return static_Verdict(pCheck, SIG_VERDICT_OK, "the signature matches a trusted key");
}

void Signature_CheckStop(SignatureCheck* pCheck) {
  if (pCheck == nullptr || pCheck->pHash == nullptr) return;
  PackageHash_Abort(pCheck->pHash);
  pCheck->pHash = nullptr;
}
