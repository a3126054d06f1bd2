// The module frame: a 16-byte little-endian header, then nExtLen extension
// bytes, then nBodyLen payload bytes (JSON text and its terminating zero).
// It is spoken to the device's modules, on the TCP request port beside HTTP
// and in UDP datagrams. The header is read and written byte by byte, never
// by casting a record over a buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kFrameHeaderSize = 16;
constexpr uint8_t kFrameMagic[4] = {'q', 'a', 'r', 'n'};

// Where each field sits in the header.
constexpr size_t kFrameOffMagic = 0;        // 4 bytes "qarn"
constexpr size_t kFrameOffBodyLen = 4;      // signed 32-bit payload length, zero byte included
constexpr size_t kFrameOffReserved8 = 8;    // 1 byte
constexpr size_t kFrameOffExtLen = 9;       // 1 byte, extension length
constexpr size_t kFrameOffSeq = 10;         // 16-bit: bits 0-14 sequence, bit 15 response flag
constexpr size_t kFrameOffTransId = 12;     // 16-bit transaction tag
constexpr size_t kFrameOffReserved14 = 14;  // 2 bytes

constexpr uint16_t kFrameSeqMask = 0x7fff;
constexpr uint16_t kFrameResponseBit = 0x8000;

struct FrameHeader {
  uint8_t aMagic[4];       // "qarn", not terminated
  int32_t nBodyLen;        // payload bytes, the terminating zero included
  uint8_t nReserved8;      // byte 8, carried through unchanged
  uint8_t nExtLen;         // extension bytes between header and payload
  uint16_t nSeq;           // 0 to 32767
  uint8_t bResponse;       // 0 or 1
  uint16_t nTransId;       // tag a peer copies into its reply
  uint8_t aReserved14[2];  // bytes 14 and 15, carried through unchanged
};

// A request header: magic "qarn", nBodyLen as given, every other field 0.
void Update_Frame_Init(FrameHeader* pHeader, int32_t nBodyLen);
// Writes the header's 16 bytes into aOut. nSeq is cut to 15 bits.
void Update_Frame_Write(const FrameHeader* pHeader, uint8_t aOut[kFrameHeaderSize]);
// Reads 16 header bytes into *pHeader; it does not judge them.
void Update_Frame_Read(const uint8_t aIn[kFrameHeaderSize], FrameHeader* pHeader);
// 1 when the first four of nLen bytes are "qarn", else 0.
int Update_Frame_HasMagic(const void* pData, size_t nLen);
// 1 when the header may be accepted (magic "qarn" and nBodyLen at least 1).
int Update_Frame_IsValid(const FrameHeader* pHeader);
// Reads the header of a datagram of nLen bytes into *pHeader: 1 when the
// datagram holds the header and the nExtLen and nBodyLen bytes it announces
// (nBodyLen not negative), else 0. The magic is not looked at.
int Update_Frame_ReadDatagram(const uint8_t* pData, size_t nLen, FrameHeader* pHeader);
