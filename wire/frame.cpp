#include "wire/frame.h"

#include <string.h>

#include "wire/byte_order.h"

// The fields follow each other with no gap and fill the 16 bytes exactly.
static_assert(kFrameOffMagic == 0, "magic opens the header");
static_assert(kFrameOffBodyLen == kFrameOffMagic + sizeof(kFrameMagic), "nBodyLen follows the magic");
static_assert(kFrameOffReserved8 == kFrameOffBodyLen + 4, "byte 8 follows nBodyLen");
static_assert(kFrameOffExtLen == kFrameOffReserved8 + 1, "nExtLen is byte 9");
static_assert(kFrameOffSeq == kFrameOffExtLen + 1, "sequence word follows nExtLen");
static_assert(kFrameOffTransId == kFrameOffSeq + 2, "nTransId follows the sequence word");
static_assert(kFrameOffReserved14 == kFrameOffTransId + 2, "bytes 14-15 follow nTransId");
static_assert(kFrameOffReserved14 + 2 == kFrameHeaderSize, "the header is 16 bytes");

void Update_Frame_Init(FrameHeader* pHeader, int32_t nBodyLen) {
  memset(pHeader, 0, sizeof(*pHeader));
  memcpy(pHeader->aMagic, kFrameMagic, sizeof(kFrameMagic));
  pHeader->nBodyLen = nBodyLen;
}

void Update_Frame_Write(const FrameHeader* pHeader, uint8_t aOut[kFrameHeaderSize]) {
  memcpy(aOut + kFrameOffMagic, pHeader->aMagic, sizeof(pHeader->aMagic));
  Update_PutLe32(aOut + kFrameOffBodyLen, (uint32_t)pHeader->nBodyLen);
  aOut[kFrameOffReserved8] = pHeader->nReserved8;
  aOut[kFrameOffExtLen] = pHeader->nExtLen;
  uint16_t uSeq = (uint16_t)((pHeader->nSeq & kFrameSeqMask) | (pHeader->bResponse ? kFrameResponseBit : 0));
  Update_PutLe16(aOut + kFrameOffSeq, uSeq);
  Update_PutLe16(aOut + kFrameOffTransId, pHeader->nTransId);
  aOut[kFrameOffReserved14] = pHeader->aReserved14[0];
  aOut[kFrameOffReserved14 + 1] = pHeader->aReserved14[1];
}

void Update_Frame_Read(const uint8_t aIn[kFrameHeaderSize], FrameHeader* pHeader) {
  memcpy(pHeader->aMagic, aIn + kFrameOffMagic, sizeof(pHeader->aMagic));
  pHeader->nBodyLen = (int32_t)Update_GetLe32(aIn + kFrameOffBodyLen);
  pHeader->nReserved8 = aIn[kFrameOffReserved8];
  pHeader->nExtLen = aIn[kFrameOffExtLen];
  uint16_t uSeq = Update_GetLe16(aIn + kFrameOffSeq);
  pHeader->nSeq = (uint16_t)(uSeq & kFrameSeqMask);
  pHeader->bResponse = (uSeq & kFrameResponseBit) ? 1 : 0;
  pHeader->nTransId = Update_GetLe16(aIn + kFrameOffTransId);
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

int Update_Frame_ReadDatagram(const uint8_t* pData, size_t nLen, FrameHeader* pHeader) {
  if (pData == nullptr || nLen < kFrameHeaderSize) return 0;
  Update_Frame_Read(pData, pHeader);
  return pHeader->nBodyLen >= 0 && kFrameHeaderSize + pHeader->nExtLen + (size_t)pHeader->nBodyLen <= nLen ? 1 : 0;
}
