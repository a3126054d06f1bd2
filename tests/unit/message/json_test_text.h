// Printed forms of a tree for comparing whole trees in one line; "<none>"
// when the tree cannot be printed.
#pragma once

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
