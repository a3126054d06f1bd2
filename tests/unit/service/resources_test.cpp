#include "service/resources.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/console_queue.h"
#include "common/log.h"
#include "common/memory.h"
#include "message/json_path.h"
#include "service/journal.h"
#include "service/service.h"
#include "service/session.h"
#include "service/watchdog.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"

namespace {

// The watchdog device behind the system-call table: counts what the
// dispatcher does to it.
std::atomic<int> g_nWatchdogOpens{0};
std::atomic<int> g_nWatchdogDisables{0};
const Watchdog_Os kFakeWatchdog = {
    [](const char*, int) -> int {
      ++g_nWatchdogOpens;
      return 9;
    },
    [](int, unsigned long uRequest, void* pArg) -> int {
      if (uRequest == 0x80045704 && *static_cast<int*>(pArg) == 1) ++g_nWatchdogDisables;
      return 0;
    },
    [](int) -> int { return 0; },
};
// Arming opens and closes the device without a request.
int WatchdogArms() { return g_nWatchdogOpens - g_nWatchdogDisables; }

std::mutex g_tLogMutex;
std::vector<std::string> g_aLog;
void CaptureLogLine(const char* pszLine) {
  std::lock_guard<std::mutex> tGuard(g_tLogMutex);
  g_aLog.emplace_back(pszLine);
}

std::string Compact(const JsonNode* pTree) {
  char* pszText = Common_Json_PrintUnformatted(pTree, nullptr);
  std::string sText = pszText != nullptr ? pszText : "(none)";
  Common_Mem_Free(pszText, "Compact", __LINE__);
  return sText;
}

constexpr const char* kJournal = "/tmp/resources-journal.json";

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (g_hUpdatInfoLock == nullptr) {
      ASSERT_EQ(0, Common_Lock_Create(&g_hUpdatInfoLock, nullptr));
    }
    UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
    UpdateInfo_Clear(&g_tUpdatInfo);
    unlink(kJournal);
    ASSERT_EQ(0, Journal_Open(kJournal));
    g_nWatchdogOpens = 0;
    g_nWatchdogDisables = 0;
    Watchdog_SetOs(&kFakeWatchdog);
    g_aLog.clear();
    Common_Log_SetSyslog(CaptureLogLine);
  }
  void TearDown() override {
    Common_Log_SetSyslog(nullptr);
    Watchdog_SetOs(nullptr);
    Update_Resources_SetTaskQuery(nullptr);
    UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
    UpdateInfo_Clear(&g_tUpdatInfo);
  }

  // Calls the callback with the request text; returns the compact reply
  // ("(none)" without one) and keeps what was printed in m_sPrinted.
  std::string Call(const std::string& sRequest, int* pnResult = nullptr) {
    JsonNode* pRequest = Common_Json_Parse(sRequest.c_str(), nullptr, nullptr);
    EXPECT_NE(nullptr, pRequest) << sRequest;
    JsonNode* pReply = nullptr;
    testing::internal::CaptureStdout();
    int nResult = static_Update_CallFunctions(nullptr, pRequest, &pReply, nullptr);
    Common_Console_Flush();  // the request print is written by the console writer
    m_sPrinted = testing::internal::GetCapturedStdout();
    if (pnResult != nullptr) *pnResult = nResult;
    std::string sReply = Compact(pReply);
    Common_Json_Delete(pReply);
    Common_Json_Delete(pRequest);
    return sReply;
  }
  static std::string Req(const char* pszUri, const char* pszMethod, const std::string& sData = "") {
    std::string s = std::string("{\"Header\":{\"Uri\":\"") + pszUri + "\",\"Method\":\"" + pszMethod + "\"}";
    if (!sData.empty()) s += ",\"Data\":" + sData;
    return s + "}";
  }
  bool Logged(const std::string& sText) const {
    for (const std::string& sLine : g_aLog) {
      if (sLine.find(sText) != std::string::npos && sLine.find("static_Update_CallFunctions/") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // Starts a TFTP session and returns its path.
  std::string StartTftp() {
    std::string sReply = Call(Req("/Update/Start", "POST", R"({"TransMode":2,"FilePath":"fw.bin"})"));
    std::smatch tMatch;
    if (!std::regex_search(sReply, tMatch, std::regex("\"Uri\":\"([^\"]+)\""))) return "";
    return tMatch[1];
  }
  std::string m_sPrinted;
};

constexpr char kRefused[] = R"({"Header":{"Code":-1}})";
constexpr char kClearedFigures[] =
    R"({"Header":{"Code":0},"Data":{"Partial":0,"Progress":0,"PartProgress":0,"Status":0}})";
constexpr char kTransModes[] = R"({"Header":{"Code":0},"Data":{"TransModeMask":138}})";

TEST_F(ResourcesTest, DispatchesByUriAndMethodIgnoringCase) {
  struct Case {
    std::string sRequest;
    std::string sReply;
  } aCases[] = {
      {Req("/Update/TransMode", "GET"), kTransModes},
      {Req("/UPDATE/transmode", "get"), kTransModes},
      {Req("/Update/TransMode", "PUT"), kRefused},
      {Req("/Update/TransMode/", "GET"), kRefused},  // whole texts, but for the list
      {Req("/Update", "POST"), kRefused},
      {Req("/Update/Start", "GET"), kRefused},
      {Req("/Update/Unknown", "GET"), kRefused},
      {Req("/Other", "GET"), kRefused},
      {R"({"Header":{"Uri":"/Update/TransMode"}})", kRefused},             // no method
      {R"({"Header":{"Uri":"/Update/TransMode","Method":1}})", kRefused},  // not a text
      {Req("/Update/Updating/1", "PUT"), kRefused},                        // takes no package data
      {Req("/Update/Updating/1", "POST"), kRefused},
      // No session recorded since start-up: every session path is refused,
      // never answered as a session that runs.
      {Req("/Update/Updating/1", "GET"), kRefused},
      {Req("/update/updating", "Get"), kRefused},
      {Req("/Update/UpdatingXYZ", "GET"), kRefused},
      {Req("/Update/Updatin", "GET"), kRefused},
      {Req("/Update/History", "GET"), R"({"Header":{"Code":0},"Data":{"Sessions":[]}})"},
      {Req("/update/HISTORY", "get"), R"({"Header":{"Code":0},"Data":{"Sessions":[]}})"},
      {Req("/Update/History", "DELETE"), kRefused},
  };
  for (const Case& tCase : aCases) {
    int nResult = -5;
    EXPECT_EQ(tCase.sReply, Call(tCase.sRequest, &nResult)) << tCase.sRequest;
    EXPECT_EQ(0, nResult) << tCase.sRequest;
    // Every dispatched request is printed, known or not.
    EXPECT_NE(std::string::npos, m_sPrinted.find("Update <{")) << tCase.sRequest;
    EXPECT_EQ(m_sPrinted.size() - 4, m_sPrinted.rfind("}> \n")) << tCase.sRequest;
  }
}

TEST_F(ResourcesTest, ListsTheSevenResources) {
  const char* aRows[][3] = {
      {"/Update/Discovery", "Discovery", "Broadcast to discovery devices."},
      {"/Update/NetConfig", "NetConfig", "Temporarily modify network information"},
      {"/Update/TransMode", "TransMode",
       "To get TransMode bit mask:b0-Rest,b1-tftpA[active],b2-tftpP[passive],b3-ftpA,b4-ftpP,b5-privA,bit6-privB,"
       "bit7-local file"},
      {"/Update/Start", "StartUpdate", "Post:Config and Start update."},
      {"/Update/Updating/<Id>", "Updating", "Delete:Destory update;Get:get updating status.Put: upload data."},
      {"/Update/SetMac", "ModifyMac", "Modify Mac"},
      {"/Update/SetCustomerSN", "CustomerSN", "Modify CustomerSN"},
  };
  std::string sExpected = R"({"Header":{"Code":0},"Data":{"ResList":[)";
  for (int i = 0; i < 7; i++) {
    if (i > 0) sExpected += ",";
    sExpected += std::string("{\"Uri\":\"") + aRows[i][0] + "\",\"Label\":\"" + aRows[i][1] + "\",\"Describe\":\"" +
                 aRows[i][2] + "\"}";
  }
  sExpected += "]}}";
  for (const char* pszUri : {"/Update", "/Update/", "/update/", "/UPDATE"}) {
    EXPECT_EQ(sExpected, Call(Req(pszUri, "GET"))) << pszUri;
  }
}

TEST_F(ResourcesTest, CallbackResultAndReplyAddress) {
  EXPECT_EQ(-1, static_Update_CallFunctions(nullptr, nullptr, nullptr, nullptr));
  for (const char* pszText :
       {R"({"Header":{"Method":"GET"}})", R"({"Header":{"Uri":5,"Method":"GET"}})", R"({"Data":{}})"}) {
    JsonNode* pRequest = Common_Json_Parse(pszText, nullptr, nullptr);
    JsonNode* pReply = nullptr;
    EXPECT_EQ(-1, static_Update_CallFunctions(nullptr, pRequest, &pReply, nullptr)) << pszText;
    EXPECT_EQ(nullptr, pReply) << pszText;
    Common_Json_Delete(pRequest);
  }

  // Without a reply address the handler still runs; its reply is dropped.
  JsonNode* pRequest =
      Common_Json_Parse(Req("/Update/Start", "POST", R"({"TransMode":128})").c_str(), nullptr, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, static_Update_CallFunctions(nullptr, pRequest, nullptr, nullptr));
  testing::internal::GetCapturedStdout();
  Common_Json_Delete(pRequest);
  EXPECT_EQ(1, g_tUpdatInfo.nStatus);
}

TEST_F(ResourcesTest, StartupHooksTheCallbackIntoTheService) {
  testing::internal::CaptureStdout();
  Update_Service_Init();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(&static_Update_CallFunctions, g_tUpdateService.pfnRequest);
}

TEST_F(ResourcesTest, StartRecordsTheSessionPerTransferMode) {
  constexpr char kAll[] =
      R"("Md5sum":"0123abcd","FilePath":"fw/a b.bin","FileSize":4096,"TftpServer":"10.0.0.2","TftpPort":69,)"
      R"("FtpServer":"10.0.0.3","FtpPort":21,"UserName":"cam","Password":"s3cret")";
  struct Case {
    std::string sData;
    int32_t nMode;
    const char* pszServer;
    int32_t nPort;
    const char* pszUser;
    const char* pszPassword;
  } aCases[] = {
      {std::string("{\"TransMode\":2,") + kAll + "}", 2, "10.0.0.2", 69, nullptr, nullptr},
      {std::string("{\"TransMode\":8,") + kAll + "}", 8, "10.0.0.3", 21, "cam", "s3cret"},
      {std::string("{\"TransMode\":128,") + kAll + "}", 128, nullptr, 0, nullptr, nullptr},
  };
  for (const Case& tCase : aCases) {
    UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
    UpdateInfo_Clear(&g_tUpdatInfo);
    int nArmsBefore = g_nWatchdogDisables;
    std::string sReply = Call(Req("/Update/Start", "POST", tCase.sData));
    EXPECT_TRUE(std::regex_match(sReply, std::regex(R"(\{"Header":\{"Code":0\},"Data":\{"Timeout":60,)"
                                                    R"("Uri":"/Update/Updating/[0-9]+"\}\})")))
        << sReply;
    EXPECT_NE(std::string::npos, sReply.find(std::string("\"Uri\":\"") + g_tUpdatInfo.szUri + "\""));
    const UpdateInfo& t = g_tUpdatInfo;
    EXPECT_EQ(1, t.nStatus);
    EXPECT_EQ(tCase.nMode, t.nTransMode);
    EXPECT_STREQ("0123abcd", t.nMd5sum);
    EXPECT_STREQ("fw/a b.bin", t.szFilePath);
    EXPECT_EQ(4096, t.nFileSize);
    EXPECT_STREQ(tCase.pszServer, t.szServer) << tCase.nMode;
    EXPECT_EQ(tCase.nPort, t.nPort);
    EXPECT_STREQ(tCase.pszUser, t.szUserName);
    EXPECT_STREQ(tCase.pszPassword, t.szPassword);
    EXPECT_EQ(-1, t.lUpgradeHandle);
    EXPECT_EQ(nArmsBefore + 1, g_nWatchdogDisables);  // the watchdog is off for the session
    EXPECT_TRUE(Logged("g_tUpdatInfo.nStatus = 0\n"));
    EXPECT_TRUE(Logged("pJsonOut:" + sReply + " \n"));
  }
}

TEST_F(ResourcesTest, StartWithoutOptionalMembersIsAccepted) {
  // The worker fails such a session later; the start does not judge them.
  EXPECT_NE(std::string::npos, Call(Req("/Update/Start", "post", R"({"TransMode":2})")).find("\"Code\":0"));
  EXPECT_EQ(nullptr, g_tUpdatInfo.nMd5sum);
  EXPECT_EQ(nullptr, g_tUpdatInfo.szFilePath);
  EXPECT_EQ(nullptr, g_tUpdatInfo.szServer);
  EXPECT_EQ(0, g_tUpdatInfo.nFileSize);
  EXPECT_EQ(0, g_tUpdatInfo.nPort);
  // Members of the wrong type count as missing.
  UpdateInfo_Clear(&g_tUpdatInfo);
  Call(Req("/Update/Start", "POST", R"({"TransMode":2,"Md5sum":5,"FileSize":"12","TftpPort":69.5})"));
  EXPECT_EQ(1, g_tUpdatInfo.nStatus);
  EXPECT_EQ(nullptr, g_tUpdatInfo.nMd5sum);
  EXPECT_EQ(0, g_tUpdatInfo.nFileSize);
  EXPECT_EQ(0, g_tUpdatInfo.nPort);
}

TEST_F(ResourcesTest, StartRefusesOtherTransferModesAndClearsTheRecord) {
  struct Case {
    const char* pszData;
    int32_t nLogged;
  } aCases[] = {
      {R"({"TransMode":4})", 4},
      {R"({"TransMode":1})", 1},
      {R"({"TransMode":16})", 16},
      {R"({"TransMode":32})", 32},
      {R"({"TransMode":64})", 64},
      {R"({"TransMode":10})", 10},  // 2 + 8
      {R"({"TransMode":138})", 138},
      {R"({"TransMode":0})", 0},
      {R"({"TransMode":-1})", -1},
      {R"({"TransMode":"2"})", -1},
      {R"({"TransMode":2.0})", -1},
      {R"({})", -1},
      {"", -1},
  };
  for (const Case& tCase : aCases) {
    // The previous session's figures are gone after a refused start.
    g_tUpdatInfo.nUpdateStatus.nState = UPDATE_STATE_DONE;
    g_tUpdatInfo.nUpdateStatus.nProgress = 100;
    strcpy(g_tUpdatInfo.szUri, "/Update/Updating/77");
    g_aLog.clear();
    EXPECT_EQ(kRefused, Call(Req("/Update/Start", "POST", tCase.pszData))) << tCase.pszData;
    EXPECT_EQ(0, g_tUpdatInfo.nStatus);
    EXPECT_EQ(tCase.nLogged, g_tUpdatInfo.nTransMode);
    EXPECT_EQ(0, g_tUpdatInfo.nUpdateStatus.nState);
    EXPECT_EQ(0, g_tUpdatInfo.nUpdateStatus.nProgress);
    EXPECT_STREQ("", g_tUpdatInfo.szUri);
    EXPECT_TRUE(Logged("[ERROR]")) << tCase.pszData;
    EXPECT_TRUE(Logged("nTransMode[" + std::to_string(tCase.nLogged) + "] not support!!!!\n")) << tCase.pszData;
  }
  EXPECT_EQ(0, g_nWatchdogOpens);
}

TEST_F(ResourcesTest, StartWhileASessionRunsLeavesItUntouched) {
  std::string sPath = StartTftp();
  ASSERT_FALSE(sPath.empty());
  std::string sId = sPath.substr(strlen("/Update/Updating/"));
  g_aLog.clear();
  EXPECT_EQ(kRefused, Call(Req("/Update/Start", "POST", R"({"TransMode":8,"FtpServer":"x"})")));
  EXPECT_TRUE(Logged("g_tUpdatInfo.nStatus = 1\n"));
  EXPECT_TRUE(Logged("Updating[" + sId + "]!!!!\n"));  // names the running session
  EXPECT_EQ(1, g_tUpdatInfo.nStatus);
  EXPECT_EQ(2, g_tUpdatInfo.nTransMode);
  EXPECT_STREQ("fw.bin", g_tUpdatInfo.szFilePath);
  EXPECT_EQ(nullptr, g_tUpdatInfo.szServer);
  EXPECT_EQ(sPath, g_tUpdatInfo.szUri);
}

int64_t WallSeconds() {
  struct timeval tNow;
  gettimeofday(&tNow, nullptr);
  return tNow.tv_sec;
}

TEST_F(ResourcesTest, SessionIdsCarryTheSecondAndTheSequence) {
  std::vector<int64_t> aIds;
  for (int i = 0; i < 300; i++) {  // more than 256: the sequence wraps
    uint8_t uSeqBefore = g_nUpdateSeq;
    int64_t nBefore = WallSeconds();
    std::string sPath = StartTftp();
    int64_t nAfter = WallSeconds();
    ASSERT_TRUE(std::regex_match(sPath, std::regex("/Update/Updating/[0-9]+"))) << sPath;
    int64_t nId = std::stoll(sPath.substr(17));
    uint8_t uSeq = static_cast<uint8_t>(uSeqBefore + 1);
    EXPECT_EQ(uSeq, g_nUpdateSeq);
    EXPECT_EQ(uSeq, nId % 65536);
    int64_t nSecondsPart = nId / 65536;
    EXPECT_TRUE(nSecondsPart == nBefore % 32768 || nSecondsPart == nAfter % 32768) << nId;
    EXPECT_GE(nId, 0);
    EXPECT_LE(nId, 2147418367);
    aIds.push_back(nId);
    UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
    g_tUpdatInfo.nStatus = 0;  // the session ended
  }
  // Two starts within one second differ in their low 8 bits.
  EXPECT_NE(aIds[0] % 256, aIds[1] % 256);
}

TEST_F(ResourcesTest, SessionReportsWhatTheRecordHolds) {
  std::string sPath = StartTftp();
  EXPECT_EQ(kClearedFigures, Call(Req(sPath.c_str(), "GET")));
  // As the worker leaves it: a fetch that failed its size checks.
  g_tUpdatInfo.nUpdateStatus = {UPDATE_STATE_FETCHED, 0, 0, UPDATE_RESULT_FAILED, 12, 31};
  g_tUpdatInfo.nStatus = 0;
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Partial":2,"Progress":0,"PartProgress":0,"Status":-1}})",
            Call(Req(sPath.c_str(), "GET")));
  g_tUpdatInfo.nUpdateStatus = {UPDATE_STATE_DONE, 100, 100, UPDATE_RESULT_OK, 0, 0};
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Partial":7,"Progress":100,"PartProgress":100,"Status":0}})",
            Call(Req(sPath.c_str(), "GET")));
}

// A package task that reports progress and whether it still writes.
std::atomic<int> g_nTaskProgress{0};
std::atomic<int> g_bTaskWriting{1};
std::atomic<int32_t> g_lAskedHandle{0};
const Update_TaskQuery kFakeTask = {
    [](int32_t lHandle) -> int32_t {
      g_lAskedHandle = lHandle;
      return g_nTaskProgress;
    },
    [](int32_t lHandle) -> int {
      g_lAskedHandle = lHandle;
      return g_bTaskWriting;
    },
};

TEST_F(ResourcesTest, RunningTaskProgressComesFromTheTask) {
  std::string sPath = StartTftp();
  g_tUpdatInfo.nUpdateStatus = {UPDATE_STATE_APPLYING, 50, 100, UPDATE_RESULT_OK, 0, 0};
  g_tUpdatInfo.lUpgradeHandle = 3;
  // No task manager: the figures as held.
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Partial":5,"Progress":50,"PartProgress":100,"Status":0}})",
            Call(Req(sPath.c_str(), "GET")));
  Update_Resources_SetTaskQuery(&kFakeTask);
  struct Case {
    int nTask;
    int nProgress;
  } aCases[] = {{0, 50}, {1, 50}, {41, 70}, {99, 99}, {100, 100}};
  for (const Case& tCase : aCases) {
    g_nTaskProgress = tCase.nTask;
    EXPECT_EQ(std::string(R"({"Header":{"Code":0},"Data":{"Partial":5,"Progress":)") + std::to_string(tCase.nProgress) +
                  ",\"PartProgress\":" + std::to_string(tCase.nTask) + ",\"Status\":0}}",
              Call(Req(sPath.c_str(), "GET")));
    EXPECT_EQ(3, g_lAskedHandle);
  }
  // An ended session is not asked about.
  g_tUpdatInfo.nStatus = 0;
  g_nTaskProgress = 10;
  EXPECT_NE(std::string::npos, Call(Req(sPath.c_str(), "GET")).find("\"PartProgress\":100,"));
}

TEST_F(ResourcesTest, DeleteCancelsOrAcknowledges) {
  struct Case {
    const char* pszWhat;
    int32_t nStatus;
    UpdateProgress tProgress;
    int32_t lHandle;
    bool bQuery;  // a task manager answers
    int bWriting;
    int32_t nCode;
    int32_t nResultAfter;
    int nArms;
  } aCases[] = {
      {"succeeded and ended", 0, {7, 100, 100, 0, 0, 0}, -1, false, 0, 0, 0, 1},
      {"failed", 0, {2, 0, 0, -1, 0, 0}, -1, false, 0, -103, -2, 1},
      {"cancelled before", 0, {3, 50, 100, -2, 0, 0}, -1, false, 0, -103, -2, 1},
      {"running, fetching", 1, {0, 0, 0, 0, 0, 0}, -1, false, 0, -103, -2, 1},
      // A task that may be writing flash: the worker re-arms at the session's end.
      {"running, task writing", 1, {5, 60, 20, 0, 0, 0}, 4, false, 1, -103, -2, 0},
      {"running, task asked: writing", 1, {5, 60, 20, 0, 0, 0}, 4, true, 1, -103, -2, 0},
      {"running, task asked: done writing", 1, {5, 60, 20, 0, 0, 0}, 4, true, 0, -103, -2, 1},
  };
  for (const Case& tCase : aCases) {
    std::string sPath = StartTftp();
    ASSERT_FALSE(sPath.empty());
    g_tUpdatInfo.nStatus = tCase.nStatus;
    g_tUpdatInfo.nUpdateStatus = tCase.tProgress;
    g_tUpdatInfo.lUpgradeHandle = tCase.lHandle;
    Update_Resources_SetTaskQuery(tCase.bQuery ? &kFakeTask : nullptr);
    g_bTaskWriting = tCase.bWriting;
    int nArmsBefore = WatchdogArms();
    EXPECT_EQ("{\"Header\":{\"Code\":" + std::to_string(tCase.nCode) + "}}", Call(Req(sPath.c_str(), "DELETE")))
        << tCase.pszWhat;
    EXPECT_EQ(tCase.nResultAfter, g_tUpdatInfo.nUpdateStatus.nResult) << tCase.pszWhat;
    EXPECT_EQ(tCase.nArms, WatchdogArms() - nArmsBefore) << tCase.pszWhat;
    EXPECT_EQ(tCase.nStatus, g_tUpdatInfo.nStatus) << tCase.pszWhat;  // the worker ends the session
    UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
    g_tUpdatInfo.nStatus = 0;
  }
}

// Another thread holds the session record (the worker in a step, checking a
// package or ending a task): the session resource answers at once from the
// view the last holder published, a cancel waits for the next holder, and a
// start is refused while a session runs, or after a bounded wait when none
// does.
TEST_F(ResourcesTest, RequestsWhileTheRecordIsHeldElsewhereDoNotWait) {
  std::string sPath = StartTftp();
  ASSERT_FALSE(sPath.empty());
  g_tUpdatInfo.nUpdateStatus.nState = UPDATE_STATE_PREPARING;
  UpdateInfo_Publish(&g_tUpdatInfo);
  std::atomic<bool> bHeld{false}, bLetGo{false}, bTimedOut{false};
  std::thread tHolder([&] {
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    bHeld = true;
    bTimedOut = !testsupport::WaitFor([&] { return bLetGo.load(); });
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return bHeld.load(); }));
  constexpr char kPreparing[] =
      R"({"Header":{"Code":0},"Data":{"Partial":1,"Progress":0,"PartProgress":0,"Status":0}})";
  EXPECT_EQ(kPreparing, Call(Req(sPath.c_str(), "GET")));
  EXPECT_EQ(kRefused, Call(Req((sPath + "9").c_str(), "GET")));
  EXPECT_EQ(kRefused, Call(Req(sPath.c_str(), "PUT")));
  EXPECT_EQ(kRefused, Call(Req("/Update/Start", "POST", R"({"TransMode":2,"FilePath":"other.bin"})")));
  int nArmsBefore = WatchdogArms();
  EXPECT_EQ(R"({"Header":{"Code":-103}})", Call(Req(sPath.c_str(), "DELETE")));
  EXPECT_EQ(1, WatchdogArms() - nArmsBefore);                       // no task: re-armed as with the record
  EXPECT_EQ(UPDATE_RESULT_OK, g_tUpdatInfo.nUpdateStatus.nResult);  // the holder's record is not touched
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Partial":1,"Progress":0,"PartProgress":0,"Status":-2}})",
            Call(Req(sPath.c_str(), "GET")));
  EXPECT_FALSE(bTimedOut) << "a request waited for the holder";
  bLetGo = true;
  tHolder.join();
  // The next holder applies the cancel before anything else.
  EXPECT_EQ(R"({"Header":{"Code":0},"Data":{"Partial":1,"Progress":0,"PartProgress":0,"Status":-2}})",
            Call(Req(sPath.c_str(), "GET")));
  EXPECT_EQ(UPDATE_RESULT_CANCELLED, g_tUpdatInfo.nUpdateStatus.nResult);

  // No session runs, but the record stays held: the start gives up.
  UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
  g_tUpdatInfo.nStatus = 0;
  UpdateInfo_Publish(&g_tUpdatInfo);
  bHeld = false;
  bLetGo = false;
  std::thread tIdleHolder([&] {
    Common_LockGuard tGuard(g_hUpdatInfoLock);
    bHeld = true;
    testsupport::WaitFor([&] { return bLetGo.load(); });
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return bHeld.load(); }));
  EXPECT_EQ(kRefused, Call(Req("/Update/Start", "POST", R"({"TransMode":2,"FilePath":"other.bin"})")));
  EXPECT_TRUE(Logged("the session record stayed busy for 2000 ms: start refused"));
  bLetGo = true;
  tIdleHolder.join();
  EXPECT_EQ(0, g_tUpdatInfo.nStatus);
}

TEST_F(ResourcesTest, OnlyTheRecordedSessionAnswers) {
  strcpy(g_tUpdatInfo.szUri, "/Update/Updating/12");
  g_tUpdatInfo.nStatus = 1;
  struct Case {
    const char* pszUri;
    bool bMatches;
  } aCases[] = {
      {"/Update/Updating/12", true},   {"/update/UPDATING/12", true}, {"/Update/Updating/12/", true},
      {"/Update/Updating/13", false},  {"/Update/Updating/1", false}, {"/Update/Updating/", false},
      {"/Update/Updating/123", false},  // another, longer Id is another session
      {"/Update/Updating/120", false},
  };
  for (const Case& tCase : aCases) {
    for (const char* pszMethod : {"GET", "DELETE"}) {
      g_tUpdatInfo.nUpdateStatus.nResult = 0;
      std::string sReply = Call(Req(tCase.pszUri, pszMethod));
      if (tCase.bMatches) {
        EXPECT_NE(kRefused, sReply) << tCase.pszUri << " " << pszMethod;
      } else {
        EXPECT_EQ(kRefused, sReply) << tCase.pszUri << " " << pszMethod;
        EXPECT_EQ(0, g_tUpdatInfo.nUpdateStatus.nResult) << tCase.pszUri;  // not cancelled
      }
    }
  }
}

// A start is in the journal at once; History shows it newest first while it
// runs and after it ended, with the members a tool reads, and never a
// password. GET "/Update" does not list it.
TEST_F(ResourcesTest, HistoryListsTheJournalNewestFirst) {
  Call(Req("/Update/Start", "POST",
           R"({"TransMode":8,"FilePath":"fw.pkg","FileSize":1234,"Md5sum":"00112233445566778899aabbccddeeff",)"
           R"("FtpServer":"10.0.0.2","UserName":"u","Password":"s3cret"})"));
  const int32_t nFirst = atoi(g_tUpdatInfo.szUri + strlen("/Update/Updating/"));
  Journal_End(-1, "the fetch stopped at 0 of 1234 bytes");
  UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
  UpdateInfo_Clear(&g_tUpdatInfo);
  Call(Req("/Update/Start", "POST",
           R"({"TransMode":128,"FilePath":"/mnt/fw.pkg","Md5sum":"ffeeddccbbaa99887766554433221100"})"));
  const int32_t nSecond = atoi(g_tUpdatInfo.szUri + strlen("/Update/Updating/"));
  const std::string sReply = Call(Req("/Update/History", "GET"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      sReply, m,
      std::regex(R"(\{"Header":\{"Code":0\},"Data":\{"Sessions":\[)"
                 R"(\{"Id":(\d+),"Md5sum":"ffeeddccbbaa99887766554433221100","FileSize":0,"TransMode":128,)"
                 R"("Started":(\d+),"Ended":0,"Result":"running","Reason":"","Items":0,"ItemsDone":0\},)"
                 R"(\{"Id":(\d+),"Md5sum":"00112233445566778899aabbccddeeff","FileSize":1234,"TransMode":8,)"
                 R"("Started":\d+,"Ended":(\d+),"Result":"failed","Reason":"the fetch stopped at 0 of 1234 bytes",)"
                 R"("Items":0,"ItemsDone":0\}\]\}\})")))
      << sReply;
  EXPECT_EQ(std::to_string(nSecond), m[1].str());
  EXPECT_EQ(std::to_string(nFirst), m[3].str());
  EXPECT_GT(std::stoll(m[2].str()), 1600000000LL) << "seconds since the epoch";
  EXPECT_GE(std::stoll(m[4].str()), std::stoll(m[2].str()) - 5);
  EXPECT_EQ(std::string::npos, ReadFile(kJournal).find("s3cret"));
  EXPECT_NE(std::string::npos, ReadFile(kJournal).find("\"Server\":\"10.0.0.2\""));
  EXPECT_EQ(std::string::npos, Call(Req("/Update", "GET")).find("History"));
}

TEST_F(ResourcesTest, PrintedRequestLeavesOutSecrets) {
  constexpr char kRequest[] =
      R"({"Header":{"Uri":"/Update/Start","Method":"POST",)"
      R"("Auth":{"Method":2,"UserName":"admin","Password":"basic-secret",)"
      R"("Digest":{"Realm":"cam","Nonce":"n0nce","Response":"digest-response","Cnonce":"cn0nce"}}},)"
      R"("Data":{"TransMode":8,"FtpServer":"10.0.0.3","UserName":"ftpuser","Password":"ftp-secret"}})";
  Call(kRequest);
  // The log lines of the start come before it.
  EXPECT_NE(std::string::npos, m_sPrinted.find("Update <{"));
  EXPECT_EQ(m_sPrinted.size() - 4, m_sPrinted.rfind("}> \n"));
  for (const char* pszSecret : {"basic-secret", "digest-response", "n0nce", "cn0nce", "ftp-secret", "Password"}) {
    EXPECT_EQ(std::string::npos, m_sPrinted.find(pszSecret)) << pszSecret;
  }
  for (const char* pszKept : {"\"admin\"", "\"ftpuser\"", "\"10.0.0.3\"", "\"/Update/Start\""}) {
    EXPECT_NE(std::string::npos, m_sPrinted.find(pszKept)) << pszKept;
  }
  // The session keeps the password it needs; the caller's tree is unchanged.
  EXPECT_STREQ("ftp-secret", g_tUpdatInfo.szPassword);

  // Names match without regard to case, and a name given twice is found twice.
  UpdateInfo_ReleaseTexts(&g_tUpdatInfo);
  UpdateInfo_Clear(&g_tUpdatInfo);
  Call(R"({"Header":{"Uri":"/Update/Start","Method":"POST"},)"
       R"("Data":{"TransMode":8,"password":"lower-secret","PASSWORD":"upper-secret"}})");
  EXPECT_EQ(std::string::npos, m_sPrinted.find("lower-secret"));
  EXPECT_EQ(std::string::npos, m_sPrinted.find("upper-secret"));
}

TEST_F(ResourcesTest, RequestTreeIsNotChanged) {
  std::string sRequest = R"({"Header":{"Uri":"/Update/Start","Method":"POST","Auth":{"Password":"p"}},)"
                         R"("Data":{"TransMode":8,"Password":"q"}})";
  JsonNode* pRequest = Common_Json_Parse(sRequest.c_str(), nullptr, nullptr);
  std::string sBefore = Compact(pRequest);
  JsonNode* pReply = nullptr;
  testing::internal::CaptureStdout();
  static_Update_CallFunctions(nullptr, pRequest, &pReply, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sBefore, Compact(pRequest));
  Common_Json_Delete(pReply);
  Common_Json_Delete(pRequest);
}

TEST_F(ResourcesTest, ConcurrentStartsAcceptExactlyOne) {
  constexpr int kThreads = 8;
  std::atomic<int> nAccepted{0};
  std::vector<std::thread> aThreads;
  testing::internal::CaptureStdout();
  for (int i = 0; i < kThreads; i++) {
    aThreads.emplace_back([&] {
      JsonNode* pRequest =
          Common_Json_Parse(Req("/Update/Start", "POST", R"({"TransMode":2})").c_str(), nullptr, nullptr);
      JsonNode* pPoll = Common_Json_Parse(Req("/Update/Updating", "GET").c_str(), nullptr, nullptr);
      for (int j = 0; j < 20; j++) {
        JsonNode* pReply = nullptr;
        static_Update_CallFunctions(nullptr, pRequest, &pReply, nullptr);
        int nCode = -9;
        Common_Json_GetItemValue(pReply, -1, "Header/Code", nullptr, nullptr, &nCode, nullptr);
        if (nCode == 0) ++nAccepted;
        Common_Json_Delete(pReply);
        pReply = nullptr;
        static_Update_CallFunctions(nullptr, pPoll, &pReply, nullptr);  // a status poll beside them
        Common_Json_Delete(pReply);
      }
      Common_Json_Delete(pPoll);
      Common_Json_Delete(pRequest);
    });
  }
  for (std::thread& t : aThreads) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(1, nAccepted);
  EXPECT_EQ(1, g_tUpdatInfo.nStatus);
}

}  // namespace
