#include "message/json.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

int static_Json_Type(const JsonNode* pNode) { return pNode->type & JSON_TYPE_MASK; }

// Releases a part of a node under "<tag>.<part><open><text><close>". The label
// is only composed while accounting is on: without it the tag is never read.
__attribute__((noinline)) void static_Json_FreeLabelled(void* pBlock, const char* pszTag, const char* pszPart,
                                                        char cOpen, const char* pszText, char cClose, int nLine) {
  if (pBlock == nullptr) return;
  if (!Common_Mem_IsDebug()) {
    Common_Mem_Free(pBlock, pszTag, nLine);
    return;
  }
  char szLabel[kJsonTagMax + 1];
  snprintf(szLabel, sizeof(szLabel), "%s.%s%c%s%c", pszTag != nullptr ? pszTag : "", pszPart, cOpen,
           pszText != nullptr ? pszText : "", cClose);
  Common_Mem_Free(pBlock, szLabel, nLine);
}

// Clears the three links of a node that has just left its container.
void static_Json_ClearLinks(JsonNode* pNode) {
  pNode->next = nullptr;
  pNode->prev = nullptr;
  pNode->parent = nullptr;
}

// Index of pItem in the table of pArray, or -1.
int static_Json_SlotOf(const JsonNode* pArray, const JsonNode* pItem) {
  if (pArray->pArrays == nullptr) return -1;
  for (int i = 0; i < pArray->arraySize; i++) {
    if (pArray->pArrays[i] == pItem) return i;
  }
  return -1;
}

// Takes slot nIndex out of the table, moving later items down; the table is
// released when it becomes empty.
JsonNode* static_Json_TakeSlot(JsonNode* pArray, int nIndex, const char* pszTag, int nLine) {
  JsonNode* pItem = pArray->pArrays[nIndex];
  memmove(&pArray->pArrays[nIndex], &pArray->pArrays[nIndex + 1],
          sizeof(JsonNode*) * static_cast<size_t>(pArray->arraySize - nIndex - 1));
  pArray->arraySize--;
  pArray->pArrays[pArray->arraySize] = nullptr;
  if (pArray->arraySize == 0) {
    Common_Mem_Free(pArray->pArrays, pszTag, nLine);
    pArray->pArrays = nullptr;
    pArray->arrayCapacity = 0;
  }
  static_Json_ClearLinks(pItem);
  return pItem;
}

// Unlinks a member from its parent's member list, reporting links that do
// not look like a member's; the unlinking goes on whatever they show.
void static_Json_UnlinkMember(JsonNode* pNode) {
  JsonNode* pParent = pNode->parent;
  if (pNode->next == nullptr && pNode->prev == nullptr) {
    if (pParent->child != pNode || pParent->childCount > 1) {
      printf("[%s.%d] json node error !***********************************\n", "Common_cJSON_Delete_ex", __LINE__);
    }
  } else if (pParent->childCount == 1 && pParent->child != pNode) {
    printf("[%s.%d] json node error !***********************************1\n", "Common_cJSON_Delete_ex", __LINE__);
  }
  if (pNode->prev != nullptr) pNode->prev->next = pNode->next;
  if (pNode->next != nullptr) pNode->next->prev = pNode->prev;
  if (pParent->child == pNode) pParent->child = pNode->next;
  if (pParent->lastChild == pNode) pParent->lastChild = pNode->prev;
  if (pParent->childCount > 0) pParent->childCount--;
  static_Json_ClearLinks(pNode);
}

// Takes a node out of whatever holds it. An array item deleted on its own
// leaves the table first, so that no slot points at released memory.
void static_Json_Unlink(JsonNode* pNode, const char* pszTag, int nLine) {
  JsonNode* pParent = pNode->parent;
  if (pParent == nullptr) return;
  if (static_Json_Type(pParent) == JSON_ARRAY && pNode->next == nullptr && pNode->prev == nullptr &&
      pParent->child != pNode) {
    int nSlot = static_Json_SlotOf(pParent, pNode);
    if (nSlot >= 0) {
      static_Json_TakeSlot(pParent, nSlot, pszTag, nLine);
      return;
    }
  }
  static_Json_UnlinkMember(pNode);
}

// Puts pItem into the member list in place of pOld, which leaves with its
// links cleared.
void static_Json_TakePlace(JsonNode* pObject, JsonNode* pOld, JsonNode* pItem) {
  pItem->prev = pOld->prev;
  pItem->next = pOld->next;
  if (pItem->prev != nullptr) pItem->prev->next = pItem;
  if (pItem->next != nullptr) pItem->next->prev = pItem;
  if (pObject->child == pOld) pObject->child = pItem;
  if (pObject->lastChild == pOld) pObject->lastChild = pItem;
  pItem->parent = pObject;
  static_Json_ClearLinks(pOld);
}

void static_Json_Append(JsonNode* pObject, JsonNode* pItem) {
  pItem->next = nullptr;
  pItem->prev = pObject->lastChild;
  if (pObject->lastChild != nullptr)
    pObject->lastChild->next = pItem;
  else
    pObject->child = pItem;
  pObject->lastChild = pItem;
  pItem->parent = pObject;
  pObject->childCount++;
}

// A new name copy in place of the old one; -1 (name unchanged) when memory runs out.
int static_Json_Rename(JsonNode* pItem, const char* pszName, const char* pszTag, int nLine) {
  char* pszCopy = Common_Mem_Strdup(pszName, pszTag, nLine);
  if (pszCopy == nullptr) return -1;
  Common_Mem_Free(pItem->name, pszTag, nLine);
  pItem->name = pszCopy;
  return 0;
}

JsonNode* static_Json_NewTyped(int nType, const char* pszTag, int nLine) {
  JsonNode* pNode = Common_cJSON_New_Item_ex(pszTag, nLine);
  if (pNode != nullptr) pNode->type = nType;
  return pNode;
}

// An array of nCount items made by pfnMake, in a table of exactly nCount slots.
template <typename T, typename Make>
JsonNode* static_Json_MakeArray(const T* pValues, int nCount, const char* pszTag, Make pfnMake) {
  if (pValues == nullptr || nCount <= 0) return nullptr;
  JsonNode* pArray = static_Json_NewTyped(JSON_ARRAY, pszTag, __LINE__);
  if (pArray == nullptr) return nullptr;
  pArray->pArrays = static_cast<JsonNode**>(Common_Mem_Calloc(nCount, sizeof(JsonNode*), pszTag, __LINE__));
  if (pArray->pArrays == nullptr) {
    Common_cJSON_Delete_ex(pArray, pszTag, __LINE__);
    return nullptr;
  }
  pArray->arrayCapacity = nCount;
  for (int i = 0; i < nCount; i++) {
    JsonNode* pItem = pfnMake(pValues[i], pszTag);
    if (pItem == nullptr) {
      Common_cJSON_Delete_ex(pArray, pszTag, __LINE__);
      return nullptr;
    }
    pItem->parent = pArray;
    pArray->pArrays[pArray->arraySize++] = pItem;
  }
  return pArray;
}

}  // namespace

// --- Allocation -------------------------------------------------------------

void* Common_cJSON_malloc(long nSize) { return Common_Mem_Malloc(nSize, 0, "Common_cJSON_malloc", __LINE__); }

void Common_cJSON_free(void* pBlock) { Common_Mem_Free(pBlock, "Common_cJSON_free", __LINE__); }

char* Common_cJSON_strdup(const char* pszText) { return Common_Mem_Strdup(pszText, "Common_cJSON_strdup", __LINE__); }

void Common_cJSON_InitHooks(Common_Mem_AllocFn pfnAlloc, Common_Mem_FreeFn pfnFree) {
  Common_Mem_SetHooks(pfnAlloc, pfnFree);
}

JsonNode* Common_cJSON_New_Item_ex(const char* pszTag, int nLine) {
  return static_cast<JsonNode*>(Common_Mem_Calloc(1, sizeof(JsonNode), pszTag, nLine));
}

// --- Look-up ----------------------------------------------------------------

int Common_cJSON_NameCmp(const char* pszA, const char* pszB) {
  if (pszA == nullptr || pszB == nullptr) return (pszA == pszB) ? 0 : 1;
  const unsigned char* a = reinterpret_cast<const unsigned char*>(pszA);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(pszB);
  for (;; a++, b++) {
    int d = tolower(*a) - tolower(*b);
    if (d != 0 || *a == '\0') return d;
  }
}

int Common_cJSON_GetArraySize(const JsonNode* pArray) { return pArray != nullptr ? pArray->arraySize : 0; }

JsonNode* Common_cJSON_GetArrayItem(const JsonNode* pArray, int nIndex) {
  if (pArray == nullptr || pArray->pArrays == nullptr || nIndex < 0 || nIndex >= pArray->arraySize) return nullptr;
  return pArray->pArrays[nIndex];
}

JsonNode* Common_cJSON_GetObjectItem(const JsonNode* pObject, const char* pszName) {
  if (pObject == nullptr) return nullptr;
  for (JsonNode* p = pObject->child; p != nullptr; p = p->next) {
    if (Common_cJSON_NameCmp(p->name, pszName) == 0) return p;
  }
  return nullptr;
}

// --- Creation ---------------------------------------------------------------

JsonNode* Common_cJSON_CreateNull_ex(const char* pszTag, int nLine) {
  return static_Json_NewTyped(JSON_NULL, pszTag, nLine);
}
JsonNode* Common_cJSON_CreateTrue_ex(const char* pszTag, int nLine) {
  return static_Json_NewTyped(JSON_TRUE, pszTag, nLine);
}
JsonNode* Common_cJSON_CreateFalse_ex(const char* pszTag, int nLine) {
  return static_Json_NewTyped(JSON_FALSE, pszTag, nLine);
}
JsonNode* Common_cJSON_CreateNumber_ex(int nValue, const char* pszTag, int nLine) {
  JsonNode* pNode = static_Json_NewTyped(JSON_INT, pszTag, nLine);
  if (pNode != nullptr) pNode->valueInt = nValue;
  return pNode;
}
JsonNode* Common_cJSON_CreateDouble_ex(double dValue, const char* pszTag, int nLine) {
  JsonNode* pNode = static_Json_NewTyped(JSON_DOUBLE, pszTag, nLine);
  if (pNode != nullptr) pNode->valueDouble = dValue;
  return pNode;
}
JsonNode* Common_cJSON_CreateString_ex(const char* pszText, const char* pszTag, int nLine) {
  JsonNode* pNode = static_Json_NewTyped(JSON_STRING, pszTag, nLine);
  if (pNode == nullptr || pszText == nullptr) return pNode;
  pNode->value = Common_Mem_Strdup(pszText, pszTag, nLine);
  if (pNode->value == nullptr) {
    Common_cJSON_Delete_ex(pNode, pszTag, nLine);
    return nullptr;
  }
  return pNode;
}
JsonNode* Common_cJSON_CreateArray_ex(const char* pszTag, int nLine) {
  return static_Json_NewTyped(JSON_ARRAY, pszTag, nLine);
}
JsonNode* Common_cJSON_CreateObject_ex(const char* pszTag, int nLine) {
  return static_Json_NewTyped(JSON_OBJECT, pszTag, nLine);
}

JsonNode* Common_cJSON_CreateNull(void) { return Common_cJSON_CreateNull_ex(__func__, __LINE__); }
JsonNode* Common_cJSON_CreateTrue(void) { return Common_cJSON_CreateTrue_ex(__func__, __LINE__); }
JsonNode* Common_cJSON_CreateFalse(void) { return Common_cJSON_CreateFalse_ex(__func__, __LINE__); }
JsonNode* Common_cJSON_CreateBool(int bValue) {
  return static_Json_NewTyped(bValue ? JSON_TRUE : JSON_FALSE, __func__, __LINE__);
}
JsonNode* Common_cJSON_CreateNumber(int nValue) { return Common_cJSON_CreateNumber_ex(nValue, __func__, __LINE__); }
JsonNode* Common_cJSON_CreateDouble(double dValue) { return Common_cJSON_CreateDouble_ex(dValue, __func__, __LINE__); }
JsonNode* Common_cJSON_CreateString(const char* pszText) {
  return Common_cJSON_CreateString_ex(pszText, __func__, __LINE__);
}
// Root arrays share the parser's root tag.
JsonNode* Common_cJSON_CreateArray(void) { return Common_cJSON_CreateArray_ex("Common_cJSON_malloc", __LINE__); }
JsonNode* Common_cJSON_CreateObject(void) { return Common_cJSON_CreateObject_ex(__func__, __LINE__); }

JsonNode* Common_cJSON_CreateIntArray(const int* pnValues, int nCount) {
  return static_Json_MakeArray(pnValues, nCount, __func__, [](int n, const char* pszTag) {
    return Common_cJSON_CreateNumber_ex(n, pszTag, __LINE__);
  });
}
JsonNode* Common_cJSON_CreateFloatArray(const float* pfValues, int nCount) {
  return static_Json_MakeArray(pfValues, nCount, __func__, [](float f, const char* pszTag) {
    return Common_cJSON_CreateDouble_ex(static_cast<double>(f), pszTag, __LINE__);
  });
}
JsonNode* Common_cJSON_CreateDoubleArray(const double* pdValues, int nCount) {
  return static_Json_MakeArray(pdValues, nCount, __func__, [](double d, const char* pszTag) {
    return Common_cJSON_CreateDouble_ex(d, pszTag, __LINE__);
  });
}
JsonNode* Common_cJSON_CreateStringArray(const char* const* ppszValues, int nCount) {
  return static_Json_MakeArray(ppszValues, nCount, __func__, [](const char* psz, const char* pszTag) {
    return Common_cJSON_CreateString_ex(psz, pszTag, __LINE__);
  });
}

// --- Building and changing trees --------------------------------------------

void Common_cJSON_ArrayCheckAndRealloc(JsonNode* pArray, const char* pszTag, int nLine) {
  if (pArray == nullptr || pArray->arraySize < pArray->arrayCapacity) return;
  if (pArray->arrayCapacity > INT_MAX - kJsonArrayStep) return;
  int nNew = pArray->arrayCapacity + kJsonArrayStep;
  JsonNode** ppTable = static_cast<JsonNode**>(Common_Mem_Calloc(nNew, sizeof(JsonNode*), pszTag, nLine));
  if (ppTable == nullptr) return;
  if (pArray->pArrays != nullptr) {
    memcpy(ppTable, pArray->pArrays, sizeof(JsonNode*) * static_cast<size_t>(pArray->arraySize));
    Common_Mem_Free(pArray->pArrays, pszTag, nLine);
  }
  pArray->pArrays = ppTable;
  pArray->arrayCapacity = nNew;
}

void Common_cJSON_ArrayFree_pArrays(JsonNode* pNode, const char* pszTag, int nLine) {
  if (pNode == nullptr) return;
  if ((pNode->pArrays == nullptr) != (pNode->arrayCapacity == 0)) {
    printf("!!!!!!!!!!!!!!!!!!!*******************************************\n");
    return;
  }
  if (pNode->pArrays == nullptr) return;
  for (int i = 0; i < pNode->arraySize; i++) {
    JsonNode* pItem = pNode->pArrays[i];
    if (pItem != nullptr) {
      pItem->parent = nullptr;
      Common_cJSON_Delete_ex(pItem, pszTag, nLine);
    }
    pNode->pArrays[i] = nullptr;
  }
  Common_Mem_Free(pNode->pArrays, pszTag, nLine);
  pNode->pArrays = nullptr;
  pNode->arraySize = 0;
  pNode->arrayCapacity = 0;
}

int Common_cJSON_AddItemToArray(JsonNode* pArray, JsonNode* pItem) {
  if (pArray == nullptr || pItem == nullptr) return -1;
  Common_cJSON_ArrayCheckAndRealloc(pArray, __func__, __LINE__);
  if (pArray->arraySize >= pArray->arrayCapacity) return -1;
  pItem->next = nullptr;
  pItem->prev = nullptr;
  pItem->parent = pArray;
  pArray->pArrays[pArray->arraySize++] = pItem;
  return 0;
}

int Common_cJSON_AddItemToObject(JsonNode* pObject, const char* pszName, JsonNode* pItem) {
  if (pObject == nullptr || pItem == nullptr) return -1;
  if (static_Json_Type(pObject) == JSON_ARRAY) return Common_cJSON_AddItemToArray(pObject, pItem);
  if (pszName != nullptr && static_Json_Rename(pItem, pszName, __func__, __LINE__) != 0) return -1;
  JsonNode* pOld = Common_cJSON_GetObjectItem(pObject, pItem->name);
  if (pOld == pItem) return 0;
  if (pOld != nullptr) {
    static_Json_TakePlace(pObject, pOld, pItem);
    Common_cJSON_Delete_ex(pOld, __func__, __LINE__);
    return 0;
  }
  static_Json_Append(pObject, pItem);
  return 0;
}

int Common_cJSON_ReplaceItemInArray(JsonNode* pArray, int nIndex, JsonNode* pItem) {
  if (pArray == nullptr || pItem == nullptr || pArray->pArrays == nullptr || nIndex < 0 || nIndex >= pArray->arraySize)
    return -1;
  JsonNode* pOld = pArray->pArrays[nIndex];
  pArray->pArrays[nIndex] = pItem;
  pItem->next = nullptr;
  pItem->prev = nullptr;
  pItem->parent = pArray;
  if (pOld != nullptr) {
    static_Json_ClearLinks(pOld);
    Common_cJSON_Delete_ex(pOld, __func__, __LINE__);
  }
  return 0;
}

int Common_cJSON_ReplaceItemInObject(JsonNode* pObject, const char* pszName, JsonNode* pItem) {
  if (pObject == nullptr || pItem == nullptr) return -1;
  JsonNode* pOld = Common_cJSON_GetObjectItem(pObject, pszName);
  if (pOld == nullptr || pOld == pItem) return pOld == pItem ? 0 : -1;
  if (static_Json_Rename(pItem, pszName, __func__, __LINE__) != 0) return -1;
  // The old member leaves with cleared links: deleting it must not unlink it
  // a second time from the list that the new item now holds.
  static_Json_TakePlace(pObject, pOld, pItem);
  Common_cJSON_Delete_ex(pOld, __func__, __LINE__);
  return 0;
}

int Common_cJSON_SetItemInArray(JsonNode* pArray, int nIndex, JsonNode* pItem) {
  if (pArray == nullptr || pItem == nullptr || nIndex < 0) return -1;
  if (nIndex < pArray->arraySize) return Common_cJSON_ReplaceItemInArray(pArray, nIndex, pItem);
  int nOldSize = pArray->arraySize;
  bool bFailed = false;
  while (pArray->arraySize < nIndex) {
    JsonNode* pCopy = Common_cJSON_Duplicate(pItem, 1);
    if (Common_cJSON_AddItemToArray(pArray, pCopy) != 0) {
      Common_cJSON_Delete_ex(pCopy, __func__, __LINE__);
      bFailed = true;
      break;
    }
  }
  if (!bFailed && Common_cJSON_AddItemToArray(pArray, pItem) == 0) return 0;
  // Padding could not be completed: take the copies out again, so that the
  // array is as before and the item stays with the caller.
  while (pArray->arraySize > nOldSize) {
    JsonNode* pCopy = static_Json_TakeSlot(pArray, pArray->arraySize - 1, __func__, __LINE__);
    Common_cJSON_Delete_ex(pCopy, __func__, __LINE__);
  }
  return -1;
}

JsonNode* Common_cJSON_DetachItemFromArray(JsonNode* pArray, int nIndex) {
  if (pArray == nullptr) return nullptr;
  if (pArray->pArrays != nullptr && nIndex >= 0 && nIndex < pArray->arraySize)
    return static_Json_TakeSlot(pArray, nIndex, __func__, __LINE__);
  if (pArray->pArrays != nullptr && pArray->arraySize == 0) {
    Common_Mem_Free(pArray->pArrays, __func__, __LINE__);
    pArray->pArrays = nullptr;
    pArray->arrayCapacity = 0;
  }
  return nullptr;
}

JsonNode* Common_cJSON_DetachItemFromObject(JsonNode* pObject, const char* pszName) {
  JsonNode* pItem = Common_cJSON_GetObjectItem(pObject, pszName);
  if (pItem == nullptr) return nullptr;
  if (pItem->prev != nullptr) pItem->prev->next = pItem->next;
  if (pItem->next != nullptr) pItem->next->prev = pItem->prev;
  if (pObject->child == pItem) pObject->child = pItem->next;
  if (pObject->lastChild == pItem) pObject->lastChild = pItem->prev;
  pObject->childCount--;
  static_Json_ClearLinks(pItem);
  return pItem;
}

void Common_cJSON_DeleteItemFromArray(JsonNode* pArray, int nIndex) {
  Common_cJSON_Delete_ex(Common_cJSON_DetachItemFromArray(pArray, nIndex), __func__, __LINE__);
}

void Common_cJSON_DeleteItemFromObject(JsonNode* pObject, const char* pszName) {
  Common_cJSON_Delete_ex(Common_cJSON_DetachItemFromObject(pObject, pszName), __func__, __LINE__);
}

// A node sharing pItem's contents; it owns only the name it is given later.
static JsonNode* create_reference(const JsonNode* pItem) {
  JsonNode* pRef = Common_cJSON_New_Item_ex(__func__, __LINE__);
  if (pRef == nullptr) return nullptr;
  *pRef = *pItem;
  pRef->name = nullptr;
  pRef->next = nullptr;
  pRef->prev = nullptr;
  pRef->parent = nullptr;
  pRef->type |= JSON_REFERENCE;
  return pRef;
}

int Common_cJSON_AddItemReferenceToArray(JsonNode* pArray, JsonNode* pItem) {
  if (pArray == nullptr || pItem == nullptr) return -1;
  JsonNode* pRef = create_reference(pItem);
  if (Common_cJSON_AddItemToArray(pArray, pRef) == 0) return 0;
  Common_cJSON_Delete_ex(pRef, __func__, __LINE__);
  return -1;
}

int Common_cJSON_AddItemReferenceToObject(JsonNode* pObject, const char* pszName, JsonNode* pItem) {
  if (pObject == nullptr || pItem == nullptr) return -1;
  JsonNode* pRef = create_reference(pItem);
  if (Common_cJSON_AddItemToObject(pObject, pszName, pRef) == 0) return 0;
  Common_cJSON_Delete_ex(pRef, __func__, __LINE__);
  return -1;
}

JsonNode* Common_cJSON_Duplicate(const JsonNode* pNode, int bRecurse) {
  if (pNode == nullptr) return nullptr;
  JsonNode* pCopy = Common_cJSON_New_Item_ex("Common_cJSON_malloc", __LINE__);
  if (pCopy == nullptr) return nullptr;
  pCopy->type = pNode->type & ~JSON_REFERENCE;
  pCopy->valueInt = pNode->valueInt;
  pCopy->valueDouble = pNode->valueDouble;
  bool bOk = true;
  if (pNode->value != nullptr) {
    pCopy->value = Common_Mem_Strdup(pNode->value, __func__, __LINE__);
    bOk = pCopy->value != nullptr;
  }
  if (bOk && pNode->name != nullptr) {
    pCopy->name = Common_Mem_Strdup(pNode->name, __func__, __LINE__);
    bOk = pCopy->name != nullptr;
  }
  if (bOk && bRecurse && pNode->pArrays != nullptr) {
    int nCapacity = pNode->arrayCapacity > pNode->arraySize ? pNode->arrayCapacity : pNode->arraySize;
    if (pNode->arraySize > 0) {
      pCopy->pArrays = static_cast<JsonNode**>(Common_Mem_Calloc(nCapacity, sizeof(JsonNode*), __func__, __LINE__));
      bOk = pCopy->pArrays != nullptr;
      if (bOk) pCopy->arrayCapacity = nCapacity;
    }
    for (int i = 0; bOk && i < pNode->arraySize; i++) {
      JsonNode* pItem = Common_cJSON_Duplicate(pNode->pArrays[i], 1);
      if (pItem == nullptr) {
        bOk = false;
        break;
      }
      pItem->parent = pCopy;
      pCopy->pArrays[pCopy->arraySize++] = pItem;
    }
  }
  if (bOk && bRecurse && pNode->ExtData != nullptr && pNode->ExtDataLen > 0)
    bOk = Common_cJSON_SetItemExtData(pCopy, pNode->ExtData, pNode->ExtDataLen) == 0;
  if (bOk && bRecurse) {
    for (const JsonNode* p = pNode->child; p != nullptr; p = p->next) {
      JsonNode* pMember = Common_cJSON_Duplicate(p, 1);
      if (pMember == nullptr) {
        bOk = false;
        break;
      }
      static_Json_Append(pCopy, pMember);
    }
  }
  if (!bOk) {
    Common_cJSON_Delete_ex(pCopy, __func__, __LINE__);
    return nullptr;
  }
  return pCopy;
}

int Common_cJSON_SetItemExtData(JsonNode* pNode, const void* pData, int nLen) {
  if (pNode == nullptr) return -1;
  Common_Mem_Free(pNode->ExtData, __func__, __LINE__);
  pNode->ExtData = nullptr;
  pNode->ExtDataLen = 0;
  if (pData == nullptr || nLen <= 0) return 0;
  void* pCopy = Common_Mem_Malloc(nLen, 0, __func__, __LINE__);
  if (pCopy == nullptr) return -1;
  memcpy(pCopy, pData, static_cast<size_t>(nLen));
  pNode->ExtData = pCopy;
  pNode->ExtDataLen = nLen;
  return 0;
}

void* Common_cJSON_GetItemExtData(const JsonNode* pNode, int* pnLen) {
  if (pNode == nullptr) {
    if (pnLen != nullptr) *pnLen = 0;
    return nullptr;
  }
  if (pnLen != nullptr) *pnLen = pNode->ExtDataLen;
  return pNode->ExtData;
}

// --- Deletion ---------------------------------------------------------------

void Common_cJSON_Delete_ex(JsonNode* pNode, const char* pszTag, int nLine) {
  if (pNode == nullptr) return;
  static_Json_Unlink(pNode, pszTag, nLine);
  if ((pNode->type & JSON_REFERENCE) == 0) {
    JsonNode* pNext = nullptr;
    for (JsonNode* p = pNode->child; p != nullptr; p = pNext) {
      pNext = p->next;
      Common_cJSON_Delete_ex(p, pszTag, nLine);  // unlinks itself
    }
    if (pNode->child != nullptr || pNode->lastChild != nullptr || pNode->childCount != 0) {
      printf("[%s.%d] json child node error !***********************************1\n", __func__, __LINE__);
    }
    pNode->child = nullptr;
    pNode->lastChild = nullptr;
    pNode->childCount = 0;
    if (pNode->name != nullptr)
      static_Json_FreeLabelled(pNode->value, pszTag, "value", '<', pNode->name, '>', nLine);
    else
      static_Json_FreeLabelled(pNode->value, pszTag, "value", '[', pNode->value, ']', nLine);
    pNode->value = nullptr;
    Common_cJSON_ArrayFree_pArrays(pNode, pszTag, nLine);
    static_Json_FreeLabelled(pNode->ExtData, pszTag, "ExtData", '<', pNode->name, '>', nLine);
    pNode->ExtData = nullptr;
    pNode->ExtDataLen = 0;
  }
  static_Json_FreeLabelled(pNode->name, pszTag, "name", '<', pNode->name, '>', nLine);
  Common_Mem_Free(pNode, pszTag, nLine);
}

void Common_cJSON_Delete(JsonNode* pNode) { Common_cJSON_Delete_ex(pNode, "Common_cJSON_Delete", __LINE__); }
