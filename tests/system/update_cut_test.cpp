// The real service killed (SIGKILL, as a power cut ends it) at 20 moments
// while it writes the file items of a local-file update: every target is
// then its old file or its new one, byte for byte, and the service started
// again reports the session "interrupted" in GET "/Update/History", with
// its Md5sum and the item it had reached. The same update run to its end
// afterwards ends "ok" with every file new. Moments are events the test
// sees (a target's temporary file reaching a share of its size), never
// times.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../unit/update/package_builder.h"
#include "../unit/wire/tcp_client.h"
#include "message/json_path.h"
#include "tests/support/command_server.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "update/apply.h"

namespace {

constexpr const char* kRoot = "/tmp/cut";
constexpr int kItems = 5;
constexpr size_t kItemBytes = 12 << 20;
// Shares of an item's temporary file at which the service is killed: it
// has just appeared, a quarter, a half, three quarters written.
constexpr int kShares = 4;
static_assert(kItems * kShares == 20, "20 moments");
constexpr int kServicePort = 10008;

std::string Target(int i) { return std::string(kRoot) + "/out/f" + std::to_string(i) + ".bin"; }
std::string Package() { return std::string(kRoot) + "/fw.pkg"; }

ino_t InodeOf(const std::string& sPath) {
  struct stat t;
  return stat(sPath.c_str(), &t) == 0 ? t.st_ino : 0;
}
off_t SizeOf(const std::string& sPath) {
  struct stat t;
  return stat(sPath.c_str(), &t) == 0 ? t.st_size : -1;
}

// One HTTP request to the service; the reply's body (its Data), and its status.
std::string Http(const std::string& sMethod, const std::string& sUri, const std::string& sBody, int* pnStatus) {
  std::string sRequest = sMethod + " " + sUri + " HTTP/1.1\r\nHost: camera\r\n";
  if (!sBody.empty()) {
    sRequest += "Content-Type: application/json\r\nContent-Length: " + std::to_string(sBody.size()) + "\r\n";
  }
  sRequest += "\r\n" + sBody;
  bool bClosed = false;
  tcp_test::HttpReply t = tcp_test::ParseHttp(tcp_test::Exchange("127.0.0.1", kServicePort, sRequest, &bClosed));
  if (pnStatus != nullptr) *pnStatus = t.nStatus;
  return t.sBody;
}

// A member of a JSON text ("Sessions[0]/Result"), as text; "" when absent.
std::string Member(const std::string& sJson, const char* pszPath) {
  JsonNode* pTree = Common_Json_Parse(sJson.c_str(), nullptr, nullptr);
  int nType = -1, nValue = 0;
  double dValue = 0;
  const char* pszText = nullptr;
  std::string s;
  if (Common_Json_GetItemValue(pTree, -1, pszPath, &nType, &pszText, &nValue, &dValue) != nullptr) {
    nType &= JSON_TYPE_MASK;
    if (nType == JSON_STRING) s = pszText;
    if (nType == JSON_INT) s = std::to_string(nValue);
    if (nType == JSON_DOUBLE) s = std::to_string((long long)dValue);
  }
  Common_Json_Delete(pTree);
  return s;
}

class UpdateCutTest : public ::testing::Test {
 protected:
  std::vector<std::string> aOld, aNew;  // MD5 of each target's old and new content
  std::string sMd5;                     // the package's
  pid_t nService = -1;
  CommandServer tServer;

  void SetUp() override {
    ASSERT_EQ(0,
              system((std::string("rm -rf ") + kRoot + " && mkdir -p " + kRoot + "/out " + kRoot + "/tools").c_str()));
    ASSERT_TRUE(tServer.Start((std::string(kRoot) + "/tools").c_str()));
    TestPackage tPkg;
    tPkg.aBoards = {0};
    for (int i = 0; i < kItems; i++) {
      std::vector<uint8_t> aContent = TestPattern(kItemBytes, (uint8_t)(10 + i));
      unsigned char aRaw[16];
      char szHex[33];
      Common_Md5_Data(aContent.data(), (int)aContent.size(), aRaw, szHex);
      aNew.push_back(szHex);
      tPkg.Add(TestNamed(8, Target(i), std::move(aContent)));
    }
    ASSERT_TRUE(tPkg.WriteFile(Package()));
    sMd5 = Md5Of(Package());
  }
  void TearDown() override { StopService(); }

  // Every target back to its old content (each its own size), and no
  // temporary left by the last cut: a moment is this run's temporary.
  void PutOldFiles() {
    aOld.clear();
    for (int i = 0; i < kItems; i++) {
      unlink((Target(i) + APPLY_TEMP_SUFFIX).c_str());
      std::vector<uint8_t> a = TestPattern((1 << 20) + 1000 * i, (uint8_t)(100 + i));
      WriteText(Target(i), std::string(a.begin(), a.end()));
      aOld.push_back(Md5Of(Target(i)));
    }
  }
  void StartService() {
    nService = testsupport::SpawnLogged({std::string(CAM_BINARY_DIR) + "/bin/update"},
                                        (std::string(kRoot) + "/update.out").c_str());
    ASSERT_GT(nService, 0);
    ASSERT_EQ(1, testsupport::WaitUntilListening(nService, "127.0.0.1", kServicePort, testsupport::HangGuardMs()));
  }
  void StopService(int nSignal = SIGTERM) {
    if (nService > 0) testsupport::Stop(nService, nSignal);
    nService = -1;
  }
  // Starts the local-file update; its session path.
  std::string StartUpdate() {
    int nStatus = 0;
    const std::string sData =
        Http("POST", "/Update/Start",
             "{\"TransMode\":128,\"FilePath\":\"" + Package() + "\",\"Md5sum\":\"" + sMd5 + "\"}", &nStatus);
    EXPECT_EQ(200, nStatus) << sData;
    return Member(sData, "Uri");
  }
  // What each target holds: 'O' old, 'N' new, '?' neither.
  std::string Targets() {
    std::string s;
    for (int i = 0; i < kItems; i++) {
      const std::string sSum = Md5Of(Target(i));
      s += sSum == aOld[i] ? 'O' : sSum == aNew[i] ? 'N' : '?';
    }
    return s;
  }
};

TEST_F(UpdateCutTest, KilledAtTwentyMomentsEveryTargetIsOldOrNewAndHistorySaysInterrupted) {
  printf("moment  item  share  targets  History\n");
  for (int m = 0; m < kItems * kShares; m++) {
    const int nItem = m / kShares;
    const off_t nShare = (off_t)(kItemBytes / kShares) * (m % kShares);
    SCOPED_TRACE("moment " + std::to_string(m));
    PutOldFiles();
    StartService();
    const std::string sSession = StartUpdate();
    ASSERT_FALSE(sSession.empty());
    const std::string sTemp = Target(nItem) + APPLY_TEMP_SUFFIX;
    const ino_t nOldInode = InodeOf(Target(nItem));
    // Looked at without a pause: a share of an item passes in milliseconds.
    const int64_t nDeadline = testsupport::RealTickMs() + testsupport::HangGuardMs();
    bool bMoment = false;
    while (!bMoment && testsupport::RealTickMs() < nDeadline) {
      // The share seen, or the item already renamed into place (the moment passed between two looks).
      bMoment = SizeOf(sTemp) >= nShare || InodeOf(Target(nItem)) != nOldInode;
    }
    kill(nService, SIGKILL);
    StopService(SIGKILL);
    ASSERT_TRUE(bMoment) << "the service never wrote item " << nItem;
    const std::string sTargets = Targets();
    EXPECT_EQ(std::string::npos, sTargets.find('?')) << "a target neither old nor new: " << sTargets;
    // Items are applied in order: the new ones come first.
    EXPECT_EQ(std::string::npos, sTargets.find("ON")) << sTargets;

    StartService();
    int nStatus = 0;
    const std::string sHistory = Http("GET", "/Update/History", "", &nStatus);
    EXPECT_EQ(200, nStatus);
    const std::string sResult = Member(sHistory, "Sessions[0]/Result");
    const std::string sReason = Member(sHistory, "Sessions[0]/Reason");
    EXPECT_EQ("interrupted", sResult) << sHistory;
    EXPECT_EQ(sMd5, Member(sHistory, "Sessions[0]/Md5sum"));
    EXPECT_EQ(sSession, "/Update/Updating/" + Member(sHistory, "Sessions[0]/Id"));
    EXPECT_EQ(std::to_string(kItems), Member(sHistory, "Sessions[0]/Items"));
    // The item reached: this one, or a later one when the kill landed late
    // (the test descheduled on a loaded machine). Either way the journal
    // and the targets agree: every item before it new, every one after it old.
    int nReached = 0;
    char szFile[128] = "";
    ASSERT_EQ(2, sscanf(sReason.c_str(), "interrupted during item %d of 5 (file %127[^)])", &nReached, szFile))
        << sReason;
    ASSERT_TRUE(nReached >= nItem + 1 && nReached <= kItems) << sReason;
    EXPECT_EQ(std::string((size_t)nReached - 1, 'N'), sTargets.substr(0, (size_t)nReached - 1)) << sReason;
    EXPECT_EQ(std::string((size_t)(kItems - nReached), 'O'), sTargets.substr((size_t)nReached)) << sReason;
    EXPECT_EQ(Target(nReached - 1), szFile);
    // The restarted service knows no session: a tool polling it learns so at once.
    Http("GET", sSession, "", &nStatus);
    EXPECT_EQ(400, nStatus);
    printf("%6d  %4d  %4d%%  %s    %s: %s\n", m, nItem + 1, (int)(nShare * 100 / kItemBytes), sTargets.c_str(),
           sResult.c_str(), sReason.c_str());
    StopService();
  }

  // Run again to its end: "ok", every file new, no temporary left.
  PutOldFiles();
  StartService();
  const std::string sSession = StartUpdate();
  std::string sPartial, sStatus;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    const std::string sData = Http("GET", sSession, "", nullptr);
    sPartial = Member(sData, "Partial");
    sStatus = Member(sData, "Status");
    return sPartial == "7" || (sStatus != "0" && !sStatus.empty());
  }));
  EXPECT_EQ("7 0", sPartial + " " + sStatus);
  EXPECT_EQ("NNNNN", Targets());
  const std::string sHistory = Http("GET", "/Update/History", "", nullptr);
  EXPECT_EQ("ok", Member(sHistory, "Sessions[0]/Result"));
  EXPECT_EQ("", Member(sHistory, "Sessions[0]/Reason"));
  EXPECT_EQ("5", Member(sHistory, "Sessions[0]/ItemsDone"));
  EXPECT_EQ("interrupted", Member(sHistory, "Sessions[1]/Result"));
  for (int i = 0; i < kItems; i++) EXPECT_FALSE(Exists(Target(i) + APPLY_TEMP_SUFFIX)) << i;
}

}  // namespace
