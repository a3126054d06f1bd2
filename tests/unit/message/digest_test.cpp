// Published vectors and the contract of the digest operations.
#include "message/digest.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "tests/support/deadline.h"
#include "tests/unit/message/digest_test_util.h"

using digest_test::AllOps;
using digest_test::DataHex;
using digest_test::DigestOps;
using digest_test::Ops;
using digest_test::StreamHex;

namespace {

struct Vector {
  const char* pszSource;
  const char* pszAlgo;
  std::string sKey;
  std::string sMessage;
  const char* pszHex;  // a prefix when the source gives a truncated output
};

std::string Repeat(const std::string& s, size_t n) {
  std::string sOut;
  for (size_t i = 0; i < n; i++) sOut += s;
  return sOut;
}

std::string Bytes(unsigned char c, size_t n) { return std::string(n, static_cast<char>(c)); }

std::string Counting(unsigned char cFirst, unsigned char cLast) {
  std::string sOut;
  for (int c = cFirst; c <= cLast; c++) sOut += static_cast<char>(c);
  return sOut;
}

const std::string kMsg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kHugeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";

const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> kVectors = {
      // RFC 1321, appendix A.5 (test suite).
      {"RFC 1321 A.5", "md5", "", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"RFC 1321 A.5", "md5", "", "a", "0cc175b9c0f1b6a831c399e269772661"},
      {"RFC 1321 A.5", "md5", "", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"RFC 1321 A.5", "md5", "", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"RFC 1321 A.5", "md5", "", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"RFC 1321 A.5", "md5", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"RFC 1321 A.5", "md5", "", Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180 examples (one-block, two-block and one-million-'a' messages).
      {"FIPS 180 SHA-1 example", "sha1", "", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"FIPS 180 SHA-1 example", "sha1", "", kMsg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"FIPS 180 SHA-1 example", "sha1", "", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"FIPS 180 SHA-256 example", "sha256", "", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"FIPS 180 SHA-256 example", "sha256", "", kMsg448,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"FIPS 180 SHA-256 example", "sha256", "", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // RFC 2202, section 3 (HMAC-SHA1 test cases 1 to 7).
      {"RFC 2202 case 1", "hmac-sha1", Bytes(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 case 2", "hmac-sha1", "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC 2202 case 3", "hmac-sha1", Bytes(0xaa, 20), Bytes(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"RFC 2202 case 4", "hmac-sha1", Counting(0x01, 0x19), Bytes(0xcd, 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"RFC 2202 case 5", "hmac-sha1", Bytes(0x0c, 20), "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"RFC 2202 case 6", "hmac-sha1", Bytes(0xaa, 80), kHugeKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"RFC 2202 case 7", "hmac-sha1", Bytes(0xaa, 80),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      // RFC 4231, section 4 (HMAC-SHA-256 of test cases 1 to 7; case 5 is truncated to 128 bits).
      {"RFC 4231 case 1", "hmac-sha256", Bytes(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "hmac-sha256", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", "hmac-sha256", Bytes(0xaa, 20), Bytes(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4", "hmac-sha256", Counting(0x01, 0x19), Bytes(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 5", "hmac-sha256", Bytes(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"RFC 4231 case 6", "hmac-sha256", Bytes(0xaa, 131), kHugeKeyData,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7", "hmac-sha256", Bytes(0xaa, 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  return kVectors;
}

TEST(Digest, PublishedVectorsOneShotStreamedAndRaw) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(std::string(v.pszSource) + " " + v.pszAlgo + " message of " + std::to_string(v.sMessage.size()));
    const DigestOps& tOps = Ops(v.pszAlgo);
    // Streamed in pieces that straddle block boundaries.
    std::string sStreamed = StreamHex(tOps, v.sKey, v.sMessage, {1, 63, 2, 64, 65, 7, 128});
    EXPECT_EQ(0u, sStreamed.find(v.pszHex));
    EXPECT_EQ(static_cast<size_t>(2 * tOps.nSize), sStreamed.size());
    // MD5 and HMAC one-shot calls refuse an empty buffer; the streamed form covers it.
    if (!v.sMessage.empty()) {
      EXPECT_EQ(sStreamed, DataHex(tOps, v.sKey, v.sMessage));
      // The raw bytes are the text's bytes.
      unsigned char aRaw[COMMON_SHA256_DIGEST_SIZE];
      ASSERT_EQ(0, tOps.pfnData(v.sKey.data(), static_cast<int>(v.sKey.size()), v.sMessage.data(),
                                static_cast<int>(v.sMessage.size()), aRaw, nullptr));
      EXPECT_EQ(sStreamed,
                digest_test::ToHex(std::string(reinterpret_cast<char*>(aRaw), static_cast<size_t>(tOps.nSize))));
    }
  }
}

TEST(Digest, HexIsLowerCaseOfExactLength) {
  const std::string sData = digest_test::TestBytes(1000, 7);
  for (const DigestOps& tOps : AllOps()) {
    SCOPED_TRACE(tOps.pszName);
    char szHex[COMMON_SHA256_HEX_SIZE + 8];
    memset(szHex, 'X', sizeof(szHex));
    ASSERT_EQ(0, tOps.pfnData("k", 1, sData.data(), static_cast<int>(sData.size()), nullptr, szHex));
    EXPECT_EQ(static_cast<size_t>(2 * tOps.nSize), strlen(szHex));
    EXPECT_EQ(std::string::npos, std::string(szHex).find_first_not_of("0123456789abcdef"));
    EXPECT_EQ('X', szHex[2 * tOps.nSize + 1]);  // nothing written past the terminator
  }
}

// The one-shot calls: which counts, bytes and outputs each refuses.
TEST(Digest, OneShotArgumentChecks) {
  const char kData[] = "camera";
  unsigned char aRaw[COMMON_SHA256_DIGEST_SIZE];
  char szHex[COMMON_SHA256_HEX_SIZE];
  struct Case {
    const char* pszAlgo;
    const void* pData;
    int nCount;
    bool bRaw, bHex;
    int nExpected;
  };
  const Case kCases[] = {
      {"md5", kData, 6, true, true, 0},
      {"md5", kData, 6, true, false, 0},
      {"md5", kData, 6, false, true, 0},
      {"md5", kData, 6, false, false, -1},
      {"md5", kData, 0, false, true, -1},
      // A negative count must not give the digest of the empty message.
      {"md5", kData, -1, false, true, -1},
      {"md5", kData, INT_MIN, false, true, -1},
      {"md5", nullptr, 6, false, true, -1},
      {"sha1", kData, 0, false, true, 0},
      {"sha1", nullptr, 0, false, true, 0},
      {"sha1", kData, -1, false, true, -1},
      {"sha1", nullptr, 6, false, true, -1},
      {"sha256", kData, 0, false, true, 0},
      {"sha256", kData, -6, false, true, -1},
      {"sha256", nullptr, 6, false, true, -1},
      {"hmac-sha1", kData, 0, false, true, -1},
      {"hmac-sha1", kData, -1, false, true, -1},
      {"hmac-sha1", nullptr, 6, false, true, -1},
      {"hmac-sha256", kData, 0, false, true, -1},
      {"hmac-sha256", nullptr, 6, false, true, -1},
      {"hmac-sha256", kData, 6, false, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pszAlgo) + " count " + std::to_string(c.nCount) + (c.pData ? "" : " null bytes"));
    memset(szHex, 0, sizeof(szHex));
    EXPECT_EQ(c.nExpected,
              Ops(c.pszAlgo).pfnData("key", 3, c.pData, c.nCount, c.bRaw ? aRaw : nullptr, c.bHex ? szHex : nullptr));
    if (c.nExpected != 0) {
      EXPECT_STREQ("", szHex);  // nothing written on failure
    }
  }
  // A count of 0 for SHA is the published digest of the empty message.
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", DataHex(Ops("sha1"), "", ""));
}

TEST(Digest, HandleLifecycle) {
  for (const DigestOps& tOps : AllOps()) {
    SCOPED_TRACE(tOps.pszName);
    EXPECT_EQ(-1, tOps.pfnCreate(nullptr, "k", 1));
    EXPECT_EQ(-1, tOps.pfnUpdate(nullptr, "a", 1));
    EXPECT_EQ(-1, tOps.pfnFinal(nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, tOps.pfnDestroy(nullptr));
    void* hNone = nullptr;
    EXPECT_EQ(-1, tOps.pfnDestroy(&hNone));

    // Final with no output still finishes: the handle then refuses more work.
    void* h = nullptr;
    ASSERT_EQ(0, tOps.pfnCreate(&h, "k", 1));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(0, tOps.pfnUpdate(h, "abc", 3));
    EXPECT_EQ(0, tOps.pfnFinal(h, nullptr, nullptr));
    EXPECT_EQ(-1, tOps.pfnUpdate(h, "abc", 3));
    char szHex[COMMON_SHA256_HEX_SIZE] = {0};
    EXPECT_EQ(-1, tOps.pfnFinal(h, nullptr, szHex));
    EXPECT_STREQ("", szHex);
    EXPECT_EQ(0, tOps.pfnDestroy(&h));
    EXPECT_EQ(nullptr, h);
  }
}

// What an update with no bytes does differs by family: MD5 and SHA add
// nothing for a count of 0 or less; HMAC refuses it; null bytes with a count
// are ignored by SHA only.
TEST(Digest, UpdatesThatAddNothing) {
  struct Case {
    const char* pszAlgo;
    bool bNullBytes;
    int nCount;
    int nExpected;
  };
  const Case kCases[] = {
      {"md5", false, 0, 0},       {"md5", false, -5, 0},          {"md5", true, 4, -1},
      {"sha1", false, 0, 0},      {"sha1", false, -5, 0},         {"sha1", true, 4, 0},
      {"sha256", false, -5, 0},   {"sha256", true, 4, 0},         {"hmac-sha1", false, 0, -1},
      {"hmac-sha1", true, 4, -1}, {"hmac-sha256", false, -5, -1}, {"hmac-sha256", true, 4, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pszAlgo) + " count " + std::to_string(c.nCount));
    const DigestOps& tOps = Ops(c.pszAlgo);
    std::string sExpected = StreamHex(tOps, "key", "abc", {3});
    void* h = nullptr;
    ASSERT_EQ(0, tOps.pfnCreate(&h, "key", 3));
    EXPECT_EQ(0, tOps.pfnUpdate(h, "a", 1));
    EXPECT_EQ(c.nExpected, tOps.pfnUpdate(h, c.bNullBytes ? nullptr : "zzzz", c.nCount));
    EXPECT_EQ(0, tOps.pfnUpdate(h, "bc", 2));
    char szHex[COMMON_SHA256_HEX_SIZE];
    EXPECT_EQ(0, tOps.pfnFinal(h, nullptr, szHex));
    EXPECT_EQ(sExpected, szHex);  // the refused or empty update left no trace
    EXPECT_EQ(0, tOps.pfnDestroy(&h));
  }
}

TEST(Digest, HMacKeyForms) {
  const std::string sData = "firmware";
  for (const char* pszAlgo : {"hmac-sha1", "hmac-sha256"}) {
    SCOPED_TRACE(pszAlgo);
    const DigestOps& tOps = Ops(pszAlgo);
    char szNull[COMMON_SHA256_HEX_SIZE], szNegative[COMMON_SHA256_HEX_SIZE], szEmpty[COMMON_SHA256_HEX_SIZE];
    ASSERT_EQ(0, tOps.pfnData(nullptr, 10, sData.data(), 8, nullptr, szNull));
    ASSERT_EQ(0, tOps.pfnData("secret", -1, sData.data(), 8, nullptr, szNegative));
    ASSERT_EQ(0, tOps.pfnData("", 0, sData.data(), 8, nullptr, szEmpty));
    EXPECT_STREQ(szEmpty, szNull);
    EXPECT_STREQ(szEmpty, szNegative);
    EXPECT_EQ(szEmpty, DataHex(tOps, std::string(64, '\0'), sData));  // the empty key padded with zeros
    // A key of exactly one block is used as it is; one byte longer is hashed first.
    const std::string sBlockKey = digest_test::TestBytes(64, 3);
    const std::string sLongKey = digest_test::TestBytes(65, 3);
    EXPECT_NE(DataHex(tOps, sBlockKey, sData), DataHex(tOps, sLongKey, sData));
    const DigestOps& tHash = Ops(tOps.nSize == COMMON_SHA1_DIGEST_SIZE ? "sha1" : "sha256");
    unsigned char aKeyDigest[COMMON_SHA256_DIGEST_SIZE];
    ASSERT_EQ(0, tHash.pfnData(nullptr, 0, sLongKey.data(), 65, aKeyDigest, nullptr));
    EXPECT_EQ(DataHex(tOps, sLongKey, sData),
              DataHex(tOps, std::string(reinterpret_cast<char*>(aKeyDigest), static_cast<size_t>(tHash.nSize)), sData));
  }
}

class DigestAccounting : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, Common_Mem_DebugStart(0, 0, nullptr)); }
  void TearDown() override { Common_Mem_DebugStop(); }
};

TEST_F(DigestAccounting, HandlesAreTaggedWithTheirCreateOperation) {
  const char* kTags[] = {"Common_Md5_Create", "Common_Sha1_Create", "Common_Sha256_Create", "Common_HMacSha1_Create",
                         "Common_HMacSha256_Create"};
  size_t i = 0;
  for (const DigestOps& tOps : AllOps()) {
    SCOPED_TRACE(kTags[i]);
    void* h = nullptr;
    ASSERT_EQ(0, tOps.pfnCreate(&h, "k", 1));
    Common_MemTagStat tStat;
    ASSERT_EQ(1, Common_Mem_GetTagStat(kTags[i], &tStat));
    EXPECT_EQ(1, tStat.nLiveBlocks);
    EXPECT_EQ(0, tOps.pfnDestroy(&h));
    EXPECT_EQ(0, Common_Mem_GetTagStat(kTags[i], &tStat));  // released: the record is gone
    i++;
  }
  EXPECT_EQ(0, Common_Mem_GetExceptionCount());
}

// Allocation hooks that record the tags they see and can refuse.
std::vector<std::string> g_aHookTags;
bool g_bHookRefuse = false;
void* HookAlloc(long nSize, int, const char* pszTag, int) {
  g_aHookTags.push_back(pszTag ? pszTag : "");
  return g_bHookRefuse ? nullptr : malloc(static_cast<size_t>(nSize));
}
void HookFree(void* p, const char*, int) { free(p); }

class DigestHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_aHookTags.clear();
    g_bHookRefuse = false;
    Common_Mem_SetHooks(HookAlloc, HookFree);
  }
  void TearDown() override { Common_Mem_SetHooks(nullptr, nullptr); }
};

TEST_F(DigestHooks, FileBufferIsTaggedAndOutOfMemoryFails) {
  const std::string sPath = "/tmp/digest_hooks.bin";
  digest_test::WriteFile(sPath, "abc");
  char szHex[COMMON_SHA256_HEX_SIZE];
  ASSERT_EQ(0, Common_Md5_File(sPath.c_str(), nullptr, szHex));
  EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", szHex);
  EXPECT_EQ(std::vector<std::string>{"Common_Md5_File"}, g_aHookTags);

  g_bHookRefuse = true;
  for (const DigestOps& tOps : AllOps()) {
    SCOPED_TRACE(tOps.pszName);
    void* h = nullptr;
    EXPECT_EQ(-1, tOps.pfnCreate(&h, "k", 1));
    EXPECT_EQ(nullptr, h);
    if (tOps.pfnFile != nullptr) {
      errno = 0;
      EXPECT_EQ(-1, tOps.pfnFile(sPath.c_str(), nullptr, szHex));
      EXPECT_EQ(ENOMEM, errno);
    }
    // The one-shot calls need no heap.
    EXPECT_EQ(0, tOps.pfnData("k", 1, "abc", 3, nullptr, szHex));
  }
  unlink(sPath.c_str());
}

TEST(DigestFile, EmptyFileAndMissingArguments) {
  const std::string sPath = "/tmp/digest_empty.bin";
  digest_test::WriteFile(sPath, "");
  const char* kEmpty[] = {"d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
                          "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  int i = 0;
  for (const DigestOps& tOps : AllOps()) {
    if (tOps.pfnFile == nullptr) continue;
    SCOPED_TRACE(tOps.pszName);
    char szHex[COMMON_SHA256_HEX_SIZE];
    unsigned char aRaw[COMMON_SHA256_DIGEST_SIZE];
    ASSERT_EQ(0, tOps.pfnFile(sPath.c_str(), nullptr, szHex));
    EXPECT_STREQ(kEmpty[i++], szHex);
    EXPECT_EQ(0, tOps.pfnFile(sPath.c_str(), aRaw, nullptr));
    EXPECT_EQ(-1, tOps.pfnFile(sPath.c_str(), nullptr, nullptr));
    EXPECT_EQ(-1, tOps.pfnFile(nullptr, aRaw, szHex));
    errno = 0;
    EXPECT_EQ(-1, tOps.pfnFile("/tmp/digest_no_such_file", aRaw, szHex));
    EXPECT_EQ(ENOENT, errno);
  }
  unlink(sPath.c_str());
}

// Files that open but whose reads fail: a read error is a failure, never the
// end of the file (which would give the digest of the empty message here).
TEST(DigestFile, ReadErrorIsAFailure) {
  ASSERT_EQ(0, mkdir("/tmp/digest_dir", 0755));
  struct Case {
    const char* pszPath;
    int nErrno;
  };
  // Reading a directory fails with EISDIR; reading our own memory at offset 0
  // (never mapped) fails with EIO.
  const Case kCases[] = {{"/tmp/digest_dir", EISDIR}, {"/proc/self/mem", EIO}};
  for (const Case& c : kCases) {
    for (const DigestOps& tOps : AllOps()) {
      if (tOps.pfnFile == nullptr) continue;
      SCOPED_TRACE(std::string(tOps.pszName) + " " + c.pszPath);
      char szHex[COMMON_SHA256_HEX_SIZE] = {0};
      errno = 0;
      EXPECT_EQ(-1, tOps.pfnFile(c.pszPath, nullptr, szHex));
      EXPECT_EQ(c.nErrno, errno);
      EXPECT_STREQ("", szHex);
    }
  }
  rmdir("/tmp/digest_dir");
}

// Whether thread nTid of this process sleeps in a pipe's read; its
// voluntary context switches so far in *pnSwitches.
bool WaitsInPipeRead(long nTid, long* pnSwitches) {
  std::string sTask = "/proc/self/task/" + std::to_string(nTid);
  std::string sWchan, sLine;
  std::ifstream(sTask + "/wchan") >> sWchan;
  std::ifstream tStatus(sTask + "/status");
  bool bSleeping = false;
  while (std::getline(tStatus, sLine)) {
    if (sLine.compare(0, 6, "State:") == 0) bSleeping = sLine.find("S (sleeping)") != std::string::npos;
    if (sLine.compare(0, 24, "voluntary_ctxt_switches:") == 0) *pnSwitches = atol(sLine.c_str() + 24);
  }
  return bSleeping && sWchan.find("pipe_read") != std::string::npos;
}

// A signal that interrupts a blocked read of a FIFO is not the end of the
// data: the digest covers what the writer sends after it too.
TEST(DigestFile, SignalDuringReadIsNotTheEnd) {
  const char* kFifo = "/tmp/digest_fifo";
  unlink(kFifo);  // a failed run's
  ASSERT_EQ(0, mkfifo(kFifo, 0600));
  struct sigaction tAction = {}, tOld = {};
  tAction.sa_handler = [](int) {};
  sigemptyset(&tAction.sa_mask);
  tAction.sa_flags = 0;  // no SA_RESTART: the read returns EINTR
  ASSERT_EQ(0, sigaction(SIGUSR1, &tAction, &tOld));
  pthread_t tReader = pthread_self();
  long nReaderTid = syscall(SYS_gettid);
  std::atomic<bool> bDigestDone{false};
  std::thread tWriter([&] {
    FILE* pFifo = fopen(kFifo, "wb");
    ASSERT_NE(nullptr, pFifo);
    fputs("abc", pFifo);
    fflush(pFifo);
    // The reader waits in read() for the rest of its block: the pipe is
    // empty, so "abc" is taken.
    long nSwitches = 0;
    EXPECT_TRUE(testsupport::WaitFor([&] { return WaitsInPipeRead(nReaderTid, &nSwitches); }));
    pthread_kill(tReader, SIGUSR1);
    // It reads again (or, wrongly, has ended the digest).
    long nAfter = 0;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return bDigestDone || (WaitsInPipeRead(nReaderTid, &nAfter) && nAfter > nSwitches); }));
    fputs("def", pFifo);
    fclose(pFifo);
  });
  char szHex[COMMON_MD5_HEX_SIZE] = {0};
  EXPECT_EQ(0, Common_Md5_File(kFifo, nullptr, szHex));
  bDigestDone = true;
  tWriter.join();
  EXPECT_STREQ("e80b5017098950fc58aad83c8c14978e", szHex);  // MD5 of "abcdef"
  sigaction(SIGUSR1, &tOld, nullptr);
  unlink(kFifo);
}

}  // namespace
