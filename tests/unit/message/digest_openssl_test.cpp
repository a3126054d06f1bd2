// Agreement with the real "openssl dgst" on every length across the first
// block boundaries and on files of a few MiB, fed whole and in uneven pieces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "message/digest.h"
#include "tests/unit/message/digest_test_util.h"

using digest_test::AllOps;
using digest_test::DigestOps;

namespace {

// Lengths 0 to 300 cover the padding edges of the first four blocks (55, 56,
// 63, 64, 119, 120, ...).
constexpr size_t kMaxShortLength = 300;
// HMAC keys around the block size, where the key is padded or hashed.
const std::vector<size_t> kKeyLengths = {0, 1, 20, 63, 64, 65, 131};
// File sizes around the read block and a few MiB: small enough for the
// sanitizer and ARM emulator trees, the system tier goes to 64 MiB.
const std::vector<size_t> kFileSizes = {1,     1023,  1024,          1025,         COMMON_DIGEST_FILE_BLOCK - 1,
                                        65536, 65537, 3 * 65536 + 5, 1048576 + 13, 4 * 1048576 - 1};
const std::vector<size_t> kSmallPieces = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};
const std::vector<size_t> kLargePieces = {1, 63, 64, 65, 1000, 4093, 65536 + 7, 1048576 + 3};

class DigestOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sDir = "/tmp/digest_openssl";
    ASSERT_EQ(0, mkdir(m_sDir.c_str(), 0755));
  }
  void TearDown() override {
    int nStatus = 0;
    digest_test::RunCommand("rm -rf '" + m_sDir + "'", &nStatus);
  }
  std::string m_sDir;
};

TEST_F(DigestOpenssl, EveryLengthUpTo300Bytes) {
  std::vector<std::string> aData, aPaths;
  for (size_t n = 0; n <= kMaxShortLength; n++) {
    aData.push_back(digest_test::TestBytes(n, static_cast<uint32_t>(n)));
    aPaths.push_back(m_sDir + "/len" + std::to_string(n));
    digest_test::WriteFile(aPaths.back(), aData.back());
  }
  for (const DigestOps& tOps : AllOps()) {
    const bool bDataTakesEmpty = !tOps.bKeyed && std::string(tOps.pszName) != "md5";
    for (size_t nKey : tOps.bKeyed ? kKeyLengths : std::vector<size_t>{0}) {
      const std::string sKey = digest_test::TestBytes(nKey, 99);
      SCOPED_TRACE(std::string(tOps.pszName) + " key of " + std::to_string(nKey));
      std::vector<std::string> aExpected = digest_test::OpensslDigests(tOps, sKey, aPaths);
      ASSERT_EQ(aPaths.size(), aExpected.size());
      for (size_t n = 0; n <= kMaxShortLength; n++) {
        SCOPED_TRACE("length " + std::to_string(n));
        EXPECT_EQ(aExpected[n], digest_test::StreamHex(tOps, sKey, aData[n], kSmallPieces));
        // HMAC refuses an empty update, MD5 an empty one-shot buffer.
        if (n > 0 || bDataTakesEmpty) {
          EXPECT_EQ(aExpected[n], digest_test::DataHex(tOps, sKey, aData[n]));
        }
      }
    }
  }
}

TEST_F(DigestOpenssl, FilesWholeAndInUnevenPieces) {
  std::vector<std::string> aData, aPaths;
  for (size_t nSize : kFileSizes) {
    aData.push_back(digest_test::TestBytes(nSize, static_cast<uint32_t>(nSize)));
    aPaths.push_back(m_sDir + "/file" + std::to_string(nSize));
    digest_test::WriteFile(aPaths.back(), aData.back());
  }
  digest_test::ExpectFilesAgreeWithOpenssl(aPaths, [&](const DigestOps& tOps, size_t i) {
    return std::vector<std::string>{digest_test::StreamHex(tOps, "", aData[i], kLargePieces),
                                    digest_test::DataHex(tOps, "", aData[i])};
  });
}

}  // namespace
