// JSON text parser and printers. Any text either fails cleanly or gives a
// tree whose formatted and compact prints parse back to the same tree:
// containers, names, strings, literals and integers exactly; a double may
// come back as an integer (integral values print without a fraction) or as
// null (a non-finite value).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "message/json_path.h"

namespace {

bool static_Fuzz_IsNumber(int nType) { return nType == JSON_INT || nType == JSON_DOUBLE; }

bool static_Fuzz_Same(const JsonNode* a, const JsonNode* b) {
  int nA = a->type & JSON_TYPE_MASK, nB = b->type & JSON_TYPE_MASK;
  if ((a->name == nullptr) != (b->name == nullptr)) return false;
  if (a->name != nullptr && strcmp(a->name, b->name) != 0) return false;
  if (nA == JSON_DOUBLE) return static_Fuzz_IsNumber(nB) || nB == JSON_NULL;
  if (nA != nB) return false;
  switch (nA) {
    case JSON_INT:
      return a->valueInt == b->valueInt;
    case JSON_STRING:
      return strcmp(a->value, b->value) == 0;
    case JSON_ARRAY:
      if (a->arraySize != b->arraySize) return false;
      for (int i = 0; i < a->arraySize; i++) {
        if (!static_Fuzz_Same(a->pArrays[i], b->pArrays[i])) return false;
      }
      return true;
    case JSON_OBJECT: {
      if (a->childCount != b->childCount) return false;
      const JsonNode* q = b->child;
      for (const JsonNode* p = a->child; p != nullptr; p = p->next, q = q->next) {
        if (q == nullptr || !static_Fuzz_Same(p, q)) return false;
      }
      return q == nullptr;
    }
    default:
      return true;
  }
}

// Prints the tree in one form and checks that the text parses back to it.
void static_Fuzz_RoundTrip(const JsonNode* pTree, bool bFormatted) {
  int nLen = -1;
  char* pszText = bFormatted ? Common_cJSON_Print(pTree, &nLen) : Common_cJSON_PrintUnformatted(pTree, &nLen);
  if (pszText == nullptr || nLen != static_cast<int>(strlen(pszText))) abort();
  const char* pszError = nullptr;
  JsonNode* pAgain = Common_cJSON_ParseWithOpts(pszText, nullptr, &pszError, 1);
  if (pAgain == nullptr || !static_Fuzz_Same(pTree, pAgain)) abort();
  Common_cJSON_Delete(pAgain);
  Common_Mem_Free(pszText, "fuzz", __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string sText(reinterpret_cast<const char*>(pData), nSize);  // terminated copy
  const char* pszEnd = nullptr;
  const char* pszError = nullptr;
  JsonNode* pTree = Common_Json_Parse(sText.c_str(), &pszEnd, &pszError);
  const char* pszBegin = sText.c_str();
  if (pTree != nullptr) {
    if (pszError != nullptr || pszEnd < pszBegin || pszEnd > pszBegin + sText.size()) abort();
    static_Fuzz_RoundTrip(pTree, true);
    static_Fuzz_RoundTrip(pTree, false);
    JsonNode* pCopy = Common_cJSON_Duplicate(pTree, 1);
    if (pCopy == nullptr || !static_Fuzz_Same(pTree, pCopy)) abort();
    Common_cJSON_Delete(pCopy);
    Common_Json_Delete(pTree);
  } else if (pszError == nullptr || pszError < pszBegin || pszError > pszBegin + strlen(pszBegin)) {
    abort();  // a syntax error always names a byte of the text
  }
  JsonNode* pStrict = Common_cJSON_ParseWithOpts(sText.c_str(), nullptr, &pszError, 1);
  Common_cJSON_Delete(pStrict);
  Common_cJSON_Minify(&sText[0]);
  return 0;
}
