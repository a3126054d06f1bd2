#include "service/device_resources.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "common/clock.h"
#include "common/lock.h"
#include "common/memory.h"
#include "common/net.h"
#include "common/shell.h"
#include "common/strings.h"
#include "device/device_info.h"
#include "message/json_path.h"
#include "service/journal.h"
#include "service/resources.h"
#include "service/service.h"

namespace {

// IPv4 family flag of Common_IsValidIp.
constexpr int kIpv4 = 0;

// The network state of "eth0", each text the caller's (COMMON_FREE) or none.
struct NetState {
  char* pszAddr = nullptr;
  char* pszNetmask = nullptr;
  char* pszGateway = nullptr;
  char* pszMac = nullptr;
  void Read() { Common_GetLocalNetInfo(kDeviceNetIf, 0, &pszAddr, &pszNetmask, &pszGateway, &pszMac); }
  ~NetState() {
    COMMON_FREE(pszAddr);
    COMMON_FREE(pszNetmask);
    COMMON_FREE(pszGateway);
    COMMON_FREE(pszMac);
  }
};

void static_Device_AddNetState(JsonNode* pReply, const NetState& tNet) {
  Update_Reply_AddText(pReply, "/Data/Ipv4", tNet.pszAddr);
  Update_Reply_AddText(pReply, "/Data/Netmask", tNet.pszNetmask);
  Update_Reply_AddText(pReply, "/Data/Gateway", tNet.pszGateway);
  Update_Reply_AddText(pReply, "/Data/Mac", tNet.pszMac);
}

// A copy of the device's serial number (COMMON_FREE), or none when it has none.
char* static_Device_SerialNumber() {
  Common_LockGuard tGuard(g_hVersionLock);
  return COMMON_STRDUP(g_tDeviceInfo.szSerialNumber);
}

// The identity block of a discovery reply, in reply order: each row names
// either a text or an integer member of the record.
struct IdentityMember {
  const char* pszName;
  char* DeviceInfo::*pText;
  int32_t DeviceInfo::*pInt;
};
constexpr IdentityMember kIdentityBlock[] = {
    {"DeviceName", &DeviceInfo::szDeviceName, nullptr},
    {"ProductName", &DeviceInfo::szProductName, nullptr},
    {"DeviceType", &DeviceInfo::szDeviceType, nullptr},
    {"DeviceModel", &DeviceInfo::szDeviceModel, nullptr},
    {"CustomerSN", &DeviceInfo::szCustomerSN, nullptr},
    {"SoftwareModel", &DeviceInfo::szSoftwareModel, nullptr},
    {"Country", &DeviceInfo::szCountry, nullptr},
    {"City", &DeviceInfo::szCity, nullptr},
    {"Web", &DeviceInfo::szWeb, nullptr},
    {"Tel", &DeviceInfo::szTel, nullptr},
    {"Copyright", &DeviceInfo::szCopyright, nullptr},
    {"Manufacturer", &DeviceInfo::szManufacturer, nullptr},
    {"Brand", &DeviceInfo::szBrand, nullptr},
    {"Customer", &DeviceInfo::szCustomer, nullptr},
    {"SensorModel", &DeviceInfo::szSensorModel, nullptr},
    {"IsOfDome", nullptr, &DeviceInfo::nIsOfDome},
    {"IsOfIr", nullptr, &DeviceInfo::nIsOfIr},
    {"LensSupport", nullptr, &DeviceInfo::nLensSupport},
    {"LensDrvType", &DeviceInfo::szLensDrvType, nullptr},
    {"szLensType", &DeviceInfo::szLensType, nullptr},
    {"IrisSupport", nullptr, &DeviceInfo::nIrisSupport},
    {"IrisType", &DeviceInfo::szIrisType, nullptr},
    {"Version", &DeviceInfo::szVersion, nullptr},
    {"SvnNumber", nullptr, &DeviceInfo::nSvnNumber},
    {"HardVersion", &DeviceInfo::szHardVersion, nullptr},
    {"BuildDate", &DeviceInfo::szBuildDate, nullptr},
    {"ProductDate", &DeviceInfo::szProductDate, nullptr},
    {"Hardware", &DeviceInfo::szHardware, nullptr},
    {"UUID", &DeviceInfo::szUUID, nullptr},
    {"AuthMethod", &DeviceInfo::szAuthMethod, nullptr},
};
static_assert(sizeof(kIdentityBlock) / sizeof(kIdentityBlock[0]) == 30, "every identity member is reported");

// The module ports of a discovery reply, and the DHCP switch after them, in reply order.
struct PortMember {
  const char* pszPath;
  int32_t ModulePorts::*pPort;
};
constexpr PortMember kPortMembers[] = {
    {"/Data/HttpPort", &ModulePorts::nHttpPort},     {"/Data/HttpsPort", &ModulePorts::nHttpsPort},
    {"/Data/OnvifPort", &ModulePorts::nOnvifPort},   {"/Data/RtspEnable", &ModulePorts::nRtspEnable},
    {"/Data/RtspPort", &ModulePorts::nRtspPort},     {"/Data/RtspHttpPort", &ModulePorts::nRtspHttpPort},
    {"/Data/EnableDhcp", &ModulePorts::nEnableDhcp},
};

// GET "/Update/Discovery". Never fails: what is not known is left out.
int32_t static_Device_Discovery(JsonNode* pRequest, JsonNode** ppReply) {
  (void)pRequest;
  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 1, 1);
  NetState tNet;
  tNet.Read();
  // The module exchanges come first: the identity lock is never held across
  // one.
  LoadVersion(0);
  LoadRtspAttr();
  LoadWebPort();
  LoadOnvifPort();
  LoadNetAttr();
  {
    Common_LockGuard tGuard(g_hVersionLock);
    Update_Reply_AddText(pReply, "/Data/SerialNumber", g_tDeviceInfo.szSerialNumber);
    static_Device_AddNetState(pReply, tNet);
    Update_Reply_AddText(pReply, "Data/System", kDiscoverySystem);
    Update_Reply_AddInt(pReply, "/Data/UpdatePort", kUpdateServicePort);
    Update_Reply_AddInt(pReply, "/Data/TranMask", kDiscoveryTranMask);
    for (const PortMember& tPort : kPortMembers) {
      int32_t nPort = g_tModulePorts.*tPort.pPort;
      if (nPort != kPortUnknown) Update_Reply_AddInt(pReply, tPort.pszPath, nPort);
    }
    if (g_bVersionLoaded == 1) {
      JsonNode* pData = Common_Json_GetItem(pReply, -1, "Data");
      for (const IdentityMember& tMember : kIdentityBlock) {
        if (tMember.pText != nullptr) {
          Update_Reply_AddText(pData, tMember.pszName, g_tDeviceInfo.*tMember.pText);
        } else {
          Update_Reply_AddInt(pData, tMember.pszName, g_tDeviceInfo.*tMember.pInt);
        }
      }
    }
  }
  Common_DateTime tDate{};
  Common_GetDate(&tDate);
  char szDate[kDiscoveryDateSize];
  snprintf(szDate, sizeof(szDate), "%04d%02d%02d%02d%02d%02d", tDate.uYear, tDate.uMonth, tDate.uDay, tDate.uHour,
           tDate.uMinute, tDate.uSecond);
  Update_Reply_AddText(pReply, "/Data/DateTime", szDate);
  // How the last update ended, once one is recorded: a tool sees at once a
  // camera whose update was interrupted.
  JournalSession* pLast = (JournalSession*)COMMON_MALLOC(sizeof(JournalSession));
  if (pLast != nullptr && Journal_Last(pLast) == 1 &&
      Common_Json_SetAttrValue(pReply, -1, "/Data/LastUpdate", JSON_OBJECT, 0, nullptr, 0) != nullptr) {
    Update_Reply_AddText(pReply, "/Data/LastUpdate/Result", Journal_ResultName(pLast->eResult));
    Update_Reply_AddText(pReply, "/Data/LastUpdate/Md5sum", pLast->szMd5sum);
    Common_Json_SetAttrValue(pReply, -1, "/Data/LastUpdate/Ended", JSON_DOUBLE, (double)pLast->nEnded, nullptr, 0);
  }
  COMMON_FREE(pLast);
  *ppReply = pReply;
  return kUpdateCodeOk;
}

__attribute__((format(printf, 1, 2))) void static_Device_RunCmd(const char* pszFormat, ...) {
  char szCmd[kNetConfigCmdSize];
  va_list tArgs;
  va_start(tArgs, pszFormat);
  vsnprintf(szCmd, sizeof(szCmd), pszFormat, tArgs);
  va_end(tArgs);
  MySys_Cmd(szCmd);  // the reply reports the state read back, not the command's result
}

// The address and default route of "eth0" set with the shell tools, for as
// long as nothing else changes them. Only checked addresses reach a command.
void static_Device_SetNetTemporary(const char* pszIpv4, const char* pszNetmask, const char* pszGateway) {
  if (Common_IsValidIp(pszIpv4, kIpv4) == 1 && Common_IsValidIp(pszNetmask, kIpv4) == 1) {
    static_Device_RunCmd("ifconfig eth0 %s netmask %s", pszIpv4, pszNetmask);
  }
  if (Common_IsValidIp(pszGateway, kIpv4) != 1) return;
  NetState tNow;
  Common_GetLocalNetInfo(kDeviceNetIf, 0, nullptr, nullptr, &tNow.pszGateway, nullptr);
  if (tNow.pszGateway != nullptr && Common_StrCaseCmp(tNow.pszGateway, pszGateway) == 0) return;
  // A default route without a gateway address ("default dev ppp0") names no
  // address to delete; that text never goes into a command.
  if (Common_IsValidIp(tNow.pszGateway, kIpv4) == 1) {
    static_Device_RunCmd("route del default gw %s", tNow.pszGateway);
  }
  static_Device_RunCmd("route add default gw %s", pszGateway);
}

// PUT "/Update/NetConfig", for the device whose "eth0" has the MAC address
// "/Data/Mac".
int32_t static_Device_NetConfig(JsonNode* pRequest, JsonNode** ppReply) {
  const char* pszMac = Update_Req_GetText(pRequest, "/Data/Mac");
  {
    NetState tNow;
    Common_GetLocalNetInfo(kDeviceNetIf, 0, nullptr, nullptr, nullptr, &tNow.pszMac);
    if (pszMac == nullptr || tNow.pszMac == nullptr || Common_StrCaseCmp(pszMac, tNow.pszMac) != 0) {
      return kUpdateCodeRefused;  // meant for another device
    }
  }
  // Set when its decimal value is not 0: the text "1", not the number 1.
  const char* pszPermanent = Update_Req_GetText(pRequest, "/Header/Permanent");
  bool bPermanent = pszPermanent != nullptr && strtol(pszPermanent, nullptr, 10) != 0;
  const char* pszIpv4 = Update_Req_GetText(pRequest, "/Data/Ipv4");
  const char* pszNetmask = Update_Req_GetText(pRequest, "/Data/Netmask");
  const char* pszGateway = Update_Req_GetText(pRequest, "/Data/Gateway");

  // A refused permanent change still takes effect until the next restart.
  if (!bPermanent || ModifyNetAttr(pszIpv4, pszNetmask, pszGateway) != 0) {
    static_Device_SetNetTemporary(pszIpv4, pszNetmask, pszGateway);
  }

  JsonNode* pReply = Update_Reply_New(kUpdateCodeOk, 1, 1);
  char* pszSerial = static_Device_SerialNumber();
  Update_Reply_AddText(pReply, "/Data/SerialNumber", pszSerial);
  COMMON_FREE(pszSerial);
  NetState tAfter;
  tAfter.Read();
  static_Device_AddNetState(pReply, tAfter);
  *ppReply = pReply;
  return kUpdateCodeOk;
}

// True when the device has a serial number and pszClaimed is exactly it.
bool static_Device_IsThisDevice(const char* pszDeviceSerial, const char* pszClaimed) {
  return pszDeviceSerial != nullptr && pszClaimed != nullptr && Common_StrCmp(pszDeviceSerial, pszClaimed) == 0;
}

// PUT "/Update/SetMac", for the device with serial number "/Data/SerialNumber".
int32_t static_Device_SetMac(JsonNode* pRequest, JsonNode** ppReply) {
  const char* pszEthName = Update_Req_GetText(pRequest, "/Data/EthName");
  const char* pszMacAddr = Update_Req_GetText(pRequest, "/Data/MacAddr");
  char* pszSerial = static_Device_SerialNumber();
  int32_t nCode = kUpdateCodeRefused;
  if (static_Device_IsThisDevice(pszSerial, Update_Req_GetText(pRequest, "/Data/SerialNumber")) &&
      pszEthName != nullptr && pszMacAddr != nullptr) {
    nCode = ModifyMac(pszEthName, pszMacAddr);
  }
  JsonNode* pReply = Update_Reply_New(nCode, 1, 1);
  Update_Reply_AddText(pReply, "/Data/SerialNumber", pszSerial);
  COMMON_FREE(pszSerial);
  *ppReply = pReply;
  return nCode;
}

// PUT "/Update/SetCustomerSN", for the device with serial number
// "/Data/SerialNumber".
int32_t static_Device_SetCustomerSN(JsonNode* pRequest, JsonNode** ppReply) {
  const char* pszCustomerSN = Update_Req_GetText(pRequest, "/Data/CustomerSN");
  char* pszSerial = static_Device_SerialNumber();
  int32_t nCode = kUpdateCodeRefused;
  if (static_Device_IsThisDevice(pszSerial, Update_Req_GetText(pRequest, "/Data/SerialNumber"))) {
    nCode = ModifyCustomerSN(pszCustomerSN);
    if (nCode == 0) {
      // Discovery reports the new number at once, without a new identity load.
      Common_LockGuard tGuard(g_hVersionLock);
      DeviceInfo_ReplaceText(&g_tDeviceInfo.szCustomerSN, pszCustomerSN);
    }
  }
  JsonNode* pReply = Update_Reply_New(nCode, 1, 1);
  Update_Reply_AddText(pReply, "/Data/CustomerSN", pszCustomerSN);
  Update_Reply_AddText(pReply, "/Data/SerialNumber", pszSerial);
  COMMON_FREE(pszSerial);
  *ppReply = pReply;
  return nCode;
}

struct DeviceResource {
  const char* pszUri;
  const char* pszMethod;
  int32_t (*pfnHandler)(JsonNode* pRequest, JsonNode** ppReply);
};
constexpr DeviceResource kDeviceResources[] = {
    {"/Update/Discovery", "get", static_Device_Discovery},
    {"/Update/SetMac", "put", static_Device_SetMac},
    {"/Update/SetCustomerSN", "put", static_Device_SetCustomerSN},
    {"/Update/NetConfig", "put", static_Device_NetConfig},
};

}  // namespace

int Update_Device_Dispatch(JsonNode* pRequest, const char* pszUri, const char* pszMethod, JsonNode** ppReply,
                           int32_t* pnCode) {
  if (pszMethod == nullptr) return 0;
  for (const DeviceResource& tRes : kDeviceResources) {
    if (Common_StrCaseCmp(pszUri, tRes.pszUri) == 0 && Common_StrCaseCmp(pszMethod, tRes.pszMethod) == 0) {
      *pnCode = tRes.pfnHandler(pRequest, ppReply);
      return 1;
    }
  }
  return 0;
}
