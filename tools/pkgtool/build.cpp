// pkgtool build: a JSON manifest to an update package. Layout: the header,
// the board type table right after it, the item offset table after that,
// then every item (header and data) one after the other in manifest order,
// unless an item gives its own "Offset".
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/memory.h"
#include "common/strings.h"
#include "message/digest.h"
#include "message/json_path.h"
#include "message/json_text.h"
#include "tools/pkgtool/pkgtool.h"
#include "update/package.h"

namespace {

// JSON type codes of the engine.
constexpr int kJsonFalse = 0, kJsonTrue = 1, kJsonNull = 2, kJsonInt = 3, kJsonDouble = 4, kJsonString = 5,
              kJsonArray = 6, kJsonObject = 7;

struct BuildItem {
  uint32_t uType;
  const char* pszFile;  // content from a file (borrowed from the tree)
  const char* pszText;  // inline content
  uint32_t uSize;       // generated content of this many bytes
  uint32_t uSeed;
  const char* pszTarget;  // leading name (types 8, 9, 20)
  uint32_t uPartition;
  uint32_t uNoDigest;
  // Raw overrides, for packages that are wrong on purpose.
  int bType, bMagic, bDataLen, bNameLen, bMd5, bOffset, bSize;
  uint32_t uMagic, uDataLen, uNameLen, uOffset;
  unsigned char aMd5[kItemMd5Size];
};

struct BuildPlan {
  uint32_t uMagic, uTypeMark, uClearConfig, uBoardTypeCount, uBoardTableOffset, uItemCount, uItemTableOffset;
  int bBoardCount, bItemCount, bBoardOffset, bItemOffset;  // header overrides
  uint32_t aBoardTypes[kPkgtoolMaxBoardTypes];
  uint32_t uBoardTypes;
  // "ItemOffsets": table entries written in place of the laid-out ones
  // (null keeps an entry as laid out).
  int aTableSet[kPkgtoolMaxItems];
  uint32_t aTable[kPkgtoolMaxItems];
  BuildItem aItems[kPkgtoolMaxItems];
  uint32_t uItems;
  char szDir[4096];  // the manifest's folder, for relative file names
};

// One line about the manifest on standard error: "pkgtool: MANIFEST: " and
// pszKind ("" or "warning: ") before the text.
void static_Build_Say(const char* pszManifest, const char* pszKind, const char* pszFormat, va_list ap)
    __attribute__((format(printf, 3, 0)));
void static_Build_Say(const char* pszManifest, const char* pszKind, const char* pszFormat, va_list ap) {
  fprintf(stderr, "pkgtool: %s: %s", pszManifest, pszKind);
  vfprintf(stderr, pszFormat, ap);
  fputc('\n', stderr);
}

// Fails with one line naming where in the manifest.
int static_Build_Error(const char* pszManifest, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
int static_Build_Error(const char* pszManifest, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  static_Build_Say(pszManifest, "", pszFormat, ap);
  va_end(ap);
  return -1;
}

// A package that builds but that the camera will refuse, or an item that
// will do nothing or land elsewhere than meant: one line, and the build goes on.
void static_Build_Warn(const char* pszManifest, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void static_Build_Warn(const char* pszManifest, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  static_Build_Say(pszManifest, "warning: ", pszFormat, ap);
  va_end(ap);
}

// The warnings an item's manifest entry earns: the camera skips its type,
// never writes its partition, or writes its file relative to where the
// service runs.
void static_Build_ItemWarnings(const char* pszManifest, uint32_t uIndex, const BuildItem* pItem) {
  if (strcmp(Package_ItemTypeName(pItem->uType), "skipped") == 0) {
    static_Build_Warn(pszManifest,
                      "Items[%u]: type %u does nothing on the camera, which skips it (see \"pkgtool --help\")", uIndex,
                      pItem->uType);
  }
  const char* pszTarget = pItem->pszTarget;
  if (pItem->uType == PKG_ITEM_NAMED_PART && pszTarget != nullptr && Common_StrCaseCmp(pszTarget, "factory") == 0) {
    static_Build_Warn(pszManifest, "Items[%u]: the camera never writes the partition \"%s\"; the item does nothing",
                      uIndex, pszTarget);
  }
  if (pItem->uType == PKG_ITEM_FILE && pszTarget != nullptr && pszTarget[0] != '/') {
    static_Build_Warn(pszManifest,
                      "Items[%u]: target \"%s\" is not an absolute path: the camera writes it relative to the "
                      "service's working folder",
                      uIndex, pszTarget);
  }
}

// A member that must be a 32-bit unsigned number: a JSON integer, an
// integral double, or a text such as "0x80000000".
int static_Build_U32(JsonNode* pNode, uint32_t* puValue) {
  int nType = -1, nValue = 0;
  const char* pszText = nullptr;
  double dValue = 0;
  Common_Json_GetAttr(pNode, 0, nullptr, &nType, &pszText, &nValue, &dValue);
  if (nType == kJsonInt && nValue >= 0) {
    *puValue = static_cast<uint32_t>(nValue);
    return 0;
  }
  if (nType == kJsonDouble && dValue >= 0 && dValue <= 4294967295.0 &&
      dValue == static_cast<double>(static_cast<uint32_t>(dValue))) {
    *puValue = static_cast<uint32_t>(dValue);
    return 0;
  }
  if (nType == kJsonTrue || nType == kJsonFalse) {
    *puValue = nType == kJsonTrue ? 1 : 0;
    return 0;
  }
  if (nType == kJsonString) return Pkgtool_ParseU32(pszText, puValue);
  return -1;
}

const char* static_Build_Text(JsonNode* pNode) {
  int nType = -1;
  const char* pszText = nullptr;
  Common_Json_GetAttr(pNode, 0, nullptr, &nType, &pszText, nullptr, nullptr);
  return nType == kJsonString ? pszText : nullptr;
}

int static_Build_Hex16(const char* pszText, unsigned char* pOut) {
  if (pszText == nullptr || strlen(pszText) != 2 * kItemMd5Size) return -1;
  for (uint32_t i = 0; i < kItemMd5Size; i++) {
    char szByte[3] = {pszText[2 * i], pszText[2 * i + 1], '\0'};
    char* pszEnd = nullptr;
    const unsigned long uByte = strtoul(szByte, &pszEnd, 16);
    if (pszEnd != szByte + 2) return -1;
    pOut[i] = static_cast<unsigned char>(uByte);
  }
  return 0;
}

// Manifest keys that are 32-bit words, with the flag that says the key was
// given (none when only the value matters).
template <typename Record>
struct WordKey {
  const char* pszKey;
  uint32_t Record::*puWord;
  int Record::*pbSet;
};

constexpr WordKey<BuildItem> kItemWords[] = {
    {"Type", &BuildItem::uType, &BuildItem::bType},
    {"Partition", &BuildItem::uPartition, nullptr},
    {"NoDigest", &BuildItem::uNoDigest, nullptr},
    {"Size", &BuildItem::uSize, &BuildItem::bSize},
    {"Seed", &BuildItem::uSeed, nullptr},
    {"Magic", &BuildItem::uMagic, &BuildItem::bMagic},
    {"DataLength", &BuildItem::uDataLen, &BuildItem::bDataLen},
    {"NameLength", &BuildItem::uNameLen, &BuildItem::bNameLen},
    {"Offset", &BuildItem::uOffset, &BuildItem::bOffset},
};

struct TextKey {
  const char* pszKey;
  const char* BuildItem::*ppszText;
};

constexpr TextKey kItemTexts[] = {
    {"File", &BuildItem::pszFile},
    {"Text", &BuildItem::pszText},
    {"Target", &BuildItem::pszTarget},
};

constexpr WordKey<BuildPlan> kPlanWords[] = {
    {"TypeMark", &BuildPlan::uTypeMark, nullptr},
    {"ClearConfig", &BuildPlan::uClearConfig, nullptr},
    {"Magic", &BuildPlan::uMagic, nullptr},
    {"BoardTypeCount", &BuildPlan::uBoardTypeCount, &BuildPlan::bBoardCount},
    {"BoardTableOffset", &BuildPlan::uBoardTableOffset, &BuildPlan::bBoardOffset},
    {"ItemCount", &BuildPlan::uItemCount, &BuildPlan::bItemCount},
    {"ItemTableOffset", &BuildPlan::uItemTableOffset, &BuildPlan::bItemOffset},
};

// Reads member p into the word of pRecord that kWords names for pszKey.
// 1 when the key is one of them, 0 when it is not, -1 when its value is bad.
template <typename Record, size_t N>
int static_Build_Word(const WordKey<Record> (&kWords)[N], JsonNode* p, const char* pszKey, Record* pRecord) {
  for (const WordKey<Record>& tKey : kWords) {
    if (Common_StrCaseCmp(pszKey, tKey.pszKey) != 0) continue;
    if (static_Build_U32(p, &(pRecord->*tKey.puWord)) != 0) return -1;
    if (tKey.pbSet != nullptr) pRecord->*tKey.pbSet = 1;
    return 1;
  }
  return 0;
}

int static_Build_Item(const char* pszManifest, JsonNode* pObj, uint32_t uIndex, BuildItem* pItem) {
  if (pObj == nullptr || pObj->type != kJsonObject) {
    return static_Build_Error(pszManifest, "Items[%u] is not an object", uIndex);
  }
  memset(pItem, 0, sizeof *pItem);
  for (JsonNode* p = Common_Json_GetChild(pObj); p != nullptr; p = Common_Json_GetNext(p)) {
    const char* pszKey = nullptr;
    Common_Json_GetAttr(p, 0, &pszKey, nullptr, nullptr, nullptr, nullptr);
    const int nWord = static_Build_Word(kItemWords, p, pszKey, pItem);
    if (nWord < 0) {
      return static_Build_Error(pszManifest, "Items[%u].%s is not a 32-bit unsigned number", uIndex, pszKey);
    }
    if (nWord > 0) continue;
    const TextKey* pText = nullptr;
    for (const TextKey& tKey : kItemTexts) {
      if (Common_StrCaseCmp(pszKey, tKey.pszKey) == 0) pText = &tKey;
    }
    if (pText != nullptr) {
      if ((pItem->*pText->ppszText = static_Build_Text(p)) == nullptr) {
        return static_Build_Error(pszManifest, "Items[%u].%s is not a text", uIndex, pszKey);
      }
    } else if (Common_StrCaseCmp(pszKey, "Md5") == 0) {
      if (static_Build_Hex16(static_Build_Text(p), pItem->aMd5) != 0) {
        return static_Build_Error(pszManifest, "Items[%u].Md5 is not 32 hexadecimal digits", uIndex);
      }
      pItem->bMd5 = 1;
    } else {
      return static_Build_Error(pszManifest, "Items[%u]: unknown key \"%s\"", uIndex, pszKey);
    }
  }
  if (!pItem->bType) return static_Build_Error(pszManifest, "Items[%u] has no \"Type\"", uIndex);
  const int nSources = (pItem->pszFile != nullptr) + (pItem->pszText != nullptr) + pItem->bSize;
  if (nSources > 1) return static_Build_Error(pszManifest, "Items[%u]: give one of File, Text and Size", uIndex);
  const bool bNeedsTarget = pItem->uType == PKG_ITEM_FILE || pItem->uType == PKG_ITEM_NAMED_PART;
  if (bNeedsTarget && pItem->pszTarget == nullptr) {
    return static_Build_Error(pszManifest, "Items[%u]: type %u needs a \"Target\"", uIndex, pItem->uType);
  }
  if (pItem->pszTarget != nullptr && Package_ItemHasName(pItem->uType) == 0) {
    return static_Build_Error(pszManifest, "Items[%u]: type %u carries no \"Target\"", uIndex, pItem->uType);
  }
  if (pItem->uType == PKG_ITEM_NUMBERED_PART && pItem->uPartition == 0) {
    return static_Build_Error(pszManifest, "Items[%u]: type 21 needs a \"Partition\" from 1", uIndex);
  }
  return 0;
}

int static_Build_Plan(const char* pszManifest, JsonNode* pRoot, BuildPlan* pPlan) {
  if (pRoot->type != kJsonObject) return static_Build_Error(pszManifest, "the manifest is not a JSON object");
  pPlan->uMagic = kPackageMagic;
  pPlan->uTypeMark = 1;
  JsonNode* pItems = nullptr;
  JsonNode* pBoards = nullptr;
  JsonNode* pTable = nullptr;
  for (JsonNode* p = Common_Json_GetChild(pRoot); p != nullptr; p = Common_Json_GetNext(p)) {
    const char* pszKey = nullptr;
    Common_Json_GetAttr(p, 0, &pszKey, nullptr, nullptr, nullptr, nullptr);
    if (Common_StrCaseCmp(pszKey, "Items") == 0) {
      pItems = p;
    } else if (Common_StrCaseCmp(pszKey, "BoardTypes") == 0) {
      pBoards = p;
    } else if (Common_StrCaseCmp(pszKey, "ItemOffsets") == 0) {
      pTable = p;
    } else {
      const int nWord = static_Build_Word(kPlanWords, p, pszKey, pPlan);
      if (nWord < 0) return static_Build_Error(pszManifest, "%s is not a 32-bit unsigned number", pszKey);
      if (nWord == 0) return static_Build_Error(pszManifest, "unknown key \"%s\"", pszKey);
    }
  }
  if (pBoards == nullptr || pBoards->type != kJsonArray) {
    return static_Build_Error(pszManifest, "\"BoardTypes\" must be an array of board type codes");
  }
  const int nBoards = Common_Json_GetArraySize(pBoards);
  if (nBoards > static_cast<int>(kPkgtoolMaxBoardTypes)) {
    return static_Build_Error(pszManifest, "more than %u board types", kPkgtoolMaxBoardTypes);
  }
  for (int i = 0; i < nBoards; i++) {
    if (static_Build_U32(Common_Json_GetItem(pBoards, i, nullptr), &pPlan->aBoardTypes[i]) != 0) {
      return static_Build_Error(pszManifest, "BoardTypes[%d] is not a 32-bit unsigned number", i);
    }
  }
  pPlan->uBoardTypes = static_cast<uint32_t>(nBoards);
  if (pItems == nullptr || pItems->type != kJsonArray) {
    return static_Build_Error(pszManifest, "\"Items\" must be an array of items");
  }
  const int nItems = Common_Json_GetArraySize(pItems);
  if (nItems > static_cast<int>(kPkgtoolMaxItems)) {
    return static_Build_Error(pszManifest, "more than %u items", kPkgtoolMaxItems);
  }
  for (int i = 0; i < nItems; i++) {
    if (static_Build_Item(pszManifest, Common_Json_GetItem(pItems, i, nullptr), static_cast<uint32_t>(i),
                          &pPlan->aItems[i]) != 0) {
      return -1;
    }
    static_Build_ItemWarnings(pszManifest, static_cast<uint32_t>(i), &pPlan->aItems[i]);
  }
  pPlan->uItems = static_cast<uint32_t>(nItems);
  if (pTable != nullptr) {
    if (pTable->type != kJsonArray || Common_Json_GetArraySize(pTable) > nItems) {
      return static_Build_Error(pszManifest, "\"ItemOffsets\" must be an array of at most one entry per item");
    }
    for (int i = 0; i < Common_Json_GetArraySize(pTable); i++) {
      JsonNode* pEntry = Common_Json_GetItem(pTable, i, nullptr);
      if (pEntry->type == kJsonNull) continue;
      if (static_Build_U32(pEntry, &pPlan->aTable[i]) != 0) {
        return static_Build_Error(pszManifest, "ItemOffsets[%d] is not null or a 32-bit unsigned number", i);
      }
      pPlan->aTableSet[i] = 1;
    }
  }
  if (!pPlan->bBoardCount) pPlan->uBoardTypeCount = pPlan->uBoardTypes;
  if (!pPlan->bItemCount) pPlan->uItemCount = pPlan->uItems;
  if (!pPlan->bBoardOffset) pPlan->uBoardTableOffset = kPackageHeaderSize;
  if (!pPlan->bItemOffset) pPlan->uItemTableOffset = kPackageHeaderSize + 4 * pPlan->uBoardTypes;
  return 0;
}

// Deterministic filler for generated content: xorshift64 words.
void static_Build_Fill(unsigned char* pBuf, size_t nLen, uint64_t* puState) {
  uint64_t x = *puState;
  for (size_t i = 0; i < nLen; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < nLen; k++) pBuf[i + k] = static_cast<unsigned char>(x >> (8 * k));
  }
  *puState = x;
}

int static_Build_Write(FILE* pOut, const void* pData, size_t nLen, Common_Md5Handle hMd5, uint64_t* puLen) {
  if (nLen == 0) return 0;
  if (fwrite(pData, 1, nLen, pOut) != nLen) return -1;
  Common_Md5_Update(hMd5, pData, static_cast<int>(nLen));
  *puLen += nLen;
  return 0;
}

// Writes one item's header and data at uOffset; *puEnd gets the byte after it.
int static_Build_WriteItem(const char* pszManifest, const BuildPlan* pPlan, uint32_t uIndex, uint32_t uOffset,
                           FILE* pOut, unsigned char* pBuf, uint64_t* puEnd) {
  const BuildItem& tItem = pPlan->aItems[uIndex];
  FILE* pIn = nullptr;
  if (tItem.pszFile != nullptr) {
    char szPath[sizeof pPlan->szDir + 1024];
    if (tItem.pszFile[0] == '/' || pPlan->szDir[0] == '\0') {
      snprintf(szPath, sizeof szPath, "%s", tItem.pszFile);
    } else {
      snprintf(szPath, sizeof szPath, "%s/%s", pPlan->szDir, tItem.pszFile);
    }
    pIn = fopen(szPath, "rb");
    if (pIn == nullptr) {
      return static_Build_Error(pszManifest, "Items[%u].File %s: %s", uIndex, szPath, strerror(errno));
    }
  }
  Common_Md5Handle hMd5 = nullptr;
  if (Common_Md5_Create(&hMd5) != 0) {
    if (pIn != nullptr) fclose(pIn);
    return static_Build_Error(pszManifest, "out of memory");
  }
  uint64_t uLen = 0;
  uint32_t uNameLen = 0;
  int nRet = fseeko(pOut, static_cast<off_t>(uOffset) + kPackageItemHeaderSize, SEEK_SET);
  if (nRet == 0 && tItem.pszTarget != nullptr) {
    const size_t nTarget = strlen(tItem.pszTarget) + 1;  // the NUL belongs to the name part
    uNameLen = static_cast<uint32_t>(nTarget);
    nRet = static_Build_Write(pOut, tItem.pszTarget, nTarget, hMd5, &uLen);
  }
  if (nRet == 0 && tItem.pszText != nullptr) {
    nRet = static_Build_Write(pOut, tItem.pszText, strlen(tItem.pszText), hMd5, &uLen);
  }
  if (nRet == 0 && tItem.bSize) {
    uint64_t uState = 0x9e3779b97f4a7c15ull ^ tItem.uSeed ^ (static_cast<uint64_t>(uIndex) << 32);
    for (uint32_t uDone = 0; nRet == 0 && uDone < tItem.uSize;) {
      const size_t nPiece = tItem.uSize - uDone < kPkgtoolCopyBlock ? tItem.uSize - uDone : kPkgtoolCopyBlock;
      static_Build_Fill(pBuf, nPiece, &uState);
      nRet = static_Build_Write(pOut, pBuf, nPiece, hMd5, &uLen);
      uDone += static_cast<uint32_t>(nPiece);
    }
  }
  while (nRet == 0 && pIn != nullptr) {
    const size_t nGot = fread(pBuf, 1, kPkgtoolCopyBlock, pIn);
    if (nGot == 0) {
      if (ferror(pIn)) nRet = static_Build_Error(pszManifest, "Items[%u].File: read failed", uIndex);
      break;
    }
    nRet = static_Build_Write(pOut, pBuf, nGot, hMd5, &uLen);
  }
  if (pIn != nullptr) fclose(pIn);
  PackageItemHeader tHead;
  memset(&tHead, 0, sizeof tHead);
  Common_Md5_Final(hMd5, tHead.aMd5, nullptr);
  Common_Md5_Destroy(&hMd5);
  if (nRet != 0) return static_Build_Error(pszManifest, "Items[%u]: write failed: %s", uIndex, strerror(errno));
  if (uLen > UINT32_MAX) return static_Build_Error(pszManifest, "Items[%u]: data over 4 GiB", uIndex);
  tHead.uMagicNumber = tItem.bMagic ? tItem.uMagic : kPackageItemMagic;
  tHead.UpdataType = tItem.uType;
  tHead.uDataLen = tItem.bDataLen ? tItem.uDataLen : static_cast<uint32_t>(uLen);
  tHead.uNoDigest = tItem.uNoDigest;
  if (tItem.bMd5 && tItem.uNoDigest == 0 && uLen > 0 && memcmp(tHead.aMd5, tItem.aMd5, kItemMd5Size) != 0) {
    static_Build_Warn(pszManifest, "Items[%u].Md5 is not the MD5 of its data: the camera refuses the package", uIndex);
  }
  if (tItem.bMd5) memcpy(tHead.aMd5, tItem.aMd5, kItemMd5Size);
  if (tItem.uNoDigest != 0 && !tItem.bMd5) memset(tHead.aMd5, 0, kItemMd5Size);
  tHead.uNameLen = tItem.bNameLen ? tItem.uNameLen : uNameLen;
  tHead.uPartition = tItem.uPartition;
  unsigned char aRaw[kPackageItemHeaderSize];
  Package_WriteItemHeader(&tHead, aRaw);
  if (fseeko(pOut, uOffset, SEEK_SET) != 0 || fwrite(aRaw, 1, sizeof aRaw, pOut) != sizeof aRaw) {
    return static_Build_Error(pszManifest, "Items[%u]: write failed: %s", uIndex, strerror(errno));
  }
  *puEnd = static_cast<uint64_t>(uOffset) + kPackageItemHeaderSize + uLen;
  return 0;
}

int static_Build_WritePackage(const char* pszManifest, const BuildPlan* pPlan, const char* pszOut) {
  // A package appears whole or not at all: it is written beside its name
  // and renamed into place. Only a device or pipe is written directly.
  struct stat tStat;
  const bool bDirect = stat(pszOut, &tStat) == 0 && !S_ISREG(tStat.st_mode);
  char szPartial[4096 + sizeof ".partial"];
  if (!bDirect && snprintf(szPartial, sizeof szPartial, "%s.partial", pszOut) >= static_cast<int>(sizeof szPartial)) {
    return static_Build_Error(pszManifest, "output name too long");
  }
  const char* pszWrite = bDirect ? pszOut : szPartial;
  FILE* pOut = fopen(pszWrite, "wb");
  if (pOut == nullptr) return static_Build_Error(pszManifest, "cannot create %s: %s", pszWrite, strerror(errno));
  unsigned char* pBuf = static_cast<unsigned char*>(COMMON_MALLOC(kPkgtoolCopyBlock));
  const uint32_t uTables = kPackageHeaderSize + 4 * (pPlan->uBoardTypes + pPlan->uItems);
  unsigned char* pHead = static_cast<unsigned char*>(COMMON_CALLOC(1, uTables));
  int nRet = pBuf != nullptr && pHead != nullptr ? 0 : static_Build_Error(pszManifest, "out of memory");
  uint32_t aOffsets[kPkgtoolMaxItems];
  uint64_t uCursor = uTables;
  for (uint32_t i = 0; nRet == 0 && i < pPlan->uItems; i++) {
    const BuildItem& tItem = pPlan->aItems[i];
    const uint64_t uAt = tItem.bOffset ? tItem.uOffset : uCursor;
    if (uAt > UINT32_MAX) {
      nRet = static_Build_Error(pszManifest, "Items[%u] would start beyond 4 GiB", i);
      break;
    }
    aOffsets[i] = static_cast<uint32_t>(uAt);
    uint64_t uEnd = 0;
    nRet = static_Build_WriteItem(pszManifest, pPlan, i, aOffsets[i], pOut, pBuf, &uEnd);
    if (uEnd > uCursor) uCursor = uEnd;
  }
  if (nRet == 0) {
    const PackageHeader tHeader = {pPlan->uMagic,
                                   pPlan->uTypeMark,
                                   0,
                                   0,
                                   pPlan->uClearConfig,
                                   pPlan->uBoardTypeCount,
                                   pPlan->uBoardTableOffset,
                                   pPlan->uItemCount,
                                   pPlan->uItemTableOffset};
    Package_WriteHeader(&tHeader, pHead);
    unsigned char* p = pHead + kPackageHeaderSize;
    for (uint32_t i = 0; i < pPlan->uBoardTypes; i++, p += 4) Package_PutU32(p, pPlan->aBoardTypes[i]);
    for (uint32_t i = 0; i < pPlan->uItems; i++, p += 4) {
      Package_PutU32(p, pPlan->aTableSet[i] ? pPlan->aTable[i] : aOffsets[i]);
    }
    if (fseeko(pOut, 0, SEEK_SET) != 0 || fwrite(pHead, 1, uTables, pOut) != uTables) {
      nRet = static_Build_Error(pszManifest, "write to %s failed: %s", pszOut, strerror(errno));
    }
  }
  if (fclose(pOut) != 0 && nRet == 0) {
    nRet = static_Build_Error(pszManifest, "write to %s failed: %s", pszOut, strerror(errno));
  }
  COMMON_FREE(pBuf);
  COMMON_FREE(pHead);
  if (nRet == 0 && !bDirect && rename(szPartial, pszOut) != 0) {
    nRet = static_Build_Error(pszManifest, "cannot rename %s to %s: %s", szPartial, pszOut, strerror(errno));
  }
  if (nRet != 0) {
    if (!bDirect) unlink(szPartial);
    return nRet;
  }
  printf("%s: %u items, %llu bytes\n", pszOut, pPlan->uItems, static_cast<unsigned long long>(uCursor));
  char szFault[kPkgtoolFaultSize];
  if (!bDirect && Pkgtool_CheckStructure(pszOut, szFault, sizeof szFault) != 0) {
    static_Build_Warn(pszManifest, "the camera refuses this package: %s", szFault);
  }
  return 0;
}

char* static_Build_ReadManifest(const char* pszManifest) {
  FILE* pIn = fopen(pszManifest, "rb");
  if (pIn == nullptr) {
    static_Build_Error(pszManifest, "%s", strerror(errno));
    return nullptr;
  }
  char* pszText = static_cast<char*>(COMMON_MALLOC(kPkgtoolManifestMax + 1));
  size_t nGot = pszText != nullptr ? fread(pszText, 1, kPkgtoolManifestMax + 1, pIn) : 0;
  const bool bError = pszText == nullptr || ferror(pIn) != 0;
  fclose(pIn);
  if (bError || nGot > static_cast<size_t>(kPkgtoolManifestMax)) {
    static_Build_Error(pszManifest, bError ? "cannot read it" : "larger than %ld bytes", kPkgtoolManifestMax);
    COMMON_FREE(pszText);
    return nullptr;
  }
  pszText[nGot] = '\0';
  return pszText;
}

}  // namespace

int Pkgtool_ParseU32(const char* pszText, uint32_t* puValue) {
  if (pszText == nullptr || pszText[0] == '\0' || pszText[0] == '-' || pszText[0] == '+' || pszText[0] == ' ') {
    return -1;
  }
  char* pszEnd = nullptr;
  errno = 0;
  const unsigned long long uValue = strtoull(pszText, &pszEnd, 0);
  if (errno != 0 || *pszEnd != '\0' || uValue > UINT32_MAX) return -1;
  *puValue = static_cast<uint32_t>(uValue);
  return 0;
}

int Pkgtool_Build(const char* pszManifest, const char* pszOut) {
  char* pszText = static_Build_ReadManifest(pszManifest);
  if (pszText == nullptr) return PKGTOOL_EXIT_INVALID;
  const char* pszError = nullptr;
  JsonNode* pRoot = Common_cJSON_ParseWithOpts(pszText, nullptr, &pszError, 1);
  int nRet = -1;
  BuildPlan* pPlan = static_cast<BuildPlan*>(COMMON_CALLOC(1, sizeof(BuildPlan)));
  if (pRoot == nullptr && pszError == nullptr) {
    static_Build_Error(pszManifest, "out of memory");
  } else if (pRoot == nullptr) {
    int nLine = 0, nColumn = 0;
    Common_cJSON_TextPosition(pszText, pszError, &nLine, &nColumn);
    const unsigned char c = static_cast<unsigned char>(*pszError);
    if (c == '\0') {
      static_Build_Error(pszManifest,
                         "not JSON: line %d, column %d: the text ends inside a value (a bracket or a quote "
                         "not closed?)",
                         nLine, nColumn);
    } else if (c > 0x20 && c < 0x7f) {
      static_Build_Error(pszManifest, "not JSON: line %d, column %d: unexpected '%c'", nLine, nColumn, c);
    } else {
      static_Build_Error(pszManifest, "not JSON: line %d, column %d: unexpected byte 0x%02x", nLine, nColumn, c);
    }
  } else if (pPlan == nullptr) {
    static_Build_Error(pszManifest, "out of memory");
  } else {
    const char* pszSlash = strrchr(pszManifest, '/');
    if (pszSlash != nullptr) {
      snprintf(pPlan->szDir, sizeof pPlan->szDir, "%.*s", static_cast<int>(pszSlash - pszManifest), pszManifest);
      if (pPlan->szDir[0] == '\0') snprintf(pPlan->szDir, sizeof pPlan->szDir, "/");
    }
    nRet = static_Build_Plan(pszManifest, pRoot, pPlan);
    if (nRet == 0) nRet = static_Build_WritePackage(pszManifest, pPlan, pszOut);
  }
  Common_Json_Delete(pRoot);
  COMMON_FREE(pPlan);
  COMMON_FREE(pszText);
  return nRet == 0 ? PKGTOOL_EXIT_OK : PKGTOOL_EXIT_INVALID;
}
