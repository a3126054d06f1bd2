/*
 * Applies small update packages to faked flash devices and real files under /tmp, then checks what
 * was written, what was left alone and which reason a failure gives. The ApplyTest cases run
 * twice, once with the package in a file and once in memory; each first describes a NOR, NAND or
 * eMMC board, builds a package and passes it to Apply, which creates the task, polls it to its end
 * and destroys it. The later tests call the shell command helpers and the tar.gz refresh directly.
 * Fixed paths in /tmp and /dev, environment variables and the clock are shared state, so fixtures
 * clear leftovers and tests put back what they change.
 */
#include "update/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/shell.h"
#include "fake_flash.h"
#include "package_builder.h"
#include "tests/support/command_server.h"
#include "tests/support/files.h"
#include "tests/support/update_wait.h"
#include "update/task_manager.h"

namespace {

// CAM_SOURCE_DIR must be a string literal, as it is joined with the next one at compile time.
constexpr const char* kStubs = CAM_SOURCE_DIR "/tests/stubs";
// The replacement upflash script further down spells this path out, so the two must change
// together.
constexpr const char* kLog = "/tmp/stubs.log";
// Many expected messages and shell lines spell out "/tmp/ap", so this cannot be changed alone.
constexpr const char* kWork = "/tmp/ap";

// Returns the wait status from system(), not the exit code: "exit 1" comes back as 256. Callers
// only compare it with 0.
int Sh(const std::string& sCmd) { return system(sCmd.c_str()); }

// How the package reaches the manager: as the path of a file or as a pointer to its bytes.
enum class Mode { kFile, kMemory };

class ApplyTest : public ::testing::TestWithParam<Mode> {
 protected:
  // gtest builds a new fixture object for each test, so the devices described in one test do not
  // carry over to the next.
  FakeFlash fake;
  UpdataSvrMgr* pMgr = nullptr;
  std::vector<uint8_t> aPkg;  // memory packages live until the task is destroyed

  void SetUp() override {
    // /dev/update.flash is cleared too because the NAND case of the whole-flash test ends with it
    // in place.
    Sh(std::string("rm -rf ") + kWork + " " + kLog + " /dev/update.flash");
    mkdir(kWork, 0755);
    pMgr = GetUpdataItem();
    ASSERT_NE(pMgr, nullptr);
    pMgr->SetDeviceBoardType(0);
  }

  // Six NOR partitions of 256 KiB with 64 KiB erase blocks. The /proc/mtd text gives the same
  // sizes in hex (0x40000 and 0x10000) and must stay in step with the devices. Factory is mtd1,
  // the one the tests expect to stay zero.
  void Nor() {
    for (int i = 0; i < 6; i++) fake.AddMtd(i, MTD_NORFLASH, 256 * 1024, 64 * 1024, 1);
    fake.SetText("/proc/mtd",
                 "dev:    size   erasesize  name\n"
                 "mtd0: 00040000 00010000 \"uboot\"\n"
                 "mtd1: 00040000 00010000 \"factory\"\n"
                 "mtd2: 00040000 00010000 \"config\"\n"
                 "mtd3: 00040000 00010000 \"kernel\"\n"
                 "mtd4: 00040000 00010000 \"custom\"\n"
                 "mtd5: 00040000 00010000 \"rootfs\"\n");
  }
  // Block partitions count from 1, so index 1, factory, is mmcblk0p2 and index 3, kernel, is
  // mmcblk0p4.
  void Emmc() {
    fake.SetText("/proc/cmdline", "console=ttyS0 blkdevparts=mmcblk0:1M(uboot),1M(factory)");
    for (int i = 1; i <= 6; i++) fake.AddBlock("/dev/mmcblk0p" + std::to_string(i), 256 * 1024);
  }

  // Applies the package to the end; the final status (or 90+ for a wait problem).
  int Apply(const TestPackage& tPkg, std::string* pOut = nullptr) {
    testing::internal::CaptureStdout();
    int nHandle = -1;
    if (GetParam() == Mode::kFile) {
      const std::string sPath = std::string(kWork) + "/updatefile";
      if (!tPkg.WriteFile(sPath))
        nHandle = -2;
      else
        nHandle = pMgr->CreateTaskFile(sPath.c_str());
    } else {
      // Kept in the fixture and not in a local, because CreateTask gets only the pointer and the
      // task goes on reading from it.
      aPkg = tPkg.Bytes();
      nHandle = pMgr->CreateTask(aPkg.data());
    }
    int nStatus = 97;
    if (nHandle > 0) {
      nStatus = testsupport::PollTaskUntilEnd(pMgr, nHandle);
      pMgr->DestroyTask(nHandle);
    }
    std::string sOut = testing::internal::GetCapturedStdout();
    if (pOut != nullptr) *pOut = sOut;
    // 96 tells a task that could not be created from one that ran and failed; only handles above 0
    // count as created.
    return nHandle > 0 ? nStatus : 96;
  }

  // Compares just the image's own length, as the partition is larger than the image. The size is
  // tested first so that std::equal cannot run past the end of the device's data.
  bool Holds(const std::string& sDev, const std::vector<uint8_t>& aImage) {
    const std::vector<uint8_t>& aData = fake.Data(sDev);
    return aData.size() >= aImage.size() && std::equal(aImage.begin(), aImage.end(), aData.begin());
  }
  // Untouched means all zero, so a write of nothing but zeros would go unseen, and a device
  // without data passes.
  bool Untouched(const std::string& sDev) {
    for (uint8_t b : fake.Data(sDev)) {
      if (b != 0) return false;
    }
    return true;
  }
};

// Types 1, 2, 4 and 5 each stand for a fixed partition, while type 21 carries its own number
// counted from 1: partition 6 is mtd5.
TEST_P(ApplyTest, NumberedImagesGoToTheirPartitionsOnNor) {
  Nor();
  struct Row {
    uint32_t uType;
    uint32_t uPartition;
    const char* pszDevice;
  } aRows[] = {
      {1, 0, "/dev/mtd0"}, {2, 0, "/dev/mtd3"}, {4, 0, "/dev/mtd4"}, {5, 0, "/dev/mtd2"}, {21, 6, "/dev/mtd5"}};
  TestPackage tPkg;
  std::vector<std::vector<uint8_t>> aImages;
  for (const Row& r : aRows) {
    // Length and pattern both depend on the type, for example 20001 bytes for type 1 and 20021 for
    // type 21, so an image that lands on another row's device is noticed.
    aImages.push_back(TestPattern(20000 + r.uType, (uint8_t)r.uType));
    TestItem t = TestRaw(r.uType, aImages.back());
    t.uPartition = r.uPartition;
    tPkg.Add(t);
  }
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_DONE);
  for (size_t i = 0; i < aImages.size(); i++) EXPECT_TRUE(Holds(aRows[i].pszDevice, aImages[i])) << aRows[i].pszDevice;
  EXPECT_TRUE(Untouched("/dev/mtd1")) << "factory";
}

// An item aimed at factory is skipped and the task still ends as done, whereas a name that matches
// no partition fails it. Names match whole and without regard to case.
TEST_P(ApplyTest, FactoryIsNeverWrittenByNumberOrName) {
  Nor();
  struct Row {
    const char* pszName;
    TestItem tItem;
    int nStatus;
  };
  // Partition numbers count from 1, so 2 means mtd1, factory, and 0 means no partition at all.
  auto Numbered = [](uint32_t uPartition) {
    TestItem t = TestRaw(21, TestPattern(5000, 9));
    t.uPartition = uPartition;
    return t;
  };
  std::vector<Row> aRows = {
      {"type 21 at factory's index", Numbered(2), UPDATA_STATUS_DONE},
      {"type 21 partition 0", Numbered(0), UPDATA_STATUS_DONE},
      {"type 20 Factory", TestNamed(20, "Factory", TestPattern(5000, 9)), UPDATA_STATUS_DONE},
      {"type 20 FACTORY", TestNamed(20, "FACTORY", TestPattern(5000, 9)), UPDATA_STATUS_DONE},
      // A part of the name is no name: not found, so the write fails.
      {"type 20 actory", TestNamed(20, "actory", TestPattern(5000, 9)), UPDATA_STATUS_FAILED},
      {"type 20 fact", TestNamed(20, "fact", TestPattern(5000, 9)), UPDATA_STATUS_FAILED},
  };
  for (Row& r : aRows) {
    SCOPED_TRACE(r.pszName);
    TestPackage tPkg;
    tPkg.Add(r.tItem);
    std::string sOut;
    EXPECT_EQ(Apply(tPkg, &sOut), r.nStatus);
    EXPECT_TRUE(Untouched("/dev/mtd1"));
    if (r.nStatus == UPDATA_STATUS_FAILED) {
      EXPECT_NE(sOut.find("[ERR.DoUpdate.1323]Write mtd err : UpdataType = 20"), std::string::npos) << sOut;
    }
  }
  // Another name listed at factory's index is refused by the index as well.
  fake.SetText("/proc/mtd", "mtd1: 00040000 00010000 \"factory\"\nmtd1: 00040000 00010000 \"alias\"\n");
  TestPackage tPkg;
  tPkg.Add(TestNamed(20, "alias", TestPattern(5000, 9)));
  std::string sOut;
  EXPECT_EQ(Apply(tPkg, &sOut), UPDATA_STATUS_DONE);
  EXPECT_TRUE(Untouched("/dev/mtd1"));
  // The trace shows that the skip came from the index: the name "alias" by itself would have
  // passed.
  EXPECT_NE(sOut.find("factory partition (mtd1), skipped"), std::string::npos) << sOut;
}

TEST_P(ApplyTest, NamedImagesAreWrittenByTheirName) {
  Nor();
  TestPackage tPkg;
  const std::vector<uint8_t> aKernel = TestPattern(9000, 4), aCustom = TestPattern(7000, 5);
  tPkg.Add(TestNamed(20, "kernel", aKernel)).Add(TestNamed(20, "custom", aCustom));
  std::string sOut;
  EXPECT_EQ(Apply(tPkg, &sOut), UPDATA_STATUS_DONE);
  EXPECT_TRUE(Holds("/dev/mtd3", aKernel));
  EXPECT_TRUE(Holds("/dev/mtd4", aCustom));
  // The two modes write through different functions, and the trace tells which one ran. 9007 is
  // the 9000 image bytes plus 7, the length of "kernel" with its terminating null.
  const char* pszTrace =
      GetParam() == Mode::kFile ? "#Flash_WriteFileMtd (kernel -> 9007)" : "#Flash_WriteMtd (kernel-> 9007)";
  EXPECT_NE(sOut.find(pszTrace), std::string::npos) << sOut;
}

// On NAND both numbered and named images are passed over without failing the task, and the walk
// goes on: the file item after them is still written.
TEST_P(ApplyTest, NandSkipsRawImagesAndStillFinishes) {
  fake.AddNand(0, 8);
  fake.AddNand(3, 8);
  fake.SetText("/proc/mtd", "mtd3: 00100000 00020000 \"kernel\"\n");
  TestPackage tPkg;
  tPkg.Add(TestRaw(1, TestPattern(3000, 1))).Add(TestNamed(20, "kernel", TestPattern(3000, 2)));
  tPkg.Add(TestNamed(8, std::string(kWork) + "/after-nand", TestBytes("file")));
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_DONE);
  // Counts writes on any device, so it also covers a raw image going somewhere unexpected.
  EXPECT_EQ(fake.nWrites, 0);
  EXPECT_EQ(ReadFile(std::string(kWork) + "/after-nand"), "file");
}

// On eMMC type 1 and the name "Kernel" are written. Partition number 2, "custom" and "factory" are
// skipped, and the task still ends as done.
TEST_P(ApplyTest, EmmcWritesItsPartitionsAndRefusesTheRest) {
  Emmc();
  const std::vector<uint8_t> aUboot = TestPattern(4000, 1), aKernel = TestPattern(5000, 2);
  TestPackage tPkg;
  TestItem tPart2 = TestRaw(21, TestPattern(100, 3));
  tPart2.uPartition = 2;  // index 1: factory on eMMC
  tPkg.Add(TestRaw(1, aUboot)).Add(TestNamed(20, "Kernel", aKernel)).Add(tPart2);
  tPkg.Add(TestNamed(20, "custom", TestPattern(100, 4))).Add(TestNamed(20, "factory", TestPattern(100, 5)));
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_DONE);
  EXPECT_TRUE(Holds("/dev/mmcblk0p1", aUboot));
  EXPECT_TRUE(Holds("/dev/mmcblk0p4", aKernel));
  for (const char* pszDev : {"/dev/mmcblk0p2", "/dev/mmcblk0p5"}) EXPECT_TRUE(Untouched(pszDev)) << pszDev;

  // Type 4 gets a package of its own because it fails the task, which would hide how the other
  // items end. The name "custom" above is only skipped.
  TestPackage tFour;
  tFour.Add(TestRaw(4, TestPattern(100, 6)));
  std::string sOut;
  EXPECT_EQ(Apply(tFour, &sOut), UPDATA_STATUS_FAILED);
  EXPECT_NE(sOut.find("[ERR.DoUpdate.1251]Write mtd err : UpdataType = 4"), std::string::npos) << sOut;
}

TEST_P(ApplyTest, FileItemsAreWrittenWholeKeepingModeAndOwnerAndLeaveNoTemporary) {
  Nor();
  const std::string sDir = kWork;
  const std::vector<uint8_t> aBig = TestPattern(200 * 1024 + 17, 8);  // several copy pieces
  WriteText(sDir + "/script", "old");
  // The mode and the owner are values that a newly created file would not get by default, so they
  // can only have been carried over from the old file. The chown needs root.
  ASSERT_EQ(chmod((sDir + "/script").c_str(), 0750), 0);
  ASSERT_EQ(chown((sDir + "/script").c_str(), 1234, 2345), 0);
  // A link is followed: the file it names is replaced, the link stays.
  WriteText(sDir + "/real.cfg", "old cfg");
  // The link's target is relative and resolves against the link's own folder, not the working
  // directory of the test.
  ASSERT_EQ(symlink("real.cfg", (sDir + "/link.cfg").c_str()), 0);
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, sDir + "/big", aBig));
  tPkg.Add(TestNamed(8, sDir + "/empty", {}));
  tPkg.Add(TestNamed(8, sDir + "/script", TestBytes("#!/bin/sh\nnew\n")));
  tPkg.Add(TestNamed(8, sDir + "/link.cfg", TestBytes("new cfg")));
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_DONE);
  EXPECT_EQ(ReadFile(sDir + "/big"), std::string(aBig.begin(), aBig.end()));
  EXPECT_TRUE(Exists(sDir + "/empty"));
  EXPECT_EQ(ReadFile(sDir + "/empty"), "");
  struct stat tSt;
  ASSERT_EQ(stat((sDir + "/script").c_str(), &tSt), 0);
  EXPECT_EQ(tSt.st_mode & 07777, 0750u);
  EXPECT_EQ(tSt.st_uid, 1234u);
  EXPECT_EQ(tSt.st_gid, 2345u);
  EXPECT_EQ(ReadFile(sDir + "/script"), "#!/bin/sh\nnew\n");
  // lstat looks at the link itself; stat would follow it and report the regular file.
  ASSERT_EQ(lstat((sDir + "/link.cfg").c_str(), &tSt), 0);
  EXPECT_TRUE(S_ISLNK(tSt.st_mode));
  EXPECT_EQ(ReadFile(sDir + "/real.cfg"), "new cfg");
  // grep exits with 1 when it counts 0, so the count is read from a file and the status ignored.
  // That file lies beside the work folder, not in it, and stays out of the listing.
  Sh(std::string("ls -A ") + kWork + " | grep -c update-new > " + kWork + "-temps");
  EXPECT_EQ(ReadFile(std::string(kWork) + "-temps"), "0\n") << "no temporary is left";
}

// A file item that cannot be written whole fails the task at that item:
// the old file stays byte for byte, no temporary is left, and the items
// after it are not applied. The reason names the item and the cause.
TEST_P(ApplyTest, AFileItemThatCannotBeWrittenWholeFailsTheTaskAndKeepsTheOldFile) {
  Nor();
  const std::string sSmall = std::string(kWork) + "/small";
  mkdir(sSmall.c_str(), 0755);
  // The old file of 12000 bytes and a new one of 204800 cannot share 64 KiB, so the write runs out
  // of space partway.
  if (Sh("mount -t tmpfs -o size=64k tmpfs " + sSmall) != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string sOld(12000, 'o');
  struct Case {
    const char* pszName;
    std::string sTarget;
    const char* pszWhy;
  };
  // The expected texts are only the start of the reason: how many bytes fit before the failure
  // depends on the filesystem.
  const Case aCases[] = {
      {"full filesystem mid-item", sSmall + "/app.bin",
       "item 2 of 3 (file /tmp/ap/small/app.bin): writing /tmp/ap/small/app.bin.update-new failed after "},
      {"folder that does not exist", std::string(kWork) + "/missing/dir/file",
       "item 2 of 3 (file /tmp/ap/missing/dir/file): cannot create /tmp/ap/missing/dir/file.update-new: No such file "
       "or directory"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    // Each case starts from the same files, so a "first" or "after" left by the case before cannot
    // decide the result.
    WriteText(sSmall + "/app.bin", sOld);
    unlink((std::string(kWork) + "/first").c_str());
    unlink((std::string(kWork) + "/after").c_str());
    TestPackage tPkg;
    tPkg.Add(TestNamed(8, std::string(kWork) + "/first", TestBytes("1")));
    tPkg.Add(TestNamed(8, c.sTarget, TestPattern(200 * 1024, 3)));
    tPkg.Add(TestNamed(8, std::string(kWork) + "/after", TestBytes("2")));
    std::string sOut;
    EXPECT_EQ(Apply(tPkg, &sOut), UPDATA_STATUS_FAILED);
    char szReason[kUpdataReasonSize];
    pMgr->GetFailReason(szReason, sizeof(szReason));
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(std::string(szReason).rfind(c.pszWhy, 0), 0u) << szReason;
    EXPECT_EQ(ReadFile(std::string(kWork) + "/first"), "1") << "the item before stays applied";
    EXPECT_FALSE(Exists(std::string(kWork) + "/after")) << "no item after the failed one";
    EXPECT_EQ(ReadFile(sSmall + "/app.bin"), sOld) << "the old file is whole";
    EXPECT_FALSE(Exists(c.sTarget + ".update-new"));
  }
  // Needed before the next run, since the rm -rf in SetUp cannot remove a folder that is still a
  // mount point.
  Sh("umount " + sSmall);
}

// Every item is told as it starts and ends; a failure ends the walk.
TEST_P(ApplyTest, ItemEventsNameEachItemAndTheFailure) {
  Nor();
  struct Seen {
    std::vector<std::string> aLines;
  } tSeen;
  // The callbacks are plain function pointers and capture nothing, so the list they fill reaches
  // them through pUser, the last member here.
  UpdataItemEvents tEvents = {
      [](void* pUser, int nIndex, int nCount, const char* pszItem) {
        ((Seen*)pUser)
            ->aLines.push_back("start " + std::to_string(nIndex) + "/" + std::to_string(nCount) + " " + pszItem);
      },
      [](void* pUser, int nIndex, int, int nResult, const char* pszReason) {
        ((Seen*)pUser)
            ->aLines.push_back("end " + std::to_string(nIndex) + " " + std::to_string(nResult) + " " + pszReason);
      },
      &tSeen};
  pMgr->SetItemEvents(&tEvents);
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, std::string(kWork) + "/a", TestBytes("a")));
  tPkg.Add(TestNamed(20, "kernel", TestPattern(5000, 1)));
  tPkg.Add(TestRaw(3, TestBytes("skipped")));
  // 300 KiB is 307200 bytes, and mtd3 holds 262144.
  tPkg.Add(TestRaw(2, TestPattern(300 * 1024, 1)));  // does not fit mtd3
  tPkg.Add(TestNamed(8, std::string(kWork) + "/b", TestBytes("b")));
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_FAILED);
  // The manager was given the address of a local, so it must let go of it before this function
  // returns.
  pMgr->SetItemEvents(nullptr);
  // Events count items from 0 and reasons from 1, so the event with index 3 belongs to "item 4 of
  // 5".
  const std::string sFail =
      "item 4 of 5 (partition 3): 307200 bytes from offset 0x0 do not fit /dev/mtd3 (262144 bytes)";
  // A skipped item still gets both events, with result 0 and an empty reason. Nothing is reported
  // for the last item because the failure ends the walk before it starts.
  EXPECT_EQ(tSeen.aLines, (std::vector<std::string>{
                              "start 0/5 file /tmp/ap/a", "end 0 0 ", "start 1/5 partition kernel", "end 1 0 ",
                              "start 2/5 type 3, skipped", "end 2 0 ", "start 3/5 partition 3", "end 3 -1 " + sFail}));
  char szReason[kUpdataReasonSize];
  pMgr->GetFailReason(szReason, sizeof(szReason));
  EXPECT_EQ(std::string(szReason), sFail);
}

// Raw images are read back: one that did not stick fails the task, the
// reason naming the item, the device and the offset.
TEST_P(ApplyTest, ARawImageThatDoesNotReadBackFailsTheTask) {
  Nor();
  TestPackage tPkg;
  tPkg.Add(TestNamed(20, "kernel", TestPattern(100000, 4)));
  // The faked flash spoils the byte at this offset. 70001 is 0x11171, the offset the reason gives,
  // counted from the start of the image and not of the item with its name.
  fake.nFlipOffset = 70001;
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_FAILED);
  char szReason[kUpdataReasonSize];
  pMgr->GetFailReason(szReason, sizeof(szReason));
  EXPECT_STREQ(szReason,
               "item 1 of 1 (partition kernel): /dev/mtd3 does not read back what was written: first difference at "
               "offset 0x11171");
  // Without a digest in the item, what was written is what must read back.
  TestItem tNoDigest = TestRaw(1, TestPattern(100000, 5));
  TestPackage tPlain;
  tPlain.Add(tNoDigest);
  // The last byte of the 100000, 0x1869f in hex, so the comparison has to run to the very end of
  // the image.
  fake.nFlipOffset = 99999;
  EXPECT_EQ(Apply(tPlain), UPDATA_STATUS_FAILED);
  pMgr->GetFailReason(szReason, sizeof(szReason));
  EXPECT_STREQ(szReason,
               "item 1 of 1 (partition 0): /dev/mtd0 does not read back what was written: first difference at offset "
               "0x1869f");
  // -1 turns the fault off. The same package then succeeds, which shows that the flipped byte
  // alone made it fail.
  fake.nFlipOffset = -1;
  EXPECT_EQ(Apply(tPlain), UPDATA_STATUS_DONE);
}

// The three parts share one package and differ in upflash and the target: a run that succeeds, an
// upflash that exits with 1, and a copy that cannot be stored. The NAND case at the end never
// starts upflash.
TEST_P(ApplyTest, WholeFlashImageGoesToUpflashUnlessNandAndFailsWithIt) {
  const std::string sStubs = std::string(kWork) + "/stubs";
  mkdir(sStubs.c_str(), 0755);
  // A copy of the stub, since the test overwrites it later and must not alter the one in the
  // source tree.
  Sh(std::string("cp ") + kStubs + "/upflash " + sStubs + "/upflash");
  CommandServer tServer;
  ASSERT_TRUE(tServer.Start(sStubs.c_str()));
  const std::vector<uint8_t> aImage = TestPattern(150 * 1024, 11);
  char szSum[40] = {0};
  unsigned char aRaw[16];
  // The expected sum is computed from the image, so the line in the log shows that upflash found
  // the whole image in place.
  Common_Md5_Data(aImage.data(), (int)aImage.size(), aRaw, szSum);
  TestPackage tPkg;
  tPkg.Add(TestRaw(22, aImage));

  Nor();
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_DONE);
  EXPECT_EQ(ReadFile(kLog), std::string("upflash /dev/update.flash md5=") + szSum + "\n");
  EXPECT_FALSE(Exists("/dev/update.flash")) << "removed after upflash";
  EXPECT_FALSE(Exists("/dev/update.flash.status"));

  // "upflash" exiting 1 fails the task.
  unlink(kLog);
  WriteText(sStubs + "/upflash", "#!/bin/sh\necho \"upflash $*\" >> /tmp/stubs.log\nexit 1\n");
  char szReason[kUpdataReasonSize];
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_FAILED);
  pMgr->GetFailReason(szReason, sizeof(szReason));
  EXPECT_STREQ(szReason, "item 1 of 1 (whole flash): upflash exited with status 1");
  EXPECT_EQ(ReadFile(kLog), "upflash /dev/update.flash\n");
  // The working stub is back before the next part, so a missing log there means that upflash was
  // not started, not that it was broken.
  Sh(std::string("cp ") + kStubs + "/upflash " + sStubs + "/upflash");

  // A copy that falls short: the image is removed, upflash never runs.
  unlink(kLog);
  // Each write to /dev/full fails with "No space left on device". The copy follows the link, which
  // is why the reason names /dev/full; 153600 is 150 * 1024.
  ASSERT_EQ(symlink("/dev/full", "/dev/update.flash"), 0);
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_FAILED);
  pMgr->GetFailReason(szReason, sizeof(szReason));
  EXPECT_STREQ(szReason,
               "item 1 of 1 (whole flash): writing /dev/full failed after 0 of 153600 bytes: No space left "
               "on device");
  EXPECT_FALSE(Exists(kLog));
  // What is removed is the link in /dev, not the device it points to.
  EXPECT_FALSE(Exists("/dev/update.flash"));

  // NAND: the image stays for the device to take.
  fake.AddNand(0, 8);
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_DONE);
  EXPECT_FALSE(Exists(kLog));
  EXPECT_EQ(ReadFile("/dev/update.flash"), std::string(aImage.begin(), aImage.end()));
}

// An archive that is not a complete tar.gz fails before any of its steps
// runs, and the stored copy is removed.
TEST_P(ApplyTest, AnArchiveThatIsNotGzipFailsTheTask) {
  Nor();
  TestPackage tPkg;
  tPkg.Add(TestRaw(9, TestBytes("this is not a gzip archive")));
  std::string sOut;
  EXPECT_EQ(Apply(tPkg, &sOut), UPDATA_STATUS_FAILED);
  char szReason[kUpdataReasonSize];
  pMgr->GetFailReason(szReason, sizeof(szReason));
  // The reason is compared up to the status number, which is tar's own and may differ between its
  // versions.
  EXPECT_EQ(
      std::string(szReason).rfind("item 1 of 1 (archive): the archive is not a readable tar.gz (tar -t status ", 0), 0u)
      << szReason;
  // The archive is only listed first; extraction would start only after a clean listing.
  EXPECT_EQ(sOut.find("tar -xvzf"), std::string::npos) << "nothing extracted";
  EXPECT_FALSE(Exists(pMgr->m_szTarPath));
}

// Items are applied strictly in order and nothing is rolled back: "before" stays written although
// the task failed.
TEST_P(ApplyTest, AFailedFlashWriteStopsTheWalk) {
  Nor();
  TestPackage tPkg;
  tPkg.Add(TestNamed(8, std::string(kWork) + "/before", TestBytes("1")));
  tPkg.Add(TestRaw(2, TestPattern(300 * 1024, 1)));  // does not fit mtd3
  tPkg.Add(TestNamed(8, std::string(kWork) + "/after", TestBytes("2")));
  EXPECT_EQ(Apply(tPkg), UPDATA_STATUS_FAILED);
  EXPECT_TRUE(Exists(std::string(kWork) + "/before"));
  EXPECT_FALSE(Exists(std::string(kWork) + "/after"));
}

INSTANTIATE_TEST_SUITE_P(BothModes, ApplyTest, ::testing::Values(Mode::kFile, Mode::kMemory),
                         [](const testing::TestParamInfo<Mode>& i) {
                           // gtest accepts only letters, digits and underscores here, and the two
                           // names must differ.
                           return i.param == Mode::kFile ? std::string("File") : std::string("Memory");
                         });

// ---- Commands ----

TEST(ApplyCommandTest, WordsAreQuotedSoTheShellInterpretsNothing) {
  // The word goes between single quotes. A single quote inside it closes them, adds an escaped
  // quote and opens them again, so "it's" becomes 'it'\''s'.
  struct Row {
    const char* pszWord;
    const char* pszQuoted;
  } aRows[] = {
      {"/root/tarfileupdate.tar.gz", "'/root/tarfileupdate.tar.gz'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"a b;$(touch /tmp/ap/pwned)`x`\"*", "'a b;$(touch /tmp/ap/pwned)`x`\"*'"},
  };
  mkdir(kWork, 0755);
  for (const Row& r : aRows) {
    char szOut[128];
    ASSERT_EQ(UpdateSvrMgr_QuoteWord(r.pszWord, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, r.pszQuoted);
    // The shell gives back exactly the word.
    char szCmd[kApplyCmdMax];
    // FormatCmd quotes the word that fills %s itself, so the format must not put quotes around it.
    ASSERT_EQ(UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "echo -n %s > /tmp/ap/word", r.pszWord), 0);
    ASSERT_EQ(UpdateSvrMgr_RunCmd(szCmd), 0);
    EXPECT_EQ(ReadFile("/tmp/ap/word"), r.pszWord);
  }
  // The last row's word would create this file if the shell ran any part of it.
  EXPECT_FALSE(Exists("/tmp/ap/pwned"));
}

TEST(ApplyCommandTest, ACommandThatDoesNotFitIsRefusedNotCut) {
  testing::internal::CaptureStdout();
  char szCmd[kApplyCmdMax];
  // "rm -fr '...'" : 9 characters around the word.
  std::string sFits(kApplyCmdMax - 1 - 9, 'a');
  // One character more than fits. The bound is 1024 with the terminating null, so 1014 letters and
  // the 9 around them make exactly 1023.
  std::string sLong = sFits + "b";
  EXPECT_EQ(UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "rm -fr %s", sFits.c_str()), 0);
  EXPECT_EQ(strlen(szCmd), kApplyCmdMax - 1);
  EXPECT_EQ(UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "rm -fr %s", sLong.c_str()), -1);
  // A refused command leaves an empty text behind, not a cut one that might still be run.
  EXPECT_STREQ(szCmd, "");
  // Quotes count after quoting.
  std::string sQuotes(300, '\'');
  // Each of the 300 quotes grows to four characters, which makes 1200 and passes the bound
  // although the word itself is short.
  EXPECT_EQ(UpdateSvrMgr_FormatCmd(szCmd, sizeof(szCmd), "rm -fr %s", sQuotes.c_str()), -1);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("command longer than 1023 characters, not run: rm -fr %s"), std::string::npos) << sOut;
}

// The monotonic clock, 100 s further on each reading.
const Common_ClockOs* g_pRealClock = nullptr;
// Atomic so that readings from more than one thread each get a jump of their own.
std::atomic<int64_t> g_nJump{0};
// Adds the running total, so the first reading is 100 s ahead, the second 200 s and the seventh
// 700 s. A limit of 600 s counted from the first reading is thus reached at the seventh, without
// waiting.
int JumpingClock(clockid_t nClock, struct timespec* pTs) {
  int nRet = g_pRealClock->pfnClockGettime(nClock, pTs);
  pTs->tv_sec += (g_nJump += 100);
  return nRet;
}

TEST(ApplyCommandTest, RunCmdGivesTheStatusAndEndsACommandThatHangs) {
  mkdir(kWork, 0755);
  // The result is the wait status as the system gives it: exit code 3 is 768, not 3.
  EXPECT_EQ(UpdateSvrMgr_RunCmd("exit 3"), 3 << 8);
  EXPECT_EQ(UpdateSvrMgr_RunCmd("true"), 0);

  // The real functions must be known before JumpingClock is installed, because it calls through
  // this pointer. The copy changes one entry and keeps the others.
  g_pRealClock = Common_Clock_SetOs(nullptr);
  Common_ClockOs tJumping = *g_pRealClock;
  tJumping.pfnClockGettime = JumpingClock;
  Common_Clock_SetOs(&tJumping);
  // Children that would outlive the wait below if they were left running.
  const std::string sSleep = "sleep " + std::to_string(2 * testsupport::HangGuardMs() / 1000);
  testing::internal::CaptureStdout();
  // The shell writes down its own process id, which the test then uses as the group's id. One
  // sleep runs in the background and one in front, so killing only the shell would leave children
  // behind.
  const int nRet = UpdateSvrMgr_RunCmd(("echo $$ > /tmp/ap/group; " + sSleep + " & " + sSleep).c_str());
  std::string sOut = testing::internal::GetCapturedStdout();
  // The real clock comes back before the wait below, and before tJumping goes out of scope.
  Common_Clock_SetOs(nullptr);
  EXPECT_EQ(nRet, -1);
  EXPECT_NE(sOut.find("cmd killed after 600 s"), std::string::npos) << sOut;
  const pid_t nGroup = (pid_t)atoi(ReadFile("/tmp/ap/group").c_str());
  // A missing or empty file gives 0, and kill with 0 or -1 would address the test's own group or
  // every process it may signal.
  ASSERT_GT(nGroup, 1);
  // Killed children linger as zombies until the namespace's first process reaps them.
  EXPECT_TRUE(testsupport::WaitFor([&] { return kill(-nGroup, 0) == -1; }))
      << "the command's children were left running";
}

// ---- Archive refresh ----

class ReplaceTargzTest : public ::testing::Test {
 protected:
  // The four places a refresh works with: the delivered files, the packed archive, the folder
  // where it is unpacked and the installed folder. Each test starts with one distinct file in each
  // of the last three and in the delivered folder.
  const std::string D = "/tmp/rt/delivered", A = "/tmp/rt/bin.tar.gz", W = "/tmp/rt/untar", I = "/tmp/rt/installed";
  void SetUp() override {
    Sh("rm -rf /tmp/rt /tmp/stubs.log /dev/update_tmp.tar.gz /dev/update_org.tar.gz");
    Sh("mkdir -p /tmp/rt/old/bin " + D + " " + W + "/bin " + I);
    WriteText("/tmp/rt/old/bin/old", "old");
    ASSERT_EQ(Sh("tar czf " + A + " -C /tmp/rt/old bin"), 0);
    WriteText(W + "/bin/old", "old");  // the installed archive, unpacked as the device runs it
    WriteText(D + "/new", "new");
    WriteText(I + "/installed", "installed");
  }
  // Sorted, because the order inside an archive depends on how the folder was read.
  std::string Members() {
    Sh("tar tzf " + A + " | sort > /tmp/rt/members");
    return ReadFile("/tmp/rt/members");
  }
};

TEST_F(ReplaceTargzTest, FoldsDeliveredAndInstalledIntoTheArchive) {
  testing::internal::CaptureStdout();
  // The folders are given with a trailing slash here and without one in the other tests; both
  // forms are accepted.
  EXPECT_EQ(UpdateSvrMgr_ReplaceTargz((D + "/").c_str(), A.c_str(), (W + "/").c_str(), "bin", (I + "/").c_str()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Members(), "bin/\nbin/installed\nbin/new\nbin/old\n");
  EXPECT_FALSE(Exists(I)) << "folded into the archive";
  EXPECT_FALSE(Exists("/dev/update_org.tar.gz"));
  EXPECT_FALSE(Exists("/dev/update_tmp.tar.gz"));
}

TEST_F(ReplaceTargzTest, AFailedCopyKeepsTheInstalledFolderAndTheArchive) {
  // Without this folder the refresh has to stop before it touches the installed folder or the
  // archive.
  Sh("rm -rf " + W + "/bin");  // nowhere to stage the content
  const std::string sBefore = ReadFile(A);
  testing::internal::CaptureStdout();
  EXPECT_EQ(UpdateSvrMgr_ReplaceTargz(D.c_str(), A.c_str(), W.c_str(), "bin", I.c_str()), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(I + "/installed"), "installed");
  EXPECT_EQ(ReadFile(A), sBefore);
}

TEST_F(ReplaceTargzTest, TheOldArchiveComesBackWhenTheNewOneCannotBeMoved) {
  const std::string sBefore = ReadFile(A);
  const char* pszPath = getenv("PATH");
  const std::string sPath = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
  // The stub folder comes first in PATH, so the commands started by the refresh find the stub mv.
  // STUB_MV_FAIL names the source whose move is to fail.
  setenv("PATH", (std::string(kStubs) + ":" + sPath).c_str(), 1);
  setenv("STUB_MV_FAIL", "/dev/update_tmp.tar.gz", 1);
  testing::internal::CaptureStdout();
  const int nRet = UpdateSvrMgr_ReplaceTargz(D.c_str(), A.c_str(), W.c_str(), "bin", I.c_str());
  testing::internal::GetCapturedStdout();
  // PATH is put back before any check, since the environment is shared with the tests that follow.
  setenv("PATH", sPath.c_str(), 1);
  unsetenv("STUB_MV_FAIL");
  EXPECT_EQ(nRet, -1);
  EXPECT_EQ(ReadFile(A), sBefore) << "the previous archive is back in place";
  EXPECT_EQ(ReadFile(I + "/installed"), "installed") << "not removed: the archive does not hold it";
  // The log proves that the refresh got as far as moving the new archive, and did not fail earlier
  // for another reason.
  EXPECT_NE(ReadFile(kLog).find("mv /dev/update_tmp.tar.gz " + A), std::string::npos) << ReadFile(kLog);
}

TEST_F(ReplaceTargzTest, AnOldArchiveThatCannotGoBackIsKeptAsideNotDeleted) {
  const std::string sBefore = ReadFile(A);
  ASSERT_EQ(Sh("cp " + A + " /tmp/rt/lib.tar.gz"), 0);
  const char* pszPath = getenv("PATH");
  const std::string sPath = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
  setenv("PATH", (std::string(kStubs) + ":" + sPath).c_str(), 1);
  setenv("STUB_MV_FAIL", "/dev/update_tmp.tar.gz /dev/update_org.tar.gz", 1);
  // Limits the failures to moves onto the archive's own path. Both the new archive and the way
  // back are blocked, yet the old one can still be moved to another name.
  setenv("STUB_MV_FAIL_TO", A.c_str(), 1);
  testing::internal::CaptureStdout();
  const int nRet = UpdateSvrMgr_ReplaceTargz(D.c_str(), A.c_str(), W.c_str(), "bin", I.c_str());
  // The next refresh (which stops: nothing staged for "lib") clears its work
  // names, not the kept archive.
  const int nNext = UpdateSvrMgr_ReplaceTargz(D.c_str(), "/tmp/rt/lib.tar.gz", W.c_str(), "lib", "/tmp/rt/lib");
  std::string sOut = testing::internal::GetCapturedStdout();
  setenv("PATH", sPath.c_str(), 1);
  unsetenv("STUB_MV_FAIL");
  unsetenv("STUB_MV_FAIL_TO");
  EXPECT_EQ(nRet, -1);
  EXPECT_EQ(nNext, -1);
  EXPECT_NE(sOut.find("[UpdateSvrMgr_ReplaceTargz.752]mv update failed"), std::string::npos) << sOut;
  // The kept copy has "bin" in its name, so the refresh of "lib" in between did not clear or
  // replace it.
  EXPECT_EQ(ReadFile("/dev/update_org_bin.tar.gz"), sBefore);
  EXPECT_EQ(ReadFile(I + "/installed"), "installed");
  // SetUp does not clear this name, so the test removes it itself.
  unlink("/dev/update_org_bin.tar.gz");
}

TEST_F(ReplaceTargzTest, WithoutAnArchiveTheDeliveredFilesGoToTheInstalledFolder) {
  unlink(A.c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(UpdateSvrMgr_ReplaceTargz(D.c_str(), A.c_str(), W.c_str(), "bin", I.c_str()), 0);
  // Nothing delivered: nothing to do.
  EXPECT_EQ(UpdateSvrMgr_ReplaceTargz("/tmp/rt/none", A.c_str(), W.c_str(), "bin", I.c_str()), 0);
  // The "ko" archive must exist.
  EXPECT_EQ(UpdateSvrMgr_ReplaceTargz(D.c_str(), A.c_str(), W.c_str(), "ko", I.c_str()), -1);
  testing::internal::GetCapturedStdout();
  // The delivered file joins the one already installed; the folder is added to, not replaced.
  EXPECT_EQ(ReadFile(I + "/new"), "new");
  EXPECT_EQ(ReadFile(I + "/installed"), "installed");
}

TEST_F(ReplaceTargzTest, KoIsUnpackedFirstAndOddNamesStayPlainWords) {
  // Folders whose names a shell would act on.
  const std::string sOdd = "/tmp/rt/it's $(touch /tmp/rt/pwned);x";
  // The backslash keeps the shell from running the substitution while it creates the folder, so
  // only the refresh itself could create the "pwned" file.
  Sh("mkdir -p \"/tmp/rt/it's \\$(touch /tmp/rt/pwned);x\"/dko");
  WriteText(sOdd + "/dko/mod.ko", "module");
  ASSERT_EQ(Sh("mkdir -p /tmp/rt/oldko/ko && echo old > /tmp/rt/oldko/ko/old.ko && "
               "tar czf /tmp/rt/ko.tar.gz -C /tmp/rt/oldko ko"),
            0);
  testing::internal::CaptureStdout();
  // Nothing is unpacked for "ko" beforehand, so old.ko can only reach the new archive if the
  // refresh unpacks the old one first.
  EXPECT_EQ(UpdateSvrMgr_ReplaceTargz((sOdd + "/dko").c_str(), "/tmp/rt/ko.tar.gz", sOdd.c_str(), "ko", I.c_str()), 0);
  testing::internal::GetCapturedStdout();
  Sh("tar tzf /tmp/rt/ko.tar.gz | sort > /tmp/rt/members");
  EXPECT_EQ(ReadFile("/tmp/rt/members"), "ko/\nko/installed\nko/mod.ko\nko/old.ko\n");
  EXPECT_FALSE(Exists("/tmp/rt/pwned"));
}

}  // namespace
