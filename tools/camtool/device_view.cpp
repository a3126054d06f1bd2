#include "tools/camtool/device_view.h"

#include <string.h>

#include "common/memory.h"
#include "message/json_path.h"
#include "tools/camtool/camera_history.h"

const char* Camtool_DhcpText(const CamDevice* pDevice) {
  return pDevice->nDhcp < 0 ? "" : pDevice->nDhcp != 0 ? "on" : "off";
}

void Camtool_LastUpdateText(const CamDevice* pDevice, bool bMd5, char* pszOut, size_t nSize) {
  pszOut[0] = '\0';
  if (pDevice->szLastResult[0] == '\0') return;
  size_t nLen = (size_t)snprintf(pszOut, nSize, "%s", pDevice->szLastResult);
  if (pDevice->nLastEnded > 0 && nLen < nSize) {
    char szDate[32];
    Camtool_FormatTime(pDevice->nLastEnded, szDate, sizeof(szDate));
    nLen += (size_t)snprintf(pszOut + nLen, nSize - nLen, ", %s", szDate);
  }
  if (bMd5 && pDevice->szLastMd5[0] != '\0' && nLen < nSize)
    snprintf(pszOut + nLen, nSize - nLen, ", md5 %s", pDevice->szLastMd5);
}

void Camtool_CsvCell(FILE* pOut, const char* pszText, bool bLast) {
  bool bFormula = pszText[0] != '\0' && strchr("=+-@\t\r", pszText[0]) != nullptr;
  bool bQuote = strpbrk(pszText, ",\"\r\n") != nullptr || bFormula;
  if (bQuote) fputc('"', pOut);
  if (bFormula) fputc('\'', pOut);
  for (const char* p = pszText; *p != '\0'; p++) {
    if (*p == '"') fputc('"', pOut);
    fputc(*p, pOut);
  }
  if (bQuote) fputc('"', pOut);
  fputc(bLast ? '\n' : ',', pOut);
}

int Camtool_CsvSplit(char* pszLine, char** apszCells, int nMax) {
  int nCells = 0;
  char* p = pszLine;
  while (nCells < nMax) {
    char* pOut = p;
    apszCells[nCells++] = p;
    bool bQuoted = *p == '"';
    if (bQuoted) p++;
    while (*p != '\0') {
      if (bQuoted && *p == '"' && p[1] == '"') {
        *pOut++ = '"';
        p += 2;
      } else if (bQuoted && *p == '"') {
        bQuoted = false;
        p++;
      } else if (!bQuoted && *p == ',') {
        break;
      } else {
        *pOut++ = *p++;
      }
    }
    bool bMore = *p == ',';
    *pOut = '\0';
    if (!bMore) break;
    p++;
  }
  return nCells;
}

namespace {

// One column of the list, in table, JSON and CSV.
struct Column {
  const char* pszHeader;  // table
  const char* pszKey;     // JSON
  const char* pszCsv;     // CSV header
  int nWidth;             // table; 0 for the last column
  bool bWide;             // only with --wide
};

constexpr Column kColumns[] = {
    {"ADDRESS", "Address", "address", 15, false},
    {"MAC", "Mac", "mac", 17, false},
    {"SERIAL", "SerialNumber", "serial", 16, false},
    {"MODEL", "Model", "model", 16, false},
    {"VERSION", "Version", "version", 12, false},
    {"IFACE", "Interface", "interface", 8, false},
    {"NETMASK", "Netmask", "netmask", 15, true},
    {"GATEWAY", "Gateway", "gateway", 15, true},
    {"DHCP", "Dhcp", "dhcp", 4, true},
    {"CUSTOMER SN", "CustomerSN", "customer_sn", 16, true},
    {"LAST UPDATE", "LastUpdate", "last_update", 0, false},
};
constexpr int kColumnCount = (int)(sizeof(kColumns) / sizeof(kColumns[0]));
constexpr size_t kCellSize = 160;

constexpr int kColumnLastUpdate = kColumnCount - 1;

// The text of column nColumn for pDevice. The last update is its result
// alone in the narrow list, with the time it ended in the wide one.
const char* static_Cell(const CamDevice* pDevice, int nColumn, bool bWide, char* pszBuf, size_t nSize) {
  switch (nColumn) {
    case 0:
      return pDevice->szAddress;
    case 1:
      return pDevice->szMac;
    case 2:
      return pDevice->szSerial;
    case 3:
      return pDevice->szModel;
    case 4:
      return pDevice->szVersion;
    case 5:
      return pDevice->szIface;
    case 6:
      return pDevice->szNetmask;
    case 7:
      return pDevice->szGateway;
    case 8:
      return Camtool_DhcpText(pDevice);
    case 9:
      return pDevice->szCustomerSN;
    default:
      if (!bWide) return pDevice->szLastResult;
      Camtool_LastUpdateText(pDevice, false, pszBuf, nSize);
      return pszBuf;
  }
}

int static_Last(bool bWide) {
  int nLast = 0;
  for (int i = 0; i < kColumnCount; i++)
    if (bWide || !kColumns[i].bWide) nLast = i;
  return nLast;
}

}  // namespace

void Camtool_PrintDeviceTable(FILE* pOut, const CamDeviceList* pList, bool bWide) {
  int nLast = static_Last(bWide);
  char szBuf[kCellSize];
  for (int nRow = -1; nRow < pList->nDevices; nRow++) {
    for (int i = 0; i <= nLast; i++) {
      if (kColumns[i].bWide && !bWide) continue;
      const char* pszText =
          nRow < 0 ? kColumns[i].pszHeader : static_Cell(&pList->aDevices[nRow], i, bWide, szBuf, sizeof(szBuf));
      if (pszText[0] == '\0' && nRow >= 0) pszText = "-";
      if (i == nLast)
        fprintf(pOut, "%s\n", pszText);
      else
        fprintf(pOut, "%-*s  ", kColumns[i].nWidth, pszText);
    }
  }
}

int Camtool_PrintDeviceJson(FILE* pOut, const CamDevice* pDevice, bool bWide) {
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pTree == nullptr) return -1;
  char szBuf[kCellSize];
  for (int i = 0; i < kColumnCount; i++) {
    if (kColumns[i].bWide && !bWide) continue;
    if (i == kColumnLastUpdate) {
      // As the camera reports it, and only when it reports one.
      if (pDevice->szLastResult[0] == '\0') continue;
      JsonNode* pLast = Common_Json_SetAttrValue(pTree, -1, kColumns[i].pszKey, JSON_OBJECT, 0, nullptr, 0);
      Common_Json_SetAttrValue(pLast, -1, "Result", JSON_STRING, 0, pDevice->szLastResult, 0);
      Common_Json_SetAttrValue(pLast, -1, "Md5sum", JSON_STRING, 0, pDevice->szLastMd5, 0);
      // A double holds the seconds whole past 2038.
      Common_Json_SetAttrValue(pLast, -1, "Ended", JSON_DOUBLE, (double)pDevice->nLastEnded, nullptr, 0);
      continue;
    }
    Common_Json_SetAttrValue(pTree, -1, kColumns[i].pszKey, JSON_STRING, 0,
                             static_Cell(pDevice, i, bWide, szBuf, sizeof(szBuf)), 0);
  }
  char* pszText = Common_Json_PrintUnformatted(pTree, nullptr);
  Common_Json_Delete(pTree);
  if (pszText == nullptr) return -1;
  fprintf(pOut, "%s\n", pszText);
  COMMON_FREE(pszText);
  return 0;
}

void Camtool_WriteDeviceCsv(FILE* pOut, const CamDeviceList* pList, bool bWide) {
  int nLast = static_Last(bWide);
  char szBuf[kCellSize];
  for (int nRow = -1; nRow < pList->nDevices; nRow++) {
    for (int i = 0; i <= nLast; i++) {
      if (kColumns[i].bWide && !bWide) continue;
      if (nRow < 0)
        fprintf(pOut, "%s%c", kColumns[i].pszCsv, i == nLast ? '\n' : ',');
      else
        Camtool_CsvCell(pOut, static_Cell(&pList->aDevices[nRow], i, bWide, szBuf, sizeof(szBuf)), i == nLast);
    }
  }
}

void Camtool_PrintDevice(FILE* pOut, const CamDevice* pDevice) {
  char szBuf[kCellSize];
  static const char* const kNames[] = {"address", "mac",     "serial", "model",       "version",    "interface",
                                       "netmask", "gateway", "dhcp",   "customer-sn", "last update"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == (size_t)kColumnCount, "a name per column");
  // The settings first, as an installer reads them off a label: how to reach
  // the camera, who it is, what runs on it.
  static const int kOrder[] = {0, 6, 7, 8, 1, 2, 9, 3, 4, 10, 5};
  for (int i : kOrder) {
    // The one-camera listing has room for the package's MD5 too.
    if (i == kColumnLastUpdate) Camtool_LastUpdateText(pDevice, true, szBuf, sizeof(szBuf));
    const char* pszText = i == kColumnLastUpdate ? szBuf : static_Cell(pDevice, i, true, szBuf, sizeof(szBuf));
    if (i == 8 && pszText[0] == '\0') pszText = "not reported";
    if (i == kColumnLastUpdate && pszText[0] == '\0') pszText = "none reported";
    fprintf(pOut, "%-12s %s\n", kNames[i], pszText[0] != '\0' ? pszText : "-");
  }
  fprintf(pOut, "%-12s %s\n", "reached by", pDevice->bByHost ? "unicast (--hosts)" : "broadcast");
}
