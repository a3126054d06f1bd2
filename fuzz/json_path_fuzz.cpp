// JSON path interface. The first input byte picks the element index and the
// tree, the rest is the path. Splitting must stay inside the path and yield
// valid names; reads, sets and adds at the path must leave a tree that prints
// and deletes cleanly, and a value set at a plain path is found there again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "message/json_path.h"

namespace {

constexpr int kFuzzIndexes[] = {-1, 0, 1, 2, 5, -2};
constexpr const char* kFuzzTrees[] = {
    ("{\"Header\":{\"Uri\":\"/Update\",\"Code\":0},\"Data\":{\"MacInfo\":[{\"EthName\":\"eth0\"},"
     "{\"EthName\":\"eth1\",\"Ids\":[1,2,3]}],\"Grid\":[[1],[2,[3]]],\"a\":1,\"A\":2}}"),
    "[{\"Uri\":\"/x\"},[],{}]",
    "{}",
};

bool static_Fuzz_IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Splits the whole path; returns whether it is valid, whether it has a
// segment and whether its last segment carries an index suffix.
bool static_Fuzz_Split(const char* pszPath, bool* pbSegment, bool* pbLastSuffix) {
  const char* pszEnd = pszPath + strlen(pszPath);
  *pbSegment = false;
  *pbLastSuffix = false;
  for (const char* p = pszPath; p != nullptr;) {
    int nIndex = 7;
    char* pszName = nullptr;
    const char* pszRest = nullptr;
    if (Common_UriOneParse(p, &nIndex, &pszName, &pszRest) != 0) {
      if (pszName != nullptr) abort();  // nothing allocated on failure
      return false;
    }
    if (nIndex < -1) abort();
    if (pszName != nullptr) {
      if (pszName[0] == '\0') abort();
      for (const char* q = pszName; *q != '\0'; q++) {
        if (!static_Fuzz_IsNameChar(*q)) abort();
      }
      *pbSegment = true;
      *pbLastSuffix = nIndex >= 0;
    }
    Common_Mem_Free(pszName, "fuzz", __LINE__);
    if (pszRest != nullptr && (pszRest <= p || pszRest >= pszEnd || !static_Fuzz_IsNameChar(*pszRest))) abort();
    p = pszRest;
  }
  return true;
}

void static_Fuzz_Print(const JsonNode* pTree) {
  char* psz = Common_Json_PrintUnformatted(pTree, nullptr);
  if (psz == nullptr) abort();
  Common_Mem_Free(psz, "fuzz", __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  int nIndex = kFuzzIndexes[pData[0] % (sizeof(kFuzzIndexes) / sizeof(kFuzzIndexes[0]))];
  const char* pszTree = kFuzzTrees[(pData[0] / 8) % (sizeof(kFuzzTrees) / sizeof(kFuzzTrees[0]))];
  std::string sPath(reinterpret_cast<const char*>(pData) + 1, nSize - 1);
  const char* pszPath = sPath.c_str();
  bool bSegment = false, bLastSuffix = false;
  bool bValid = static_Fuzz_Split(pszPath, &bSegment, &bLastSuffix);

  JsonNode* pTree = Common_Json_Parse(pszTree, nullptr, nullptr);
  if (pTree == nullptr) abort();
  JsonNode* pFound = Common_Json_GetItem(pTree, nIndex, pszPath);
  if (!bValid && pFound != nullptr) abort();
  int nType = -1;
  const char* pszText = nullptr;
  Common_Json_GetItemValue(pTree, nIndex, pszPath, &nType, &pszText, nullptr, nullptr);

  JsonNode* pSet = Common_Json_SetAttrValue(pTree, nIndex, pszPath, JSON_INT, 0, nullptr, 4242);
  if (pSet != nullptr) {
    if (!bValid) abort();
    if (nIndex == -1 && bSegment && !bLastSuffix && Common_Json_GetItem(pTree, -1, pszPath) != pSet) abort();
  }
  JsonNode* pNode = Common_Json_New("Fuzz", JSON_OBJECT, nullptr, 0, 0);
  if (Common_Json_AddItem(pTree, nIndex, pszPath, pNode) != 0) {
    if (pNode->parent != nullptr) abort();  // a node not added stays the caller's
    Common_Json_Delete(pNode);
  }
  Common_Json_SetAttrName(pTree, pszPath, "Renamed");
  static_Fuzz_Print(pTree);
  JsonNode* pDoomed = Common_Json_GetItem(pTree, nIndex, pszPath);
  if (pDoomed != pTree) Common_Json_Delete(pDoomed);
  static_Fuzz_Print(pTree);
  Common_Json_Delete(pTree);
  return 0;
}
