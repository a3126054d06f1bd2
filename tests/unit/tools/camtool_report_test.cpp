// Update reports: what is written reads back the same, in CSV and JSON.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "tools/camtool/update_report.h"

namespace {

// The serial is made from the result, so "ok" gives "SN-ok" and rows with different results differ
// in the serial too. Each snprintf bounds its text to the field, and a longer one would be cut.
CamUpdateRow Row(const char* pszDevice, const char* pszMac, const char* pszAddress, const char* pszResult,
                 int64_t nTimeMs, const char* pszReason) {
  CamUpdateRow t = {};
  snprintf(t.szDevice, sizeof(t.szDevice), "%s", pszDevice);
  snprintf(t.szMac, sizeof(t.szMac), "%s", pszMac);
  snprintf(t.szAddress, sizeof(t.szAddress), "%s", pszAddress);
  snprintf(t.szSerial, sizeof(t.szSerial), "SN-%s", pszResult);
  snprintf(t.szResult, sizeof(t.szResult), "%s", pszResult);
  t.nTimeMs = nTimeMs;
  snprintf(t.szReason, sizeof(t.szReason), "%s", pszReason);
  return t;
}

TEST(CamtoolReport, RowsReadBackAsWrittenInBothFormats) {
  // Each row holds something a format can lose: an empty reason, parentheses and a comma, quotes
  // around a word, a time of 0 or -1, empty MAC and address, and a reason that starts with an
  // equals sign.
  const std::vector<CamUpdateRow> aRows = {
      Row("02:5a:00:00:01:01", "02:5a:00:00:01:01", "10.77.0.11", "ok", 3000, ""),
      Row("02:5a:00:00:01:02", "02:5a:00:00:01:02", "10.77.0.12", "failed", 12300,
          "the package arrived with another MD5 (corrupted on the way, or another file)"),
      Row("02:5a:00:00:01:03", "02:5a:00:00:01:03", "10.77.0.13", "cancelled", 0, "said \"stop\", then -1"),
      Row("10.77.0.99", "", "", "absent", -1, "=HYPERLINK(\"x\") is text, not a formula"),
  };
  // The upper-case ".JSON" shows that the extension is matched without regard to case.
  for (const char* pszFile : {"/tmp/report.csv", "/tmp/report.JSON"}) {
    char szError[256] = "";
    ASSERT_EQ(0, Camtool_WriteReport(pszFile, aRows.data(), (int)aRows.size(), "fw.pkg",
                                     "0123456789abcdef0123456789abcdef", szError, sizeof(szError)))
        << szError;
    // There is room for 8 rows but only four are written, so nRows has to come from the file and
    // not from the capacity.
    std::vector<CamUpdateRow> aRead(8);
    int nRows = 0;
    ASSERT_EQ(0, Camtool_ReadReport(pszFile, aRead.data(), 8, &nRows, szError, sizeof(szError))) << szError;
    // The loop below indexes aRows with nRows, so a wrong count must end the test here.
    ASSERT_EQ((int)aRows.size(), nRows) << pszFile;
    for (int i = 0; i < nRows; i++) {
      EXPECT_STREQ(aRows[i].szDevice, aRead[i].szDevice) << pszFile << " row " << i;
      EXPECT_STREQ(aRows[i].szMac, aRead[i].szMac) << pszFile << " row " << i;
      EXPECT_STREQ(aRows[i].szAddress, aRead[i].szAddress) << pszFile << " row " << i;
      EXPECT_STREQ(aRows[i].szSerial, aRead[i].szSerial) << pszFile << " row " << i;
      EXPECT_STREQ(aRows[i].szResult, aRead[i].szResult) << pszFile << " row " << i;
      EXPECT_EQ(aRows[i].nTimeMs, aRead[i].nTimeMs) << pszFile << " row " << i;
      EXPECT_STREQ(aRows[i].szReason, aRead[i].szReason) << pszFile << " row " << i;
    }
    // Mode "r" creates nothing, so a null result means that the writer left no file of that name.
    FILE* pPartial = fopen((std::string(pszFile) + ".partial").c_str(), "r");
    EXPECT_EQ(nullptr, pPartial) << "no temporary file is left";
    if (pPartial != nullptr) fclose(pPartial);
  }
  // A spreadsheet never runs a cell of the CSV as a formula.
  std::ifstream tIn("/tmp/report.csv");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string sText((std::istreambuf_iterator<char>(tIn)), std::istreambuf_iterator<char>());
  // In the file the reason gets an apostrophe before its "=", and its inner quotes are doubled.
  // The comparison above shows that the reader undoes both.
  EXPECT_NE(std::string::npos, sText.find(",\"'=HYPERLINK(\"\"x\"\") is text, not a formula\"\n")) << sText;
}

TEST(CamtoolReport, RefusesWhatIsNoReport) {
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before it is read.
  std::ofstream("/tmp/other.csv") << "address,mac\n10.0.0.1,02:00:00:00:00:01\n";
  std::ofstream("/tmp/other.json") << "{\"Sessions\": []}\n";
  struct Case {
    const char* pszFile;
    const char* pszMessage;
  } const aCases[] = {
      {"/tmp/report.txt", "needs the extension .csv or .json"},
      {"/tmp/none.csv", "cannot read the report \"/tmp/none.csv\""},
      {"/tmp/other.csv", "is no report of camtool update (its first line names no result column)"},
      {"/tmp/other.json", "is no report of camtool update (no \"Cameras\" list)"},
  };
  for (const Case& c : aCases) {
    CamUpdateRow aRows[2];
    int nRows = -1;
    char szError[256] = "";
    EXPECT_EQ(-1, Camtool_ReadReport(c.pszFile, aRows, 2, &nRows, szError, sizeof(szError))) << c.pszFile;
    EXPECT_NE(nullptr, strstr(szError, c.pszMessage)) << szError;
  }
  char szError[256] = "";
  CamUpdateRow tRow = Row("d", "m", "a", "ok", 1, "");
  // The extension is refused first; the second call has a good one and fails on the missing folder
  // instead.
  EXPECT_EQ(-1, Camtool_WriteReport("/tmp/report.txt", &tRow, 1, nullptr, nullptr, szError, sizeof(szError)));
  EXPECT_EQ(-1, Camtool_WriteReport("/nonexistent/r.csv", &tRow, 1, nullptr, nullptr, szError, sizeof(szError)));
  EXPECT_NE(nullptr, strstr(szError, "cannot write the report \"/nonexistent/r.csv\"")) << szError;
}

}  // namespace
