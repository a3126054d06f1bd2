// The signature item of an update package. A signed package is an ordinary
// package whose last item is of type kPackageItemSignature: the item header
// as every item has (digest-absent flag set, data length
// kSignatureDataSize), then the signature data below. Cameras that do not
// know the type skip it, so a signed package installs anywhere.
//
// What is signed: the package hash (update/package_hash.h, a BLAKE2b-512
// tree) of every byte of the package from its first one up to the
// signature item's data (header, board table, item table, every other
// item's header and data, the signature item's own header), which ends the
// package. Ed25519 (libsodium) signs the
// signature data's first kSigOffSignature bytes (magic, format, key id,
// version) followed by that hash, so the version cannot be changed either.
// For "every byte" to hold, the items of a signed package follow each other
// in table order with nothing between them, the first within the package's
// first kPackageReadBufSize bytes; pkgtool sign lays packages out so.
//
// Signature data (all fields little-endian, read field by field):
//   offset  size  field
//        0     4  magic "FPSG" (kSignatureMagic)
//        4     4  format version (kSignatureFormat)
//        8     8  key id: the first 8 bytes of BLAKE2b-256 of the public key
//       16     8  firmware version, unsigned
//       24    64  Ed25519 signature
//       88        end (kSignatureDataSize)
//
// During validation the package check (update/package.h) drives a
// SignatureCheck over the bytes it reads anyway, in its one pass: the
// prefix before the first item, each item's header and data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "update/package.h"
#include "update/package_hash.h"

// ---- Layout ----
// The item type: no other item type uses it (the action table ends at 22).
constexpr uint32_t kPackageItemSignature = 100;
constexpr uint32_t kSignatureMagic = 0x47535046;  // "FPSG"
constexpr uint32_t kSignatureFormat = 1;

constexpr uint32_t kSigOffMagic = 0;
constexpr uint32_t kSigOffFormat = 4;
constexpr uint32_t kSigOffKeyId = 8;
constexpr uint32_t kSignatureKeyIdSize = 8;
constexpr uint32_t kSigOffVersion = 16;
constexpr uint32_t kSigOffSignature = 24;
constexpr uint32_t kSignatureSigSize = 64;
constexpr uint32_t kSignatureDataSize = 88;
static_assert(kSigOffFormat == kSigOffMagic + 4 && kSigOffKeyId == kSigOffFormat + 4, "magic, then format");
static_assert(kSigOffVersion == kSigOffKeyId + kSignatureKeyIdSize, "key id, then version");
static_assert(kSigOffSignature == kSigOffVersion + 8, "a 64-bit version, then the signature");
static_assert(kSigOffSignature + kSignatureSigSize == kSignatureDataSize, "the signature ends the data");
// What Ed25519 signs: the data up to the signature, then the package hash.
constexpr size_t kSignatureMessageSize = kSigOffSignature + kPackageHashSize;

constexpr size_t kSignaturePublicKeySize = 32;
constexpr size_t kSignatureSeedSize = 32;  // the secret key file holds the Ed25519 seed
// Room for a key id as text (16 hexadecimal digits) and its terminator.
constexpr size_t kSignatureKeyIdTextSize = 2 * kSignatureKeyIdSize + 1;
// Key files are one short line; longer files are refused.
constexpr size_t kSignatureKeyFileMax = 256;
constexpr const char* kSignaturePublicTag = "ed25519 ";
constexpr const char* kSignatureSecretTag = "ed25519-secret ";

struct SignatureData {
  uint32_t uMagic;
  uint32_t uFormat;
  unsigned char aKeyId[kSignatureKeyIdSize];
  uint64_t uVersion;
  unsigned char aSignature[kSignatureSigSize];
};

enum SignatureParseError {
  SIG_PARSE_OK = 0,
  SIG_PARSE_LENGTH,  // not kSignatureDataSize bytes
  SIG_PARSE_MAGIC,
  SIG_PARSE_FORMAT,  // a format this camera does not know
};

// Reads nLen bytes at pBytes into *pData, field by field. A SignatureParseError.
int Signature_ReadData(const unsigned char* pBytes, size_t nLen, SignatureData* pData);
// Writes the kSignatureDataSize bytes of *pData to pBytes.
void Signature_WriteData(const SignatureData* pData, unsigned char* pBytes);
// Words for a SignatureParseError ("the data is not 88 bytes", ...).
const char* Signature_ParseText(int nError);
// The header of the signature item: its magic and type, the digest-absent
// flag, kSignatureDataSize, every other field 0.
void Signature_ItemHeader(PackageItemHeader* pItem);

// ---- Keys ----
struct SignatureKey {
  unsigned char aPublic[kSignaturePublicKeySize];
  unsigned char aKeyId[kSignatureKeyIdSize];
};

// The key id of a public key.
void Signature_KeyId(const unsigned char* pPublic, unsigned char* pKeyId);
// 16 lowercase hexadecimal digits into pszOut (kSignatureKeyIdTextSize). Returns pszOut.
const char* Signature_KeyIdText(const unsigned char* pKeyId, char* pszOut);
// A public key file's text: kSignaturePublicTag and 64 hexadecimal digits,
// then at most blanks and line ends. 0 with the key in *pKey (its id made),
// or -1.
int Signature_ParsePublicKey(const char* pszText, size_t nLen, SignatureKey* pKey);
// The same for a secret key file (kSignatureSecretTag, the 32-byte seed).
int Signature_ParseSecretKey(const char* pszText, size_t nLen, unsigned char* pSeed);
// The text of a public or secret key file, one line with its newline.
void Signature_FormatPublicKey(const unsigned char* pPublic, char* pszOut, size_t nSize);
void Signature_FormatSecretKey(const unsigned char* pSeed, char* pszOut, size_t nSize);
// A new key pair from libsodium's random source. 0 or -1.
int Signature_NewKeyPair(unsigned char* pSeed, SignatureKey* pKey);
// The public key (and id) of a seed. 0 or -1.
int Signature_KeyFromSeed(const unsigned char* pSeed, SignatureKey* pKey);

// ---- Sign and verify ----
// Fills *pData (magic, format, the key's id, uVersion) and signs it with
// the seed's key over pHash (kPackageHashSize bytes). 0 or -1.
int Signature_Sign(const unsigned char* pSeed, uint64_t uVersion, const unsigned char* pHash, SignatureData* pData);
// 0 when *pData is a signature by pKey over pHash, -1 otherwise.
int Signature_Verify(const SignatureKey* pKey, const unsigned char* pHash, const SignatureData* pData);

// ---- The check during validation ----
// Why a package is refused; the texts are those a session reports.
enum SignatureVerdict {
  SIG_VERDICT_OK = 0,
  SIG_VERDICT_UNSIGNED,     // "unsigned": no signature item
  SIG_VERDICT_UNKNOWN_KEY,  // "unknown key": signed by none of the trusted keys
  SIG_VERDICT_BAD,          // "bad signature": misplaced, malformed, or it does not verify
  SIG_VERDICT_OLDER,        // "older version": below the version floor
};
const char* Signature_VerdictText(int nVerdict);

// Trusted keys. nFiles counts every key file found, refused ones included:
// a camera with key files refuses unsigned packages even when none of its
// keys could be used.
constexpr int kSignatureMaxKeys = 16;
struct SignatureKeyring {
  int nFiles;
  int nKeys;
  SignatureKey aKeys[kSignatureMaxKeys];
};

// One signature check, owned by the caller, handed to the package check in
// PackageCheck::pSignature. The caller sets the inputs; the package check
// fills the rest.
struct SignatureCheck {
  // Inputs.
  const SignatureKeyring* pKeys;
  uint64_t uVersionFloor;  // a lower signed version is refused ("older version"); 0: none
  // Results: the verdict, and a few words for people on why.
  int eVerdict;
  const char* pszDetail;
  int nItem;  // the signature item, -1 when there is none
  SignatureData tData;
  int nKey;  // the key that verified (index into pKeys), -1
  unsigned char aHash[kPackageHashSize];
  // State of the pass.
  PackageHash* pHash;
  unsigned char aPrefix[kPackageReadBufSize];
  uint32_t uPrefixLen;
  uint64_t uNext;  // where the next item must start for the hash to cover every byte
  int nCount;      // items in the package
  int nSigItems;
  int bGap;           // bytes the hash would not cover (between items, a far first item)
  int bBadHeader;     // the signature item carries a digest or the wrong length
  int bDataRead;      // tData holds the signature item's data
  int nParse;         // SignatureParseError of that data
  uint64_t uDataEnd;  // end of the signature item's data
};

// Prepares *pCheck for a package (the header step, with the first nHead
// bytes of the package at pHead and its tables in pInfo): keeps the bytes
// before the first item for the hash. pKeys and uVersionFloor stay.
void Signature_CheckBegin(SignatureCheck* pCheck, const unsigned char* pHead, uint64_t uHead, const PackageInfo* pInfo);
// The item step: starts the hash with the kept prefix. -1 without memory.
int Signature_CheckStart(SignatureCheck* pCheck);
// Item nItem's header, as read at uOffset (pRaw: its 56 bytes).
void Signature_CheckItem(SignatureCheck* pCheck, int nItem, uint32_t uOffset, const unsigned char* pRaw,
                         const PackageItemHeader* pItem);
// 1 when item pItem's data goes into the hash (every item but a signature item).
int Signature_CheckHashesData(const SignatureCheck* pCheck, const PackageItemHeader* pItem);
// Data bytes of the current item, in order.
void Signature_CheckData(SignatureCheck* pCheck, const unsigned char* pData, size_t nLen);
// The signature item's data (nLen bytes at pData; none when it has the wrong length).
void Signature_CheckSignatureData(SignatureCheck* pCheck, const unsigned char* pData, size_t nLen);
// After the last item: the verdict (also in eVerdict, pszDetail, nKey).
// uSize is the package's size, or kPackageSizeUnknown. Releases the hash.
int Signature_CheckEnd(SignatureCheck* pCheck, uint64_t uSize);
// Releases the hash of a pass that stopped early (safe to call twice).
void Signature_CheckStop(SignatureCheck* pCheck);
