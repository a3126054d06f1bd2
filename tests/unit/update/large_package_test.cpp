// Packages past 2 GiB: the camera's build is 32-bit, so every file offset
// must be 64 bits wide there too. The first item is a hole of the largest
// data length an item may have, 2 GiB (no digest, an item type the camera
// skips), so everything after it sits beyond the 31-bit mark; the package is
// checked and applied from the file like a fetched one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "tests/support/deadline.h"
#include "tests/unit/update/package_builder.h"
#include "update/task_manager.h"

namespace {

constexpr const char* kDir = "/tmp/large";
constexpr uint64_t kPastTwoGiB = (uint64_t{1} << 31) + 4096;
constexpr uint64_t kLargestItem = uint64_t{1} << 31;
constexpr uint32_t kSkippedType = 99;  // no item type: skipped on every camera

TEST(LargePackageTest, StreamsSeekAndTellPastTwoGiB) {
  mkdir(kDir, 0755);
  const std::string sPath = std::string(kDir) + "/sparse";
  FILE* pFile = Common_File_fOpen(sPath.c_str(), "w+b");
  ASSERT_NE(pFile, nullptr);
  ASSERT_EQ(0, Common_File_fSeek(pFile, (off_t)kPastTwoGiB, SEEK_SET));
  ASSERT_EQ(1u, Common_File_fWrite("x", 1, 1, pFile));
  EXPECT_EQ((off_t)kPastTwoGiB + 1, Common_File_fTell(pFile));
  ASSERT_EQ(0, Common_File_fSeek(pFile, (off_t)kPastTwoGiB, SEEK_SET));
  char c = 0;
  EXPECT_EQ(1u, Common_File_fRead(&c, 1, 1, pFile));
  EXPECT_EQ('x', c);
  EXPECT_EQ((off_t)kPastTwoGiB, Common_File_Seek(fileno(pFile), -1, SEEK_END));
  Common_File_fClose(pFile);
  struct stat tStat;
  ASSERT_EQ(0, stat(sPath.c_str(), &tStat));
  EXPECT_EQ((off_t)kPastTwoGiB + 1, tStat.st_size);
  unlink(sPath.c_str());
}

TEST(LargePackageTest, ItemsBeyondTwoGiBAreCheckedAndApplied) {
  mkdir(kDir, 0755);
  TestItem tHole = TestRaw(kSkippedType);
  tHole.uZeroBytes = kLargestItem;
  TestPackage tPkg;
  tPkg.Add(tHole).Add(TestRaw(kSkippedType, TestBytes("after the 31-bit mark")));
  const std::string sPath = std::string(kDir) + "/updatefile";
  ASSERT_TRUE(tPkg.WriteFile(sPath));

  UpdataSvrMgr* pMgr = GetUpdataItem();
  ASSERT_NE(pMgr, nullptr);
  pMgr->SetDeviceBoardType(0);
  const int nHandle = pMgr->CreateTaskFile(sPath.c_str());
  ASSERT_GT(nHandle, 0) << "the package was refused";
  int nStatus = -1, nProgress = -1;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (pMgr->GetTaskStatus(nHandle, &nStatus, &nProgress) != 1) return true;
    return nStatus == UPDATA_STATUS_DONE || nStatus == UPDATA_STATUS_FAILED;
  }));
  EXPECT_EQ(UPDATA_STATUS_DONE, nStatus);
  EXPECT_EQ(100, nProgress);
  EXPECT_EQ(1, pMgr->DestroyTask(nHandle));
  unlink(sPath.c_str());
}

}  // namespace
