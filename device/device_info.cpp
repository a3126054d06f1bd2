#include "device/device_info.h"

#include <string.h>

#include <atomic>
#include <initializer_list>

#include "common/clock.h"
#include "common/memory.h"
#include "common/strings.h"
#include "device/module_client.h"
#include "message/json_path.h"

DeviceInfo g_tDeviceInfo;
int g_bVersionLoaded = 0;
ModulePorts g_tModulePorts = {kPortUnknown, kPortUnknown, kPortUnknown, kPortUnknown,
                              kPortUnknown, kPortUnknown, kPortUnknown};
Common_LockHandle g_hVersionLock = nullptr;

// The record's texts are accounted to the identity load, whoever changes them.
static constexpr char kTextTag[] = "LoadVersion";

namespace {

// Last attempt of one query, in monotonic seconds. Two callers may race on
// it; both exchanges then go out, which is harmless, so no lock is taken.
struct QueryPace {
  std::atomic<int64_t> nNow{0};
  std::atomic<int64_t> nLast{0};
};
QueryPace g_tVersionPace, g_tWebPace, g_tOnvifPace, g_tRtspPace, g_tNetPace;

enum FieldRule { FIELD_REPLACED, FIELD_FIRST, FIELD_INTEGER };
enum FieldCount { COUNT_NO, COUNT_WHEN_STORED, COUNT_WHEN_PRESENT };

struct VersionField {
  const char* pszKey;
  FieldRule eRule;
  FieldCount eCount;
  char* DeviceInfo::*pText;
  int32_t DeviceInfo::*pInt;
};

// In the order the reply is read.
const VersionField kVersionFields[] = {
    {"DeviceName", FIELD_REPLACED, COUNT_WHEN_PRESENT, &DeviceInfo::szDeviceName, nullptr},
    {"SerialNumber", FIELD_REPLACED, COUNT_WHEN_PRESENT, &DeviceInfo::szSerialNumber, nullptr},
    {"SoftwareModel", FIELD_REPLACED, COUNT_NO, &DeviceInfo::szSoftwareModel, nullptr},
    {"CustomerSN", FIELD_REPLACED, COUNT_NO, &DeviceInfo::szCustomerSN, nullptr},
    {"Hardware", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szHardware, nullptr},
    {"UUID", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szUUID, nullptr},
    {"AuthMethod", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szAuthMethod, nullptr},
    {"ProductName", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szProductName, nullptr},
    {"DeviceType", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szDeviceType, nullptr},
    {"DeviceModel", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szDeviceModel, nullptr},
    {"Country", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szCountry, nullptr},
    {"City", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szCity, nullptr},
    {"Web", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szWeb, nullptr},
    {"Tel", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szTel, nullptr},
    {"Copyright", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szCopyright, nullptr},
    {"Manufacturer", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szManufacturer, nullptr},
    {"Brand", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szBrand, nullptr},
    {"Customer", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szCustomer, nullptr},
    {"SensorModel", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szSensorModel, nullptr},
    {"IsOfDome", FIELD_INTEGER, COUNT_NO, nullptr, &DeviceInfo::nIsOfDome},
    {"IsOfIr", FIELD_INTEGER, COUNT_NO, nullptr, &DeviceInfo::nIsOfIr},
    {"LensSupport", FIELD_INTEGER, COUNT_NO, nullptr, &DeviceInfo::nLensSupport},
    {"LensDrvType", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szLensDrvType, nullptr},
    {"LensType", FIELD_FIRST, COUNT_NO, &DeviceInfo::szLensType, nullptr},
    {"IrisSupport", FIELD_INTEGER, COUNT_NO, nullptr, &DeviceInfo::nIrisSupport},
    {"IrisType", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szIrisType, nullptr},
    {"Version", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szVersion, nullptr},
    {"SvnNumber", FIELD_INTEGER, COUNT_NO, nullptr, &DeviceInfo::nSvnNumber},
    // First-value members are not even looked up once they hold a text.
    {"HardVersion", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szHardVersion, nullptr},
    {"BuildDate", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szBuildDate, nullptr},
    {"ProductDate", FIELD_FIRST, COUNT_WHEN_STORED, &DeviceInfo::szProductDate, nullptr},
};
static_assert(sizeof(kVersionFields) / sizeof(kVersionFields[0]) == 31, "every identity member is read");

struct PortField {
  const char* pszKey;  // under "/Data"
  int32_t ModulePorts::*pPort;
};
const PortField kWebPorts[] = {{"HttpPort", &ModulePorts::nHttpPort}, {"HttpsPort", &ModulePorts::nHttpsPort}};
const PortField kRtspPorts[] = {{"Rtsp/Enable", &ModulePorts::nRtspEnable},
                                {"Rtsp/RtspPort", &ModulePorts::nRtspPort},
                                {"Rtsp/HttpPort", &ModulePorts::nRtspHttpPort}};
const PortField kOnvifPorts[] = {{"OnvifPort", &ModulePorts::nOnvifPort}};
const PortField kNetFields[] = {{"EnableDhcp", &ModulePorts::nEnableDhcp}};

// 1 when the query may go out now (and records the attempt), else 0.
int static_DeviceInfo_Pace(QueryPace* pPace, int bForce) {
  int64_t nNow = 0;
  Common_GetTick(&nNow, nullptr);
  pPace->nNow.store(nNow, std::memory_order_relaxed);
  if (!bForce && nNow <= pPace->nLast.load(std::memory_order_relaxed) + (kQueryIntervalSec - 1)) return 0;
  pPace->nLast.store(nNow, std::memory_order_relaxed);
  return 1;
}

// A request document with "Header" {"Uri", "Method"}; with bData an empty
// "Data" object after it. None when any part cannot be made.
JsonNode* static_DeviceInfo_Request(const char* pszUri, const char* pszMethod, bool bData) {
  JsonNode* pReq = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pReq == nullptr) return nullptr;
  if (Common_Json_SetAttrValue(pReq, -1, "Header", JSON_OBJECT, 0, nullptr, 0) == nullptr ||
      Common_Json_SetAttrValue(pReq, -1, "Header/Uri", JSON_STRING, 0, pszUri, 0) == nullptr ||
      Common_Json_SetAttrValue(pReq, -1, "Header/Method", JSON_STRING, 0, pszMethod, 0) == nullptr ||
      (bData && Common_Json_SetAttrValue(pReq, -1, "Data", JSON_OBJECT, 0, nullptr, 0) == nullptr)) {
    Common_Json_Delete(pReq);
    return nullptr;
  }
  return pReq;
}

// Sends the request and returns the reply when the module accepted it
// ("/Header/Code" an integer 0 or 200), else none. The request stays the
// caller's; the reply is the caller's to delete.
JsonNode* static_DeviceInfo_Exchange(JsonNode* pReq) {
  if (pReq == nullptr) return nullptr;
  JsonNode* pReply = nullptr;
  if (Update_Tcp_Require(kModuleAddress, kModulePort, pReq, &pReply, kModuleTimeoutMs) != 0) return nullptr;
  int nType = JSON_NULL;
  int nCode = -1;
  if (Common_Json_GetItemValue(pReply, -1, "/Header/Code", &nType, nullptr, &nCode, nullptr) == nullptr ||
      nType != JSON_INT) {
    nCode = -1;  // a code that is not an integer is no success
  }
  if (nCode != 0 && nCode != 200) {
    Common_Json_Delete(pReply);
    return nullptr;
  }
  return pReply;
}

// One change request: 0 when accepted, -1 otherwise. Deletes pReq.
int static_DeviceInfo_Change(JsonNode* pReq) {
  JsonNode* pReply = static_DeviceInfo_Exchange(pReq);
  int nResult = pReply != nullptr ? 0 : -1;
  Common_Json_Delete(pReply);
  Common_Json_Delete(pReq);
  return nResult;
}

void static_DeviceInfo_Merge(JsonNode* pData) {
  int bLoaded = 0;
  for (const VersionField& f : kVersionFields) {
    if (f.eRule == FIELD_INTEGER) {
      int nValue = 0;
      Common_Json_GetItemValue(pData, -1, f.pszKey, nullptr, nullptr, &nValue, nullptr);
      g_tDeviceInfo.*f.pInt = nValue;
      continue;
    }
    char*& pszMember = g_tDeviceInfo.*f.pText;
    if (f.eRule == FIELD_FIRST && pszMember != nullptr) continue;
    int nType = JSON_NULL;
    const char* pszValue = nullptr;
    if (Common_Json_GetItemValue(pData, -1, f.pszKey, &nType, &pszValue, nullptr, nullptr) == nullptr ||
        nType != JSON_STRING || pszValue == nullptr) {
      continue;
    }
    if (f.eRule == FIELD_REPLACED) {
      DeviceInfo_ReplaceText(&pszMember, pszValue);
      if (f.eCount == COUNT_WHEN_PRESENT) bLoaded = 1;
    } else {
      pszMember = Common_Mem_Strdup(pszValue, kTextTag, __LINE__);
      if (pszMember != nullptr && f.eCount == COUNT_WHEN_STORED) bLoaded = 1;
    }
  }
  g_bVersionLoaded = bLoaded;
}

// One port query: paced, then each key's integer (kPortUnknown when missing).
int static_DeviceInfo_LoadPorts(QueryPace* pPace, const char* pszUri, const PortField* pFields, int nFields) {
  if (!static_DeviceInfo_Pace(pPace, 0)) return 0;
  JsonNode* pReq = static_DeviceInfo_Request(pszUri, "Get", false);
  JsonNode* pReply = static_DeviceInfo_Exchange(pReq);
  JsonNode* pData = Common_Json_GetItem(pReply, -1, "/Data");
  if (pData != nullptr) {
    Common_LockGuard tGuard(g_hVersionLock);
    for (int i = 0; i < nFields; ++i) {
      int nValue = kPortUnknown;
      Common_Json_GetItemValue(pData, -1, pFields[i].pszKey, nullptr, nullptr, &nValue, nullptr);
      g_tModulePorts.*pFields[i].pPort = nValue;
    }
  }
  Common_Json_Delete(pReq);
  Common_Json_Delete(pReply);
  return 0;
}

}  // namespace

void DeviceInfo_Reset(void) {
  Common_LockGuard tGuard(g_hVersionLock);
  for (const VersionField& f : kVersionFields) {
    if (f.pText != nullptr) Common_Mem_Free(g_tDeviceInfo.*f.pText, kTextTag, __LINE__);
  }
  memset(&g_tDeviceInfo, 0, sizeof(g_tDeviceInfo));
  g_bVersionLoaded = 0;
  g_tModulePorts = {kPortUnknown, kPortUnknown, kPortUnknown, kPortUnknown, kPortUnknown, kPortUnknown, kPortUnknown};
  for (QueryPace* p : {&g_tVersionPace, &g_tWebPace, &g_tOnvifPace, &g_tRtspPace, &g_tNetPace}) {
    p->nNow.store(0);
    p->nLast.store(0);
  }
}

int DeviceInfo_Init(void) {
  DeviceInfo_Reset();
  if (g_hVersionLock != nullptr) return 0;
  return Common_Lock_Create(&g_hVersionLock, kVersionLockName);
}

int DeviceInfo_IsLoaded(void) {
  Common_LockGuard tGuard(g_hVersionLock);
  return g_bVersionLoaded;
}

int DeviceInfo_ReplaceText(char** ppszMember, const char* pszText) {
  if (ppszMember == nullptr || pszText == nullptr) return 0;
  if (*ppszMember != nullptr && Common_StrCmp(*ppszMember, pszText) == 0) return 0;
  Common_Mem_Free(*ppszMember, kTextTag, __LINE__);
  // Out of memory leaves the member none.
  *ppszMember = Common_Mem_Strdup(pszText, kTextTag, __LINE__);
  return 1;
}

int LoadVersion(int bForce) {
  if (!static_DeviceInfo_Pace(&g_tVersionPace, bForce)) return 0;
  JsonNode* pReq = static_DeviceInfo_Request("/Core/Version", "Get", false);
  JsonNode* pReply = static_DeviceInfo_Exchange(pReq);
  JsonNode* pData = Common_Json_GetItem(pReply, -1, "/Data");
  if (pData != nullptr) {
    Common_LockGuard tGuard(g_hVersionLock);
    static_DeviceInfo_Merge(pData);
  }
  Common_Json_Delete(pReq);
  Common_Json_Delete(pReply);
  return 0;
}

int LoadWebPort(void) { return static_DeviceInfo_LoadPorts(&g_tWebPace, "/Webserver/Port", kWebPorts, 2); }

int LoadOnvifPort(void) { return static_DeviceInfo_LoadPorts(&g_tOnvifPace, "/Onvif/Port", kOnvifPorts, 1); }

int LoadRtspAttr(void) {
  return static_DeviceInfo_LoadPorts(&g_tRtspPace, "/MediaServer/Rtsp/Attribute", kRtspPorts, 3);
}

int LoadNetAttr(void) { return static_DeviceInfo_LoadPorts(&g_tNetPace, "/Network/NetAttr/Eth/0", kNetFields, 1); }

int ModifyMac(const char* pszEthName, const char* pszMacAddr) {
  if (pszEthName == nullptr || pszMacAddr == nullptr) return -1;
  JsonNode* pReq = static_DeviceInfo_Request("/Network/Functions/ModifyMac", "Put", true);
  if (pReq == nullptr) return -1;
  JsonNode* pList = Common_Json_SetAttrValue(pReq, -1, "Data/MacInfo", JSON_ARRAY, 0, nullptr, 0);
  // A change missing a member is not sent at all.
  if (pList == nullptr || Common_Json_SetAttrValue(pList, 0, "EthName", JSON_STRING, 0, pszEthName, 0) == nullptr ||
      Common_Json_SetAttrValue(pList, 0, "MacAddr", JSON_STRING, 0, pszMacAddr, 0) == nullptr) {
    Common_Json_Delete(pReq);
    return -1;
  }
  return static_DeviceInfo_Change(pReq);
}

int ModifyCustomerSN(const char* pszCustomerSN) {
  // An empty change would make the core module erase the stored number.
  if (pszCustomerSN == nullptr) return -1;
  JsonNode* pReq = static_DeviceInfo_Request("/Core/CustomerSN", "Put", true);
  if (pReq == nullptr) return -1;
  if (Common_Json_SetAttrValue(pReq, -1, "Data/CustomerSN", JSON_STRING, 0, pszCustomerSN, 0) == nullptr) {
    Common_Json_Delete(pReq);
    return -1;
  }
  return static_DeviceInfo_Change(pReq);
}

int ModifyNetAttr(const char* pszIpv4, const char* pszNetmask, const char* pszGateway) {
  JsonNode* pReq = static_DeviceInfo_Request("/Network/NetAttr/Eth/0", "Put", true);
  if (pReq == nullptr) return -1;
  struct {
    const char* pszPath;
    const char* pszValue;
  } const aAddr[] = {{"Data/IpAddrV4", pszIpv4}, {"Data/IpMaskV4", pszNetmask}, {"Data/GatewayV4", pszGateway}};
  bool bBuilt = Common_Json_SetAttrValue(pReq, -1, "Data/EthName", JSON_STRING, 0, "eth0", 0) != nullptr &&
                Common_Json_SetAttrValue(pReq, -1, "Data/EnableDhcp", JSON_INT, 0, nullptr, 0) != nullptr;
  for (const auto& a : aAddr) {
    if (bBuilt && a.pszValue != nullptr) {
      bBuilt = Common_Json_SetAttrValue(pReq, -1, a.pszPath, JSON_STRING, 0, a.pszValue, 0) != nullptr;
    }
  }
  if (!bBuilt) {
    Common_Json_Delete(pReq);
    return -1;
  }
  if (static_DeviceInfo_Change(pReq) != 0) return -1;
  // The change turned DHCP off; discovery says so before the next query.
  Common_LockGuard tGuard(g_hVersionLock);
  g_tModulePorts.nEnableDhcp = 0;
  return 0;
}
