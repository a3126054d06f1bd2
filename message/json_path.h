// The path interface through which the service builds and reads every
// message tree: slash-separated paths such as "Header/Code" or
// "/Data/MacInfo" name members. It keeps no state: a tree is a root JsonNode.
//
// Paths: segments separated by any mix of "/", "." and "\"; leading,
// repeated and trailing separators are ignored. A segment name is letters,
// digits, "-" and "_", optionally followed by an index suffix "[N]" that
// selects item N of the array the segment names ("MacInfo[1]/MacAddr").
// Anything else makes the whole path invalid; an empty path has no segment.
//
// The element index argument (-1 for none) selects an item of the array met
// at the end of the path: when the node before the last segment is an
// array, the item in which the last name is looked up (or created); when the
// last segment names an array (or with no path the tree is one), that
// array's item itself.
//
// Ownership: nodes added to a tree belong to it; texts returned by reads are
// borrowed from the tree; printed texts and names from Common_UriOneParse
// belong to the caller (Common_Mem_Free).
#pragma once

#include <stdint.h>

#include "message/json.h"
#include "message/json_text.h"

// How an index suffix is read: true, "List[2]" is item 2 of the member List
// (which must be an array); false, a segment with a suffix finds nothing.
constexpr bool kJsonPathSuffixSelectsItem = true;

typedef int (*Common_Json_PrintFn)(const char* pszFormat, ...);

// --- Trees and values ---------------------------------------------------------
// A new root of type 0..7 holding the value that matches the type (others are
// ignored) and a copy of pszName when given. None for another type, for type
// 5 without text, or when memory runs out.
JsonNode* Common_Json_New(const char* pszName, int nType, const char* pszText, int nValue, double dValue);
JsonNode* Common_Json_New_ex(const char* pszName, int nType, const char* pszText, int nValue, double dValue,
                             const char* pszTag, int nLine);
// Makes a node and adds it at the path (replacing a member of the same name).
// Returns the node, owned by the tree, or none (nothing was changed).
// Note the order: the double comes before the text and the integer.
JsonNode* Common_Json_SetAttrValue(JsonNode* pTree, int nIndex, const char* pszPath, int nType, double dValue,
                                   const char* pszText, int nValue);
JsonNode* Common_Json_SetAttrValue_ex(JsonNode* pTree, int nIndex, const char* pszPath, int nType, double dValue,
                                      const char* pszText, int nValue, const char* pszTag, int nLine);
// Adds pNode under the last segment's name (or its own name without path).
// Every segment but the last must exist. 0, or -1 with the node still the
// caller's.
int Common_Json_AddItem(JsonNode* pTree, int nIndex, const char* pszPath, JsonNode* pNode);
// The node at the path, borrowed; none when absent or the path is invalid.
JsonNode* Common_Json_GetItem(JsonNode* pTree, int nIndex, const char* pszPath);
// Like Common_Json_GetItem, and writes the node's type code, text (borrowed;
// none for non-strings), integer and double into the given out-parameters.
// Writes nothing when the node is not found.
JsonNode* Common_Json_GetItemValue(JsonNode* pTree, int nIndex, const char* pszPath, int* pnType, const char** ppszText,
                                   int* pnValue, double* pdValue);
// The number at pszPath as a whole number: an integer member, or a double
// (as a number beyond 32 bits reads back) cut toward zero; nDefault when
// the member is missing or not a number.
int64_t Common_Json_GetWhole(JsonNode* pTree, const char* pszPath, int64_t nDefault);
// The text at pszPath, borrowed from the tree; none when the member is
// missing or not a string.
const char* Common_Json_GetString(JsonNode* pTree, const char* pszPath);
// Deletes the node and everything below it, first unlinking it from its
// object or array. Nothing for none.
void Common_Json_Delete(JsonNode* pNode);
void Common_Json_Delete_ex(JsonNode* pNode, const char* pszTag, int nLine);
// The node at the path (or the tree itself for no path) gets a copy of
// pszName. 0, or -1 when not found or an argument is none.
int Common_Json_SetAttrName(JsonNode* pTree, const char* pszPath, const char* pszName);

// --- Parsing and printing -------------------------------------------------------
// Common_cJSON_Parse: text after the first complete value is ignored.
JsonNode* Common_Json_Parse(const char* pszText, const char** ppszEnd, const char** ppszError);
char* Common_Json_Print(const JsonNode* pTree, int* pnLen);
char* Common_Json_PrintUnformatted(const JsonNode* pTree, int* pnLen);
// Prints "%s%s%s" (prefix, formatted text, suffix; an absent prefix or suffix
// is empty) through pfnPrint, or printf when none. Nothing when the tree
// cannot be printed.
void Common_Json_StandardPrint(const JsonNode* pTree, const char* pszPrefix, const char* pszSuffix,
                               Common_Json_PrintFn pfnPrint);

// --- Walking a tree (results borrowed) ------------------------------------------
JsonNode* Common_Json_GetChild(const JsonNode* pNode);
JsonNode* Common_Json_GetNext(const JsonNode* pNode);
JsonNode* Common_Json_GetPrev(const JsonNode* pNode);
JsonNode* Common_Json_GetParent(const JsonNode* pNode);
JsonNode* Common_Json_GetLastChild(const JsonNode* pNode);
// The node's own name, type code, text, integer and double (each optional).
// 0, or -1 for none.
int Common_Json_GetAttr(const JsonNode* pNode, int nIgnored, const char** ppszName, int* pnType, const char** ppszText,
                        int* pnValue, double* pdValue);
// arraySize of an array, childCount of any other node; 0 for none.
int Common_Json_GetSize(const JsonNode* pNode);
int Common_Json_GetArraySize(const JsonNode* pNode);
int Common_Json_GetObjectSize(const JsonNode* pNode);
int Common_Json_SetExtData(JsonNode* pNode, const void* pData, int nLen);
void* Common_Json_GetExtData(const JsonNode* pNode, int* pnLen);
JsonNode* Common_Json_Duplicate(const JsonNode* pNode, int bRecurse);

// --- Path splitting ---------------------------------------------------------------
// Splits off the first segment. *pnIndex (when given) becomes -1, or the
// suffix's value; *ppszName (when given) a copy of the name, which the caller
// releases (none when the path has no segment); *ppszRest (when given) the
// start of the next segment, or none. 0, or -1 for an invalid path or none
// (nothing allocated).
int Common_UriOneParse(const char* pszPath, int* pnIndex, char** ppszName, const char** ppszRest);
