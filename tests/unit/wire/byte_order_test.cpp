#include "wire/byte_order.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

namespace {

// One row per width and order: the value and the bytes it stands as.
struct Case {
  const char* pszName;
  int nBytes;
  bool bBig;
  uint64_t uValue;
  std::vector<uint8_t> aBytes;
};

const Case kCases[] = {
    {"le16", 2, false, 0x1234, {0x34, 0x12}},
    {"le16 top bit", 2, false, 0x8001, {0x01, 0x80}},
    {"le32", 4, false, 0x04030201, {0x01, 0x02, 0x03, 0x04}},
    {"le32 top bit", 4, false, 0xfedcba98, {0x98, 0xba, 0xdc, 0xfe}},
    {"le64", 8, false, 0x0807060504030201, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    {"le64 above 4 GiB", 8, false, 0x0000000180000000, {0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00}},
    {"be16", 2, true, 0x1234, {0x12, 0x34}},
    {"be16 top bit", 2, true, 0x8001, {0x80, 0x01}},
    {"be32", 4, true, 0x04030201, {0x04, 0x03, 0x02, 0x01}},
    {"be32 top bit", 4, true, 0xfedcba98, {0xfe, 0xdc, 0xba, 0x98}},
    {"be64", 8, true, 0x0807060504030201, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {"be64 above 4 GiB", 8, true, 0x0000000180000000, {0x00, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x00}},
};

void Put(const Case& c, uint8_t* p) {
  switch (c.nBytes * (c.bBig ? -1 : 1)) {
    case 2:
      Update_PutLe16(p, (uint16_t)c.uValue);
      break;
    case 4:
      Update_PutLe32(p, (uint32_t)c.uValue);
      break;
    case 8:
      Update_PutLe64(p, c.uValue);
      break;
    case -2:
      Update_PutBe16(p, (uint16_t)c.uValue);
      break;
    case -4:
      Update_PutBe32(p, (uint32_t)c.uValue);
      break;
    case -8:
      Update_PutBe64(p, c.uValue);
      break;
  }
}

uint64_t Get(const Case& c, const uint8_t* p) {
  switch (c.nBytes * (c.bBig ? -1 : 1)) {
    case 2:
      return Update_GetLe16(p);
    case 4:
      return Update_GetLe32(p);
    case 8:
      return Update_GetLe64(p);
    case -2:
      return Update_GetBe16(p);
    case -4:
      return Update_GetBe32(p);
    case -8:
      return Update_GetBe64(p);
  }
  return 0;
}

}  // namespace

// Written at an odd offset between guard bytes: exactly the value's bytes
// change, in the order of the row, and reading them gives the value back.
TEST(ByteOrder, EachWidthAndOrderStandsAsItsBytesAtAnyOffset) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszName);
    uint8_t a[1 + 8 + 1];
    memset(a, 0xa5, sizeof(a));
    Put(c, a + 1);
    EXPECT_EQ(0xa5, a[0]);
    for (int i = 0; i < c.nBytes; i++) EXPECT_EQ(c.aBytes[(size_t)i], a[1 + i]) << "byte " << i;
    for (size_t i = 1 + (size_t)c.nBytes; i < sizeof(a); i++) EXPECT_EQ(0xa5, a[i]) << "byte " << i;
    EXPECT_EQ(c.uValue, Get(c, c.aBytes.data()));
  }
}
