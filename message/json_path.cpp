/*
 * Resolves textual paths to nodes of a JsonNode tree and leaves the linking, copying, parsing and
 * printing to the Common_cJSON_ functions. A path is consumed one segment at a time: PathSegment
 * has Common_UriOneParse split it, static_Path_Step descends one level, and the last segment is
 * handled apart because the element index may apply there. Common_Json_GetItem is the walk behind
 * the typed reads, Common_Json_AddItem the walk behind the setters, which build a detached node
 * first and delete it when the add fails. An add changes the tree only after the whole path has
 * been walked.
 */
#include "message/json_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

// The three separators are equal, so "Data.List/Name" and "Data/List/Name" take the same route. A
// member whose own name contains a dot or a slash therefore cannot be addressed by a path.
bool static_Path_IsSeparator(char c) { return c == '/' || c == '.' || c == '\\'; }

// Plain ASCII ranges keep the result independent of the locale. Bytes of multi-byte characters
// fall outside them and make the path invalid.
bool static_Path_IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The mask keeps a reference to an array (type 0x106) counting as an array.
bool static_Path_IsArray(const JsonNode* pNode) { return (pNode->type & JSON_TYPE_MASK) == JSON_ARRAY; }

// With accounting on, blocks are tagged with the function that called
// Common_Json_New or Common_Json_Delete, as the loader names it.
const char* static_Path_CallerTag(void* pReturn, const char* pszOwn) {
  // Both the temporary record and the fallback tag use pszOwn, so running out of memory here costs
  // only the more precise tag.
  Dl_info* pInfo = static_cast<Dl_info*>(Common_Mem_Calloc(1, sizeof(Dl_info), pszOwn, __LINE__));
  if (pInfo == nullptr) return pszOwn;
  int nResult = dladdr(pReturn, pInfo);
  // dladdr can succeed and still know no symbol for the address, so dli_sname needs its own test
  // below. The name lies in the loaded module, not in pInfo, and outlives the release of the
  // record.
  const char* pszSymbol = nResult != 0 ? pInfo->dli_sname : nullptr;
  Common_Mem_Free(pInfo, pszOwn, __LINE__);
  if (pszSymbol != nullptr) return pszSymbol;
  const char* pszError = dlerror();
  printf("[%d][%p] errno = <%s>\n", nResult, pReturn, pszError != nullptr ? pszError : "");
  return pszOwn;
}

// One walking step of Common_Json_GetItem and Common_Json_AddItem over a
// segment that is not the last: a suffix selects an item of the named
// array member; a plain name on an array is never allowed here.
JsonNode* static_Path_Step(JsonNode* pCur, const char* pszName, int nSuffix) {
  if (static_Path_IsArray(pCur)) return nullptr;
  JsonNode* pMember = Common_cJSON_GetObjectItem(pCur, pszName);
  if (nSuffix < 0) return pMember;
  // "List[2]/Name" arrives here as "List" with suffix 2: List must exist and be an array,
  // otherwise the walk ends without a node.
  if (!kJsonPathSuffixSelectsItem || pMember == nullptr || !static_Path_IsArray(pMember)) return nullptr;
  return Common_cJSON_GetArrayItem(pMember, nSuffix);
}

// One split segment, its copied name released with the record under the
// tag of the walk that uses it.
struct PathSegment {
  explicit PathSegment(const char* pszOwner) : pszTag(pszOwner) {}
  // Runs on every way out of a walk, so the early returns in Common_Json_GetItem and
  // Common_Json_AddItem need no release of their own.
  ~PathSegment() { Common_Mem_Free(pszName, pszTag, __LINE__); }
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;
  const char* pszTag;
  char* pszName = nullptr;
  int nSuffix = -1;
  const char* pszRest = nullptr;
  int Split(const char* pszPath) {
    // The previous name goes first because Common_UriOneParse overwrites the pointer. pszPath may
    // be the pszRest of the previous split: it points into the caller's path text, not into the
    // released name.
    Common_Mem_Free(pszName, pszTag, __LINE__);
    pszName = nullptr;
    return Common_UriOneParse(pszPath, &nSuffix, &pszName, &pszRest);
  }
};

// Adds pNode under pszName to item nIndex of pArray, making that item (an
// empty object) when the array does not hold it yet.
int static_Path_AddToArrayItem(JsonNode* pArray, int nIndex, const char* pszName, JsonNode* pNode) {
  // Without an index there is no way to tell which item should receive the member.
  if (nIndex < 0) return -1;
  JsonNode* pItem = Common_cJSON_GetArrayItem(pArray, nIndex);
  if (pItem != nullptr) return Common_cJSON_AddItemToObject(pItem, pszName, pNode);
  // The new object receives the node before it enters the array, so a failure of either step
  // leaves the array as it was. Beyond the end the padding copies the filled object: index 2 on an
  // empty array gives three objects that all hold this member.
  JsonNode* pObject = Common_cJSON_CreateObject_ex("Common_Json_AddItem", __LINE__);
  if (pObject == nullptr) return -1;
  // A failed add leaves pNode with the caller, so deleting the object does not touch it.
  if (Common_cJSON_AddItemToObject(pObject, pszName, pNode) != 0) {
    Common_cJSON_Delete_ex(pObject, "Common_Json_AddItem", __LINE__);
    return -1;
  }
  if (Common_cJSON_SetItemInArray(pArray, nIndex, pObject) != 0) {
    // By now the object owns pNode and deleting it would delete the node too. The look-up uses the
    // name the node was given by the add above.
    Common_cJSON_DetachItemFromObject(pObject, pNode->name);  // the node stays the caller's
    Common_cJSON_Delete_ex(pObject, "Common_Json_AddItem", __LINE__);
    return -1;
  }
  return 0;
}

}  // namespace

// --- Path splitting ---------------------------------------------------------

int Common_UriOneParse(const char* pszPath, int* pnIndex, char** ppszName, const char** ppszRest) {
  if (pszPath == nullptr) return -1;
  // The results get their "nothing" values before the first syntax check, so they are defined
  // after a syntax error as well.
  if (pnIndex != nullptr) *pnIndex = -1;
  if (ppszRest != nullptr) *ppszRest = nullptr;
  if (ppszName != nullptr) *ppszName = nullptr;
  const char* p = pszPath;
  while (static_Path_IsSeparator(*p)) p++;
  // Success without a name is how the walks recognise an empty path.
  if (*p == '\0') return 0;
  if (!static_Path_IsNameChar(*p)) return -1;
  const char* pszName = p;
  while (static_Path_IsNameChar(*p)) p++;
  size_t nNameLen = static_cast<size_t>(p - pszName);
  long long nSuffix = -1;
  if (*p == '[') {
    p++;
    // At least one digit is required, which refuses "[]" and "[-1]".
    if (*p < '0' || *p > '9') return -1;
    for (nSuffix = 0; *p >= '0' && *p <= '9'; p++) {
      nSuffix = nSuffix * 10 + (*p - '0');
      // Testing after each digit stops the loop long before the wider type could overflow:
      // 2147483647 passes, 2147483648 makes the path invalid.
      if (nSuffix > INT_MAX) return -1;  // no array has such an item
    }
    if (*p != ']') return -1;
    p++;
  }
  // A segment must end here, so "a[1]b" and "a[1][2]" are refused.
  if (*p != '\0' && !static_Path_IsSeparator(*p)) return -1;
  while (static_Path_IsSeparator(*p)) p++;
  // Separators are skipped ahead, so "a/b/" reports b as the last segment. Only the first
  // character of the next segment is checked; a later error surfaces when the walk reaches it,
  // which is still before anything is added.
  if (*p != '\0' && !static_Path_IsNameChar(*p)) return -1;
  // The copy is made after the last syntax check, so the failures above have nothing to release.
  if (ppszName != nullptr) {
    *ppszName = Common_Mem_Strndup(pszName, static_cast<long>(nNameLen), __func__, __LINE__);
    if (*ppszName == nullptr) return -1;
  }
  if (pnIndex != nullptr && nSuffix >= 0) *pnIndex = static_cast<int>(nSuffix);
  if (ppszRest != nullptr && *p != '\0') *ppszRest = p;
  return 0;
}

// --- Trees and values -------------------------------------------------------

JsonNode* Common_Json_New_ex(const char* pszName, int nType, const char* pszText, int nValue, double dValue,
                             const char* pszTag, int nLine) {
  JsonNode* pNode = nullptr;
  switch (nType) {
    case JSON_FALSE:
      pNode = Common_cJSON_CreateFalse_ex(pszTag, nLine);
      break;
    case JSON_TRUE:
      pNode = Common_cJSON_CreateTrue_ex(pszTag, nLine);
      break;
    case JSON_NULL:
      pNode = Common_cJSON_CreateNull_ex(pszTag, nLine);
      break;
    case JSON_INT:
      pNode = Common_cJSON_CreateNumber_ex(nValue, pszTag, nLine);
      break;
    case JSON_DOUBLE:
      pNode = Common_cJSON_CreateDouble_ex(dValue, pszTag, nLine);
      break;
    case JSON_STRING:
      // The engine would build a string node without value from an absent text; here that is
      // refused.
      if (pszText == nullptr) return nullptr;
      pNode = Common_cJSON_CreateString_ex(pszText, pszTag, nLine);
      break;
    case JSON_ARRAY:
      pNode = Common_cJSON_CreateArray_ex(pszTag, nLine);
      break;
    case JSON_OBJECT:
      pNode = Common_cJSON_CreateObject_ex(pszTag, nLine);
      break;
    default:
      return nullptr;
  }
  if (pNode == nullptr || pszName == nullptr) return pNode;
  pNode->name = Common_Mem_Strdup(pszName, pszTag, nLine);
  // A caller that asked for a name does not get a nameless node: the node is dropped and the call
  // fails.
  if (pNode->name == nullptr) {
    Common_cJSON_Delete_ex(pNode, pszTag, nLine);
    return nullptr;
  }
  return pNode;
}

// Must stay out of line: the return address read below has to lie in the function that called this
// one, and inlining would shift it one caller up.
__attribute__((noinline)) JsonNode* Common_Json_New(const char* pszName, int nType, const char* pszText, int nValue,
                                                    double dValue) {
  const char* pszTag = __func__;
  // The loader is asked only with accounting on; otherwise blocks carry this function's own name.
  // A call from Common_Json_SetAttrValue resolves to an address in that function, not in its
  // caller.
  if (Common_Mem_IsDebug()) pszTag = static_Path_CallerTag(__builtin_return_address(0), __func__);
  return Common_Json_New_ex(pszName, nType, pszText, nValue, dValue, pszTag, __LINE__);
}

void Common_Json_Delete_ex(JsonNode* pNode, const char* pszTag, int nLine) {
  Common_cJSON_Delete_ex(pNode, pszTag, nLine);
}

// Kept out of line for the same return address reason as Common_Json_New.
__attribute__((noinline)) void Common_Json_Delete(JsonNode* pNode) {
  if (pNode == nullptr) return;
  const char* pszTag = __func__;
  if (Common_Mem_IsDebug()) pszTag = static_Path_CallerTag(__builtin_return_address(0), __func__);
  Common_cJSON_Delete_ex(pNode, pszTag, __LINE__);
}

JsonNode* Common_Json_GetItem(JsonNode* pTree, int nIndex, const char* pszPath) {
  // With neither index nor path nothing is selected, and the result is none rather than the tree.
  // An empty path with index -1 does return the tree.
  if (pTree == nullptr || (nIndex == -1 && pszPath == nullptr)) return nullptr;
  if (pszPath == nullptr) return static_Path_IsArray(pTree) ? Common_cJSON_GetArrayItem(pTree, nIndex) : nullptr;
  JsonNode* pCur = pTree;
  PathSegment tSeg(__func__);
  for (const char* p = pszPath; p != nullptr; p = tSeg.pszRest) {
    if (tSeg.Split(p) != 0) return nullptr;
    if (tSeg.pszName == nullptr) break;  // empty path
    bool bLast = tSeg.pszRest == nullptr;
    // Take List holding two objects, path "List/Name" and index 1: "List" steps to the array, then
    // "Name" is the last segment on an array, so Name is looked up in item 1. A last segment with
    // its own suffix does not come here; static_Path_Step refuses it on an array.
    if (bLast && tSeg.nSuffix < 0 && static_Path_IsArray(pCur)) {
      // The index picks the array item in which the last name is looked up.
      if (nIndex == -1) return nullptr;
      return Common_cJSON_GetObjectItem(Common_cJSON_GetArrayItem(pCur, nIndex), tSeg.pszName);
    }
    pCur = static_Path_Step(pCur, tSeg.pszName, tSeg.nSuffix);
    if (pCur == nullptr) return nullptr;
  }
  // The path has led to a node. An index now selects inside it, so "List" with index 1 gives the
  // second item itself, and an index on anything but an array finds nothing.
  if (nIndex == -1) return pCur;
  return static_Path_IsArray(pCur) ? Common_cJSON_GetArrayItem(pCur, nIndex) : nullptr;
}

JsonNode* Common_Json_GetItemValue(JsonNode* pTree, int nIndex, const char* pszPath, int* pnType, const char** ppszText,
                                   int* pnValue, double* pdValue) {
  JsonNode* pNode = Common_Json_GetItem(pTree, nIndex, pszPath);
  if (pNode != nullptr) Common_Json_GetAttr(pNode, 0, nullptr, pnType, ppszText, pnValue, pdValue);
  return pNode;
}

int Common_Json_AddItem(JsonNode* pTree, int nIndex, const char* pszPath, JsonNode* pNode) {
  if (pTree == nullptr || pNode == nullptr) return -1;
  JsonNode* pCur = pTree;
  PathSegment tSeg(__func__);
  for (const char* p = pszPath; p != nullptr; p = tSeg.pszRest) {
    // An invalid path fails before any change, because the tree is touched only by the returning
    // calls at the end of the walk.
    if (tSeg.Split(p) != 0) return -1;
    if (tSeg.pszName == nullptr) break;  // empty path: as no path
    bool bLast = tSeg.pszRest == nullptr;
    if (bLast && tSeg.nSuffix < 0) {
      // The index names the item that receives the member: "List/Name" with index 0 puts Name into
      // the first item, creating it if needed.
      if (static_Path_IsArray(pCur)) return static_Path_AddToArrayItem(pCur, nIndex, tSeg.pszName, pNode);
      // Under a node that is not an array the last name is the member to add, and an index is
      // refused.
      if (nIndex != -1) return -1;
      return Common_cJSON_AddItemToObject(pCur, tSeg.pszName, pNode);
    }
    pCur = static_Path_Step(pCur, tSeg.pszName, tSeg.nSuffix);
    if (pCur == nullptr) return -1;
  }
  // The path ended on an item selected by a suffix, or there was none.
  if (nIndex == -1) {
    // An array is not appended to implicitly; the position has to come from nIndex.
    if (static_Path_IsArray(pCur)) return -1;
    // Without a name argument the node is added under the name it already carries.
    return Common_cJSON_AddItemToObject(pCur, nullptr, pNode);
  }
  if (!static_Path_IsArray(pCur)) return -1;
  return Common_cJSON_SetItemInArray(pCur, nIndex, pNode);
}

JsonNode* Common_Json_SetAttrValue_ex(JsonNode* pTree, int nIndex, const char* pszPath, int nType, double dValue,
                                      const char* pszText, int nValue, const char* pszTag, int nLine) {
  if (pTree == nullptr) return nullptr;
  // Created without a name, since the add takes the name from the last path segment. Bad types and
  // missing text fail here, before the tree is involved.
  JsonNode* pNode = Common_Json_New_ex(nullptr, nType, pszText, nValue, dValue, pszTag, nLine);
  if (pNode == nullptr) return nullptr;
  if (Common_Json_AddItem(pTree, nIndex, pszPath, pNode) != 0) {
    // After a failed add the node still belongs to this function and has to be deleted here.
    Common_Json_Delete_ex(pNode, pszTag, nLine);
    return nullptr;
  }
  return pNode;
}

// Same steps as the _ex form, but through Common_Json_New and Common_Json_Delete, which choose the
// tags themselves.
JsonNode* Common_Json_SetAttrValue(JsonNode* pTree, int nIndex, const char* pszPath, int nType, double dValue,
                                   const char* pszText, int nValue) {
  if (pTree == nullptr) return nullptr;
  JsonNode* pNode = Common_Json_New(nullptr, nType, pszText, nValue, dValue);
  if (pNode == nullptr) return nullptr;
  if (Common_Json_AddItem(pTree, nIndex, pszPath, pNode) != 0) {
    Common_Json_Delete(pNode);
    return nullptr;
  }
  return pNode;
}

int Common_Json_SetAttrName(JsonNode* pTree, const char* pszPath, const char* pszName) {
  if (pTree == nullptr || pszName == nullptr) return -1;
  JsonNode* pNode = pszPath != nullptr ? Common_Json_GetItem(pTree, -1, pszPath) : pTree;
  if (pNode == nullptr) return -1;
  // The copy comes before the release, so a failed allocation keeps the old name and pszName may
  // even be the node's current name. Siblings are not checked for an equal name.
  char* pszCopy = Common_Mem_Strdup(pszName, __func__, __LINE__);
  if (pszCopy == nullptr) return -1;
  Common_Mem_Free(pNode->name, __func__, __LINE__);
  pNode->name = pszCopy;
  return 0;
}

// --- Parsing and printing ---------------------------------------------------

JsonNode* Common_Json_Parse(const char* pszText, const char** ppszEnd, const char** ppszError) {
  return Common_cJSON_Parse(pszText, ppszEnd, ppszError);
}

char* Common_Json_Print(const JsonNode* pTree, int* pnLen) { return Common_cJSON_Print(pTree, pnLen); }

char* Common_Json_PrintUnformatted(const JsonNode* pTree, int* pnLen) {
  return Common_cJSON_PrintUnformatted(pTree, pnLen);
}

void Common_Json_StandardPrint(const JsonNode* pTree, const char* pszPrefix, const char* pszSuffix,
                               Common_Json_PrintFn pfnPrint) {
  char* pszText = Common_cJSON_Print(pTree, nullptr);
  if (pszText == nullptr) return;
  const char* pszA = pszPrefix != nullptr ? pszPrefix : "";
  const char* pszB = pszSuffix != nullptr ? pszSuffix : "";
  // The text is passed as an argument and not as the format, so percent signs inside it are
  // printed as they stand.
  if (pfnPrint != nullptr)
    pfnPrint("%s%s%s", pszA, pszText, pszB);
  else
    printf("%s%s%s", pszA, pszText, pszB);
  Common_Mem_Free(pszText, __func__, __LINE__);
}

// --- Walking a tree ---------------------------------------------------------

JsonNode* Common_Json_GetChild(const JsonNode* pNode) { return pNode ? pNode->child : nullptr; }
// Follows object members only: array items have no sibling links, so an array is walked by index
// with Common_Json_GetSize and Common_Json_GetItem.
JsonNode* Common_Json_GetNext(const JsonNode* pNode) { return pNode ? pNode->next : nullptr; }
JsonNode* Common_Json_GetPrev(const JsonNode* pNode) { return pNode ? pNode->prev : nullptr; }
JsonNode* Common_Json_GetParent(const JsonNode* pNode) { return pNode ? pNode->parent : nullptr; }
JsonNode* Common_Json_GetLastChild(const JsonNode* pNode) { return pNode ? pNode->lastChild : nullptr; }

// Hands out the fields as stored, without conversion, so the caller has to choose the field by the
// type code. The double of an integer node is not its integer value.
int Common_Json_GetAttr(const JsonNode* pNode, int nIgnored, const char** ppszName, int* pnType, const char** ppszText,
                        int* pnValue, double* pdValue) {
  (void)nIgnored;
  if (pNode == nullptr) return -1;
  if (ppszName != nullptr) *ppszName = pNode->name;
  if (pnType != nullptr) *pnType = pNode->type & JSON_TYPE_MASK;
  if (ppszText != nullptr) *ppszText = pNode->value;
  if (pnValue != nullptr) *pnValue = pNode->valueInt;
  if (pdValue != nullptr) *pdValue = pNode->valueDouble;
  return 0;
}

int Common_Json_GetSize(const JsonNode* pNode) {
  if (pNode == nullptr) return 0;
  return static_Path_IsArray(pNode) ? pNode->arraySize : pNode->childCount;
}

int Common_Json_GetArraySize(const JsonNode* pNode) {
  return pNode != nullptr && static_Path_IsArray(pNode) ? pNode->arraySize : 0;
}

// Every node that is not an array is answered from childCount, scalars included.
int Common_Json_GetObjectSize(const JsonNode* pNode) {
  return pNode != nullptr && !static_Path_IsArray(pNode) ? pNode->childCount : 0;
}

int Common_Json_SetExtData(JsonNode* pNode, const void* pData, int nLen) {
  return Common_cJSON_SetItemExtData(pNode, pData, nLen);
}

void* Common_Json_GetExtData(const JsonNode* pNode, int* pnLen) { return Common_cJSON_GetItemExtData(pNode, pnLen); }

JsonNode* Common_Json_Duplicate(const JsonNode* pNode, int bRecurse) { return Common_cJSON_Duplicate(pNode, bRecurse); }

int64_t Common_Json_GetWhole(JsonNode* pTree, const char* pszPath, int64_t nDefault) {
  int nType = -1, nValue = 0;
  double dValue = 0;
  // A found node has all three results written, so the starting values above are not used after
  // this line.
  if (Common_Json_GetItemValue(pTree, -1, pszPath, &nType, nullptr, &nValue, &dValue) == nullptr) return nDefault;
  nType &= JSON_TYPE_MASK;
  if (nType == JSON_INT) return nValue;
  // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
  return nType == JSON_DOUBLE ? (int64_t)dValue : nDefault;
}

const char* Common_Json_GetString(JsonNode* pTree, const char* pszPath) {
  int nType = -1;
  const char* pszText = nullptr;
  if (Common_Json_GetItemValue(pTree, -1, pszPath, &nType, &pszText, nullptr, nullptr) == nullptr) return nullptr;
  // A string node without text gives none too, so the caller cannot tell it from a missing member.
  return (nType & JSON_TYPE_MASK) == JSON_STRING ? pszText : nullptr;
}
