// The update package container: a fixed header, a board type table, an item
// offset table and items, each a 56-byte header followed by its data. All
// fields are little-endian 32-bit words, read and written one by one.
//
// Validation comes in two steps because the task manager takes its lock
// between them: the header step (header fields, both tables, the board type)
// and the item step (every item header, its extent in the file, overlaps,
// leading names and digests). Neither step applies anything; Package_Walk*
// hands items to an application callback, and Package_CheckFileAndWalk runs
// the walk only after both steps have passed.
//
// A file task: Package_OpenFile, Package_CheckFileHeader, then (with the
// task lock held) Package_CheckFileItems; the worker later applies the items
// with Package_WalkFile on the same stream. A buffer task: the same with
// Package_CheckBuffer* and Package_WalkBuffer.
//
// Console traces (the service's own messages, "[ERR.<operation>.<line>]...")
// go through PackageCheck::pfnTrace; a null pfnTrace keeps validation quiet.
// Every refusal also fills a PackageFault that says what is wrong and where,
// which Package_FaultText turns into one line for people.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// ---- Layout ----
constexpr uint32_t kPackageMagic = 0x41555046;      // "FPUA"
constexpr uint32_t kPackageItemMagic = 0x5350502a;  // "*PPS"

// Package header field offsets.
constexpr uint32_t kPkgOffMagic = 0;
constexpr uint32_t kPkgOffTypeMark = 4;
constexpr uint32_t kPkgOffWord8 = 8;
constexpr uint32_t kPkgOffWord12 = 12;
constexpr uint32_t kPkgOffClearConfig = 16;
constexpr uint32_t kPkgOffBoardCount = 20;
constexpr uint32_t kPkgOffBoardTable = 24;
constexpr uint32_t kPkgOffItemCount = 28;
constexpr uint32_t kPkgOffItemTable = 32;
constexpr uint32_t kPackageHeaderSize = 36;
static_assert(kPkgOffItemTable + 4 == kPackageHeaderSize, "package header is 36 bytes");

// Item header field offsets.
constexpr uint32_t kItemOffMagic = 0;
constexpr uint32_t kItemOffType = 4;
constexpr uint32_t kItemOffWord8 = 8;
constexpr uint32_t kItemOffWord12 = 12;
constexpr uint32_t kItemOffDataLen = 16;
constexpr uint32_t kItemOffWord20 = 20;
constexpr uint32_t kItemOffNoDigest = 24;
constexpr uint32_t kItemOffMd5 = 28;
constexpr uint32_t kItemMd5Size = 16;
constexpr uint32_t kItemOffNameLen = 44;
constexpr uint32_t kItemOffPartition = 48;
constexpr uint32_t kItemOffWord52 = 52;
constexpr uint32_t kPackageItemHeaderSize = 56;
static_assert(kItemOffMd5 + kItemMd5Size == kItemOffNameLen, "digest sits between the flag and the name length");
static_assert(kItemOffWord52 + 4 == kPackageItemHeaderSize, "item header is 56 bytes");

// ---- Bounds ----
constexpr uint32_t kPackageMaxItems = 32;
constexpr uint32_t kPackageMaxBoardTypes = 256;
constexpr uint32_t kPackageMaxDataLen = 0x80000000u;
// The first bytes of a file package are read at once; both tables must lie
// inside them. Item data is digested through the same buffer.
constexpr uint32_t kPackageReadBufSize = 10240;
// The longest leading name of a type-8, type-9 or type-20 item (NUL
// included): the room the application's file-mode buffer keeps for a path,
// and the most a partition name may take. Longer names are refused.
constexpr uint32_t kPackageMaxLeadingName = 256;

// Item types with an action; every other type is skipped by the application.
enum PackageItemType : uint32_t {
  PKG_ITEM_PART0 = 1,
  PKG_ITEM_PART3 = 2,
  PKG_ITEM_PART4 = 4,
  PKG_ITEM_PART2 = 5,
  PKG_ITEM_FILE = 8,
  PKG_ITEM_ARCHIVE = 9,
  PKG_ITEM_NAMED_PART = 20,
  PKG_ITEM_NUMBERED_PART = 21,
  PKG_ITEM_WHOLE_FLASH = 22,
};

// ---- Records ----
struct PackageHeader {
  uint32_t uMagic;
  uint32_t uTypeMark;
  uint32_t uWord8;
  uint32_t uWord12;
  uint32_t uClearConfig;
  uint32_t uBoardTypeCount;
  uint32_t uBoardTableOffset;
  uint32_t uItemCount;
  uint32_t uItemTableOffset;
};

struct PackageItemHeader {
  uint32_t uMagicNumber;
  uint32_t UpdataType;
  uint32_t uWord8;
  uint32_t uWord12;
  uint32_t uDataLen;
  uint32_t uWord20;
  uint32_t uNoDigest;
  unsigned char aMd5[kItemMd5Size];
  uint32_t uNameLen;
  uint32_t uPartition;
  uint32_t uWord52;
};

// What the header step found; the item step adds the item headers.
struct PackageInfo {
  PackageHeader tHeader;
  uint64_t uFileSize;  // kPackageSizeUnknown for a buffer without a length
  uint32_t aBoardTypes[kPackageMaxBoardTypes];
  uint32_t aItemOffsets[kPackageMaxItems];
  PackageItemHeader aItems[kPackageMaxItems];
  uint32_t uItemsRead;  // item headers filled in by the item step
  uint32_t uTotalLen;   // sum of the item data lengths (wraps as a 32-bit word)
};

constexpr uint64_t kPackageSizeUnknown = UINT64_MAX;

enum PackageError {
  PKG_OK = 0,
  PKG_ERR_NO_PACKAGE,        // null file name or buffer
  PKG_ERR_OPEN,              // the file cannot be opened
  PKG_ERR_NO_MEMORY,         // read buffer
  PKG_ERR_READ,              // nothing could be read
  PKG_ERR_TOO_SHORT,         // fewer bytes than the header
  PKG_ERR_MAGIC,             // header magic
  PKG_ERR_ITEM_COUNT,        // item count outside 1..kPackageMaxItems
  PKG_ERR_TYPE_MARK,         // type mark 0
  PKG_ERR_BOARD_COUNT,       // board type count outside 1..kPackageMaxBoardTypes
  PKG_ERR_BOARD_TABLE,       // board type table beyond the bytes read
  PKG_ERR_ITEM_TABLE,        // item offset table beyond the bytes read
  PKG_ERR_BOARD_MISMATCH,    // no entry equals the device board type
  PKG_ERR_ITEM_HEADER_READ,  // item header short (past the end of the file)
  PKG_ERR_ITEM_MAGIC,
  PKG_ERR_ITEM_LEN,       // data length above kPackageMaxDataLen
  PKG_ERR_NAME_LEN,       // leading-name length above the data length
  PKG_ERR_NAME_TOO_LONG,  // type 8/9/20 leading name above kPackageMaxLeadingName
  PKG_ERR_NAME_NO_NUL,    // type 8/9 leading name without its terminator
  PKG_ERR_ITEM_EXTENT,    // item data past the end of the file
  PKG_ERR_ITEM_OVERLAP,   // item shares bytes with an earlier item
  PKG_ERR_DATA_READ,      // item data read failed
  PKG_ERR_DIGEST,         // computed MD5 differs from the header's
  PKG_ERR_SIGNATURE,      // refused by the signature check (PackageCheck::pSignature)
};

struct PackageFault {
  PackageError eError;
  int nItem;             // item index, -1 for the package header and tables
  const char* pszField;  // the field at fault ("magic", "data length", ...)
  uint64_t uOffset;      // byte offset of that field in the package
  uint64_t uValue;       // the value found
  uint64_t uLimit;       // the bound or the expected value, when there is one
  int nOther;            // the other item of an overlap, the bytes read, errno, a SignatureVerdict
  unsigned char aComputed[kItemMd5Size];
  unsigned char aExpected[kItemMd5Size];
};

typedef int (*PackageTraceFn)(const char* pszFormat, ...);

struct SignatureCheck;  // update/signature.h

// How one validation runs.
struct PackageCheck {
  const char* pszOperation;  // trace prefix name ("CreateTaskFile", "CreateTask")
  PackageTraceFn pfnTrace;   // null: quiet
  uint32_t uBoardType;       // device board type; 0 accepts every package
  int bSkipDigests;          // 1: structure only (listing), digests not computed
  // Null: no signature check. Otherwise the package must carry a signature
  // by one of its keys, checked in the same pass as the digests; a refusal
  // is PKG_ERR_SIGNATURE with the verdict in the record.
  SignatureCheck* pSignature;
};

// ---- Field by field ----
void Package_ReadHeader(const unsigned char* pBytes, PackageHeader* pHeader);
void Package_WriteHeader(const PackageHeader* pHeader, unsigned char* pBytes);
void Package_ReadItemHeader(const unsigned char* pBytes, PackageItemHeader* pItem);
void Package_WriteItemHeader(const PackageItemHeader* pItem, unsigned char* pBytes);
uint32_t Package_GetU32(const unsigned char* pBytes);
void Package_PutU32(unsigned char* pBytes, uint32_t uValue);

// ---- File form ----
// Opens pszFileName "rb" and prints "FileName = %s\n". Returns the stream (the caller fcloses it), or
// null with pFault filled (PKG_ERR_NO_PACKAGE, PKG_ERR_OPEN).
FILE* Package_OpenFile(const char* pszFileName, const PackageCheck* pCheck, PackageFault* pFault);
// Header step on an open stream: reads the first kPackageReadBufSize bytes,
// tests the header and both tables, matches the board type. Fills pInfo
// (header, tables, file size). 0, or -1 with pFault filled.
int Package_CheckFileHeader(FILE* pFile, const PackageCheck* pCheck, PackageInfo* pInfo, PackageFault* pFault);
// Item step: every item in table order (header, extent, overlap, leading
// name, digest), one read of each item's bytes. Fills pInfo->aItems and
// uTotalLen. 0, or -1 with pFault filled. The stream position is left
// anywhere.
int Package_CheckFileItems(FILE* pFile, const PackageCheck* pCheck, PackageInfo* pInfo, PackageFault* pFault);

// ---- Memory form ----
// The same two steps on a buffer. uSize is the buffer's length, or
// kPackageSizeUnknown when the caller only guarantees that the whole package
// is in it (then neither the tables nor the item extents can be bounded).
int Package_CheckBufferHeader(const unsigned char* pBuf, uint64_t uSize, const PackageCheck* pCheck, PackageInfo* pInfo,
                              PackageFault* pFault);
int Package_CheckBufferItems(const unsigned char* pBuf, uint64_t uSize, const PackageCheck* pCheck, PackageInfo* pInfo,
                             PackageFault* pFault);

// ---- Application walk ----
// Called once per item in table order with the item's header, re-read at
// its offset. In file mode the stream is positioned at the item data; in
// memory mode pData points at it. A non-zero result stops the walk and is
// returned.
typedef int (*PackageItemFn)(void* pUser, int nIndex, uint32_t uOffset, const PackageItemHeader* pItem, FILE* pFile,
                             const unsigned char* pData);
// Walks a validated package. -1 when an item header cannot be read again or
// its magic changed ("uMagicNumber = %x\n" through pCheck's trace).
int Package_WalkFile(FILE* pFile, const PackageInfo* pInfo, const PackageCheck* pCheck, PackageItemFn pfnItem,
                     void* pUser);
int Package_WalkBuffer(const unsigned char* pBuf, const PackageInfo* pInfo, const PackageCheck* pCheck,
                       PackageItemFn pfnItem, void* pUser);

// Opens, validates (both steps) and only then walks the package with
// pfnItem (which may be null). 0 when all passed and the walk returned 0;
// -1 with pFault filled when validation failed (pfnItem never called); the
// callback's own result otherwise.
int Package_CheckFileAndWalk(const char* pszFileName, const PackageCheck* pCheck, PackageInfo* pInfo,
                             PackageFault* pFault, PackageItemFn pfnItem, void* pUser);

// The memory form of the same: both steps on the buffer, then the walk.
int Package_CheckBufferAndWalk(const unsigned char* pBuf, uint64_t uSize, const PackageCheck* pCheck,
                               PackageInfo* pInfo, PackageFault* pFault, PackageItemFn pfnItem, void* pUser);

// ---- Text ----
// One line (no newline) naming what is wrong and where: item index, field,
// byte offset, value and bound. Returns pszOut.
const char* Package_FaultText(const PackageFault* pFault, char* pszOut, size_t nSize);
// Short name of an item type ("raw image -> partition 0", "file", ...).
const char* Package_ItemTypeName(uint32_t uType);
// 1 for the types whose data starts with a leading name (8, 9, 20).
int Package_ItemHasName(uint32_t uType);
