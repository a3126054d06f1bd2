// The results of "camtool update" as an installer hands them in: one row
// per camera, printed as the result table, written to a report file (CSV or
// JSON, by the file's extension) and read back for --retry. The web page's
// result table and its export are the same rows.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

constexpr size_t kReportFieldSize = 64;
// The camera's own reason (up to 255 characters) fits with a few words around it.
constexpr size_t kReportReasonSize = 384;
// Rows one report holds (a run's cameras, and those kept from a retried report).
constexpr int kReportMaxRows = 1024;

// One camera's result. Texts are empty when unknown.
struct CamUpdateRow {
  char szDevice[kReportFieldSize];  // its MAC, or the name given when it was never found
  char szMac[kReportFieldSize];
  char szAddress[kReportFieldSize];
  char szSerial[kReportFieldSize];
  char szResult[16];                 // waiting, running, ok, failed, cancelled, refused, absent
  char szStage[24];                  // what it does now (fetching, writing, done, ...)
  int nPercent;                      // 0 to 100
  int64_t nTimeMs;                   // from the start to the end the polls saw; -1 when not started or not ended
  char szReason[kReportReasonSize];  // why it did not end ok ("" for ok)
  bool bFinal;                       // the result will not change
};

// The table at the end of a run: device, address, result, time, reason;
// with bColour (a colour terminal) the result stands out: green ok, yellow
// cancelled, red the rest.
void Camtool_PrintResultTable(FILE* pOut, const CamUpdateRow* aRows, int nRows, bool bColour);

// The report format a file name asks for: 'c' (".csv"), 'j' (".json"), or 0.
int Camtool_ReportFormat(const char* pszFile);

// Writes the rows to pszFile (CSV with a header line: device, mac, address,
// serial, result, time_s, reason; or JSON: {"Package", "Md5sum", "Cameras":
// [{"Device", "Mac", "Address", "SerialNumber", "Result", "Time", "Reason"}]},
// Time in seconds or null), through a temporary file renamed over it.
// pszPackage and pszMd5 may be null. 0, or -1 with a one-line message.
int Camtool_WriteReport(const char* pszFile, const CamUpdateRow* aRows, int nRows, const char* pszPackage,
                        const char* pszMd5, char* pszError, size_t nErrorSize);
// The same rows into an open stream (the page's export).
int Camtool_WriteReportTo(FILE* pOut, int nFormat, const CamUpdateRow* aRows, int nRows, const char* pszPackage,
                          const char* pszMd5);

// Reads a report that Camtool_WriteReport wrote into aRows (room for nMax);
// *pnRows the count. 0, or -1 with a one-line message.
int Camtool_ReadReport(const char* pszFile, CamUpdateRow* aRows, int nMax, int* pnRows, char* pszError,
                       size_t nErrorSize);
