// Digests of random files up to 64 MiB against the real "openssl dgst", read
// whole by the file operations and fed in uneven pieces through a handle.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "message/digest.h"
#include "tests/unit/message/digest_test_util.h"

using digest_test::DigestOps;

namespace {

constexpr size_t kMiB = 1048576;
// The largest package item the tests build here; real packages are larger
// and read the same way.
const std::vector<size_t> kSizes = {16 * kMiB + 1, 64 * kMiB};
const std::vector<size_t> kPieces = {1, 4093, 65536 + 7, kMiB + 3, 64, 3 * kMiB - 1};

// The file read back in pieces of cycling sizes, each fed as read.
std::string StreamFileHex(const DigestOps& tOps, const std::string& sPath) {
  FILE* pFile = fopen(sPath.c_str(), "rb");
  EXPECT_NE(nullptr, pFile);
  if (pFile == nullptr) return "";
  void* h = nullptr;
  EXPECT_EQ(0, tOps.pfnCreate(&h, nullptr, 0));
  std::vector<char> aBuf(3 * kMiB);
  for (size_t i = 0;; i++) {
    size_t nGot = fread(aBuf.data(), 1, kPieces[i % kPieces.size()], pFile);
    if (nGot == 0) break;
    EXPECT_EQ(0, tOps.pfnUpdate(h, aBuf.data(), static_cast<int>(nGot)));
  }
  EXPECT_EQ(0, ferror(pFile));
  fclose(pFile);
  char szHex[COMMON_SHA256_HEX_SIZE] = {0};
  EXPECT_EQ(0, tOps.pfnFinal(h, nullptr, szHex));
  EXPECT_EQ(0, tOps.pfnDestroy(&h));
  return szHex;
}

TEST(DigestLarge, RandomFilesAgreeWithOpenssl) {
  std::vector<std::string> aPaths;
  for (size_t nSize : kSizes) {
    aPaths.push_back("/tmp/digest_large_" + std::to_string(nSize));
    int nStatus = -1;
    digest_test::RunCommand("head -c " + std::to_string(nSize) + " /dev/urandom > " + aPaths.back(), &nStatus);
    ASSERT_EQ(0, nStatus);
  }
  digest_test::ExpectFilesAgreeWithOpenssl(aPaths, [&](const DigestOps& tOps, size_t i) {
    return std::vector<std::string>{StreamFileHex(tOps, aPaths[i])};
  });
  for (const std::string& sPath : aPaths) remove(sPath.c_str());
}

}  // namespace
