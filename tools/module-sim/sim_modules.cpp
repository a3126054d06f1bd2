/*
 * Answers the simulated modules' requests from one JSON state object, which holds a section per
 * module. SimModules_Load builds that state and SimModules_Set adjusts it. SimModules_Answer then
 * looks up a request's URI and method in kResources and lets the row's handler read or change its
 * section and fill the reply's "Data". Handlers report only success or refusal; the reply's code
 * is chosen in SimModules_Answer. The state belongs to the caller and is passed into each call, so
 * changes made by one request are seen by the next.
 */
#include "sim_modules.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "common/strings.h"
#include "message/json_path.h"

namespace {

// Must stay a valid JSON object, with the section names that kResources refers to. The interfaces
// under "Network" are keyed by name, and the "Eth/0" query needs "eth0".
const char kDefaultIdentity[] =
    "{\n"
    "  \"Version\": {\n"
    "    \"DeviceName\": \"IPCamera\",\n"
    "    \"ProductName\": \"NetCam\",\n"
    "    \"DeviceType\": \"IPC\",\n"
    "    \"DeviceModel\": \"NC-4M-B\",\n"
    "    \"Web\": \"http://camera.example\",\n"
    "    \"Tel\": \"+00 000 0000\",\n"
    "    \"Copyright\": \"Copyright (c) camera.example\",\n"
    "    \"Manufacturer\": \"Example Cameras\",\n"
    "    \"Brand\": \"Example\",\n"
    "    \"Country\": \"Nowhere\",\n"
    "    \"City\": \"Sample City\",\n"
    "    \"Customer\": \"Default\",\n"
    "    \"SensorModel\": \"CMOS-4M\",\n"
    "    \"Version\": \"V2.1.0\",\n"
    "    \"SvnNumber\": 4096,\n"
    "    \"HardVersion\": \"HW1.0\",\n"
    "    \"BuildDate\": \"20261201\",\n"
    "    \"ProductDate\": \"20261215\",\n"
    "    \"SerialNumber\": \"SIM0000000001\",\n"
    "    \"Hardware\": \"HI3516\",\n"
    "    \"UUID\": \"00000000-0000-4000-8000-000000000001\",\n"
    "    \"AuthMethod\": \"Digest\",\n"
    "    \"LensSupport\": 0,\n"
    "    \"LensDrvType\": \"None\",\n"
    "    \"LensType\": \"Fixed\",\n"
    "    \"IrisSupport\": 0,\n"
    "    \"IrisType\": \"Fixed\",\n"
    "    \"IsOfDome\": 0,\n"
    "    \"IsOfIr\": 1,\n"
    "    \"CustomerSN\": \"CSN0000000001\",\n"
    "    \"SoftwareModel\": \"NC-SW\"\n"
    "  },\n"
    "  \"Webserver\": {\"HttpPort\": 80, \"HttpsPort\": 443},\n"
    "  \"Onvif\": {\"OnvifPort\": 8899},\n"
    "  \"Rtsp\": {\"Enable\": 1, \"RtspPort\": 554, \"HttpPort\": 8554},\n"
    "  \"Network\": {\n"
    "    \"eth0\": {\"MacAddr\": \"02:00:00:00:00:01\", \"EnableDhcp\": 1, \"IpAddrV4\": \"192.168.1.64\",\n"
    "             \"IpMaskV4\": \"255.255.255.0\", \"GatewayV4\": \"192.168.1.1\"}\n"
    "  }\n"
    "}\n";

// What a resource does with a request; 0 accepted (pData filled), -1 refused.
typedef int (*SimHandler)(JsonNode* pState, JsonNode* pRequest, JsonNode* pData, const char* pszSection);

// One URI and method pair. Handlers get pszSection as an argument, so static_Sim_GetSection can
// serve several resources.
struct SimResource {
  const char* pszUri;
  const char* pszMethod;
  const char* pszSection;  // the state section the resource serves
  SimHandler pfnHandler;
};

// Copies the members of pFrom into pTo.
int static_Sim_CopyMembers(JsonNode* pTo, const JsonNode* pFrom) {
  for (JsonNode* p = Common_Json_GetChild(pFrom); p != nullptr; p = Common_Json_GetNext(p)) {
    // Copied, not moved: the reply is deleted after sending while the state lives on.
    JsonNode* pCopy = Common_Json_Duplicate(p, 1);
    if (pCopy == nullptr || Common_cJSON_AddItemToObject(pTo, p->name, pCopy) != 0) {
      // A copy that was not added has no owner yet and is freed here. Members added earlier stay
      // in pTo, and SimModules_Answer discards them with the refused "Data".
      Common_Json_Delete(pCopy);
      return -1;
    }
  }
  return 0;
}

// The named member if it is an object, else null, so a state whose section is, say, a number leads
// to a refusal.
JsonNode* static_Sim_Section(JsonNode* pState, const char* pszSection) {
  JsonNode* p = Common_cJSON_GetObjectItem(pState, pszSection);
  return p != nullptr && (p->type & JSON_TYPE_MASK) == JSON_OBJECT ? p : nullptr;
}

// The text at pszPath, or null when it is missing or not a string. Callers that must tell these
// two apart look the item up as well.
const char* static_Sim_Text(JsonNode* pNode, const char* pszPath) {
  int nType = JSON_NULL;
  const char* psz = nullptr;
  if (Common_Json_GetItemValue(pNode, -1, pszPath, &nType, &psz, nullptr, nullptr) == nullptr) return nullptr;
  return nType == JSON_STRING ? psz : nullptr;
}

// Takes four decimal numbers joined by dots. Null is false, so a value that static_Sim_Text found
// not to be a string fails too.
bool static_Sim_IsIpv4(const char* psz) {
  struct in_addr t;
  return psz != nullptr && inet_pton(AF_INET, psz, &t) == 1;
}

// Six two-digit hexadecimal numbers joined by ':'.
bool static_Sim_IsMac(const char* psz) {
  // Six pairs and five separators make 17 characters. The colons then fall at positions 2, 5, 8,
  // 11 and 14, those where i % 3 is 2.
  if (psz == nullptr || strlen(psz) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    if (i % 3 == 2 ? psz[i] != ':' : !isxdigit((unsigned char)psz[i])) return false;
  }
  return true;
}

// Stores a string when pszText is given, else the integer nValue; an empty text is still a string.
// On failure the new node is freed here, because no object has taken it.
int static_Sim_Set(JsonNode* pObject, const char* pszName, const char* pszText, int nValue) {
  JsonNode* p = pszText != nullptr ? Common_cJSON_CreateString(pszText) : Common_cJSON_CreateNumber(nValue);
  if (p == nullptr || Common_cJSON_AddItemToObject(pObject, pszName, p) != 0) {
    Common_Json_Delete(p);
    return -1;
  }
  return 0;
}

// A section read as a whole ("/Core/Version", the port queries).
int static_Sim_GetSection(JsonNode* pState, JsonNode*, JsonNode* pData, const char* pszSection) {
  JsonNode* pSection = static_Sim_Section(pState, pszSection);
  return pSection != nullptr ? static_Sim_CopyMembers(pData, pSection) : -1;
}

// The media server nests its attributes under "Rtsp".
int static_Sim_GetRtsp(JsonNode* pState, JsonNode*, JsonNode* pData, const char* pszSection) {
  JsonNode* pSection = static_Sim_Section(pState, pszSection);
  // Gives Data/Rtsp/RtspPort, where static_Sim_GetSection would give Data/RtspPort.
  JsonNode* pRtsp = pSection != nullptr ? Common_Json_Duplicate(pSection, 1) : nullptr;
  if (pRtsp == nullptr || Common_cJSON_AddItemToObject(pData, "Rtsp", pRtsp) != 0) {
    Common_Json_Delete(pRtsp);
    return -1;
  }
  return 0;
}

// A missing number is answered as an empty text, not refused.
int static_Sim_GetCustomerSN(JsonNode* pState, JsonNode*, JsonNode* pData, const char* pszSection) {
  const char* psz = static_Sim_Text(static_Sim_Section(pState, pszSection), "CustomerSN");
  return static_Sim_Set(pData, "CustomerSN", psz != nullptr ? psz : "", 0);
}

// Like the camera's core module, a change without "CustomerSN" stores an
// empty number: it erases the one held.
int static_Sim_PutCustomerSN(JsonNode* pState, JsonNode* pRequest, JsonNode* pData, const char* pszSection) {
  JsonNode* pCore = static_Sim_Section(pState, pszSection);
  if (pCore == nullptr) return -1;
  const char* psz = static_Sim_Text(pRequest, "Data/CustomerSN");
  // Separates "not there" from "there but no text": {"CustomerSN": 5} is refused and changes
  // nothing, while an empty "Data" goes on and stores "".
  if (psz == nullptr && Common_Json_GetItem(pRequest, -1, "Data/CustomerSN") != nullptr) return -1;
  if (static_Sim_Set(pCore, "CustomerSN", psz != nullptr ? psz : "", 0) != 0) return -1;
  return static_Sim_Set(pData, "CustomerSN", psz != nullptr ? psz : "", 0);
}

// Every entry is checked before any is applied, so a bad one changes nothing.
int static_Sim_PutMac(JsonNode* pState, JsonNode* pRequest, JsonNode*, const char* pszSection) {
  JsonNode* pNet = static_Sim_Section(pState, pszSection);
  JsonNode* pList = Common_Json_GetItem(pRequest, -1, "Data/MacInfo");
  int nCount = Common_Json_GetArraySize(pList);
  // An empty or missing list is refused rather than accepted as a change of nothing.
  if (pNet == nullptr || nCount == 0) return -1;
  for (int i = 0; i < nCount; ++i) {
    JsonNode* pItem = Common_cJSON_GetArrayItem(pList, i);
    const char* pszEth = static_Sim_Text(pItem, "EthName");
    // Only interfaces already in the state can be changed; an unknown name does not create one.
    if (pszEth == nullptr || static_Sim_Section(pNet, pszEth) == nullptr) return -1;
    if (!static_Sim_IsMac(static_Sim_Text(pItem, "MacAddr"))) return -1;
  }
  // Looks everything up again without testing, which relies on the loop above having accepted each
  // entry. pData is left alone, so an accepted change is answered with an empty "Data".
  for (int i = 0; i < nCount; ++i) {
    JsonNode* pItem = Common_cJSON_GetArrayItem(pList, i);
    JsonNode* pEth = static_Sim_Section(pNet, static_Sim_Text(pItem, "EthName"));
    if (static_Sim_Set(pEth, "MacAddr", static_Sim_Text(pItem, "MacAddr"), 0) != 0) return -1;
  }
  return 0;
}

int static_Sim_GetNet(JsonNode* pState, JsonNode*, JsonNode* pData, const char* pszSection) {
  JsonNode* pEth = static_Sim_Section(static_Sim_Section(pState, pszSection), "eth0");
  // The state holds the interface's name as its key and not as a member, so "EthName" is added
  // before the members are copied.
  if (pEth == nullptr || static_Sim_Set(pData, "EthName", "eth0", 0) != 0) return -1;
  return static_Sim_CopyMembers(pData, pEth);
}

// Changes only the settings that the request names and answers with the values now held. The
// checks on addresses and "EnableDhcp" come before the first store, so a value of the wrong kind
// leaves the interface as it was.
int static_Sim_PutNet(JsonNode* pState, JsonNode* pRequest, JsonNode* pData, const char* pszSection) {
  const char* pszEth = static_Sim_Text(pRequest, "Data/EthName");
  if (pszEth == nullptr) return -1;
  JsonNode* pEth = static_Sim_Section(static_Sim_Section(pState, pszSection), pszEth);
  if (pEth == nullptr) return -1;
  static const char* const kAddrKeys[] = {"IpAddrV4", "IpMaskV4", "GatewayV4"};
  JsonNode* pIn = Common_Json_GetItem(pRequest, -1, "Data");
  for (const char* pszKey : kAddrKeys) {
    // A key that is absent is fine; one that is present must be an IPv4 text. "IpAddrV4":
    // "192.168.1" refuses the whole request.
    if (Common_Json_GetItem(pIn, -1, pszKey) != nullptr && !static_Sim_IsIpv4(static_Sim_Text(pIn, pszKey))) return -1;
  }
  int nType = JSON_NULL;
  int nDhcp = 0;
  if (Common_Json_GetItemValue(pIn, -1, "EnableDhcp", &nType, nullptr, &nDhcp, nullptr) != nullptr) {
    // The type is tested first, so true or "1" in place of an integer is refused before anything
    // is stored.
    if (nType != JSON_INT || static_Sim_Set(pEth, "EnableDhcp", nullptr, nDhcp) != 0) return -1;
  }
  for (const char* pszKey : kAddrKeys) {
    const char* psz = static_Sim_Text(pIn, pszKey);
    if (psz != nullptr && static_Sim_Set(pEth, pszKey, psz, 0) != 0) return -1;
  }
  return static_Sim_GetNet(pState, pRequest, pData, pszSection);
}

// Reading and changing the same URI are two rows. A pair without a row, such as Put on
// "/Core/Version", is answered with code -1.
const SimResource kResources[] = {
    {"/Core/Version", "Get", "Version", static_Sim_GetSection},
    {"/Core/CustomerSN", "Get", "Version", static_Sim_GetCustomerSN},
    {"/Core/CustomerSN", "Put", "Version", static_Sim_PutCustomerSN},
    {"/Webserver/Port", "Get", "Webserver", static_Sim_GetSection},
    {"/Onvif/Port", "Get", "Onvif", static_Sim_GetSection},
    {"/MediaServer/Rtsp/Attribute", "Get", "Rtsp", static_Sim_GetRtsp},
    {"/Network/Functions/ModifyMac", "Put", "Network", static_Sim_PutMac},
    {"/Network/NetAttr/Eth/0", "Get", "Network", static_Sim_GetNet},
    {"/Network/NetAttr/Eth/0", "Put", "Network", static_Sim_PutNet},
};

}  // namespace

// Constant text that the caller must not free.
const char* SimModules_DefaultIdentity(void) { return kDefaultIdentity; }

// The caller owns the result. Valid JSON that is not an object, such as "[1]", also gives null,
// since the sections are found by name.
JsonNode* SimModules_Load(const char* pszText) {
  JsonNode* pState = pszText != nullptr ? Common_Json_Parse(pszText, nullptr, nullptr) : nullptr;
  if (pState != nullptr && (pState->type & JSON_TYPE_MASK) != JSON_OBJECT) {
    Common_Json_Delete(pState);
    pState = nullptr;
  }
  return pState;
}

int SimModules_Set(JsonNode* pState, const char* pszPath, const char* pszValue, int bInteger) {
  if (pState == nullptr || pszPath == nullptr || pszValue == nullptr) return -1;
  if (bInteger) {
    char* pszEnd = nullptr;
    long n = strtol(pszValue, &pszEnd, 10);
    // The whole text must be a number: "8080" is taken, "80x" and "" are refused. As a string, an
    // empty value is accepted.
    if (*pszValue == '\0' || *pszEnd != '\0') return -1;
    return Common_Json_SetAttrValue(pState, -1, pszPath, JSON_INT, 0, nullptr, (int)n) != nullptr ? 0 : -1;
  }
  return Common_Json_SetAttrValue(pState, -1, pszPath, JSON_STRING, 0, pszValue, 0) != nullptr ? 0 : -1;
}

// Builds the reply, which the caller deletes. Null comes back only without a request or when the
// reply object cannot be created; an unknown or refused request still gets a reply, with code -1.
JsonNode* SimModules_Answer(JsonNode* pState, JsonNode* pRequest, int nOkCode) {
  if (pRequest == nullptr) return nullptr;
  const char* pszUri = static_Sim_Text(pRequest, "Header/Uri");
  const char* pszMethod = static_Sim_Text(pRequest, "Header/Method");
  JsonNode* pReply = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pReply == nullptr) return nullptr;
  Common_Json_SetAttrValue(pReply, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  // URI and method are echoed as the request wrote them, not as the table spells them, and left
  // out when they were not text.
  if (pszUri != nullptr) Common_Json_SetAttrValue(pReply, -1, "Header/Uri", JSON_STRING, 0, pszUri, 0);
  if (pszMethod != nullptr) Common_Json_SetAttrValue(pReply, -1, "Header/Method", JSON_STRING, 0, pszMethod, 0);
  JsonNode* pData = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  // Stays -1 unless a handler accepts, which covers unknown resources and refusals alike.
  int nCode = -1;
  for (const SimResource& r : kResources) {
    if (pData == nullptr || Common_StrCaseCmp(r.pszUri, pszUri) != 0 || Common_StrCaseCmp(r.pszMethod, pszMethod) != 0)
      continue;
    if (r.pfnHandler(pState, pRequest, pData, r.pszSection) == 0) nCode = nOkCode;
    // At most one handler runs for a request, also when it refuses.
    break;
  }
  Common_Json_SetAttrValue(pReply, -1, "Header/Code", JSON_INT, 0, nullptr, nCode);
  // Once added, pData belongs to the reply; in the other cases it is freed here. A refused request
  // thus has no "Data", even if its handler had filled part of it. With nOkCode -1 an accepted
  // request loses its "Data" as well.
  if (nCode == -1 || pData == nullptr || Common_cJSON_AddItemToObject(pReply, "Data", pData) != 0) {
    Common_Json_Delete(pData);
  }
  return pReply;
}
