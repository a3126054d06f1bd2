// Helpers of the JSON tests: printed forms of a tree for comparing whole
// trees in one line, and a heap that fails one chosen allocation.
#pragma once

#include <stdlib.h>

#include <string>

#include "message/json_text.h"

inline std::string JsonTestText(char* psz) {
  std::string s = psz != nullptr ? psz : "<none>";
  Common_Mem_Free(psz, "test", __LINE__);
  return s;
}
inline std::string Compact(const JsonNode* pNode) {
  return JsonTestText(Common_cJSON_PrintUnformatted(pNode, nullptr));
}
inline std::string Formatted(const JsonNode* pNode) { return JsonTestText(Common_cJSON_Print(pNode, nullptr)); }

// While armed, allocation number g_nJsonTestFailAt (counting from 0) fails.
inline bool g_bJsonTestArmed = false;
inline long g_nJsonTestAllocs = 0;
inline long g_nJsonTestFailAt = -1;
inline void* JsonTestAlloc(long nSize, int, const char*, int) {
  if (g_bJsonTestArmed && g_nJsonTestAllocs++ == g_nJsonTestFailAt) return nullptr;
  return malloc(static_cast<size_t>(nSize));
}
inline void JsonTestFree(void* p, const char*, int) { free(p); }
inline void JsonTestArm(bool bArmed) { g_bJsonTestArmed = bArmed; }
// True when the armed part of this run had its allocation fail.
inline bool JsonTestFailed() { return g_nJsonTestAllocs > g_nJsonTestFailAt; }

// Runs fnRun once per allocation of its armed part, that allocation failing,
// and once more with none failing. Returns the number of runs that failed one.
template <typename Fn>
int JsonTestEveryFailure(Fn fnRun) {
  Common_cJSON_InitHooks(JsonTestAlloc, JsonTestFree);
  int nFailed = 0;
  for (g_nJsonTestFailAt = 0;; g_nJsonTestFailAt++) {
    g_nJsonTestAllocs = 0;
    fnRun();
    JsonTestArm(false);
    if (!JsonTestFailed()) break;
    nFailed++;
  }
  Common_cJSON_InitHooks(nullptr, nullptr);
  return nFailed;
}
