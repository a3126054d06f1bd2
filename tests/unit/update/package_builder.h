// Builds update packages for the task manager and application tests, with
// the container's own field writers: the header, the board type table, the
// item offset table, then each item (header and data) in order.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "message/digest.h"
#include "update/package.h"

struct TestItem {
  uint32_t uType = 0;
  std::string sName;              // leading name part (types 8, 9, 20); a NUL is added
  std::vector<uint8_t> aContent;  // the rest of the data
  uint32_t uPartition = 0;        // type 21
  uint64_t uZeroBytes = 0;        // file packages only: this many zero bytes as content, sparse
  bool bZeroDigest = false;       // digest the zero bytes too (else the item carries no digest)
  bool bBadDigest = false;
  bool bBadMagic = false;
};

inline TestItem TestRaw(uint32_t uType, std::vector<uint8_t> aContent = {}) {
  TestItem t;
  t.uType = uType;
  t.aContent = std::move(aContent);
  return t;
}

inline TestItem TestNamed(uint32_t uType, const std::string& sName, std::vector<uint8_t> aContent) {
  TestItem t = TestRaw(uType, std::move(aContent));
  t.sName = sName;
  return t;
}

inline std::vector<uint8_t> TestBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> TestPattern(size_t nSize, uint8_t uSeed) {
  std::vector<uint8_t> a(nSize);
  uint32_t x = 2463534242u + uSeed;
  for (auto& b : a) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = (uint8_t)x;
  }
  return a;
}

class TestPackage {
 public:
  std::vector<TestItem> aItems;
  std::vector<uint32_t> aBoards{0x1a2b};
  uint32_t uClearConfig = 0;

  TestPackage& Add(TestItem tItem) {
    aItems.push_back(std::move(tItem));
    return *this;
  }

  // The whole package in memory (no item may use uZeroBytes).
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> aOut;
    Layout(&aOut, nullptr);
    return aOut;
  }

  // The package in a file; items with uZeroBytes become holes (no digest).
  bool WriteFile(const std::string& sPath) const {
    FILE* pFile = fopen(sPath.c_str(), "wb");
    if (pFile == nullptr) return false;
    std::vector<uint8_t> aOut;
    Layout(&aOut, pFile);
    bool bOk = fclose(pFile) == 0;
    return bOk;
  }

 private:
  static uint32_t NameLen(const TestItem& t) {
    return t.sName.empty() && t.uType != PKG_ITEM_FILE && t.uType != PKG_ITEM_ARCHIVE && t.uType != PKG_ITEM_NAMED_PART
               ? 0
               : (uint32_t)t.sName.size() + 1;
  }

  static void ZeroDigest(const std::vector<uint8_t>& aHead, uint64_t uZeros, unsigned char* pMd5) {
    Common_Md5Handle hMd5 = nullptr;
    Common_Md5_Create(&hMd5);
    if (!aHead.empty()) Common_Md5_Update(hMd5, aHead.data(), (int)aHead.size());
    static const std::vector<uint8_t> aZeros(1 << 20, 0);
    for (uint64_t u = 0; u < uZeros; u += aZeros.size()) {
      Common_Md5_Update(hMd5, aZeros.data(), (int)std::min<uint64_t>(aZeros.size(), uZeros - u));
    }
    Common_Md5_Final(hMd5, pMd5, nullptr);
    Common_Md5_Destroy(&hMd5);
  }

  // Writes into aOut; with pFile, flushes aOut to the file at each item and
  // makes uZeroBytes a hole.
  void Layout(std::vector<uint8_t>* pOut, FILE* pFile) const {
    const uint32_t uBoards = (uint32_t)aBoards.size();
    const uint32_t uItems = (uint32_t)aItems.size();
    const uint32_t uBoardOff = kPackageHeaderSize;
    const uint32_t uTableOff = uBoardOff + 4 * uBoards;
    uint64_t uPos = uTableOff + 4 * uItems;
    std::vector<uint32_t> aOffsets;
    for (const TestItem& t : aItems) {
      aOffsets.push_back((uint32_t)uPos);
      uPos += kPackageItemHeaderSize + NameLen(t) + t.aContent.size() + t.uZeroBytes;
    }
    pOut->assign(uTableOff + 4 * uItems, 0);
    PackageHeader tHeader = {};
    tHeader.uMagic = kPackageMagic;
    tHeader.uTypeMark = 1;
    tHeader.uClearConfig = uClearConfig;
    tHeader.uBoardTypeCount = uBoards;
    tHeader.uBoardTableOffset = uBoardOff;
    tHeader.uItemCount = uItems;
    tHeader.uItemTableOffset = uTableOff;
    Package_WriteHeader(&tHeader, pOut->data());
    for (uint32_t i = 0; i < uBoards; i++) Package_PutU32(pOut->data() + uBoardOff + 4 * i, aBoards[i]);
    for (uint32_t i = 0; i < uItems; i++) Package_PutU32(pOut->data() + uTableOff + 4 * i, aOffsets[i]);
    for (const TestItem& t : aItems) {
      std::vector<uint8_t> aData;
      const uint32_t uNameLen = NameLen(t);
      if (uNameLen != 0) {
        aData.assign(t.sName.begin(), t.sName.end());
        aData.push_back(0);
      }
      aData.insert(aData.end(), t.aContent.begin(), t.aContent.end());
      PackageItemHeader tItem = {};
      tItem.uMagicNumber = t.bBadMagic ? 0x12345678u : kPackageItemMagic;
      tItem.UpdataType = t.uType;
      tItem.uDataLen = (uint32_t)(aData.size() + t.uZeroBytes);
      tItem.uNameLen = uNameLen;
      tItem.uPartition = t.uPartition;
      tItem.uNoDigest = t.uZeroBytes != 0 && !t.bZeroDigest ? 1 : 0;
      if (t.uZeroBytes != 0 && t.bZeroDigest) {
        ZeroDigest(aData, t.uZeroBytes, tItem.aMd5);
      } else if (!aData.empty()) {
        Common_Md5_Data(aData.data(), (int)aData.size(), tItem.aMd5, nullptr);
      }
      if (t.bBadDigest) tItem.aMd5[0] ^= 0xff;
      size_t nAt = pOut->size();
      pOut->resize(nAt + kPackageItemHeaderSize);
      Package_WriteItemHeader(&tItem, pOut->data() + nAt);
      pOut->insert(pOut->end(), aData.begin(), aData.end());
      if (pFile != nullptr) {
        fwrite(pOut->data(), 1, pOut->size(), pFile);
        pOut->clear();
        if (t.uZeroBytes != 0) {
          fseeko(pFile, (off_t)t.uZeroBytes, SEEK_CUR);
        }
      }
    }
    if (pFile != nullptr) {
      // A hole at the very end needs one written byte behind it to count.
      off_t nEnd = ftello(pFile);
      if (!aItems.empty() && aItems.back().uZeroBytes != 0) {
        fseeko(pFile, nEnd - 1, SEEK_SET);
        fputc(0, pFile);
      }
    }
  }
};
