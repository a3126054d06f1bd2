#include "update/task_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "fake_flash.h"
#include "package_builder.h"
#include "tests/support/files.h"
#include "tests/support/update_wait.h"

namespace {

constexpr const char* kDir = "/tmp/tm";

// Holds the worker inside a flash write until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    nWaiting++;
    cv.notify_all();
    cv.wait(l, [&] { return bOpen; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m);
    bOpen = true;
    cv.notify_all();
  }
  bool AwaitWaiter() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(testsupport::HangGuardMs()), [&] { return nWaiting > 0; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool bOpen = false;
  int nWaiting = 0;
};

class TaskManagerTest : public ::testing::Test {
 protected:
  FakeFlash fake;
  Gate tGate;  // for a case that holds its worker inside a write
  UpdataSvrMgr* pMgr = nullptr;

  void SetUp() override {
    mkdir(kDir, 0755);
    for (int i = 0; i < 6; i++) fake.AddMtd(i, MTD_NORFLASH, 256 * 1024, 64 * 1024, 1);
    fake.SetText("/proc/mtd",
                 "dev:    size   erasesize  name\n"
                 "mtd0: 00040000 00010000 \"uboot\"\n"
                 "mtd1: 00040000 00010000 \"factory\"\n");
    pMgr = GetUpdataItem();
    ASSERT_NE(pMgr, nullptr);
    pMgr->SetDeviceBoardType(0);
  }
  // A case that failed half-way leaves no task, no held worker and no moved clock.
  void TearDown() override {
    Common_Clock_SetOs(nullptr);
    tGate.Open();
    if (pMgr != nullptr && pMgr->m_bTaskExist) pMgr->DestroyTask(pMgr->m_iHandle);
  }

  int CreateFile(const TestPackage& tPkg, const std::string& sPath = std::string(kDir) + "/updatefile") {
    if (!tPkg.WriteFile(sPath)) return -2;
    return pMgr->CreateTaskFile(sPath.c_str());
  }

  // Polls until the task ends; its last status (99: not the current task).
  int WaitEnd(int nHandle) { return testsupport::PollTaskUntilEnd(pMgr, nHandle); }
  // Waits until the task's thread has returned (and printed its last
  // trace); false when it is still running at the hang guard.
  bool WaitWorkerDone() { return testsupport::WaitTaskThreadDone(pMgr); }
};

TEST_F(TaskManagerTest, HandlesCountDownFromTheFirstAndStaleOnesAreRefused) {
  TestPackage tPkg;
  tPkg.Add(TestRaw(3, TestBytes("skipped")));
  const int nFirst = CreateFile(tPkg);
  ASSERT_EQ(nFirst, 0x7ffffffe) << "the first task of the process";
  EXPECT_EQ(WaitEnd(nFirst), UPDATA_STATUS_DONE);
  EXPECT_EQ(pMgr->DestroyTask(nFirst), 1);

  int nStatus = 0, nProgress = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(pMgr->GetTaskStatus(nFirst, &nStatus, &nProgress), 0);
  EXPECT_EQ(pMgr->DestroyTask(nFirst), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Handle is not exist"), std::string::npos);

  const int nSecond = CreateFile(tPkg);
  EXPECT_EQ(nSecond, nFirst - 1);
  EXPECT_EQ(WaitEnd(nSecond), UPDATA_STATUS_DONE);
  // Captured only once the task's thread is silent: its traces would land
  // between the refusal's two parts.
  ASSERT_TRUE(WaitWorkerDone());
  testing::internal::CaptureStdout();
  EXPECT_EQ(pMgr->GetTaskStatus(nFirst, &nStatus, &nProgress), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[ERR.GetTaskStatus.1349]Handle is not valid"),
            std::string::npos);
  EXPECT_EQ(pMgr->DestroyTask(nSecond), 1);
}

TEST_F(TaskManagerTest, StatusFollowsTheTableForEmptySkippedAndFailingPackages) {
  struct Row {
    const char* pszName;
    TestPackage tPkg;
    int nStatus;
    int nProgress;
  };
  std::vector<Row> aRows;
  {
    TestPackage p;
    p.Add(TestRaw(3)).Add(TestRaw(1));  // no data at all
    aRows.push_back({"no data", p, UPDATA_STATUS_NO_DATA, 0});
  }
  {
    TestPackage p;
    p.Add(TestRaw(3, TestBytes("a"))).Add(TestRaw(15, TestBytes("bb")));
    p.Add(TestRaw(99, TestBytes("ccc")));
    aRows.push_back({"skipped types", p, UPDATA_STATUS_DONE, 100});
  }
  {
    TestPackage p;
    p.Add(TestRaw(4, TestPattern(300 * 1024, 1)));  // larger than mtd4
    aRows.push_back({"failed write", p, UPDATA_STATUS_FAILED, 0});
  }
  for (Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    const int nHandle = CreateFile(r.tPkg);
    ASSERT_GT(nHandle, 0);
    if (r.nStatus == UPDATA_STATUS_NO_DATA) {
      ASSERT_TRUE(WaitWorkerDone());
    } else {
      WaitEnd(nHandle);
    }
    int nStatus = 9, nProgress = -1;
    ASSERT_EQ(pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress), 1);
    EXPECT_EQ(nStatus, r.nStatus);
    EXPECT_EQ(nProgress, r.nProgress);
    EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);
  }
}

// The clock as the task manager sees it, moved forward on demand.
std::atomic<int64_t> g_nClockShiftSec{0};
const Common_ClockOs* g_pRealClock = nullptr;
int ShiftedClock(clockid_t nClock, struct timespec* pTs) {
  int nRet = g_pRealClock->pfnClockGettime(nClock, pTs);
  pTs->tv_sec += g_nClockShiftSec.load();
  return nRet;
}

TEST_F(TaskManagerTest, ATaskThatNeverEndsIsReportedFailedAfterItsBound) {
  TestPackage tPkg;
  tPkg.Add(TestRaw(3));  // no data: status 1 for ever without the bound
  const int nHandle = CreateFile(tPkg);
  ASSERT_GT(nHandle, 0);
  ASSERT_TRUE(WaitWorkerDone());
  Common_ClockOs tShifted = *Common_Clock_SetOs(nullptr);
  g_pRealClock = Common_Clock_SetOs(nullptr);
  tShifted.pfnClockGettime = ShiftedClock;
  Common_Clock_SetOs(&tShifted);
  struct Row {
    int64_t nShift;
    int nStatus;
  } aRows[] = {{kUpdataTaskMaxSeconds - 2, UPDATA_STATUS_NO_DATA}, {kUpdataTaskMaxSeconds + 2, UPDATA_STATUS_FAILED}};
  for (const Row& r : aRows) {
    g_nClockShiftSec = r.nShift;
    int nStatus = 9, nProgress = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress), 1);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nStatus, r.nStatus) << r.nShift;
    EXPECT_EQ(nProgress, 0);
    EXPECT_EQ(sOut.find("not ended after") != std::string::npos, r.nStatus == UPDATA_STATUS_FAILED) << sOut;
  }
  EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);

  // A task that did finish stays done, however late it is asked.
  TestPackage tDone;
  tDone.Add(TestRaw(3, TestBytes("skipped")));
  g_nClockShiftSec = 0;
  const int nDone = CreateFile(tDone);
  ASSERT_GT(nDone, 0);
  EXPECT_TRUE(WaitWorkerDone());
  g_nClockShiftSec = kUpdataTaskMaxSeconds + 2;
  int nStatus = 9, nProgress = -1;
  EXPECT_EQ(pMgr->GetTaskStatus(nDone, &nStatus, &nProgress), 1);
  EXPECT_EQ(nStatus, UPDATA_STATUS_DONE);
  EXPECT_EQ(nProgress, 100);
  Common_Clock_SetOs(nullptr);
  g_nClockShiftSec = 0;
  EXPECT_EQ(pMgr->DestroyTask(nDone), 1);
}

TEST_F(TaskManagerTest, ProgressIsComputedWithoutOverflowForLargePackages) {
  struct Row {
    uint32_t uDone, uCur, uTotal, uItem;
    int nExpected;
  } aRows[] = {
      {0, 100, 200, 0, 0},
      {100, 100, 200, 50, 75},
      {100, 100, 200, 100, 99},  // 100 while applying is shown as 99
      {0, 0, 7, 0, 0},
      // 50 MB done of 100 MB: 32-bit products would wrap.
      {50000000, 10000000, 100000000, 50, 55},
      {4000000000u, 200000000, 4200000000u, 100, 99},
      {3000000000u, 1000000000, 4200000000u, 50, 83},
  };
  for (const Row& r : aRows) {
    EXPECT_EQ(UpdataSvrMgr_TaskProgress(r.uDone, r.uCur, r.uTotal, r.uItem), r.nExpected)
        << r.uDone << " " << r.uCur << " " << r.uTotal << " " << r.uItem;
  }
  struct Stage {
    uint32_t uStage, uPercent, uG;
  } aStages[] = {{0, 0, 100}, {1, 77, 0},  {2, 0, 1},  {2, 50, 15}, {2, 100, 30},  {3, 0, 31},
                 {3, 1, 31},  {3, 50, 60}, {4, 0, 91}, {4, 50, 95}, {4, 100, 100}, {7, 50, 0}};
  for (const Stage& s : aStages) EXPECT_EQ(UpdataSvrMgr_StageProgress(s.uStage, s.uPercent), s.uG) << s.uStage;
}

TEST_F(TaskManagerTest, SecondCreationFailsWhileATaskRunsAndDestroyWaitsForTheWorker) {
  fake.onWrite = [&] { tGate.Wait(); };
  TestPackage tPkg;
  const std::vector<uint8_t> aImage = TestPattern(100 * 1024, 7);
  tPkg.Add(TestRaw(1, aImage));
  const int nHandle = CreateFile(tPkg);
  ASSERT_GT(nHandle, 0);
  ASSERT_TRUE(tGate.AwaitWaiter());

  // Same thread: it owns "Update_lock", the task exists.
  testing::internal::CaptureStdout();
  EXPECT_EQ(CreateFile(tPkg, std::string(kDir) + "/second"), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Updata now"), std::string::npos);
  // Another thread: the lock is busy.
  int nOther = 0;
  testing::internal::CaptureStdout();
  std::thread([&] { nOther = pMgr->CreateTaskFile((std::string(kDir) + "/second").c_str()); }).join();
  EXPECT_EQ(nOther, -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Updata task create now"), std::string::npos);

  int nStatus = 9, nProgress = -1;
  ASSERT_EQ(pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress), 1);
  EXPECT_EQ(nStatus, UPDATA_STATUS_APPLYING);
  EXPECT_LT(nProgress, 100);

  std::atomic<bool> bOpened{false};
  std::thread tOpener([&] {
    Common_Sleep(0, 200000);
    bOpened = true;
    tGate.Open();
  });
  EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);
  EXPECT_TRUE(bOpened) << "DestroyTask returned before the worker ended";
  tOpener.join();
  // The running task was not disturbed: its image is on mtd0.
  EXPECT_TRUE(std::equal(aImage.begin(), aImage.end(), fake.Data("/dev/mtd0").begin()));
}

TEST_F(TaskManagerTest, TheNextItemAddsNothingBeforeItsWriterStarts) {
  // Held at the first write of the second image: erased, nothing written yet.
  fake.onWrite = [&] {
    if (fake.nWrites == 1) tGate.Wait();
  };
  TestPackage tPkg;
  tPkg.Add(TestRaw(1, TestPattern(100 * 1024, 1))).Add(TestRaw(5, TestPattern(100 * 1024, 2)));
  const int nHandle = CreateFile(tPkg);
  ASSERT_GT(nHandle, 0);
  ASSERT_TRUE(tGate.AwaitWaiter());
  int nStatus = 9, nProgress = -1;
  ASSERT_EQ(pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress), 1);
  EXPECT_EQ(nStatus, UPDATA_STATUS_APPLYING);
  // The first image whole, the second at its writing stage with 0 %: (100 + 31) / 2.
  EXPECT_EQ(nProgress, 65);
  tGate.Open();
  EXPECT_EQ(WaitEnd(nHandle), UPDATA_STATUS_DONE);
  EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);
}

TEST_F(TaskManagerTest, ABadPackageIsRefusedBeforeAnyItemIsApplied) {
  const std::string sTarget = std::string(kDir) + "/applied";
  struct Row {
    const char* pszName;
    uint32_t uBoard;
    bool bBadDigest;
    bool bBadMagic;
    const char* pszMessage;
  } aRows[] = {
      {"digest of the second item", 0, true, false, "check failed"},
      {"magic of the second item", 0, false, true, "invalid"},
      {"board type", 0x9999, false, false, "boardtype mismatch device"},
  };
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    unlink(sTarget.c_str());
    TestPackage tPkg;
    tPkg.Add(TestNamed(8, sTarget, TestBytes("first item")));
    TestItem tBad = TestRaw(1, TestPattern(1000, 2));
    tBad.bBadDigest = r.bBadDigest;
    tBad.bBadMagic = r.bBadMagic;
    tPkg.Add(tBad);
    pMgr->SetDeviceBoardType(r.uBoard);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CreateFile(tPkg), -1);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(sOut.find(r.pszMessage), std::string::npos) << sOut;
    EXPECT_NE(access(sTarget.c_str(), F_OK), 0) << "an item was applied";
    EXPECT_EQ(fake.nWrites, 0);
  }
  // The same package, valid, is applied: the refusal was the check's.
  pMgr->SetDeviceBoardType(0x1a2b);
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, sTarget, TestBytes("first item")));
  const int nHandle = CreateFile(tPkg);
  ASSERT_GT(nHandle, 0);
  EXPECT_EQ(WaitEnd(nHandle), UPDATA_STATUS_DONE);
  EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);
  EXPECT_EQ(ReadFile(sTarget), "first item");
}

TEST_F(TaskManagerTest, WorkPathSitsBesideThePackageAndTooLongNamesAreRefused) {
  TestPackage tPkg;
  tPkg.Add(TestRaw(3, TestBytes("x")));
  // A folder whose path plus "/tarfileupdate.tar.gz" fills the 256 bytes exactly, and one longer.
  std::string sFit = "/tmp/";
  while (sFit.size() < kUpdataTarPathSize - 1 - strlen(UPDATA_TAR_FILE_NAME)) sFit += "d";
  std::string sLong = sFit + "e";
  ASSERT_EQ(mkdir(sFit.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sLong.c_str(), 0755), 0);
  struct Row {
    std::string sPackage;
    std::string sTarPath;  // empty: refused
  } aRows[] = {
      {std::string(kDir) + "/updatefile", std::string(kDir) + "/tarfileupdate.tar.gz"},
      {"updatefile", "/root/tarfileupdate.tar.gz"},
      {sFit + "/p", sFit + "/tarfileupdate.tar.gz"},
      {sLong + "/p", ""},
  };
  ASSERT_EQ(chdir(kDir), 0);
  for (const Row& r : aRows) {
    SCOPED_TRACE(r.sPackage);
    testing::internal::CaptureStdout();
    const int nHandle = CreateFile(tPkg, r.sPackage);
    std::string sOut = testing::internal::GetCapturedStdout();
    if (r.sTarPath.empty()) {
      EXPECT_EQ(nHandle, -1);
      EXPECT_NE(sOut.find("path too long"), std::string::npos) << sOut;
      continue;
    }
    ASSERT_GT(nHandle, 0) << sOut;
    EXPECT_EQ(std::string(pMgr->m_szTarPath), r.sTarPath);
    EXPECT_NE(sOut.find("TAR:" + r.sTarPath + "\n"), std::string::npos);
    EXPECT_EQ(WaitEnd(nHandle), UPDATA_STATUS_DONE);
    EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);
  }
}

TEST_F(TaskManagerTest, MemoryPackageRunsFromTheCallersBuffer) {
  TestPackage tPkg;
  const std::vector<uint8_t> aImage = TestPattern(70 * 1024, 3);
  tPkg.Add(TestRaw(5, aImage));
  tPkg.Add(TestNamed(8, std::string(kDir) + "/mem", TestBytes("from memory")));
  const std::vector<uint8_t> aPkg = tPkg.Bytes();
  testing::internal::CaptureStdout();
  const int nHandle = pMgr->CreateTask(aPkg.data());
  std::string sOut = testing::internal::GetCapturedStdout();
  ASSERT_GT(nHandle, 0) << sOut;
  EXPECT_NE(sOut.find("[INF.CreateTask.273]UpdataThread Start"), std::string::npos);
  EXPECT_EQ(std::string(pMgr->m_szTarPath), "/root/tarfileupdate.tar.gz");
  EXPECT_EQ(WaitEnd(nHandle), UPDATA_STATUS_DONE);
  EXPECT_EQ(pMgr->DestroyTask(nHandle), 1);
  EXPECT_TRUE(std::equal(aImage.begin(), aImage.end(), fake.Data("/dev/mtd2").begin()));
  EXPECT_EQ(ReadFile(std::string(kDir) + "/mem"), "from memory");
}

}  // namespace
