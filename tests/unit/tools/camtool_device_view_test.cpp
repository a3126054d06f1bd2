// How camtool shows a camera it discovered: the reply's members as the
// table (narrow and wide), the JSON line, the CSV row and the one-camera
// listing give them, the last update above all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "common/memory.h"
#include "tools/camtool/device_view.h"
#include "tools/camtool/discovery.h"

namespace {

// What a writer put on a stream, as one text.
template <typename Fn>
std::string Written(Fn fnWrite) {
  // open_memstream sets the pointer and the size for good only at fclose, so the text is copied
  // after that. The buffer comes from malloc and belongs to the caller, hence free.
  char* pszText = nullptr;
  size_t nSize = 0;
  FILE* pOut = open_memstream(&pszText, &nSize);
  fnWrite(pOut);
  fclose(pOut);
  std::string sText(pszText, nSize);
  free(pszText);
  return sText;
}

// The last line of a text (the table's row under its header).
std::string LastLine(const std::string& sText) {
  // The text must end in a line end. For "ab\ncd\n" nEnd is 5, the line end before it is at 2, and
  // two characters from 3 give "cd". With a single line rfind gives npos, which wraps to a start
  // of 0 and still yields the whole line.
  size_t nEnd = sText.size() - 1;
  return sText.substr(sText.rfind('\n', nEnd - 1) + 1, nEnd - sText.rfind('\n', nEnd - 1) - 1);
}

// The text after the last run of two spaces: the last column of a row.
std::string LastCell(const std::string& sRow) { return sRow.substr(sRow.rfind("  ") + 2); }

// sExtra is put inside Data after the last common member, so it has to begin with a comma or be
// empty. The common part has neither EnableDhcp nor LastUpdate, which lets a case leave them out.
std::string Reply(const std::string& sExtra) {
  return "{\"Header\":{\"Code\":0},\"Data\":{\"Ipv4\":\"10.77.0.11\",\"Mac\":\"02:5a:00:00:01:01\","
         "\"SerialNumber\":\"1A2B0001\",\"DeviceModel\":\"NC-1M\",\"Version\":\"V2.1.0\","
         "\"CustomerSN\":\"CUST-1\",\"Netmask\":\"255.255.255.0\",\"Gateway\":\"10.77.0.1\"" +
         sExtra + "}}";
}

class CamtoolDeviceView : public ::testing::Test {
 protected:
  // Times print in local time: pin it, so that the expected texts hold anywhere.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ; without it a zone taken up earlier in the process
    // could stay in force.
    tzset();
  }
  // The fixture owns the list, and a second call overwrites the pointer, so the first list has to
  // be freed before. The interface name is an argument and not part of the reply.
  CamDeviceList* Parse(const std::string& sReply) {
    pList = (CamDeviceList*)COMMON_CALLOC(1, sizeof(CamDeviceList));
    EXPECT_EQ(0, Camtool_ParseDiscoveryReply(sReply.c_str(), inet_addr("10.77.0.11"), "eth0", &pList->aDevices[0]));
    pList->nDevices = 1;
    return pList;
  }
  void TearDown() override { COMMON_FREE(pList); }
  CamDeviceList* pList = nullptr;
};

TEST_F(CamtoolDeviceView, ShowsTheLastUpdateInEveryForm) {
  // The forms differ in how much they tell: narrow gives the result, wide adds the time it ended,
  // and the single listing adds the digest. An end of 0 leaves out the time, and an empty digest
  // leaves out the md5 part. DHCP reads "-" when the reply does not mention it.
  struct Case {
    const char* pszWhat;
    std::string sExtra;  // members after the common ones
    const char* pszNarrow;
    const char* pszWide;
    const char* pszShow;
    const char* pszJson;  // the LastUpdate member, "" for none
    const char* pszDhcp;
  };
  const Case aCases[] = {
      {"none recorded", "", "-", "-", "none reported", "", "-"},
      {"ok, the last year before 2038",
       ",\"EnableDhcp\":0,\"LastUpdate\":{\"Result\":\"ok\",\"Md5sum\":\"5d41402abc4b2a76b9719d911017c592\","
       "\"Ended\":2145916799}",
       "ok", "ok, 2037-12-31 23:59:59", "ok, 2037-12-31 23:59:59, md5 5d41402abc4b2a76b9719d911017c592",
       "\"LastUpdate\":{\"Result\":\"ok\",\"Md5sum\":\"5d41402abc4b2a76b9719d911017c592\",\"Ended\":2145916799}",
       "off"},
      {"running: no end yet",
       ",\"EnableDhcp\":1,\"LastUpdate\":{\"Result\":\"running\",\"Md5sum\":\"00ff\",\"Ended\":0}", "running",
       "running", "running, md5 00ff", "\"LastUpdate\":{\"Result\":\"running\",\"Md5sum\":\"00ff\",\"Ended\":0}", "on"},
      {"interrupted", ",\"LastUpdate\":{\"Result\":\"interrupted\",\"Md5sum\":\"\",\"Ended\":1735567925}",
       "interrupted", "interrupted, 2024-12-30 14:12:05", "interrupted, 2024-12-30 14:12:05",
       "\"LastUpdate\":{\"Result\":\"interrupted\",\"Md5sum\":\"\",\"Ended\":1735567925}", "-"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszWhat);
    CamDeviceList* pDevices = Parse(Reply(c.sExtra));
    const CamDevice* pDevice = &pDevices->aDevices[0];

    const std::string sNarrow = Written([&](FILE* p) { Camtool_PrintDeviceTable(p, pDevices, false); });
    EXPECT_EQ(0u, sNarrow.find("ADDRESS "));
    // Columns are at least two spaces apart, so the single space in this heading, or in a date and
    // time, does not split the cell.
    EXPECT_EQ("LAST UPDATE", LastCell(sNarrow.substr(0, sNarrow.find('\n'))));
    EXPECT_EQ(c.pszNarrow, LastCell(LastLine(sNarrow)));
    const std::string sWide = Written([&](FILE* p) { Camtool_PrintDeviceTable(p, pDevices, true); });
    EXPECT_EQ(c.pszWide, LastCell(LastLine(sWide)));
    // The spaces on both sides make this match a whole cell; a bare "-" would also be found in the
    // model NC-1M.
    EXPECT_NE(std::string::npos, LastLine(sWide).find("  " + std::string(c.pszDhcp) + "  "));

    const std::string sShow = Written([&](FILE* p) { Camtool_PrintDevice(p, pDevice); });
    EXPECT_NE(std::string::npos, sShow.find("\nlast update  " + std::string(c.pszShow) + "\n")) << sShow;

    const std::string sJson = Written([&](FILE* p) { Camtool_PrintDeviceJson(p, pDevice, false); });
    // With no update recorded the member is left out altogether, not written as empty.
    if (c.pszJson[0] == '\0') {
      EXPECT_EQ(std::string::npos, sJson.find("LastUpdate")) << sJson;
    } else {
      EXPECT_NE(std::string::npos, sJson.find(c.pszJson)) << sJson;
    }

    const std::string sCsv = Written([&](FILE* p) { Camtool_WriteDeviceCsv(p, pDevices, false); });
    // The CSV row leaves the cell empty where the table prints "-".
    EXPECT_EQ(
        "address,mac,serial,model,version,interface,last_update\n10.77.0.11,02:5a:00:00:01:01,1A2B0001,NC-1M,"
        "V2.1.0,eth0," +
            std::string(strcmp(c.pszNarrow, "-") == 0 ? "" : c.pszNarrow) + "\n",
        sCsv);
    COMMON_FREE(pList);
    // TearDown frees pList again, so it must not keep the address just freed.
    pList = nullptr;
  }
}

// The wide cell contains a comma and therefore has to be quoted, while the narrow one never needed
// it. The dhcp cell is empty because this reply has no EnableDhcp.
TEST_F(CamtoolDeviceView, WideCsvQuotesTheTimedLastUpdate) {
  CamDeviceList* pDevices =
      Parse(Reply(",\"LastUpdate\":{\"Result\":\"failed\",\"Md5sum\":\"ab\",\"Ended\":1735567925}"));
  const std::string sCsv = Written([&](FILE* p) { Camtool_WriteDeviceCsv(p, pDevices, true); });
  EXPECT_EQ(
      "address,mac,serial,model,version,interface,netmask,gateway,dhcp,customer_sn,last_update\n"
      "10.77.0.11,02:5a:00:00:01:01,1A2B0001,NC-1M,V2.1.0,eth0,255.255.255.0,10.77.0.1,,CUST-1,"
      "\"failed, 2024-12-30 14:12:05\"\n",
      sCsv);
  // And the cell reads back whole.
  std::string sRow = sCsv.substr(sCsv.find('\n') + 1);
  // The line end is not part of the last cell. The row is a copy of its own since the splitter
  // takes writable text, and it must outlive the cells read from it.
  sRow.pop_back();
  char* apszCells[16];
  ASSERT_EQ(11, Camtool_CsvSplit(&sRow[0], apszCells, 16));
  EXPECT_STREQ("failed, 2024-12-30 14:12:05", apszCells[10]);
}

}  // namespace
