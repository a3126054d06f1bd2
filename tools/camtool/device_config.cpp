// Each change: find the camera by MAC (a discovery), send the PUT by
// broadcast, take the one reply that is the camera's, discover it again.
#include "tools/camtool/device_config.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "common/memory.h"
#include "message/json_path.h"
#include "tools/camtool/address_probe.h"

int Camtool_ParseMac(const char* pszText, char* pszOut) {
  if (pszText == nullptr || strlen(pszText) != 17) return -1;
  for (int i = 0; i < 17; i++) {
    char c = pszText[i];
    if (i % 3 == 2 ? (c != ':' && c != '-') : !isxdigit((unsigned char)c)) return -1;
    pszOut[i] = i % 3 == 2 ? ':' : (char)tolower((unsigned char)c);
  }
  pszOut[17] = '\0';
  return 0;
}

int Camtool_CheckCustomerSN(const char* pszText) {
  if (pszText == nullptr || *pszText == '\0' || strlen(pszText) > kConfigMaxCustomerSN) return -1;
  for (const char* p = pszText; *p != '\0'; p++)
    if (*p < 0x20 || *p >= 0x7f) return -1;
  return 0;
}

int Camtool_CheckNewMac(const char* pszText, char* pszOut, char* pszError, size_t nErrorSize) {
  if (Camtool_ParseMac(pszText, pszOut) != 0) {
    snprintf(pszError, nErrorSize, "give the new address as six hexadecimal pairs, such as 02:5a:00:00:01:0c");
    return -1;
  }
  int nLow = isdigit((unsigned char)pszOut[1]) ? pszOut[1] - '0' : pszOut[1] - 'a' + 10;
  if ((nLow & 1) != 0) {
    snprintf(pszError, nErrorSize, "%s is a group (multicast) address; its first byte must be even", pszOut);
    return -1;
  }
  return 0;
}

int Camtool_FindDevice(const CamDeviceList* pList, const char* pszDevice, int nTimeMs, int* pnIndex, char* pszError,
                       size_t nErrorSize) {
  char aMac[18];
  bool bMac = Camtool_ParseMac(pszDevice, aMac) == 0;
  const char* pszWhat = bMac ? "MAC" : "address";
  const char* pszName = bMac ? aMac : pszDevice;
  int nFound = -1, nCount = 0;
  char aMacs[160] = "";
  for (int k = 0; k < pList->nDevices; k++) {
    const CamDevice& t = pList->aDevices[k];
    if (bMac ? strcasecmp(t.szMac, aMac) != 0 : strcmp(t.szAddress, pszDevice) != 0) continue;
    if (nCount++ == 0) nFound = k;
    size_t nUsed = strlen(aMacs);
    snprintf(aMacs + nUsed, sizeof(aMacs) - nUsed, "%s%s", nUsed > 0 ? ", " : "", t.szMac);
  }
  if (nCount == 0) {
    snprintf(pszError, nErrorSize,
             "no camera with %s %s answered within %.1f s; check it with \"camtool discover\" or wait longer (--time)",
             pszWhat, pszName, nTimeMs / 1000.0);
    return -1;
  }
  if (nCount > 1) {
    snprintf(pszError, nErrorSize, "%d cameras answer with %s %s (MAC %s); name each by its MAC", nCount, pszWhat,
             pszName, aMacs);
    return -1;
  }
  if (pList->aDevices[nFound].szMac[0] == '\0') {
    snprintf(pszError, nErrorSize, "the camera at %s reports no MAC address, so it cannot be named; check it",
             pszDevice);
    return -1;
  }
  *pnIndex = nFound;
  return 0;
}

int Camtool_ResolveDevice(const char* pszIface, const CamHosts* pHosts, int nTimeMs, const char* pszDevice,
                          char* pszMac, char* pszError, size_t nErrorSize) {
  if (Camtool_ParseMac(pszDevice, pszMac) == 0) return 0;
  CamDeviceList* pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
  if (pList == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  int nIndex = -1;
  int nResult =
      Camtool_DiscoverHosts(pszIface, pHosts, nTimeMs, pList, nullptr, nullptr, nullptr, nullptr, pszError, nErrorSize);
  if (nResult == 0) nResult = Camtool_FindDevice(pList, pszDevice, nTimeMs, &nIndex, pszError, nErrorSize);
  if (nResult == 0) snprintf(pszMac, 18, "%s", pList->aDevices[nIndex].szMac);
  COMMON_FREE(pList);
  return nResult;
}

namespace {

struct Find {
  const char* pszMac;
  CamDevice* pDevice;
  bool bFound;
};

int static_OnFind(const char* pszText, uint32_t nAddr, const char* pszIface, void* pUser) {
  Find* pFind = (Find*)pUser;
  CamDevice tDevice;
  if (Camtool_ParseDiscoveryReply(pszText, nAddr, pszIface, &tDevice) != 0) return 0;
  if (strcasecmp(tDevice.szMac, pFind->pszMac) != 0) return 0;
  *pFind->pDevice = tDevice;
  pFind->bFound = true;
  return 1;
}

// The camera that reports pszMac; -1 (with the message) when none answers.
int static_FindByMac(const CamChange* pChange, const char* pszMac, CamDevice* pDevice, char* pszError,
                     size_t nErrorSize) {
  Find tFind = {pszMac, pDevice, false};
  if (Camtool_ExchangeHosts(pChange->pszIface, pChange->pHosts, kDiscoverRequest, pChange->nTimeMs, kDiscoverBroadcasts,
                            static_OnFind, nullptr, &tFind, pszError, nErrorSize) != 0)
    return -1;
  if (tFind.bFound) return 0;
  snprintf(pszError, nErrorSize,
           "no camera with MAC %s answered within %.1f s; check it with \"camtool discover\" or wait longer (--time)",
           pszMac, pChange->nTimeMs / 1000.0);
  return -1;
}

// The reply of the camera itself among every camera's, told by its serial
// number or by its MAC.
struct Put {
  const char* pszSerial;  // set: the reply carries this "/Data/SerialNumber"
  const char* pszMac;     // set: the reply carries this "/Data/Mac"
  bool bFound;
  int nCode;
};

int static_OnPut(const char* pszText, uint32_t /*nAddr*/, const char* /*pszIface*/, void* pUser) {
  Put* pPut = (Put*)pUser;
  JsonNode* pTree = Common_Json_Parse(pszText, nullptr, nullptr);
  if (pTree == nullptr) return 0;
  int nType = -1, nCode = -1;
  const char* pszValue = nullptr;
  Common_Json_GetItemValue(pTree, -1, "/Header/Code", &nType, nullptr, &nCode, nullptr);
  bool bCode = nType == JSON_INT;
  nType = -1;
  Common_Json_GetItemValue(pTree, -1, pPut->pszSerial != nullptr ? "/Data/SerialNumber" : "/Data/Mac", &nType,
                           &pszValue, nullptr, nullptr);
  bool bMine =
      bCode && nType == JSON_STRING &&
      (pPut->pszSerial != nullptr ? strcmp(pszValue, pPut->pszSerial) == 0 : strcasecmp(pszValue, pPut->pszMac) == 0);
  Common_Json_Delete(pTree);
  if (!bMine) return 0;
  // Another camera with the same serial number may refuse; the acceptance counts.
  if (!pPut->bFound || nCode == 0) pPut->nCode = nCode;
  pPut->bFound = true;
  return nCode == 0 ? 1 : 0;
}

int static_Send(const CamChange* pChange, JsonNode* pRequest, Put* pPut, const char* pszWhat, char* pszError,
                size_t nErrorSize) {
  char* pszText = Common_Json_PrintUnformatted(pRequest, nullptr);
  Common_Json_Delete(pRequest);
  if (pszText == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  int nResult = Camtool_ExchangeHosts(pChange->pszIface, pChange->pHosts, pszText, pChange->nTimeMs, 1, static_OnPut,
                                      nullptr, pPut, pszError, nErrorSize);
  COMMON_FREE(pszText);
  if (nResult != 0) return -1;
  if (!pPut->bFound) {
    snprintf(pszError, nErrorSize, "the camera did not answer the %s within %.1f s; try again or wait longer (--time)",
             pszWhat, pChange->nTimeMs / 1000.0);
    return -1;
  }
  if (pPut->nCode != 0) {
    snprintf(pszError, nErrorSize, "the camera refused the %s (code %d)", pszWhat, pPut->nCode);
    return -1;
  }
  return 0;
}

// The camera by its MAC, with the serial number that its changes must name.
int static_FindWithSerial(const CamChange* pChange, CamDevice* pDevice, char* pszError, size_t nErrorSize) {
  if (static_FindByMac(pChange, pChange->pszMac, pDevice, pszError, nErrorSize) != 0) return -1;
  if (pDevice->szSerial[0] != '\0') return 0;
  snprintf(pszError, nErrorSize, "the camera with MAC %s reports no serial number yet; try again in a few seconds",
           pChange->pszMac);
  return -1;
}

JsonNode* static_Request(const char* pszUri) {
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  // Members are added under objects that exist: "Header" and "Data" first.
  Common_Json_SetAttrValue(pTree, -1, "Header", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pTree, -1, "Data", JSON_OBJECT, 0, nullptr, 0);
  Common_Json_SetAttrValue(pTree, -1, "/Header/Uri", JSON_STRING, 0, pszUri, 0);
  Common_Json_SetAttrValue(pTree, -1, "/Header/Method", JSON_STRING, 0, "Put", 0);
  return pTree;
}

void static_Set(JsonNode* pTree, const char* pszPath, const char* pszValue) {
  if (pszValue != nullptr) Common_Json_SetAttrValue(pTree, -1, pszPath, JSON_STRING, 0, pszValue, 0);
}

}  // namespace

int Camtool_SetCustomerSN(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize) {
  CamDevice tBefore;
  if (static_FindWithSerial(pChange, &tBefore, pszError, nErrorSize) != 0) return -1;
  JsonNode* pRequest = static_Request("/Update/SetCustomerSN");
  static_Set(pRequest, "/Data/CustomerSN", pChange->pszCustomerSN);
  static_Set(pRequest, "/Data/SerialNumber", tBefore.szSerial);
  Put tPut = {tBefore.szSerial, nullptr, false, -1};
  if (static_Send(pChange, pRequest, &tPut, "customer serial number", pszError, nErrorSize) != 0) return -1;
  if (static_FindByMac(pChange, pChange->pszMac, pAfter, pszError, nErrorSize) != 0) return -1;
  if (strcmp(pAfter->szCustomerSN, pChange->pszCustomerSN) != 0) {
    snprintf(pszError, nErrorSize, "the camera accepted the change but reports customer serial number \"%s\"",
             pAfter->szCustomerSN);
    return -1;
  }
  return 0;
}

int Camtool_SetMac(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize) {
  CamDevice tBefore;
  if (static_FindWithSerial(pChange, &tBefore, pszError, nErrorSize) != 0) return -1;
  JsonNode* pRequest = static_Request("/Update/SetMac");
  static_Set(pRequest, "/Data/EthName", pChange->pszEth != nullptr ? pChange->pszEth : kConfigDefaultEth);
  static_Set(pRequest, "/Data/MacAddr", pChange->pszNewMac);
  static_Set(pRequest, "/Data/SerialNumber", tBefore.szSerial);
  Put tPut = {tBefore.szSerial, nullptr, false, -1};
  if (static_Send(pChange, pRequest, &tPut, "MAC change", pszError, nErrorSize) != 0) return -1;
  // The camera reports the MAC of its "eth0" as the interface has it: a new
  // address shows once the camera's network has taken it up.
  if (static_FindByMac(pChange, pChange->pszNewMac, pAfter, pszError, nErrorSize) == 0) return 0;
  if (static_FindByMac(pChange, pChange->pszMac, pAfter, pszError, nErrorSize) != 0) return -1;
  snprintf(pszError, nErrorSize,
           "the camera accepted MAC %s but still answers with %s; it takes the new address when its network "
           "restarts (reboot it)",
           pChange->pszNewMac, pChange->pszMac);
  return 1;
}

namespace {

// -1 with the message when pszIpv4 is taken by another host than the camera.
int static_CheckAddressFree(const CamChange* pChange, const CamDevice* pCamera, char* pszError, size_t nErrorSize) {
  struct in_addr tAddr;
  if (inet_pton(AF_INET, pChange->pszIpv4, &tAddr) != 1 || strcmp(pCamera->szAddress, pChange->pszIpv4) == 0) return 0;
  const char* pszHolder = "this machine has it";
  char aHolder[64];
  CamProbe tProbe;
  memset(&tProbe, 0, sizeof(tProbe));
  tProbe.nAddr = tAddr.s_addr;
  if (!Camtool_IsLocalAddress(tAddr.s_addr)) {
    const char* pszIface = pChange->pszIface != nullptr ? pChange->pszIface : pCamera->szIface;
    const char* apszIgnore[] = {pCamera->szMac};
    if (Camtool_ProbeAddresses(pszIface, &tProbe, 1, apszIgnore, 1, pszError, nErrorSize) != 0) return -1;
    if (!tProbe.bInUse) return 0;
    snprintf(aHolder, sizeof(aHolder), "the host with MAC %s answers for it", tProbe.szMac);
    pszHolder = aHolder;
  }
  snprintf(pszError, nErrorSize,
           "address %s is in use (%s); pick a free one (\"camtool netconfig --from ADDR MAC\" finds one) or give "
           "--force to set it anyway",
           pChange->pszIpv4, pszHolder);
  return -1;
}

}  // namespace

int Camtool_NetConfig(const CamChange* pChange, CamDevice* pAfter, char* pszError, size_t nErrorSize) {
  if (!pChange->bForce && pChange->pszIpv4 != nullptr) {
    CamDevice tBefore;
    if (static_FindByMac(pChange, pChange->pszMac, &tBefore, pszError, nErrorSize) != 0) return -1;
    if (static_CheckAddressFree(pChange, &tBefore, pszError, nErrorSize) != 0) return -1;
  }
  JsonNode* pRequest = static_Request("/Update/NetConfig");
  if (pChange->bPermanent) static_Set(pRequest, "/Header/Permanent", "1");
  static_Set(pRequest, "/Data/Mac", pChange->pszMac);
  static_Set(pRequest, "/Data/Ipv4", pChange->pszIpv4);
  static_Set(pRequest, "/Data/Netmask", pChange->pszNetmask);
  static_Set(pRequest, "/Data/Gateway", pChange->pszGateway);
  Put tPut = {nullptr, pChange->pszMac, false, -1};
  // Every other camera answers -1 without a MAC: only ours carries one.
  if (static_Send(pChange, pRequest, &tPut, "network settings", pszError, nErrorSize) != 0) return -1;
  if (static_FindByMac(pChange, pChange->pszMac, pAfter, pszError, nErrorSize) != 0) return -1;
  const char* aWant[][2] = {{pChange->pszIpv4, pAfter->szAddress},
                            {pChange->pszNetmask, pAfter->szNetmask},
                            {pChange->pszGateway, pAfter->szGateway}};
  for (auto& a : aWant) {
    if (a[0] != nullptr && strcmp(a[0], a[1]) != 0) {
      snprintf(pszError, nErrorSize,
               "the camera accepted the settings but reports address %s, netmask %s, gateway %s; check the values",
               pAfter->szAddress, pAfter->szNetmask, pAfter->szGateway[0] != '\0' ? pAfter->szGateway : "none");
      return -1;
    }
  }
  return 0;
}
