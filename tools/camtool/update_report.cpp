/*
 * Turns rows of camera results into a terminal table or a CSV or JSON report, and parses such
 * reports back into rows. The file name's extension alone picks the format, for writing and
 * reading alike. Camtool_WriteReport wraps the stream writer Camtool_WriteReportTo in a temporary
 * file, which takes the target's name once its data is flushed, synced and closed. Reading goes to
 * a CSV or a JSON parser; both fill the caller's array, advance the caller's count and finish a
 * row the same way. Stage and percent are in neither format, so they come back empty and zero.
 */
#include "tools/camtool/update_report.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "common/memory.h"
#include "message/json_path.h"
#include "tools/camtool/device_view.h"

namespace {

// Longest report line read back (a row's reason is at most 200 bytes).
constexpr size_t kReportLineSize = 2048;
// A report read back is at most this big (a thousand rows of JSON).
constexpr long kReportMaxBytes = 4 * 1024 * 1024;

// Gives seconds with one decimal: 12345 ms with the unit "s" becomes "12.3s". A negative time,
// meaning none is known, becomes "-" when a unit is asked for (the table) and an empty text when
// not (the reports), which the CSV reader turns back into -1.
void static_TimeText(const CamUpdateRow& t, char* pszOut, size_t nSize, const char* pszUnit) {
  if (t.nTimeMs < 0)
    snprintf(pszOut, nSize, "%s", pszUnit[0] != '\0' ? "-" : "");
  else
    snprintf(pszOut, nSize, "%.1f%s", (double)t.nTimeMs / 1000.0, pszUnit);
}

// Cuts a text that does not fit and still terminates it, so a long cell of an edited report cannot
// overrun a row's field. Null becomes an empty text.
void static_Copy(char* pszOut, size_t nSize, const char* pszIn) {
  snprintf(pszOut, nSize, "%s", pszIn != nullptr ? pszIn : "");
}

}  // namespace

// The widths are minimums: a longer text pushes the rest of its line to the right and is not cut.
void Camtool_PrintResultTable(FILE* pOut, const CamUpdateRow* aRows, int nRows, bool bColour) {
  fprintf(pOut, "%-17s  %-15s  %-9s  %7s  %s\n", "DEVICE", "ADDRESS", "RESULT", "TIME", "REASON");
  for (int i = 0; i < nRows; i++) {
    const CamUpdateRow& t = aRows[i];
    char szTime[24];
    static_TimeText(t, szTime, sizeof(szTime), "s");
    const char* pszOn = !bColour                               ? ""
                        : strcmp(t.szResult, "ok") == 0        ? "\033[32m"
                        : strcmp(t.szResult, "cancelled") == 0 ? "\033[33m"
                                                               : "\033[31m";
    // The colour codes stand outside the padded %-9s, because printf would count their bytes as
    // width and the columns after RESULT would shift.
    fprintf(pOut, "%-17s  %-15s  %s%-9s%s  %7s  %s\n", t.szDevice, t.szAddress[0] != '\0' ? t.szAddress : "-", pszOn,
            t.szResult, bColour ? "\033[0m" : "", szTime, t.szReason[0] != '\0' ? t.szReason : "-");
  }
}

// Looks at the text from the last dot on, case aside: "run.2.CSV" gives 'c', while "report" and
// "out.csv/report" give 0. Null gives 0 too.
int Camtool_ReportFormat(const char* pszFile) {
  const char* pszDot = pszFile != nullptr ? strrchr(pszFile, '.') : nullptr;
  if (pszDot == nullptr) return 0;
  if (strcasecmp(pszDot, ".csv") == 0) return 'c';
  if (strcasecmp(pszDot, ".json") == 0) return 'j';
  return 0;
}

// Any format other than 'c' is written as JSON. The result tells whether the JSON tree could be
// built and printed; errors of the stream itself do not show in it. pOut stays open for the
// caller.
int Camtool_WriteReportTo(FILE* pOut, int nFormat, const CamUpdateRow* aRows, int nRows, const char* pszPackage,
                          const char* pszMd5) {
  if (nFormat == 'c') {
    fputs("device,mac,address,serial,result,time_s,reason\n", pOut);
    for (int i = 0; i < nRows; i++) {
      const CamUpdateRow& t = aRows[i];
      char szTime[24];
      static_TimeText(t, szTime, sizeof(szTime), "");
      // The cells follow the order of the header line above. static_ReadCsv finds columns by those
      // same names, so a new column needs a change in all three places.
      const char* apszCells[] = {t.szDevice, t.szMac, t.szAddress, t.szSerial, t.szResult, szTime, t.szReason};
      for (size_t k = 0; k < sizeof(apszCells) / sizeof(apszCells[0]); k++)
        Camtool_CsvCell(pOut, apszCells[k], k + 1 == sizeof(apszCells) / sizeof(apszCells[0]));
    }
    return 0;
  }
  JsonNode* pTree = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pTree == nullptr) return -1;
  // The key is written even without a package, as JSON null, so the report has the same shape
  // either way. Md5sum below works alike.
  Common_Json_SetAttrValue(pTree, -1, "Package", pszPackage != nullptr ? JSON_STRING : JSON_NULL, 0, pszPackage, 0);
  Common_Json_SetAttrValue(pTree, -1, "Md5sum", pszMd5 != nullptr ? JSON_STRING : JSON_NULL, 0, pszMd5, 0);
  JsonNode* pList = Common_Json_SetAttrValue(pTree, -1, "Cameras", JSON_ARRAY, 0, nullptr, 0);
  // The first failure sticks: it ends the loop and skips the calls left in the row, and control
  // still reaches the one place below that deletes the tree.
  bool bOk = pList != nullptr;
  for (int i = 0; i < nRows && bOk; i++) {
    const CamUpdateRow& t = aRows[i];
    const char* aTexts[][2] = {{"Device", t.szDevice},
                               {"Mac", t.szMac},
                               {"Address", t.szAddress},
                               {"SerialNumber", t.szSerial},
                               {"Result", t.szResult}};
    // Each value is set by row index and key under the list. Nothing else adds elements, so the
    // first of these calls is what brings row i into being.
    for (auto& a : aTexts) bOk = bOk && Common_Json_SetAttrValue(pList, i, a[0], JSON_STRING, 0, a[1], 0) != nullptr;
    // The time as the table shows it, to the tenth of a second.
    char szTime[24];
    static_TimeText(t, szTime, sizeof(szTime), "");
    // Turning the rounded text back into a number drops the finer digits: 12345 ms is stored as
    // 12.3 and reads back as 12300 ms. An unknown time is stored as null, which the reader maps to
    // -1.
    bOk = bOk && (t.nTimeMs < 0 ? Common_Json_SetAttrValue(pList, i, "Time", JSON_NULL, 0, nullptr, 0)
                                : Common_Json_SetAttrValue(pList, i, "Time", JSON_DOUBLE, strtod(szTime, nullptr),
                                                           nullptr, 0)) != nullptr;
    bOk = bOk && Common_Json_SetAttrValue(pList, i, "Reason", JSON_STRING, 0, t.szReason, 0) != nullptr;
  }
  // The printed text is an allocation of its own: it is used after the tree is deleted and has to
  // be freed separately.
  char* pszText = bOk ? Common_Json_Print(pTree, nullptr) : nullptr;
  Common_Json_Delete(pTree);
  if (pszText == nullptr) return -1;
  fprintf(pOut, "%s\n", pszText);
  COMMON_FREE(pszText);
  return 0;
}

// A report already at pszFile stays as it was unless every step up to the rename succeeds. The
// extension is checked first, so a bad name creates no file.
int Camtool_WriteReport(const char* pszFile, const CamUpdateRow* aRows, int nRows, const char* pszPackage,
                        const char* pszMd5, char* pszError, size_t nErrorSize) {
  int nFormat = Camtool_ReportFormat(pszFile);
  if (nFormat == 0) {
    snprintf(pszError, nErrorSize, "the report \"%s\" needs the extension .csv or .json", pszFile);
    return -1;
  }
  // The suffix ".partial" and the terminator need 9 bytes, so 16 is enough.
  size_t nLen = strlen(pszFile) + 16;
  char* pszTemp = (char*)COMMON_MALLOC(nLen);
  if (pszTemp == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  // The temporary file lies in the target's own folder because rename works within one file
  // system, where it swaps the file in a single step.
  snprintf(pszTemp, nLen, "%s.partial", pszFile);
  FILE* pOut = fopen(pszTemp, "w");
  int nResult = -1;
  if (pOut == nullptr) {
    snprintf(pszError, nErrorSize, "cannot write the report \"%s\" (%s); name a file in a folder you can write",
             pszFile, strerror(errno));
  } else {
    bool bWritten = Camtool_WriteReportTo(pOut, nFormat, aRows, nRows, pszPackage, pszMd5) == 0;
    // fflush has to come first, since fsync writes out what the kernel holds and knows nothing of
    // stdio's buffer. Syncing before the rename keeps a power cut from leaving the final name on a
    // file without its data.
    bool bClosed = fflush(pOut) == 0 && fsync(fileno(pOut)) == 0;
    // fclose stands on the left of && so that the stream is closed even when the flush or sync
    // failed.
    bClosed = fclose(pOut) == 0 && bClosed;
    if (bWritten && bClosed && rename(pszTemp, pszFile) == 0) {
      nResult = 0;
    } else {
      // The format is known to be valid here, so a false bWritten comes from the JSON tree, where
      // errno would say nothing useful.
      snprintf(pszError, nErrorSize, "writing the report \"%s\" failed (%s)", pszFile,
               bWritten ? strerror(errno) : "out of memory");
      unlink(pszTemp);
    }
  }
  COMMON_FREE(pszTemp);
  return nResult;
}

namespace {

// Takes the first line that is not blank as the header and each later one as a row. On an error,
// the rows read so far stay in aRows and *pnRows counts them.
int static_ReadCsv(FILE* pIn, const char* pszFile, CamUpdateRow* aRows, int nMax, int* pnRows, char* pszError,
                   size_t nErrorSize) {
  char* pszLine = (char*)COMMON_MALLOC(kReportLineSize);
  if (pszLine == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  // Columns by their header's names, so that a report edited in a
  // spreadsheet (columns moved) still reads.
  enum { kDevice, kMac, kAddress, kSerial, kResult, kTime, kReason, kColumns };
  static const char* const kNames[] = {"device", "mac", "address", "serial", "result", "time_s", "reason"};
  int aAt[kColumns];
  // -1 marks a column the header does not name; the cell lookup below then gives an empty text.
  for (int& n : aAt) n = -1;
  int nResult = 0;
  bool bHeader = false;
  for (int nLine = 1; nResult == 0 && fgets(pszLine, (int)kReportLineSize, pIn) != nullptr; nLine++) {
    size_t nLen = strlen(pszLine);
    while (nLen > 0 && (pszLine[nLen - 1] == '\n' || pszLine[nLen - 1] == '\r')) pszLine[--nLen] = '\0';
    if (nLen == 0) continue;
    char* apszCells[16];
    int nCells = Camtool_CsvSplit(pszLine, apszCells, 16);
    if (!bHeader) {
      bHeader = true;
      // Headings match case aside and unknown ones are ignored. When a name appears twice, the
      // later column wins.
      for (int i = 0; i < nCells; i++)
        for (int k = 0; k < kColumns; k++)
          if (strcasecmp(apszCells[i], kNames[k]) == 0) aAt[k] = i;
      // A row is of use only with a result and something to tell the camera by, so the device or
      // the MAC column will do; the other columns may be absent.
      if (aAt[kResult] < 0 || (aAt[kDevice] < 0 && aAt[kMac] < 0)) {
        snprintf(pszError, nErrorSize, "\"%s\" is no report of camtool update (its first line names no result column)",
                 pszFile);
        nResult = -1;
      }
      continue;
    }
    // Tested before a slot is taken, so aRows is not overrun. Exactly nMax rows are accepted; one
    // more is the error.
    if (*pnRows >= nMax) {
      snprintf(pszError, nErrorSize, "\"%s\" holds more than %d rows", pszFile, nMax);
      nResult = -1;
      break;
    }
    CamUpdateRow& t = aRows[(*pnRows)++];
    memset(&t, 0, sizeof(t));
    // Gives "" for an absent column or a row that ends early. An apostrophe before =, +, -, @, tab
    // or carriage return is dropped, as it is the usual mark that keeps a spreadsheet from reading
    // the cell as a formula: "'-5" gives "-5", but "'abc" stays whole.
    auto cell = [&](int k) -> const char* {
      if (aAt[k] < 0 || aAt[k] >= nCells) return "";
      const char* psz = apszCells[aAt[k]];
      return psz[0] == '\'' && psz[1] != '\0' && strchr("=+-@\t\r", psz[1]) != nullptr ? psz + 1 : psz;
    };
    static_Copy(t.szDevice, sizeof(t.szDevice), cell(kDevice));
    static_Copy(t.szMac, sizeof(t.szMac), cell(kMac));
    static_Copy(t.szAddress, sizeof(t.szAddress), cell(kAddress));
    static_Copy(t.szSerial, sizeof(t.szSerial), cell(kSerial));
    static_Copy(t.szResult, sizeof(t.szResult), cell(kResult));
    static_Copy(t.szReason, sizeof(t.szReason), cell(kReason));
    const char* pszTime = cell(kTime);
    // The cast truncates, so half a millisecond is added to round to the nearest: "12.3" gives
    // 12300 even if the product falls just below it.
    t.nTimeMs = pszTime[0] != '\0' ? (int64_t)(strtod(pszTime, nullptr) * 1000.0 + 0.5) : -1;
    // The device column may be missing or blank; the MAC then stands in, so the row still has a
    // name.
    if (t.szDevice[0] == '\0') static_Copy(t.szDevice, sizeof(t.szDevice), t.szMac);
    t.bFinal = true;
  }
  COMMON_FREE(pszLine);
  return nResult;
}

// Loads the whole file, parses it and fills rows from the "Cameras" list, with the same row limit
// and the same finish as static_ReadCsv.
int static_ReadJson(FILE* pIn, const char* pszFile, CamUpdateRow* aRows, int nMax, int* pnRows, char* pszError,
                    size_t nErrorSize) {
  fseek(pIn, 0, SEEK_END);
  long nSize = ftell(pIn);
  fseek(pIn, 0, SEEK_SET);
  // ftell gives -1 on a stream that cannot be sized; that is caught here too, before the size is
  // used for the allocation.
  if (nSize < 0 || nSize > kReportMaxBytes) {
    snprintf(pszError, nErrorSize, "\"%s\" is too big for a report (at most %ld bytes)", pszFile, kReportMaxBytes);
    return -1;
  }
  char* pszText = (char*)COMMON_MALLOC(nSize + 1);
  if (pszText == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  size_t nRead = fread(pszText, 1, (size_t)nSize, pIn);
  // Terminates at what fread delivered, which may be less than the size measured before.
  pszText[nRead] = '\0';
  JsonNode* pTree = Common_Json_Parse(pszText, nullptr, nullptr);
  COMMON_FREE(pszText);
  JsonNode* pList = Common_Json_GetItem(pTree, -1, "Cameras");
  // The type is masked before the comparison because the field can carry other bits beside the
  // type.
  if (pList == nullptr || (pList->type & JSON_TYPE_MASK) != JSON_ARRAY) {
    snprintf(pszError, nErrorSize, "\"%s\" is no report of camtool update (no \"Cameras\" list)", pszFile);
    Common_Json_Delete(pTree);
    return -1;
  }
  int nCount = Common_Json_GetArraySize(pList);
  int nResult = 0;
  for (int i = 0; i < nCount; i++) {
    if (*pnRows >= nMax) {
      snprintf(pszError, nErrorSize, "\"%s\" holds more than %d rows", pszFile, nMax);
      nResult = -1;
      break;
    }
    JsonNode* pItem = Common_cJSON_GetArrayItem(pList, i);
    CamUpdateRow& t = aRows[(*pnRows)++];
    memset(&t, 0, sizeof(t));
    // A missing key or a value that is not a string gives "", so a number under "Device" counts as
    // no device.
    auto text = [&](const char* pszKey) -> const char* {
      int nType = -1;
      const char* psz = nullptr;
      Common_Json_GetItemValue(pItem, -1, pszKey, &nType, &psz, nullptr, nullptr);
      return nType == JSON_STRING && psz != nullptr ? psz : "";
    };
    static_Copy(t.szDevice, sizeof(t.szDevice), text("Device"));
    static_Copy(t.szMac, sizeof(t.szMac), text("Mac"));
    static_Copy(t.szAddress, sizeof(t.szAddress), text("Address"));
    static_Copy(t.szSerial, sizeof(t.szSerial), text("SerialNumber"));
    static_Copy(t.szResult, sizeof(t.szResult), text("Result"));
    static_Copy(t.szReason, sizeof(t.szReason), text("Reason"));
    int nType = -1, nValue = 0;
    double dValue = 0;
    Common_Json_GetItemValue(pItem, -1, "Time", &nType, nullptr, &nValue, &dValue);
    // Whole seconds may parse as an integer: 12 gives 12000, and 12.3 gives 12300. 1000LL makes
    // the product 64 bits wide, so a large integer does not overflow. Null, a missing key or
    // another type gives -1.
    t.nTimeMs = nType == JSON_DOUBLE ? (int64_t)(dValue * 1000.0 + 0.5) : nType == JSON_INT ? nValue * 1000LL : -1;
    if (t.szDevice[0] == '\0') static_Copy(t.szDevice, sizeof(t.szDevice), t.szMac);
    t.bFinal = true;
  }
  Common_Json_Delete(pTree);
  return nResult;
}

}  // namespace

// The count is zeroed before anything can fail, so it is valid after every return; on -1 it may
// still count rows read before the error.
int Camtool_ReadReport(const char* pszFile, CamUpdateRow* aRows, int nMax, int* pnRows, char* pszError,
                       size_t nErrorSize) {
  *pnRows = 0;
  int nFormat = Camtool_ReportFormat(pszFile);
  if (nFormat == 0) {
    snprintf(pszError, nErrorSize, "the report \"%s\" needs the extension .csv or .json", pszFile);
    return -1;
  }
  FILE* pIn = fopen(pszFile, "r");
  if (pIn == nullptr) {
    snprintf(pszError, nErrorSize, "cannot read the report \"%s\" (%s)", pszFile, strerror(errno));
    return -1;
  }
  // Neither parser closes the stream, so the one fclose below serves success and failure.
  int nResult = nFormat == 'c' ? static_ReadCsv(pIn, pszFile, aRows, nMax, pnRows, pszError, nErrorSize)
                               : static_ReadJson(pIn, pszFile, aRows, nMax, pnRows, pszError, nErrorSize);
  fclose(pIn);
  return nResult;
}
