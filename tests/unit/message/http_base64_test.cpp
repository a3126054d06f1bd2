#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "common/memory.h"
#include "message/base64.h"

namespace {

std::string Encode(const std::string& sBytes, int* pnLen = nullptr) {
  int nLen = -1;
  char* psz = Common_Base64_Encode(reinterpret_cast<const unsigned char*>(sBytes.data()), (int)sBytes.size(), &nLen);
  EXPECT_NE(nullptr, psz);
  if (!psz) return "<null>";
  EXPECT_EQ(strlen(psz), (size_t)nLen);
  if (pnLen) *pnLen = nLen;
  std::string s(psz);
  Common_Mem_Free(psz, "test", __LINE__);
  return s;
}

// The decoded bytes, checked to end in the promised zero byte.
std::string Decode(const std::string& sText) {
  int nLen = -1;
  unsigned char* p = Common_Base64_Decode(sText.data(), (int)sText.size(), &nLen);
  EXPECT_NE(nullptr, p);
  if (!p) return "<null>";
  EXPECT_GE(nLen, 0);
  EXPECT_EQ(0, p[nLen]);
  std::string s(reinterpret_cast<char*>(p), nLen);
  Common_Mem_Free(p, "test", __LINE__);
  return s;
}

// RFC 4648, section 10 (Test Vectors).
struct Vector {
  const char* pszPlain;
  const char* pszEncoded;
};
constexpr Vector kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  for (const Vector& v : kRfc4648Vectors) {
    SCOPED_TRACE(v.pszPlain);
    EXPECT_EQ(v.pszEncoded, Encode(v.pszPlain));
    EXPECT_EQ(v.pszPlain, Decode(v.pszEncoded));
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string sBytes;
  for (int i = 0; i < 256; ++i) sBytes += (char)i;
  const std::string sText = Encode(sBytes);
  EXPECT_EQ(344u, sText.size());  // 4 * ceil(256 / 3)
  EXPECT_EQ(sBytes, Decode(sText));
}

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ("foobar", Decode("Zm9v\r\nYm Fy"));
  EXPECT_EQ("foobar", Decode("*Zm9v-Ym_Fy!"));
}

TEST(Base64, ShortLastGroupGivesThreeBytesUnlessPadded) {
  EXPECT_EQ(std::string("f\0\0", 3), Decode("Zg"));
  EXPECT_EQ("f", Decode("Zg=="));
  EXPECT_EQ(std::string("fo\0", 3), Decode("Zm8"));
  EXPECT_EQ("fo", Decode("Zm8="));
}

// "=" is padding only at the end of the last group and at most twice, so the
// length can never go negative and the zero byte stays inside the block.
TEST(Base64, PaddingNeverDrivesTheLengthBelowZero) {
  struct Case {
    const char* pszText;
    std::string sBytes;
  } const aCases[] = {
      {"====", std::string("\0", 1)},
      {"=", std::string("\0\0", 2)},
      {"========", std::string("\0\0\0\0", 4)},
      {"Zg===", std::string("f\0\0\0\0", 5)},    // the lone "=" is a group of its own
      {"Zg==Zm9v", std::string("f\0\0foo", 6)},  // "=" inside the text is a zero value
      {"", ""},
      {"!!", ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.pszText);
    EXPECT_EQ(c.sBytes, Decode(c.pszText));
  }
}

TEST(Base64, AbsentInputGivesEmptyResults) {
  int nLen = 7;
  char* psz = Common_Base64_Encode(nullptr, 5, &nLen);
  ASSERT_NE(nullptr, psz);
  EXPECT_STREQ("", psz);
  EXPECT_EQ(0, nLen);
  Common_Mem_Free(psz, "test", __LINE__);
  nLen = 7;
  unsigned char* p = Common_Base64_Decode(nullptr, 5, &nLen);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, p[0]);
  EXPECT_EQ(0, nLen);
  Common_Mem_Free(p, "test", __LINE__);
}

TEST(Base64, BlocksCarryTheirOperationsTags) {
  Common_Mem_DebugStart(0, 0, nullptr);
  int nLen = 0;
  char* psz = Common_Base64_Encode(reinterpret_cast<const unsigned char*>("foo"), 3, &nLen);
  unsigned char* p = Common_Base64_Decode("Zm9v", 4, &nLen);
  Common_MemTagStat tEncode{}, tDecode{};
  EXPECT_EQ(1, Common_Mem_GetTagStat("Common_Base64_Encode", &tEncode));
  EXPECT_EQ(1, Common_Mem_GetTagStat("Common_Base64_Decode", &tDecode));
  EXPECT_EQ(5, tEncode.nBytesHeld);  // four characters and the zero byte
  EXPECT_EQ(4, tDecode.nBytesHeld);  // one group and the zero byte
  Common_Mem_Free(psz, "test", __LINE__);
  Common_Mem_Free(p, "test", __LINE__);
  EXPECT_EQ(0, Common_Mem_GetTagStat("Common_Base64_Encode", &tEncode));
  Common_Mem_DebugStop();
}

}  // namespace
