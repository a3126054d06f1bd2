/*
 * Runs the MTD writer against an in-process flash, then checks the flash's content, the printed
 * messages and the progress record. The parameterized cases run twice through one helper, with the
 * image in memory and with the image read from a stream, so both forms must give the same result.
 * A fake puts itself under the writer when it is constructed; a test then adds devices, sets fault
 * switches, makes the call and reads the fake's data and counters. The progress record and the
 * stdout capture are process-wide, so a test has to leave the record idle and the capture closed
 * for the next one.
 */
#include "update/mtd_writer.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "fake_flash.h"
#include "message/digest.h"

namespace {

using Bytes = std::vector<uint8_t>;
// 2048-byte pages, 64 to a block of 0x20000 bytes. The write numbers and hex offsets expected
// below are worked out from these two sizes.
constexpr uint32_t kPage = FakeFlash::kNandPage;
constexpr uint32_t kBlock = FakeFlash::kNandBlock;

// The same seed gives the same bytes on each run, so expected offsets can be fixed. The bytes are
// arbitrary and can include 0xFF, which looks the same as erased flash.
Bytes Pattern(size_t nSize, unsigned uSeed) {
  std::mt19937 gen(uSeed);
  Bytes a(nSize);
  for (auto& b : a) b = (uint8_t)gen();
  return a;
}

// What mtd-utils' `nandwrite -p` leaves after `flash_erase` of the whole
// device: the image in the good blocks in order, its last page padded with
// 0xFF, every other good block erased; bad blocks untouched (here 0x00).
Bytes NandwriteResult(uint32_t uBlocks, const std::set<uint32_t>& aBad, const Bytes& aImage) {
  // Starts from the fake's own 0x00 fill, so a bad block that the writer erased or wrote differs
  // from this result.
  Bytes aOut(uBlocks * kBlock, 0x00);
  size_t nData = 0;
  for (uint32_t b = 0; b < uBlocks; b++) {
    if (aBad.count(b) != 0) continue;
    memset(aOut.data() + b * kBlock, 0xFF, kBlock);
    // Once the image is used up n is 0 and the remaining good blocks stay 0xFF. An image larger
    // than the good blocks is cut off here without a sign, so callers pass only images that fit.
    size_t n = std::min<size_t>(kBlock, aImage.size() - nData);
    memcpy(aOut.data() + b * kBlock, aImage.data() + nData, n);
    nData += n;
  }
  return aOut;
}

// Both forms of the writer behind one call: memory, or a stream over the image.
enum class Form { kMemory, kFile };

// Returns the writer's own result, or -2 and -3 for trouble in the helper. Those two match neither
// the 0 nor the -1 that the tests expect, so they fail a test whichever way it was meant to go.
int WriteIndex(Form eForm, int nIndex, const Bytes& aImage, uint32_t uStart = 0, uint32_t uErase = 0,
               FlashCheck* pCheck = nullptr) {
  if (eForm == Form::kMemory) {
    return Kelu_update_Flash_WriteMtd(nIndex, aImage.data(), (uint32_t)aImage.size(), uStart, uErase, pCheck);
  }
  FILE* pFile = tmpfile();
  if (pFile == nullptr) return -2;
  fputs("HEAD", pFile);  // the image sits inside the package, behind other bytes
  fwrite(aImage.data(), 1, aImage.size(), pFile);
  fputs("TAIL", pFile);
  // The image starts at offset 4, behind "HEAD". A writer that rewound the stream would put those
  // four bytes into flash, and one that read past its length would take in "TAIL".
  fseek(pFile, 4, SEEK_SET);
  int nRet = Kelu_update_Flash_WriteFileMtd(nIndex, pFile, (uint32_t)aImage.size(), uStart, uErase, pCheck);
  long nEnd = ftell(pFile);
  fclose(pFile);
  // The position is checked only after a success: a 1000-byte image must leave the stream at 1004,
  // ready for whatever follows in the package. After a failure the position is left open.
  if (nRet == 0 && nEnd != 4 + (long)aImage.size()) return -3;  // stream left behind the image
  return nRet;
}

// Captures stdout from SetUp on. Only one capture can be open at a time and it can be collected
// once, so a test calls Take() at most once, and calls it before it starts captures of its own.
// TearDown collects the output only if the test did not.
class MtdWriterTest : public ::testing::TestWithParam<Form> {
 protected:
  FakeFlash fake;
  void SetUp() override { testing::internal::CaptureStdout(); }
  std::string Out() { return testing::internal::GetCapturedStdout(); }
  void TearDown() override {
    if (!captured) Out();
  }
  std::string Take() {
    captured = true;
    return Out();
  }
  bool captured = false;

  // Holds after failed writes as well as good ones: every path out of the writer must reset the
  // record and close the device. The record is global, so anything left in it would carry over
  // into the next test.
  void ExpectIdle() {
    EXPECT_EQ(g_tFlashProgress.nState.load(), FLASH_STATE_IDLE);
    EXPECT_EQ(g_tFlashProgress.nFd.load(), -1);
    EXPECT_TRUE(fake.fds.empty()) << "a descriptor was left open";
  }
};

// Gives each case the suffix Memory or File, so a failure shows which form of the writer broke.
INSTANTIATE_TEST_SUITE_P(Forms, MtdWriterTest, ::testing::Values(Form::kMemory, Form::kFile),
                         [](const ::testing::TestParamInfo<Form>& tInfo) {
                           return tInfo.param == Form::kMemory ? "Memory" : "File";
                         });

TEST_P(MtdWriterTest, RefusesIndexOutsideZeroToFiveWithoutOpening) {
  fake.AddNand(0, 4);
  for (int nIndex : {6, -1, 100}) {
    EXPECT_EQ(WriteIndex(GetParam(), nIndex, Pattern(100, 1)), -1);
  }
  std::string sOut = Take();
  EXPECT_NE(sOut.find("Param err : iMtdBlockNum = 6\n"), std::string::npos);
  EXPECT_NE(sOut.find("Param err : iMtdBlockNum = -1\n"), std::string::npos);
  // The fake counts an open before it looks the path up, so even an attempt on a device that does
  // not exist would show here.
  EXPECT_EQ(fake.nOpens, 0);
}

TEST_P(MtdWriterTest, NorImageWrittenInMebibyteUnitsOverErasedPartition) {
  fake.AddMtd(2, MTD_NORFLASH, 4 << 20, 64 * 1024, 1);
  // 2.5 MiB and 7 bytes: two full units and a remainder of 524295 bytes, so the last write is
  // neither a full unit nor a round size.
  Bytes aImage = Pattern((2 << 20) + (1 << 19) + 7, 2);
  ASSERT_EQ(WriteIndex(GetParam(), 2, aImage), 0);
  const Bytes& aDev = fake.Data("/dev/mtd2");
  // The fake starts at 0x00 and a NOR write can only clear bits, so the image can match only if
  // its range was erased before it was written.
  EXPECT_TRUE(std::equal(aImage.begin(), aImage.end(), aDev.begin()));
  EXPECT_TRUE(std::all_of(aDev.begin() + (long)aImage.size(), aDev.end(), [](uint8_t b) { return b == 0xFF; }))
      << "the whole partition is erased";
  EXPECT_EQ(fake.aErased.size(), 64u);
  EXPECT_EQ(fake.aWriteSizes, (std::vector<size_t>{1 << 20, 1 << 20, (1 << 19) + 7}));
  EXPECT_EQ(g_tFlashProgress.bNand.load(), 0);
  ExpectIdle();
}

// NOR blocks go to the kernel in runs, one MEMERASE up to each pause; a
// block that fails to erase is named whatever run it was in.
TEST_P(MtdWriterTest, NorErasesInRunsUpToEachPauseAndNamesABlockThatFails) {
  struct Case {
    uint32_t uEraseSize;
    int64_t nFailAt;  // -1: none
    int nResult;
    int nCalls;  // MEMERASE calls
  };
  // A run ends with the block that takes it past 512 KiB: 129 * 4096 = 528384, and 9 * 64 KiB =
  // 576 KiB. 1024 blocks make seven runs of 129 and one of 121; 64 blocks make seven of 9 and one
  // of 1. In the third case the runs start at blocks 0, 129 and 258, so block 300 fails the third
  // call, and the retry takes blocks 258 to 300 singly, 43 more calls.
  const Case aCases[] = {
      {4096, -1, 0, 8},                   // 1024 blocks, runs of 129 (a pause after each)
      {64 * 1024, -1, 0, 8},              // 64 blocks, runs of 9
      {4096, 300 * 4096, -1, 3 + 43},     // third run fails: its blocks again one by one to block 300
      {64 * 1024, 9 * 64 * 1024, -1, 3},  // the second run's first block: the run, then that block alone
  };
  Take();
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.uEraseSize);
    SCOPED_TRACE(c.nFailAt);
    // Constructing f2 makes it the current fake in place of the fixture's, and its destructor
    // leaves none current. A test that uses such inner fakes must therefore not write through
    // `fake` afterwards.
    FakeFlash f2;
    f2.AddMtd(3, MTD_NORFLASH, 4 << 20, c.uEraseSize, 1);
    f2.nFailEraseOffset = c.nFailAt;
    testing::internal::CaptureStdout();
    FlashCheck tCheck{};
    Bytes aImage = Pattern(100000, 30);
    int nRet = WriteIndex(GetParam(), 3, aImage, 0, 0, &tCheck);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(nRet, c.nResult);
    EXPECT_EQ(f2.nEraseCalls, c.nCalls);
    if (c.nFailAt < 0) {
      EXPECT_EQ(f2.aErased.size(), (size_t)((4 << 20) / c.uEraseSize)) << "every block erased once";
      EXPECT_TRUE(std::equal(aImage.begin(), aImage.end(), f2.Data("/dev/mtd3").begin()));
    } else {
      char szFault[96];
      snprintf(szFault, sizeof(szFault), "erasing /dev/mtd3 at offset 0x%llx failed: ", (long long)c.nFailAt);
      // rfind with position 0 tests for a prefix. The offset must be that of the failing block,
      // not of the run it was in; the error text behind the colon is left open.
      EXPECT_EQ(std::string(tCheck.szFault).rfind(szFault, 0), 0u) << tCheck.szFault;
      EXPECT_EQ(f2.nWrites, 0);
    }
  }
}

TEST_P(MtdWriterTest, NandShortImageFillsOnePagePaddedWithFF) {
  fake.AddNand(1, 4);
  Bytes aImage = Pattern(1000, 3);
  ASSERT_EQ(WriteIndex(GetParam(), 1, aImage), 0);
  // The padding cannot be seen in the content, since 0xFF is also what an erased page holds. The
  // size of the single write shows that a whole page was sent.
  EXPECT_EQ(fake.aWriteSizes, (std::vector<size_t>{kPage}));
  EXPECT_EQ(fake.Data("/dev/mtd1"), NandwriteResult(4, {}, aImage));
  EXPECT_EQ(g_tFlashProgress.bNand.load(), 1);
  ExpectIdle();
}

TEST_P(MtdWriterTest, NandBadBlocksSkippedByEraseAndWrite) {
  FakeFlash::Device& d = fake.AddNand(1, 16);
  d.aBadBlocks = {3, 5};
  Bytes aImage = Pattern(4 * kBlock + 12345, 4);  // 4.1 blocks: ends in block 6
  ASSERT_EQ(WriteIndex(GetParam(), 1, aImage), 0);
  // The good blocks in order are 0, 1, 2, 4 and 6, so block 4 holds the fourth share of the image
  // and block 6 the last 12345 bytes. Blocks 3 and 5 must still hold their 0x00 fill.
  EXPECT_EQ(fake.Data("/dev/mtd1"), NandwriteResult(16, d.aBadBlocks, aImage));
  EXPECT_EQ(fake.aErased.size(), 14u);
  std::string sOut = Take();
  (void)sOut;
  ExpectIdle();
}

// A page that fails to program: its block is marked bad and the block's
// share of the image goes again, from its first page, into the next good
// block, so the result is what writing around a block bad from the start gives.
TEST_P(MtdWriterTest, NandWriteFailureMarksBlockBadAndRedoesItInNextGoodBlock) {
  struct Case {
    const char* pszName;
    std::set<uint32_t> aBadBefore;
    int64_t nFailAt;  // device offset whose first write fails
  };
  // The image takes three blocks and 7 pages, the last page 100 bytes short, so an undisturbed
  // write ends at page 6 of block 3. In the fourth case block 2 fails and block 3 is already bad,
  // so the share moves on to block 4 and the tail to block 5. The last case uses mtd1, where block
  // 0 may be marked like any other; on mtd0 it may not, as a later test shows.
  const Case aCases[] = {
      {"third page of block 1", {}, kBlock + 2 * kPage},
      {"first page of block 2", {}, 2 * kBlock},
      {"last page of the image's last block", {}, 3 * kBlock + 6 * kPage},
      {"block before a bad one", {3}, 2 * kBlock + 5 * kPage},
      {"block 0 of a later partition", {}, 0},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    FakeFlash f2;  // a fresh chip per case
    FakeFlash::Device& d = f2.AddNand(1, 12);
    d.aBadBlocks = c.aBadBefore;
    // The switch clears itself after one failure, so the retry in the next good block meets no
    // further fault.
    f2.nFailWriteOffset = c.nFailAt;
    Bytes aImage = Pattern(3 * kBlock + 7 * kPage - 100, 5);
    ASSERT_EQ(WriteIndex(GetParam(), 1, aImage), 0);
    std::set<uint32_t> aBadAfter = c.aBadBefore;
    aBadAfter.insert((uint32_t)(c.nFailAt / kBlock));
    // Division and multiplication round down to the block start: page 5 of block 2 is offset
    // 272384, which gives 2 * 131072 = 262144. Exactly one block may be marked.
    EXPECT_EQ(f2.aMarkedBad, (std::vector<int64_t>{c.nFailAt / kBlock * kBlock}));
    Bytes aExpect = NandwriteResult(12, aBadAfter, aImage);
    // The failed block keeps what it took before the failure; only the others are compared.
    Bytes aDev = f2.Data("/dev/mtd1");
    const size_t nFailBlock = (size_t)(c.nFailAt / kBlock) * kBlock;
    std::copy(aDev.begin() + (long)nFailBlock, aDev.begin() + (long)(nFailBlock + kBlock),
              aExpect.begin() + (long)nFailBlock);
    EXPECT_EQ(aDev, aExpect);
    EXPECT_TRUE(f2.fds.empty());
  }
  EXPECT_NE(Take().find("Marking block at "), std::string::npos);
}

TEST_P(MtdWriterTest, NandWriteFailureFailsWhenBlockCannotBeMarked) {
  fake.AddNand(1, 8);
  fake.nFailWriteOffset = kBlock + kPage;
  fake.bRefuseSetBad = true;
  EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(2 * kBlock, 6)), -1);
  std::string sOut = Take();
  // The message names the page that failed, 0x20000 + 0x800 = 0x20800, rather than the start of
  // its block.
  EXPECT_NE(sOut.find("Marking block at 00020800 bad\n"), std::string::npos);
  EXPECT_NE(sOut.find("MEMSETBADBLOCK\n"), std::string::npos);
  ExpectIdle();
}

// Block 0 of mtd0 is the exception to marking and moving on: the write fails and the block keeps
// its good mark. The same fault in block 0 of mtd1 is recovered from in the case table above.
TEST_P(MtdWriterTest, NandFailureInFirstBlockOfMtd0FailsWithoutMarking) {
  fake.AddNand(0, 8);
  fake.nFailWriteOffset = kPage;
  EXPECT_EQ(WriteIndex(GetParam(), 0, Pattern(kBlock, 7)), -1);
  EXPECT_TRUE(fake.aMarkedBad.empty());
  ExpectIdle();
}

TEST_P(MtdWriterTest, NandRunsOutOfGoodBlocks) {
  FakeFlash::Device& d = fake.AddNand(1, 4);
  d.aBadBlocks = {1};
  // The image is smaller than the four-block device, so it passes the size check. It is one byte
  // more than the three good blocks hold, so the shortage comes up only during the write.
  EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(3 * kBlock + 1, 8)), -1);
  EXPECT_NE(Take().find("Data was only partially written due to error\n"), std::string::npos);
  ExpectIdle();
}

TEST_P(MtdWriterTest, NorWriteFailureFails) {
  fake.AddMtd(3, MTD_NORFLASH, 4 << 20, 4096, 1);
  // The second write is the second 1 MiB unit, which gives the range 0x00100000-0x00200000 in the
  // message.
  fake.nFailWriteNo = 2;
  EXPECT_EQ(WriteIndex(GetParam(), 3, Pattern(3 << 20, 9)), -1);
  std::string sOut = Take();
  // The memory form's message is matched with its bracketed prefix, the stream form's only from
  // the text both share.
  if (GetParam() == Form::kMemory) {
    EXPECT_NE(sOut.find("[Kelu_update_Flash_WriteMtd.848]While writing data to 0x00100000-0x00200000 on /dev/mtd3\n"),
              std::string::npos)
        << sOut;
  } else {
    EXPECT_NE(sOut.find("While writing data to 0x00100000-0x00200000 on /dev/mtd3\n"), std::string::npos) << sOut;
  }
  EXPECT_TRUE(fake.aMarkedBad.empty());
  ExpectIdle();
}

// The fake stores half of the 1 MiB unit and returns 524288. The writer must take a short count as
// a failure and not send the rest in a second write.
TEST_P(MtdWriterTest, ShortWriteOnNorFails) {
  fake.AddMtd(3, MTD_NORFLASH, 4 << 20, 4096, 1);
  fake.nShortWriteNo = 1;
  EXPECT_EQ(WriteIndex(GetParam(), 3, Pattern(1 << 20, 10)), -1);
  EXPECT_NE(Take().find("Short write count returned while writing to x00000000-0x00100000 on /dev/mtd3: "
                        "524288/1048576 bytes written to flash"),
            std::string::npos);
  ExpectIdle();
}

TEST_P(MtdWriterTest, EraseAndBadBlockQueryFailuresFail) {
  fake.AddNand(1, 8);
  // The image needs block 0 only, but the whole partition is erased first, so a fault in block 2
  // still stops the write before any page is programmed.
  fake.nFailEraseOffset = 2 * kBlock;
  EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(kBlock, 11)), -1);
  EXPECT_EQ(fake.nWrites, 0);
  // The erase fault is taken away so that the second failure can come only from the bad block
  // query. Both calls print into the same capture, which is read once below.
  fake.nFailEraseOffset = -1;
  fake.bFailGetBad = true;
  EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(kBlock, 11)), -1);
  std::string sOut = Take();
  if (GetParam() == Form::kMemory) {
    EXPECT_NE(sOut.find("[Kelu_update_Flash_WriteMtd.699]While erasing blocks 0x00040000-0x00060000 on /dev/mtd1: "),
              std::string::npos)
        << sOut;
  }
  ExpectIdle();
}

TEST_P(MtdWriterTest, SizeAndAlignmentLimits) {
  struct Case {
    uint32_t uImage, uStart, uErase;
    int nResult;
    const char* pszMessage;
  };
  Take();  // each case captures its own output
  const uint32_t uDev = 8 * kBlock;
  // The device is 1048576 bytes. A full-size image just fits; from block 1 the limit is 917504, so
  // 917505 is refused. A start of 2048 and an erase length of 133120 are inside the device but not
  // multiples of the block size, and are refused with the same "won't fit" wording. An erase
  // length of 0 stands for the whole partition, as in the other tests.
  const Case aCases[] = {
      {uDev, 0, 0, 0, nullptr},
      {uDev + 1, 0, 0, -1, "Size 1048577 won't fit into /dev/mtd1 : device size = 1048576\n"},
      {kBlock, kPage, 0, -1, "Start pos 2048 won't fit into /dev/mtd1 : device size = 1048576\n"},
      {uDev - kBlock + 1, kBlock, 0, -1, "Size 917505 won't fit into /dev/mtd1 : device size = 1048576\n"},
      {kBlock, 0, kBlock + kPage, -1, "Erase pos 133120 won't fit into /dev/mtd1 : device size = 1048576\n"},
      {kBlock, kBlock, 2 * kBlock, 0, nullptr},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.uImage);
    FakeFlash f2;
    f2.AddNand(1, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(c.uImage, 12), c.uStart, c.uErase), c.nResult);
    std::string sOut = testing::internal::GetCapturedStdout();
    if (c.pszMessage != nullptr) {
      EXPECT_NE(sOut.find(c.pszMessage), std::string::npos) << sOut;
      // A refusal must come before the first erase, so that the old content of the partition
      // survives a wrong size.
      EXPECT_EQ(f2.nWrites + (int)f2.aErased.size(), 0);
    }
    if (c.uErase != 0 && c.nResult == 0) {
      // With an erase length given, only that range is erased: two blocks from the start position,
      // although the image fills just one. Block 0 and the blocks behind stay as they were.
      EXPECT_EQ(f2.aErased, (std::vector<uint32_t>{kBlock, 2 * kBlock}));
      EXPECT_EQ(f2.aWriteOffsets.front(), (int64_t)kBlock);
    }
  }
}

TEST_P(MtdWriterTest, RefusesDevicesThatAreNeitherNorNorNand) {
  // The fake answers the info request for this device as for any other, so only its type can be
  // the ground for the refusal.
  fake.AddMtd(1, MTD_RAM, 1 << 20, 4096, 1);
  EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(100, 13)), -1);
  EXPECT_NE(Take().find("This doesn't seem to be a valid MTD flash device :/dev/mtd1 type = 1 ret = 0\n"),
            std::string::npos);
  EXPECT_EQ(fake.nWrites, 0);
  ExpectIdle();
}

TEST_P(MtdWriterTest, MissingDeviceFailsWithOpenMessage) {
  EXPECT_EQ(WriteIndex(GetParam(), 4, Pattern(100, 14)), -1);
  EXPECT_NE(Take().find("Device open err : device = /dev/mtd4, ret = -1"), std::string::npos);
  ExpectIdle();
}

// A length of 0 counts as success and still erases the partition. The data pointer of an empty
// vector may be null, so the memory form must not depend on it here.
TEST_P(MtdWriterTest, EmptyImageErasesAndWritesNothing) {
  fake.AddNand(1, 4);
  EXPECT_EQ(WriteIndex(GetParam(), 1, Bytes()), 0);
  EXPECT_NE(Take().find("No data to Write"), std::string::npos);
  EXPECT_EQ(fake.aErased.size(), 4u);
  EXPECT_EQ(fake.nWrites, 0);
  ExpectIdle();
}

TEST_P(MtdWriterTest, SecondWriteWhileOneRunsIsRefused) {
  fake.AddNand(1, 4);
  fake.AddNand(2, 4);
  int nInner = 1;
  std::vector<int> aStates;
  // The hook starts a second write on the same thread from inside the first one's write call. The
  // guard must therefore refuse at once; waiting for the first write would never end. nInner turns
  // from 1 to -1 at the first call, so the attempt is made once.
  fake.onWrite = [&] {
    aStates.push_back(g_tFlashProgress.nState.load());
    if (nInner == 1) nInner = WriteIndex(GetParam(), 2, Pattern(100, 15));
  };
  EXPECT_EQ(WriteIndex(GetParam(), 1, Pattern(3 * kPage, 16)), 0);
  EXPECT_EQ(nInner, -1);
  EXPECT_NE(Take().find("Writing now!"), std::string::npos);
  // Three pages make three write calls. The state is still WRITING at the second and third, so the
  // refused call did not reset the record.
  EXPECT_EQ(aStates, (std::vector<int>(3, FLASH_STATE_WRITING)));
  // The refused call left the running write's guard alone; a later write works.
  EXPECT_EQ(std::count(fake.aOpened.begin(), fake.aOpened.end(), "/dev/mtd2"), 0);
  fake.onWrite = nullptr;
  EXPECT_EQ(WriteIndex(GetParam(), 2, Pattern(100, 15)), 0);
  ExpectIdle();
}

// Every write reads its range back. A write that did not stick (reported
// whole, stored nowhere; or a byte that changed under the writer) fails,
// naming the device and the first offset that differs, on NOR and on NAND
// around bad blocks alike; an image that reads back whole passes.
TEST_P(MtdWriterTest, AWriteThatDidNotStickFailsNamingDeviceAndOffset) {
  struct Case {
    const char* pszName;
    bool bNand;
    std::set<uint32_t> aBad;
    int nLostWriteNo;
    int64_t nFlipOffset;
    const char* pszFault;  // "" for a write that reads back whole
  };
  // With blocks 1 and 2 bad, writes 1 to 64 fill block 0 and write 70 is page 5 of block 3:
  // 0x60000 + 5 * 0x800 = 0x62800. The offsets are the device's, not the image's: with block 1
  // bad, device offset 0x40005 holds image byte 0x20005.
  const Case aCases[] = {
      {"NOR, whole", false, {}, 0, -1, ""},
      {"NOR, second unit lost",
       false,
       {},
       2,
       -1,
       "/dev/mtd3 does not read back what was written: first difference at offset 0x100000"},
      {"NOR, one byte changed",
       false,
       {},
       0,
       0x123457,
       "/dev/mtd3 does not read back what was written: first difference at offset 0x123457"},
      {"NAND around bad blocks, whole", true, {1, 2}, 0, -1, ""},
      {"NAND, a page lost after the bad blocks",
       true,
       {1, 2},
       70,
       -1,
       "/dev/mtd3 does not read back what was written: first difference at offset 0x62800"},
      {"NAND, one byte changed behind a bad block",
       true,
       {1},
       0,
       2 * kBlock + 5,
       "/dev/mtd3 does not read back what was written: first difference at offset 0x40005"},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszName);
    FakeFlash f2;
    FakeFlash::Device& d = c.bNand ? f2.AddNand(3, 16) : f2.AddMtd(3, MTD_NORFLASH, 4 << 20, 4096, 1);
    d.aBadBlocks = c.aBad;
    f2.nLostWriteNo = c.nLostWriteNo;
    f2.nFlipOffset = c.nFlipOffset;
    FlashCheck tCheck = {};
    // A lost unit reads back as 0xFF, so the first difference falls on its first byte only if the
    // image does not hold 0xFF there. Another seed or size can move the expected offsets.
    const Bytes aImage = Pattern(c.bNand ? 3 * kBlock + 100 : (2 << 20) + 999, 40);
    const int nRet = WriteIndex(GetParam(), 3, aImage, 0, 0, &tCheck);
    EXPECT_GT(f2.nReads, 0) << "the range is read back";
    EXPECT_EQ(nRet, c.pszFault[0] == '\0' ? 0 : -1);
    EXPECT_STREQ(tCheck.szFault, c.pszFault);
    EXPECT_TRUE(f2.fds.empty());
  }
  const std::string sOut = Take();
  EXPECT_NE(sOut.find("read-back of /dev/mtd3 differs at offset 0x123457 (image byte 0x123457)"), std::string::npos)
      << sOut;
}

// The digest a caller expects: a package item's, which covers a named
// item's name before its image. A write whose image is not the one the
// digest names fails even though it reads back as written.
TEST_P(MtdWriterTest, ReadBackIsComparedWithTheDigestTheCallerGives) {
  fake.AddMtd(3, MTD_NORFLASH, 1 << 20, 4096, 1);
  const Bytes aImage = Pattern(300000, 41);
  // The name's terminating zero is part of what the digest covers, so it is appended as a
  // character; inside the literal it would end the string. The length passed on is 7, not 6.
  const std::string sName = std::string("kernel") + '\0';
  Bytes aItem(sName.begin(), sName.end());
  aItem.insert(aItem.end(), aImage.begin(), aImage.end());
  unsigned char aItemMd5[16], aImageMd5[16];
  Common_Md5_Data(aItem.data(), (int)aItem.size(), aItemMd5, nullptr);
  Common_Md5_Data(aImage.data(), (int)aImage.size(), aImageMd5, nullptr);
  FlashCheck tCheck = {aItemMd5, (const unsigned char*)sName.data(), (uint32_t)sName.size(), {0}};
  // The three writes go to the same partition without a new fake, which works because each one
  // erases it first.
  EXPECT_EQ(WriteIndex(GetParam(), 3, aImage, 0, 0, &tCheck), 0) << tCheck.szFault;
  FlashCheck tPlain = {aImageMd5, nullptr, 0, {0}};
  EXPECT_EQ(WriteIndex(GetParam(), 3, aImage, 0, 0, &tPlain), 0) << tPlain.szFault;
  // The item's digest without its name is another image's.
  FlashCheck tWrong = {aItemMd5, nullptr, 0, {0}};
  // The flash holds exactly the bytes given, so the plain read-back passes and only the digest
  // over 300000 bytes, without the 7 name bytes, differs.
  EXPECT_EQ(WriteIndex(GetParam(), 3, aImage, 0, 0, &tWrong), -1);
  EXPECT_NE(std::string(tWrong.szFault).find("/dev/mtd3 holds an image whose MD5"), std::string::npos)
      << tWrong.szFault;
  ExpectIdle();
}

TEST(MtdWriterFile, ShortPackageStreamFails) {
  FakeFlash fake;
  fake.AddNand(1, 4);
  FILE* pFile = tmpfile();
  ASSERT_NE(pFile, nullptr);
  Bytes aImage = Pattern(3 * kPage, 17);
  fwrite(aImage.data(), 1, aImage.size(), pFile);
  rewind(pFile);
  testing::internal::CaptureStdout();
  // The stream holds three pages and four are asked for.
  EXPECT_EQ(Kelu_update_Flash_WriteFileMtd(1, pFile, 4 * kPage, 0, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ReadFile err"), std::string::npos);
  fclose(pFile);
  // The stream is read as the write goes along, so the three pages that could be read are already
  // in flash when the read fails. A short package is not noticed beforehand.
  EXPECT_EQ(fake.nWrites, 3);
}

// "/proc/mtd" as the NOR camera lists it.
constexpr const char* kProcMtd =
    "dev:    size   erasesize  name\n"
    "mtd0: 04000000 00001000 \"bmc\"\n"
    "mtd1: 04000000 00001000 \"pnor\"\n"
    "mtd2: 00080000 00001000 \"uboot\"\n"
    "mtd3: 00400000 00001000 \"kernel\"\n"
    "mtd4: 01800000 00001000 \"rootfs\"\n"
    "mtd5: 00100000 00001000 \"factory\"\n"
    "mtd6: 00100000 00001000 \"kernel\"\n"
    "mtd8: 00200000 00020000 \"NAND simulator partition 1\"\n";

TEST(MtdLookup, FindsPartitionByExactName) {
  FakeFlash fake;
  fake.SetText("/proc/mtd", kProcMtd);
  // The name must match in full and in case, and is compared as plain text, so quotes, pipes and
  // pattern characters have no special meaning. The result can be above 5: the lookup finds mtd8,
  // and the index limit belongs to the write calls.
  const struct {
    const char* pszName;
    int nIndex;
  } aCases[] = {
      {"kernel", 3},  // the first of two lines wins
      {"factory", 5},
      {"actory", -1},
      {"ker", -1},
      {"Kernel", -1},
      {"mtd3", -1},
      {"", -1},
      {nullptr, -1},
      {"NAND simulator partition 1", 8},
      {"kernel\" | rm -rf / #", -1},
      {"$(reboot)", -1},
      {".*", -1},
  };
  for (const auto& c : aCases) {
    EXPECT_EQ(Flash_GetMtdIndex(c.pszName), c.nIndex) << (c.pszName ? c.pszName : "(null)");
  }
  fake.devices.erase("/proc/mtd");
  EXPECT_EQ(Flash_GetMtdIndex("kernel"), -1);
}

TEST(MtdLookup, NamedWriteNeverReachesFactoryPartition) {
  FakeFlash fake;
  fake.SetText("/proc/mtd", kProcMtd);
  fake.AddMtd(5, MTD_NORFLASH, 1 << 20, 4096, 1);
  fake.AddMtd(3, MTD_NORFLASH, 4 << 20, 4096, 1);
  Bytes aImage = Pattern(5000, 18);
  testing::internal::CaptureStdout();
  // "factory" is in the table and its device exists, so it could be written but for the refusal.
  // The other spellings are near misses that must not resolve to it.
  for (const char* pszName : {"factory", "Factory", "FACTORY", "actory", "factor", "nosuch", ""}) {
    EXPECT_EQ(Flash_WriteMtd(pszName, aImage.data(), (uint32_t)aImage.size(), 0, 0), -1) << pszName;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(fake.aOpened.begin(), fake.aOpened.end(), "/dev/mtd5"), 0);
  // Still the 0x00 fill: an erase alone would have left 0xFF.
  EXPECT_TRUE(
      std::all_of(fake.Data("/dev/mtd5").begin(), fake.Data("/dev/mtd5").end(), [](uint8_t b) { return b == 0; }));

  // A table that lists the factory partition under a second name too.
  fake.SetText("/proc/mtd", std::string(kProcMtd) + "mtd5: 00100000 00001000 \"spare\"\n");
  testing::internal::CaptureStdout();
  // The name given is harmless in itself; the refusal has to come from the partition it leads to,
  // since the table also lists mtd5 as "factory".
  EXPECT_EQ(Flash_WriteMtd("spare", aImage.data(), (uint32_t)aImage.size(), 0, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("factory partition"), std::string::npos);
  EXPECT_EQ(std::count(fake.aOpened.begin(), fake.aOpened.end(), "/dev/mtd5"), 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(Flash_WriteMtd("kernel", aImage.data(), (uint32_t)aImage.size(), 0, 0), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::equal(aImage.begin(), aImage.end(), fake.Data("/dev/mtd3").begin()));

  FILE* pFile = tmpfile();
  ASSERT_NE(pFile, nullptr);
  fwrite(aImage.data(), 1, aImage.size(), pFile);
  rewind(pFile);
  testing::internal::CaptureStdout();
  EXPECT_EQ(Flash_WriteFileMtd("actory", pFile, (uint32_t)aImage.size(), 0, 0), -1);
  EXPECT_EQ(Flash_WriteFileMtd("uboot", pFile, (uint32_t)aImage.size(), 0, 0), -1);  // no /dev/mtd2
  // Works without another rewind only if the two failed calls took nothing from the stream.
  EXPECT_EQ(Flash_WriteFileMtd("kernel", pFile, (uint32_t)aImage.size(), 0, 0), 0);
  testing::internal::GetCapturedStdout();
  fclose(pFile);
}

// Only mtd0 decides: a NAND at mtd1 does not count, and a missing mtd0 gives 0, the same answer as
// NOR. Each fake has its own scope because only one can be current at a time.
TEST(MtdProbe, NandWhenMtd0IsNand) {
  {
    FakeFlash fake;
    fake.AddNand(0, 4);
    EXPECT_EQ(Flash_IsNand(), 1);
    EXPECT_TRUE(fake.fds.empty());
  }
  {
    FakeFlash fake;
    fake.AddMtd(0, MTD_NORFLASH, 1 << 20, 4096, 1);
    fake.AddNand(1, 4);
    EXPECT_EQ(Flash_IsNand(), 0);
  }
  {
    FakeFlash fake;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Flash_IsNand(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Device open err : device = /dev/mtd0, ret = -1"),
              std::string::npos);
  }
}

class ProgressTest : public ::testing::Test {
 protected:
  // Fills the record directly, as if a writer had got that far, so states can be tested that a
  // real write passes through too quickly to catch.
  void Set(int32_t nState, int32_t bNand, uint32_t uWritten, uint32_t uTotal, uint32_t uErased = 0,
           uint32_t uBlocks = 0) {
    g_tFlashProgress.nState = nState;
    g_tFlashProgress.bNand = bNand;
    g_tFlashProgress.uWritten = uWritten;
    g_tFlashProgress.uTotal = uTotal;
    g_tFlashProgress.uErased = uErased;
    g_tFlashProgress.uEraseBlocks = uBlocks;
  }
  // The record outlives the test, so it goes back to idle before another test starts a write.
  void TearDown() override { Set(FLASH_STATE_IDLE, 0, 0, 0); }
};

TEST_F(ProgressTest, StageAndPercentFromRecord) {
  const uint32_t k100M = 100u << 20;
  const struct {
    int32_t nState, bNand;
    uint32_t uWritten, uTotal, uErased, uBlocks;
    int nResult, nStage, nPercent;
  } aCases[] = {
      {FLASH_STATE_IDLE, 0, 0, 0, 0, 0, 0, 0, 100},
      {FLASH_STATE_OPENING, 0, 0, 0, 0, 0, 0, 1, 0},
      {FLASH_STATE_ERASING, 0, 0, 0, 3, 12, 0, 2, 25},
      {FLASH_STATE_ERASING, 0, 0, 0, 0, 0, -1, 0, 0},
      {FLASH_STATE_WRITING, 0, 1, 4, 0, 0, 0, 3, 25},
      {FLASH_STATE_WRITING, 0, k100M / 2, k100M, 0, 0, 0, 3, 50},  // 32-bit products would wrap here
      {FLASH_STATE_WRITING, 0, 0xF0000000u, 0xF0000000u, 0, 0, 0, 3, 100},
      {FLASH_STATE_WRITING, 0, 5, 0, 0, 0, -1, 0, 0},
      {FLASH_STATE_CLOSING, 0, 4, 4, 0, 0, 0, 4, 0},
      {FLASH_STATE_IDLE, 1, 0, 0, 0, 0, 0, 0, 100},
      {FLASH_STATE_WRITING, 1, k100M / 10 * 1, k100M, 0, 0, 0, 2, 33},
      {FLASH_STATE_WRITING, 1, k100M / 2, k100M, 0, 0, 0, 3, 28},
      {FLASH_STATE_WRITING, 1, k100M, k100M, 0, 0, 0, 4, 0},
      {FLASH_STATE_ERASING, 1, 0, 0, 1, 2, -1, 0, 0},
  };
  testing::internal::CaptureStdout();
  for (const auto& c : aCases) {
    Set(c.nState, c.bNand, c.uWritten, c.uTotal, c.uErased, c.uBlocks);
    int nStage = 0, nPercent = 0;
    int nResult = Flash_GetProgress(&nStage, &nPercent);
    SCOPED_TRACE(testing::Message() << "state " << c.nState << " nand " << c.bNand << " " << c.uWritten << "/"
                                    << c.uTotal);
    EXPECT_EQ(nResult, c.nResult);
    // After a -1 the two outputs are not looked at; the zeros in those rows are fillers.
    if (nResult == 0) {
      EXPECT_EQ(nStage, c.nStage);
      EXPECT_EQ(nPercent, c.nPercent);
    }
  }
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("Erase err : blocks is null"), std::string::npos);
  EXPECT_NE(sOut.find("Write err : totalsize is null"), std::string::npos);
}

TEST(MtdWriterProgress, WriteReportsItsShareAsItGoes) {
  FakeFlash fake;
  fake.AddMtd(2, MTD_NORFLASH, 8 << 20, 64 * 1024, 1);
  std::vector<int> aPercent;
  fake.onWrite = [&] {
    int nStage = 0, nPercent = 0;
    ASSERT_EQ(Flash_GetProgress(&nStage, &nPercent), 0);
    EXPECT_EQ(nStage, FLASH_STATE_WRITING);
    aPercent.push_back(nPercent);
  };
  Bytes aImage = Pattern(4 << 20, 19);
  testing::internal::CaptureStdout();
  ASSERT_EQ(Kelu_update_Flash_WriteMtd(2, aImage.data(), (uint32_t)aImage.size(), 0, 0), 0);
  testing::internal::GetCapturedStdout();
  // The hook runs before each of the four 1 MiB units is stored, so the first value is 0 and 100
  // is not seen while writing. The share is of the 4 MiB image, not of the 8 MiB partition.
  EXPECT_EQ(aPercent, (std::vector<int>{0, 25, 50, 75}));
  int nStage = -1, nPercent = -1;
  EXPECT_EQ(Flash_GetProgress(&nStage, &nPercent), 0);
  EXPECT_EQ(nStage, 0);
  EXPECT_EQ(nPercent, 100);
}

}  // namespace

namespace {

// The replacement sleep is a plain function and cannot capture a local, so it records into this
// global, which the test clears first. It returns at once, so no real time passes.
std::vector<uint64_t> g_aPausesUs;
int static_RecordUsleep(uint64_t uUs) {
  g_aPausesUs.push_back(uUs);
  return 0;
}

// 10 ms after each stretch of more than 512 KiB erased or written.
TEST(MtdWriterPacing, PausesAfterEachHalfMebibyteErasedAndWritten) {
  FakeFlash fake;
  fake.AddMtd(2, MTD_NORFLASH, 4 << 20, 64 * 1024, 1);
  // Copies the clock table and changes only the sleep, so the other clock calls keep working.
  Common_ClockOs tClock = *Common_Clock_SetOs(nullptr);
  tClock.pfnUsleep = static_RecordUsleep;
  const Common_ClockOs* pPrev = Common_Clock_SetOs(&tClock);
  g_aPausesUs.clear();
  size_t nPausesAtFirstWrite = 0;
  fake.onWrite = [&] {
    // Zero doubles as "not set yet". That holds because the erase has already paused several times
    // before the first write.
    if (nPausesAtFirstWrite == 0) nPausesAtFirstWrite = g_aPausesUs.size();
  };
  Bytes aImage = Pattern(4 << 20, 20);
  testing::internal::CaptureStdout();
  int nRet = Kelu_update_Flash_WriteMtd(2, aImage.data(), (uint32_t)aImage.size(), 0, 0);
  testing::internal::GetCapturedStdout();
  // Put back before the assertion below, which could leave the test while the clock still pointed
  // at the local table.
  Common_Clock_SetOs(pPrev);
  ASSERT_EQ(nRet, 0);
  // Seven groups of nine make 63 blocks; the last block alone stays under the 512 KiB threshold
  // and brings no pause. Each 1 MiB unit is over it by itself, so all four writes are followed by
  // one, the last included.
  EXPECT_EQ(nPausesAtFirstWrite, 7u) << "64 blocks of 64 KiB: a pause after every 9th";
  EXPECT_EQ(g_aPausesUs.size(), 7u + 4u) << "and one after each 1 MiB unit";
  EXPECT_TRUE(std::all_of(g_aPausesUs.begin(), g_aPausesUs.end(), [](uint64_t u) { return u == kFlashPauseUs; }));
}

// Status requests read the record from another thread while the write runs.
TEST(MtdWriterProgress, ReadableFromAnotherThreadDuringWrite) {
  FakeFlash fake;
  fake.AddMtd(2, MTD_NORFLASH, 8 << 20, 64 * 1024, 1);
  std::atomic<bool> bDone{false};
  // Only the reader touches this until the join, so it needs no lock. It keeps changes only, or
  // the tight loop would fill it with repeats.
  std::vector<std::pair<int, int>> aSeen;
  std::thread tReader([&] {
    while (!bDone.load()) {
      int nStage = 0, nPercent = 0;
      if (Flash_GetProgress(&nStage, &nPercent) == 0 &&
          (aSeen.empty() || aSeen.back() != std::make_pair(nStage, nPercent))) {
        aSeen.emplace_back(nStage, nPercent);
      }
    }
  });
  Bytes aImage = Pattern(8 << 20, 21);
  testing::internal::CaptureStdout();
  // The clock is not replaced here, so the writer's real pauses give the reader time to see both
  // the erasing and the writing stage.
  int nRet = Kelu_update_Flash_WriteMtd(2, aImage.data(), (uint32_t)aImage.size(), 0, 0);
  // Set before the join, or the reader would never leave its loop. No assertion may return from
  // the test before the join, since destroying a running std::thread ends the process.
  bDone = true;
  tReader.join();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(nRet, 0);
  EXPECT_TRUE(std::any_of(aSeen.begin(), aSeen.end(), [](const auto& t) { return t.first == FLASH_STATE_ERASING; }));
  EXPECT_TRUE(std::any_of(aSeen.begin(), aSeen.end(), [](const auto& t) { return t.first == FLASH_STATE_WRITING; }));
  // Only the ranges are checked, for every pair the reader saw, so a value out of bounds at a
  // change of stage would show.
  for (const auto& tSeen : aSeen) {
    EXPECT_GE(tSeen.first, FLASH_STATE_IDLE);
    EXPECT_LE(tSeen.first, FLASH_STATE_CLOSING);
    EXPECT_GE(tSeen.second, 0);
    EXPECT_LE(tSeen.second, 100);
  }
}

}  // namespace
