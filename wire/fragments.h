// Fragment series of the UDP datagrams. A framed payload too long for one
// datagram travels as a series of fragments, each with a 12-byte extension
// after the frame header (marker, total, count, index) and its part of the
// payload; the receiver puts the payload together again in a table of
// partial messages, one entry per sender.
//
// One rule for every receiver (the service's UDP server, its client calls,
// camtool's discovery): a series is kept per sender; its first fragment
// (index 0) starts it afresh; each later fragment must carry the next
// sequence number (else the series ends) and the next index with the first
// fragment's total and count (else only that fragment is dropped); each part
// is exactly the size its index must carry. An unfragmented datagram from the
// same sender ends its series, and a series silent for longer than the idle
// time ends when a datagram of another sender arrives, or when the receiver
// sweeps the table (Update_Frag_Expire), whatever arrives. One host (one
// address, whatever its ports) holds at most its share of the table: a new
// series of a host at its share replaces that host's oldest, and a new
// series that finds the table full takes the oldest entry of the host that
// holds the most, if that is more than one. What differs between receivers
// is passed in: the table's size, the largest payload, the idle time, a
// host's share, and what tells senders apart (FragSender).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "wire/frame.h"

// Datagram sizes. No framed datagram sent exceeds kUdpMaxDatagram; longer
// payloads are split into kUdpFragPart-byte parts.
constexpr int kUdpMaxDatagram = 1400;
constexpr int kUdpMaxUnfragmented = kUdpMaxDatagram - (int)kFrameHeaderSize;  // 1384 payload bytes
constexpr int kUdpFragExtLen = 12;
constexpr int kUdpFragHeaderSize = (int)kFrameHeaderSize + kUdpFragExtLen;  // 28
constexpr int kUdpFragPart = kUdpMaxDatagram - kUdpFragHeaderSize;          // 1372
// Datagram sequence numbers run 0..kUdpSeqMax, then start again at 0.
constexpr int kUdpSeqMax = 32767;

// The fragment extension, bytes 16 to 27 of a fragment datagram.
constexpr size_t kUdpFragOffMarker = 16;    // 1 byte, 1
constexpr size_t kUdpFragOffReserved = 17;  // 3 bytes, 0
constexpr size_t kUdpFragOffTotal = 20;     // 32-bit total payload length
constexpr size_t kUdpFragOffCount = 24;     // 16-bit fragment count
constexpr size_t kUdpFragOffIndex = 26;     // 16-bit fragment index
constexpr uint8_t kUdpFragMarker = 1;

// The largest payload a 16-bit fragment count can carry; a receiver's bound
// is at most this.
constexpr uint32_t kUdpFragMaxTotal = 65535u * (uint32_t)kUdpFragPart;

struct UdpFragExt {
  uint8_t nMarker;       // 1
  uint8_t aReserved[3];  // 0
  uint32_t nTotal;       // total payload bytes, the same in every fragment
  uint16_t nCount;       // fragments in the series
  uint16_t nIndex;       // 0 for the first
};

// Reads the extension at kUdpFragOffMarker of a datagram (at least
// kUdpFragHeaderSize bytes); it does not judge it.
void Update_Frag_ReadExt(const uint8_t* pDatagram, UdpFragExt* pExt);
// Writes the extension at kUdpFragOffMarker of a datagram.
void Update_Frag_WriteExt(const UdpFragExt* pExt, uint8_t* pDatagram);

// The sequence number after nSeq (0 after kUdpSeqMax).
inline uint16_t Update_Udp_NextSeq(uint16_t nSeq) { return nSeq >= kUdpSeqMax ? 0 : (uint16_t)(nSeq + 1); }

// Who sends a series: the sender's address and port (network order) and the
// receiver's own number for the interface it came in on (the service's
// index into ServiceInterfaces, camtool's interface index, 0 for a client's
// one socket).
struct FragSender {
  uint32_t nAddr;
  uint16_t nPort;
  int32_t nIfIndex;
};

// What a receiver allows.
struct FragLimits {
  int nEntries;        // series assembled at once: the table's size
  uint32_t nMaxTotal;  // largest payload; a larger announced total is dropped before any allocation
  int64_t nIdleSec;    // a series silent for longer ends
  int nPerHost;        // series one address may hold (and the fair take-over when full); 0: no share
};

// One series being assembled.
struct FragEntry {
  bool bUsed;
  FragSender tSender;
  FrameHeader tHeader;  // the first fragment's header
  UdpFragExt tExt;      // the first fragment's extension
  char* pBuf;           // tExt.nTotal + 1 bytes, owned by the entry
  uint32_t nPlaced;     // payload bytes placed
  int64_t nLastActive;  // monotonic second of the last fragment placed
  uint16_t nLastSeq;    // nSeq of the last fragment placed
  uint16_t nNextIndex;  // index the next fragment must have
};

// The table of one receiver. The entries are the caller's storage (an array
// of tLimits.nEntries); the payload buffers are the table's.
struct FragTable {
  FragLimits tLimits;
  FragEntry* aEntries;
  std::atomic<int32_t> nInUse;  // entries in use; may be read from other threads
};

// A completed payload: pText holds nLen bytes and a terminating zero, owned
// by the caller (released with COMMON_FREE); tHeader is the first fragment's.
struct FragMessage {
  char* pText;
  uint32_t nLen;
  FrameHeader tHeader;
};

// Starts an empty table over aEntries (pLimits->nEntries of them, the
// caller's). A nMaxTotal above kUdpFragMaxTotal counts as kUdpFragMaxTotal.
void Update_Frag_Init(FragTable* pTable, FragEntry* aEntries, const FragLimits* pLimits);
// Releases every series; the table stays usable.
void Update_Frag_Clear(FragTable* pTable);
// Ends every series silent for longer than the idle time at monotonic
// second nNow; the receiver calls it on each wake-up. The series ended.
int Update_Frag_Expire(FragTable* pTable, int64_t nNow);
// Entries in use; 0 for a null table.
int Update_Frag_InUse(const FragTable* pTable);
// 0 when every entry is consistent (a buffer, no more placed than its total,
// a total within the bound) and the count matches; else -1. For fuzz targets.
int Update_Frag_Check(const FragTable* pTable);

enum FragResult {
  kFragNone = 0,      // nothing to hand on: a fragment held, or dropped
  kFragWhole = 1,     // unfragmented: the caller takes the payload after the header
  kFragComplete = 2,  // a series is complete: *pMsg holds its payload
};
// One framed datagram of nLen bytes from tSender at monotonic second nNow,
// whose header tHeader the caller has read and checked to hold what it
// announces (16 + nExtLen + nBodyLen bytes at most nLen). Applies the rule
// above.
FragResult Update_Frag_Feed(FragTable* pTable, const FragSender& tSender, const FrameHeader& tHeader,
                            const uint8_t* pDatagram, int nLen, int64_t nNow, FragMessage* pMsg);
