#include "update/emmc_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "fake_flash.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr const char* kEmmcCmdline = "console=ttyS0 root=/dev/mmcblk0p4 blkdevparts=mmcblk0:1M(uboot),1M(factory)\n";

Bytes Pattern(size_t nSize, unsigned uSeed) {
  std::mt19937 gen(uSeed);
  Bytes a(nSize);
  for (auto& b : a) b = (uint8_t)gen();
  return a;
}

// Counts the writer's pauses instead of sleeping them.
std::vector<uint64_t> g_aSleepsUs;
int static_RecordUsleep(uint64_t uUs) {
  g_aSleepsUs.push_back(uUs);
  return 0;
}

enum class Form { kMemory, kFile };

class EmmcWriterTest : public ::testing::TestWithParam<Form> {
 protected:
  FakeFlash fake;
  Common_ClockOs tClock{};
  const Common_ClockOs* pPrevClock = nullptr;

  void SetUp() override {
    fake.SetText("/proc/cmdline", kEmmcCmdline);
    for (int i = 1; i <= 6; i++) fake.AddBlock("/dev/mmcblk0p" + std::to_string(i), 2 << 20);
    g_aSleepsUs.clear();
    tClock = *Common_Clock_SetOs(nullptr);
    Common_Clock_SetOs(nullptr);
    tClock.pfnUsleep = static_RecordUsleep;
    pPrevClock = Common_Clock_SetOs(&tClock);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    Common_Clock_SetOs(pPrevClock);
    if (!bTaken) Out();
  }
  std::string Out() {
    bTaken = true;
    return testing::internal::GetCapturedStdout();
  }
  bool bTaken = false;

  int Write(int nIndex, const Bytes& aImage, int nStart = 0, FlashCheck* pCheck = nullptr) {
    if (GetParam() == Form::kMemory) {
      return Kelu_update_Flash_WriteEmmc(nIndex, aImage.data(), (int)aImage.size(), nStart, pCheck);
    }
    FILE* pFile = tmpfile();
    if (pFile == nullptr) return -2;
    fwrite(aImage.data(), 1, aImage.size(), pFile);
    rewind(pFile);
    int nRet = Kelu_update_Flash_WriteFileEmmc(nIndex, pFile, (int)aImage.size(), nStart, pCheck);
    if (nRet == 0 && ftell(pFile) != (long)aImage.size()) nRet = -3;  // stream left behind the image
    fclose(pFile);
    return nRet;
  }
  int WriteByName(const char* pszName, const Bytes& aImage) {
    if (GetParam() == Form::kMemory) return Flash_WriteEmmc(pszName, aImage.data(), (int)aImage.size(), 0);
    FILE* pFile = tmpfile();
    if (pFile == nullptr) return -2;
    fwrite(aImage.data(), 1, aImage.size(), pFile);
    rewind(pFile);
    int nRet = Flash_WriteFileEmmc(pszName, pFile, (int)aImage.size(), 0);
    fclose(pFile);
    return nRet;
  }
  bool Holds(int nPart, const Bytes& aImage, size_t nAt = 0) {
    const Bytes& aDev = fake.Data("/dev/mmcblk0p" + std::to_string(nPart));
    return std::equal(aImage.begin(), aImage.end(), aDev.begin() + (long)nAt);
  }
  int DeviceOpens() {
    return (int)std::count_if(fake.aOpened.begin(), fake.aOpened.end(),
                              [](const std::string& s) { return s.rfind("/dev/", 0) == 0; });
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, EmmcWriterTest, ::testing::Values(Form::kMemory, Form::kFile),
                         [](const ::testing::TestParamInfo<Form>& tInfo) {
                           return tInfo.param == Form::kMemory ? "Memory" : "File";
                         });

TEST_P(EmmcWriterTest, MebibyteImageGoesInTwoPiecesWithPauseAfterEach) {
  Bytes aImage = Pattern(1 << 20, 1);
  ASSERT_EQ(Write(3, aImage), 0);
  EXPECT_TRUE(Holds(4, aImage));
  EXPECT_EQ(fake.aWriteSizes, (std::vector<size_t>{kEmmcPieceBytes, kEmmcPieceBytes}));
  EXPECT_EQ(g_aSleepsUs, (std::vector<uint64_t>{kEmmcPauseUs, kEmmcPauseUs}));
  EXPECT_EQ(fake.nFsyncsBeforeClose, 1) << "the data is flushed to the device before success";
  EXPECT_TRUE(fake.fds.empty());
  EXPECT_EQ(g_tFlashProgress.nState.load(), FLASH_STATE_IDLE);
  EXPECT_EQ(g_tFlashProgress.uWritten.load(), 1u << 20);
  EXPECT_EQ(g_tFlashProgress.bNand.load(), 0);
}

// The written range is read back from the device, its cache dropped
// first; a write that did not stick fails, naming device and offset.
TEST_P(EmmcWriterTest, AWriteThatDidNotStickFailsNamingDeviceAndOffset) {
  const Bytes aImage = Pattern((1 << 20) + 300, 7);
  FlashCheck tCheck = {};
  ASSERT_EQ(Write(3, aImage, 4096, &tCheck), 0) << tCheck.szFault;
  EXPECT_EQ(fake.nCacheDrops, 1);
  EXPECT_GT(fake.nReads, 0);
  fake.nLostWriteNo = fake.nWrites + 2;  // the second piece of the next write
  EXPECT_EQ(Write(3, aImage, 0, &tCheck), -1);
  EXPECT_STREQ(tCheck.szFault,
               "/dev/mmcblk0p4 does not read back what was written: first difference at offset 0x80000");
  fake.nLostWriteNo = 0;
  fake.nFlipOffset = 4096 + 77;
  EXPECT_EQ(Write(3, aImage, 4096, &tCheck), -1);
  EXPECT_STREQ(tCheck.szFault, "/dev/mmcblk0p4 does not read back what was written: first difference at offset 0x104d");
  EXPECT_TRUE(fake.fds.empty());
  EXPECT_NE(Out().find("read-back of /dev/mmcblk0p4 differs at offset 0x104d (image byte 0x4d)"), std::string::npos);
}

TEST_P(EmmcWriterTest, ImageAtStartOffset) {
  Bytes aImage = Pattern(3000, 2);
  ASSERT_EQ(Write(0, aImage, 4096), 0);
  EXPECT_TRUE(Holds(1, aImage, 4096));
  EXPECT_EQ(fake.Data("/dev/mmcblk0p1")[4095], 0);
}

TEST_P(EmmcWriterTest, CapacityComesFromTheBlockDevice) {
  const size_t nPart = 2 << 20;
  EXPECT_EQ(Write(2, Pattern(nPart, 3)), 0);
  EXPECT_EQ(Write(2, Pattern(nPart + 1, 4)), -1);
  EXPECT_EQ(Write(2, Pattern(nPart - 511, 5), 512), -1);
  EXPECT_EQ(Write(2, Pattern(nPart - 512, 5), 512), 0);
  std::string sOut = Out();
  EXPECT_NE(sOut.find("[update.Error]iPartNo= 2,totalDisk = 2097152 iStartPos = 0,iWriteSize = 2097153\n"),
            std::string::npos)
      << sOut;
  EXPECT_NE(sOut.find("[update.Error]iPartNo= 2,totalDisk = 2097152 iStartPos = 512,iWriteSize = 2096641\n"),
            std::string::npos);
  EXPECT_EQ(fake.nWrites, 4 + 4) << "refused images write nothing";
}

TEST_P(EmmcWriterTest, WritesNothingWithoutEmmcMarkOrWithNegativeIndex) {
  fake.SetText("/proc/cmdline", "console=ttyS0 root=/dev/mtdblock3\n");
  EXPECT_EQ(Write(3, Pattern(100, 6)), -1);
  fake.SetText("/proc/cmdline", kEmmcCmdline);
  EXPECT_EQ(Write(-1, Pattern(100, 6)), -1);
  fake.devices.erase("/proc/cmdline");
  EXPECT_EQ(Write(3, Pattern(100, 6)), -1);
  EXPECT_EQ(DeviceOpens(), 0);
}

TEST_P(EmmcWriterTest, WriteOfNothingStopsAtOnce) {
  fake.nZeroWrites = 2;
  Bytes aImage = Pattern(3 << 19, 7);
  EXPECT_EQ(Write(3, aImage), -1);
  EXPECT_EQ(fake.nWrites, 2) << "no spinning on a write that returns 0";
  EXPECT_EQ(fake.nFsyncs, 0);
  EXPECT_TRUE(fake.fds.empty());
  std::string sOut = Out();
  if (GetParam() == Form::kMemory) {
    EXPECT_NE(sOut.find("[Kelu_update_Flash_WriteEmmc.396]\n"), std::string::npos);
  } else {
    EXPECT_NE(sOut.find("[Kelu_update_Flash_WriteFileEmmc.481] nWriteLen 0\n"), std::string::npos);
  }
}

TEST_P(EmmcWriterTest, FailedWriteWritesNoLaterPieces) {
  fake.nFailWriteNo = 2;
  EXPECT_EQ(Write(3, Pattern(3 << 19, 8)), -1);
  EXPECT_EQ(fake.nWrites, 2);
  EXPECT_EQ(g_tFlashProgress.nState.load(), FLASH_STATE_IDLE);
}

TEST_P(EmmcWriterTest, PartialWritesContinueWhereTheyStopped) {
  fake.nWriteCap = 100000;
  Bytes aImage = Pattern(1 << 20, 9);
  ASSERT_EQ(Write(4, aImage), 0);
  EXPECT_TRUE(Holds(5, aImage));
  for (size_t i = 1; i < fake.aWriteOffsets.size(); i++) {
    EXPECT_EQ(fake.aWriteOffsets[i],
              fake.aWriteOffsets[i - 1] + (int64_t)std::min<size_t>(fake.aWriteSizes[i - 1], 100000));
  }
}

TEST_P(EmmcWriterTest, FailedFlushIsAFailedWrite) {
  fake.bFailFsync = true;
  EXPECT_EQ(Write(3, Pattern(1000, 10)), -1);
  EXPECT_EQ(fake.nFsyncs, 1);
  EXPECT_TRUE(fake.fds.empty());
}

TEST_P(EmmcWriterTest, PartitionNamesAnyCaseFactoryNever) {
  const struct {
    const char* pszName;
    int nPart;  // block device written, 0 for refused
  } aCases[] = {
      {"uboot", 1},   {"UBoot", 1},   {"config", 3},  {"Kernel", 4}, {"custom", 5}, {"SMART", 6},
      {"factory", 0}, {"Factory", 0}, {"FACTORY", 0}, {"actory", 0}, {"rootfs", 0}, {nullptr, 0},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pszName ? c.pszName : "(null)");
    Bytes aImage = Pattern(4096, c.nPart + 20);
    int nOpens = DeviceOpens();
    EXPECT_EQ(WriteByName(c.pszName, aImage), c.nPart != 0 ? 0 : -1);
    if (c.nPart != 0) {
      EXPECT_TRUE(Holds(c.nPart, aImage));
      EXPECT_EQ(fake.aOpened.back(), "/dev/mmcblk0p" + std::to_string(c.nPart));
    } else {
      EXPECT_EQ(DeviceOpens(), nOpens);
    }
  }
  EXPECT_TRUE(std::all_of(fake.Data("/dev/mmcblk0p2").begin(), fake.Data("/dev/mmcblk0p2").end(),
                          [](uint8_t b) { return b == 0; }));
}

TEST(EmmcWriterFile, PackageShorterThanImageFails) {
  FakeFlash fake;
  fake.SetText("/proc/cmdline", kEmmcCmdline);
  fake.AddBlock("/dev/mmcblk0p4", 2 << 20);
  FILE* pFile = tmpfile();
  ASSERT_NE(pFile, nullptr);
  Bytes aImage = Pattern(1000, 11);
  fwrite(aImage.data(), 1, aImage.size(), pFile);
  rewind(pFile);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Kelu_update_Flash_WriteFileEmmc(3, pFile, 2000, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[Kelu_update_Flash_WriteFileEmmc.473]nReadLen = 0\n"),
            std::string::npos);
  fclose(pFile);
  EXPECT_EQ(fake.nFsyncs, 0);
}

TEST(EmmcDetect, MarkFoundAnywhereInALongCommandLine) {
  const std::string sPad(300, 'x');
  const struct {
    std::string sLine;
    int bEmmc;
  } aCases[] = {
      {"blkdevparts=mmcblk0:1M(uboot)", 1},
      {"console=ttyS0 " + sPad + " blkdevparts=mmcblk0:1M(uboot)\n", 1},  // beyond the first 256 bytes
      {std::string(256 - 7, 'y') + " blkdevparts=mmcblk0:1M", 1},         // across a piece boundary
      {std::string(5000, 'z') + " blkdevparts=mmcblk0:1M", 1},
      {"console=ttyS0 blkdevparts=mtd0 mmcblk", 0},
      {"blkdevparts=mmcbl", 0},
      {"", 0},
  };
  FakeFlash fake;
  testing::internal::CaptureStdout();
  for (const auto& c : aCases) {
    fake.SetText("/proc/cmdline", c.sLine);
    EXPECT_EQ(Kelu_IsEmmcFlash(), c.bEmmc) << c.sLine.size();
  }
  fake.devices.erase("/proc/cmdline");
  EXPECT_EQ(Kelu_IsEmmcFlash(), 0);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("[Kelu_IsEmmcFlash.98]\n"), std::string::npos);
  EXPECT_TRUE(fake.fds.empty());
}

}  // namespace
