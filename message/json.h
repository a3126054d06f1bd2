// The JSON engine: the node record of every message tree and the operations
// that create, add, find, replace, detach, copy and delete nodes. Objects keep
// their members in a doubly linked list, arrays their items in a table of
// pointers that grows 16 slots at a time. Every heap block goes through the
// tagged allocator; the *_ex forms take the tag and line from their caller.
#pragma once

#include "common/memory.h"

// Type codes; callers throughout the service pass the numbers.
constexpr int JSON_FALSE = 0;
constexpr int JSON_TRUE = 1;
constexpr int JSON_NULL = 2;
constexpr int JSON_INT = 3;
constexpr int JSON_DOUBLE = 4;
constexpr int JSON_STRING = 5;
constexpr int JSON_ARRAY = 6;
constexpr int JSON_OBJECT = 7;
// Marks a node that shares the contents of another; only the low byte of
// `type` is the type code.
constexpr int JSON_REFERENCE = 0x100;
constexpr int JSON_TYPE_MASK = 0xFF;

// Slots added to an item table each time it is full.
constexpr int kJsonArrayStep = 16;
// Longest composed release tag ("tag.value<name>" and the like).
constexpr int kJsonTagMax = 127;

struct JsonNode {
  JsonNode* next;       // next member of the parent object; none for array items and roots
  JsonNode* prev;       // previous member; none for the first
  JsonNode* child;      // first member of an object
  JsonNode* lastChild;  // last member of an object
  JsonNode* parent;     // the object or array that holds this node; none for a root
  int childCount;       // members in the member list
  int type;             // type code, plus JSON_REFERENCE
  char* value;          // text of a string node
  int valueInt;         // integer node; 1 for a true node that came from text
  double valueDouble;   // double node
  JsonNode** pArrays;   // item table of an array
  int arraySize;        // used slots of pArrays
  int arrayCapacity;    // slots of pArrays; 0 exactly when pArrays is absent
  void* ExtData;        // opaque bytes attached to the node
  int ExtDataLen;
  char* name;  // member name; absent for array items and roots
};

// --- Allocation -------------------------------------------------------------
// A block of nSize bytes under the engine's own tag; none for 0.
void* Common_cJSON_malloc(long nSize);
void Common_cJSON_free(void* pBlock);
char* Common_cJSON_strdup(const char* pszText);
// Installs a pair of heap functions for every allocation of the program.
void Common_cJSON_InitHooks(Common_Mem_AllocFn pfnAlloc, Common_Mem_FreeFn pfnFree);
// A zero-filled node, or none when memory runs out.
JsonNode* Common_cJSON_New_Item_ex(const char* pszTag, int nLine);

// --- Look-up (all results borrowed) -----------------------------------------
// arraySize, 0 for none.
int Common_cJSON_GetArraySize(const JsonNode* pArray);
// The item at nIndex, none when absent or out of range.
JsonNode* Common_cJSON_GetArrayItem(const JsonNode* pArray, int nIndex);
// The first member whose name equals pszName without regard to case.
JsonNode* Common_cJSON_GetObjectItem(const JsonNode* pObject, const char* pszName);
// Name comparison of the engine: 0 when equal without regard to case; two
// absent names are equal, an absent and a present one are not.
int Common_cJSON_NameCmp(const char* pszA, const char* pszB);

// --- Creation: each returns a new root the caller owns, or none -------------
JsonNode* Common_cJSON_CreateNull(void);
JsonNode* Common_cJSON_CreateTrue(void);  // valueInt stays 0
JsonNode* Common_cJSON_CreateFalse(void);
JsonNode* Common_cJSON_CreateBool(int bValue);
JsonNode* Common_cJSON_CreateNumber(int nValue);
JsonNode* Common_cJSON_CreateDouble(double dValue);
// A copy of pszText; an absent text gives a string node without value.
JsonNode* Common_cJSON_CreateString(const char* pszText);
JsonNode* Common_cJSON_CreateArray(void);  // no table yet
JsonNode* Common_cJSON_CreateObject(void);
// Arrays of nCount items in a table of exactly nCount slots; none when the
// values are absent or nCount <= 0.
JsonNode* Common_cJSON_CreateIntArray(const int* pnValues, int nCount);
JsonNode* Common_cJSON_CreateFloatArray(const float* pfValues, int nCount);
JsonNode* Common_cJSON_CreateDoubleArray(const double* pdValues, int nCount);
JsonNode* Common_cJSON_CreateStringArray(const char* const* ppszValues, int nCount);

// The same with the caller's tag and line.
JsonNode* Common_cJSON_CreateNull_ex(const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateTrue_ex(const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateFalse_ex(const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateNumber_ex(int nValue, const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateDouble_ex(double dValue, const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateString_ex(const char* pszText, const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateArray_ex(const char* pszTag, int nLine);
JsonNode* Common_cJSON_CreateObject_ex(const char* pszTag, int nLine);

// --- Building and changing trees --------------------------------------------
// The add operations return 0 when the item now belongs to the container and
// -1 when it stays with the caller (absent argument, or no room could be made).

// Appends; the table grows by kJsonArrayStep when full.
int Common_cJSON_AddItemToArray(JsonNode* pArray, JsonNode* pItem);
// Gives the item a copy of pszName (when given) and adds it, replacing in
// place a member of the same name (without regard to case). On an array it
// appends and ignores the name.
int Common_cJSON_AddItemToObject(JsonNode* pObject, const char* pszName, JsonNode* pItem);
// Puts the item at nIndex: replaces below arraySize, appends at it, and
// beyond it pads with deep copies of the item first. On failure the array is
// as before and the item stays with the caller.
int Common_cJSON_SetItemInArray(JsonNode* pArray, int nIndex, JsonNode* pItem);
// Replace and delete the old item or member; nothing (-1) when it is not there.
int Common_cJSON_ReplaceItemInArray(JsonNode* pArray, int nIndex, JsonNode* pItem);
int Common_cJSON_ReplaceItemInObject(JsonNode* pObject, const char* pszName, JsonNode* pItem);
// Detach: the item is taken out and returned as a root the caller owns.
JsonNode* Common_cJSON_DetachItemFromArray(JsonNode* pArray, int nIndex);
JsonNode* Common_cJSON_DetachItemFromObject(JsonNode* pObject, const char* pszName);
void Common_cJSON_DeleteItemFromArray(JsonNode* pArray, int nIndex);
void Common_cJSON_DeleteItemFromObject(JsonNode* pObject, const char* pszName);
// References share the node's contents; only their own name is theirs.
int Common_cJSON_AddItemReferenceToArray(JsonNode* pArray, JsonNode* pItem);
int Common_cJSON_AddItemReferenceToObject(JsonNode* pObject, const char* pszName, JsonNode* pItem);

// A new root copy (without JSON_REFERENCE); with bRecurse its members, items
// and attached data too. None when memory runs out.
JsonNode* Common_cJSON_Duplicate(const JsonNode* pNode, int bRecurse);

// Attaches a copy of nLen bytes (none or nLen <= 0 detaches). 0 or -1.
int Common_cJSON_SetItemExtData(JsonNode* pNode, const void* pData, int nLen);
// The attached block (borrowed) and its length.
void* Common_cJSON_GetItemExtData(const JsonNode* pNode, int* pnLen);

// Makes room for one more item (a new table of arrayCapacity + 16 slots).
// When that fails the table stays full, which the caller sees.
void Common_cJSON_ArrayCheckAndRealloc(JsonNode* pArray, const char* pszTag, int nLine);
// Deletes every item and releases the table.
void Common_cJSON_ArrayFree_pArrays(JsonNode* pNode, const char* pszTag, int nLine);

// --- Deletion ----------------------------------------------------------------
// Deletes the node and all it owns, first unlinking it from its parent.
void Common_cJSON_Delete_ex(JsonNode* pNode, const char* pszTag, int nLine);
void Common_cJSON_Delete(JsonNode* pNode);
