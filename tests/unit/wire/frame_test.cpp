/*
 * Pins the 16-byte header that opens each framed message, comparing literal bytes so that a change
 * of offset, width or byte order fails here. One helper fills a header in which no field keeps its
 * default, and the write and read tests share it. Write is checked against fixed bytes first, then
 * Read against Write, so an error that cancels out in a round trip is still caught. The remaining
 * tests cover the packed sequence word and the checks that accept or refuse a header.
 */
#include "wire/frame.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// The bytes within each multi-byte field differ, so swapped bytes show up. Init must run first
// because it clears the fields set after it.
FrameHeader FullHeader() {
  FrameHeader t;
  Update_Frame_Init(&t, 0x04030201);
  t.nReserved8 = 0xa8;
  t.nExtLen = 0xe9;
  t.nSeq = 0x1234;
  t.bResponse = 1;
  t.nTransId = 0xbeef;
  t.aReserved14[0] = 0x0e;
  t.aReserved14[1] = 0x0f;
  return t;
}

}  // namespace

TEST(Frame, EveryFieldSitsAtItsOffsetLittleEndian) {
  uint8_t a[kFrameHeaderSize];
  // 0x55 occurs nowhere in aWant, so a byte that Write skips is reported.
  memset(a, 0x55, sizeof(a));
  FrameHeader t = FullHeader();
  Update_Frame_Write(&t, a);
  const uint8_t aWant[kFrameHeaderSize] = {'q',  'a',         'r',  'n',   // magic
                                           0x01, 0x02,        0x03, 0x04,  // nBodyLen
                                           0xa8,                           // reserved byte 8
                                           0xe9,                           // nExtLen
                                           0x34, 0x12 | 0x80,              // nSeq, bResponse in bit 15
                                           0xef, 0xbe,                     // nTransId
                                           0x0e, 0x0f};                    // reserved 14-15
  for (size_t i = 0; i < kFrameHeaderSize; ++i) EXPECT_EQ(aWant[i], a[i]) << "byte " << i;
}

TEST(Frame, ReadGivesBackWhatWriteWrote) {
  FrameHeader t = FullHeader();
  uint8_t a[kFrameHeaderSize];
  Update_Frame_Write(&t, a);
  FrameHeader r;
  // The fill matches no expected field, so one that Read leaves unset fails below.
  memset(&r, 0xcc, sizeof(r));
  Update_Frame_Read(a, &r);
  EXPECT_EQ(0, memcmp(r.aMagic, "qarn", 4));
  EXPECT_EQ(t.nBodyLen, r.nBodyLen);
  EXPECT_EQ(t.nReserved8, r.nReserved8);
  EXPECT_EQ(t.nExtLen, r.nExtLen);
  EXPECT_EQ(t.nSeq, r.nSeq);
  EXPECT_EQ(1, r.bResponse);
  EXPECT_EQ(t.nTransId, r.nTransId);
  EXPECT_EQ(t.aReserved14[0], r.aReserved14[0]);
  EXPECT_EQ(t.aReserved14[1], r.aReserved14[1]);
  // A reply header made from a received one echoes every byte but the lengths.
  r.nBodyLen = 41;
  r.nExtLen = 0;
  uint8_t b[kFrameHeaderSize];
  Update_Frame_Write(&r, b);
  // Leaves out the magic (0 to 3) and both lengths (4 to 7, and 9).
  for (size_t i : {8, 10, 11, 12, 13, 14, 15}) EXPECT_EQ(a[i], b[i]) << "byte " << i;
  EXPECT_EQ(41, b[4]);
  EXPECT_EQ(0, b[9]);
}

TEST(Frame, InitGivesARequestHeaderWithOnlyMagicAndLength) {
  FrameHeader t;
  memset(&t, 0xcc, sizeof(t));
  Update_Frame_Init(&t, 41);
  uint8_t a[kFrameHeaderSize];
  Update_Frame_Write(&t, a);
  const uint8_t aWant[kFrameHeaderSize] = {'q', 'a', 'r', 'n', 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(aWant, a, sizeof(a)));
}

// The bytes 0xff, 0x7f form 0x7fff: sequence 32767, flag 0. The bytes 0x00, 0x80 form 0x8000:
// sequence 0, flag 1.
TEST(Frame, SequenceAndResponseFlagShareOneWord) {
  struct {
    uint8_t aWord[2];
    uint16_t nSeq;
    uint8_t bResponse;
  } const aCases[] = {
      {{0x00, 0x00}, 0, 0},     {{0xff, 0x7f}, 32767, 0}, {{0x00, 0x80}, 0, 1},
      {{0xff, 0xff}, 32767, 1}, {{0x01, 0x00}, 1, 0},
  };
  for (const auto& c : aCases) {
    uint8_t a[kFrameHeaderSize] = {'q', 'a', 'r', 'n', 1};
    a[kFrameOffSeq] = c.aWord[0];
    a[kFrameOffSeq + 1] = c.aWord[1];
    FrameHeader t;
    Update_Frame_Read(a, &t);
    EXPECT_EQ(c.nSeq, t.nSeq);
    EXPECT_EQ(c.bResponse, t.bResponse);
    uint8_t b[kFrameHeaderSize];
    Update_Frame_Write(&t, b);
    EXPECT_EQ(c.aWord[0], b[kFrameOffSeq]);
    EXPECT_EQ(c.aWord[1], b[kFrameOffSeq + 1]);
  }
  // A sequence number beyond 15 bits cannot spill into the flag.
  FrameHeader t;
  Update_Frame_Init(&t, 1);
  // Init left bResponse at 0, so Write must mask bit 15 away: 0x8001 goes out as 0x0001.
  t.nSeq = 0x8001;
  uint8_t b[kFrameHeaderSize];
  Update_Frame_Write(&t, b);
  EXPECT_EQ(0x01, b[kFrameOffSeq]);
  EXPECT_EQ(0x00, b[kFrameOffSeq + 1]);
}

// The length is signed: ff ff ff 7f is 2147483647 and passes, while 00 00 00 80 is -2147483648 and
// fails. This check sets no upper bound.
TEST(Frame, AcceptsOnlyMagicAndPositiveLength) {
  struct {
    uint8_t aLen[4];
    const char* pszMagic;
    int bValid;
  } const aCases[] = {
      {{1, 0, 0, 0}, "qarn", 1},    {{0xff, 0xff, 0xff, 0x7f}, "qarn", 1},
      {{0, 0, 0, 0}, "qarn", 0},    {{0xff, 0xff, 0xff, 0xff}, "qarn", 0},  // -1
      {{0, 0, 0, 0x80}, "qarn", 0}, {{1, 0, 0, 0}, "QARN", 0},
      {{1, 0, 0, 0}, "GET ", 0},    {{1, 0, 0, 0}, "narq", 0},
  };
  for (const auto& c : aCases) {
    uint8_t a[kFrameHeaderSize] = {0};
    memcpy(a, c.pszMagic, 4);
    memcpy(a + kFrameOffBodyLen, c.aLen, 4);
    FrameHeader t;
    Update_Frame_Read(a, &t);
    EXPECT_EQ(c.bValid, Update_Frame_IsValid(&t)) << c.pszMagic << " " << t.nBodyLen;
  }
  EXPECT_EQ(0, Update_Frame_IsValid(nullptr));
}

// Bytes after the fourth are ignored, and a shorter buffer is refused even when it matches so far.
TEST(Frame, MagicNeedsFourBytes) {
  EXPECT_EQ(1, Update_Frame_HasMagic("qarn", 4));
  EXPECT_EQ(1, Update_Frame_HasMagic("qarnXYZ", 7));
  EXPECT_EQ(0, Update_Frame_HasMagic("qar", 3));
  EXPECT_EQ(0, Update_Frame_HasMagic("GET /", 5));
  EXPECT_EQ(0, Update_Frame_HasMagic(nullptr, 4));
}
