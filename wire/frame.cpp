#include "wire/frame.h"

#include <string.h>

// The fields follow each other with no gap and fill the 16 bytes exactly.
static_assert(kFrameOffMagic == 0, "magic opens the header");
static_assert(kFrameOffBodyLen == kFrameOffMagic + sizeof(kFrameMagic), "nBodyLen follows the magic");
static_assert(kFrameOffReserved8 == kFrameOffBodyLen + 4, "byte 8 follows nBodyLen");
static_assert(kFrameOffExtLen == kFrameOffReserved8 + 1, "nExtLen is byte 9");
static_assert(kFrameOffSeq == kFrameOffExtLen + 1, "sequence word follows nExtLen");
static_assert(kFrameOffTransId == kFrameOffSeq + 2, "nTransId follows the sequence word");
static_assert(kFrameOffReserved14 == kFrameOffTransId + 2, "bytes 14-15 follow nTransId");
static_assert(kFrameOffReserved14 + 2 == kFrameHeaderSize, "the header is 16 bytes");

static void static_Frame_Put16(uint8_t* p, uint16_t u) {
  p[0] = (uint8_t)(u & 0xff);
  p[1] = (uint8_t)(u >> 8);
}

static uint16_t static_Frame_Get16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void Update_Frame_Init(FrameHeader* pHeader, int32_t nBodyLen) {
  memset(pHeader, 0, sizeof(*pHeader));
  memcpy(pHeader->aMagic, kFrameMagic, sizeof(kFrameMagic));
  pHeader->nBodyLen = nBodyLen;
}

void Update_Frame_Write(const FrameHeader* pHeader, uint8_t aOut[kFrameHeaderSize]) {
  memcpy(aOut + kFrameOffMagic, pHeader->aMagic, sizeof(pHeader->aMagic));
  uint32_t uLen = (uint32_t)pHeader->nBodyLen;
  for (int i = 0; i < 4; ++i) aOut[kFrameOffBodyLen + i] = (uint8_t)(uLen >> (8 * i));
  aOut[kFrameOffReserved8] = pHeader->nReserved8;
  aOut[kFrameOffExtLen] = pHeader->nExtLen;
  uint16_t uSeq = (uint16_t)((pHeader->nSeq & kFrameSeqMask) | (pHeader->bResponse ? kFrameResponseBit : 0));
  static_Frame_Put16(aOut + kFrameOffSeq, uSeq);
  static_Frame_Put16(aOut + kFrameOffTransId, pHeader->nTransId);
  aOut[kFrameOffReserved14] = pHeader->aReserved14[0];
  aOut[kFrameOffReserved14 + 1] = pHeader->aReserved14[1];
}

void Update_Frame_Read(const uint8_t aIn[kFrameHeaderSize], FrameHeader* pHeader) {
  memcpy(pHeader->aMagic, aIn + kFrameOffMagic, sizeof(pHeader->aMagic));
  uint32_t uLen = 0;
  for (int i = 0; i < 4; ++i) uLen |= (uint32_t)aIn[kFrameOffBodyLen + i] << (8 * i);
  pHeader->nBodyLen = (int32_t)uLen;
  pHeader->nReserved8 = aIn[kFrameOffReserved8];
  pHeader->nExtLen = aIn[kFrameOffExtLen];
  uint16_t uSeq = static_Frame_Get16(aIn + kFrameOffSeq);
  pHeader->nSeq = (uint16_t)(uSeq & kFrameSeqMask);
  pHeader->bResponse = (uSeq & kFrameResponseBit) ? 1 : 0;
  pHeader->nTransId = static_Frame_Get16(aIn + kFrameOffTransId);
  pHeader->aReserved14[0] = aIn[kFrameOffReserved14];
  pHeader->aReserved14[1] = aIn[kFrameOffReserved14 + 1];
}

int Update_Frame_HasMagic(const void* pData, size_t nLen) {
  if (pData == nullptr || nLen < sizeof(kFrameMagic)) return 0;
  return memcmp(pData, kFrameMagic, sizeof(kFrameMagic)) == 0 ? 1 : 0;
}

int Update_Frame_IsValid(const FrameHeader* pHeader) {
  if (pHeader == nullptr) return 0;
  return Update_Frame_HasMagic(pHeader->aMagic, sizeof(pHeader->aMagic)) && pHeader->nBodyLen >= 1 ? 1 : 0;
}
