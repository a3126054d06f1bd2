#include "wire/fragments.h"

#include <string.h>

#include "common/memory.h"
#include "wire/byte_order.h"

static_assert(kUdpFragOffMarker == kFrameHeaderSize, "the extension follows the header");
static_assert(kUdpFragOffReserved == kUdpFragOffMarker + 1, "reserved bytes follow the marker");
static_assert(kUdpFragOffTotal == kUdpFragOffReserved + 3, "total follows the reserved bytes");
static_assert(kUdpFragOffCount == kUdpFragOffTotal + 4, "count follows the total");
static_assert(kUdpFragOffIndex == kUdpFragOffCount + 2, "index follows the count");
static_assert(kUdpFragOffIndex + 2 == (size_t)kUdpFragHeaderSize, "fragment payload starts at offset 28");
static_assert(kUdpFragPart == 1372 && kUdpMaxUnfragmented == 1384, "datagram layout");

void Update_Frag_ReadExt(const uint8_t* pDatagram, UdpFragExt* pExt) {
  pExt->nMarker = pDatagram[kUdpFragOffMarker];
  memcpy(pExt->aReserved, pDatagram + kUdpFragOffReserved, sizeof(pExt->aReserved));
  pExt->nTotal = Update_GetLe32(pDatagram + kUdpFragOffTotal);
  pExt->nCount = Update_GetLe16(pDatagram + kUdpFragOffCount);
  pExt->nIndex = Update_GetLe16(pDatagram + kUdpFragOffIndex);
}

void Update_Frag_WriteExt(const UdpFragExt* pExt, uint8_t* pDatagram) {
  pDatagram[kUdpFragOffMarker] = pExt->nMarker;
  memcpy(pDatagram + kUdpFragOffReserved, pExt->aReserved, sizeof(pExt->aReserved));
  Update_PutLe32(pDatagram + kUdpFragOffTotal, pExt->nTotal);
  Update_PutLe16(pDatagram + kUdpFragOffCount, pExt->nCount);
  Update_PutLe16(pDatagram + kUdpFragOffIndex, pExt->nIndex);
}

namespace {

// A fragment as read from a datagram: its header, extension and part.
struct Fragment {
  FrameHeader tHeader;
  UdpFragExt tExt;
  const uint8_t* pPart;
  uint32_t nPartLen;
};

// Reads a fragment datagram. False unless it is a well-formed part of a
// series within the bound: marker 1, a total of 1 to nMaxTotal, the count
// that total gives, an index below the count and exactly the part size that
// index must carry.
bool static_Frag_Read(uint32_t nMaxTotal, const FrameHeader& tHeader, const uint8_t* pData, int nLen, Fragment* pFrag) {
  if (tHeader.nExtLen != kUdpFragExtLen || nLen < kUdpFragHeaderSize) return false;
  UdpFragExt tExt;
  Update_Frag_ReadExt(pData, &tExt);
  if (tExt.nMarker != kUdpFragMarker || tExt.nTotal < 1 || tExt.nTotal > nMaxTotal) return false;
  if (tExt.nCount != (tExt.nTotal + kUdpFragPart - 1) / kUdpFragPart || tExt.nIndex >= tExt.nCount) return false;
  uint32_t nExpected =
      tExt.nIndex + 1u < tExt.nCount ? (uint32_t)kUdpFragPart : tExt.nTotal - (tExt.nCount - 1u) * kUdpFragPart;
  if (tHeader.nBodyLen < 1 || (uint32_t)tHeader.nBodyLen != nExpected) return false;
  if (nLen < kUdpFragHeaderSize + tHeader.nBodyLen) return false;
  pFrag->tHeader = tHeader;
  pFrag->tExt = tExt;
  pFrag->pPart = pData + kUdpFragHeaderSize;
  pFrag->nPartLen = nExpected;
  return true;
}

bool static_Frag_SameSender(const FragEntry& t, const FragSender& tSender) {
  return t.tSender.nAddr == tSender.nAddr && t.tSender.nPort == tSender.nPort && t.tSender.nIfIndex == tSender.nIfIndex;
}

void static_Frag_Release(FragTable* pTable, FragEntry* pEntry) {
  COMMON_FREE(pEntry->pBuf);
  memset(static_cast<void*>(pEntry), 0, sizeof(*pEntry));
  pTable->nInUse--;
}

FragEntry* static_Frag_Find(FragTable* pTable, const FragSender& tSender) {
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    FragEntry& t = pTable->aEntries[i];
    if (t.bUsed && static_Frag_SameSender(t, tSender)) return &t;
  }
  return nullptr;
}

// Before a framed datagram is looked at: an unfragmented one ends its
// sender's series, and series of other senders silent for too long end.
void static_Frag_Sweep(FragTable* pTable, const FragSender& tSender, bool bWhole, int64_t nNow) {
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    FragEntry& t = pTable->aEntries[i];
    if (!t.bUsed) continue;
    bool bSame = static_Frag_SameSender(t, tSender);
    if ((bSame && bWhole) || (!bSame && nNow - t.nLastActive > pTable->tLimits.nIdleSec))
      static_Frag_Release(pTable, &t);
  }
}

// Entries held by the host nAddr, and the least recently active of them.
int static_Frag_HostEntries(FragTable* pTable, uint32_t nAddr, FragEntry** ppOldest) {
  int nHeld = 0;
  *ppOldest = nullptr;
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    FragEntry& t = pTable->aEntries[i];
    if (!t.bUsed || t.tSender.nAddr != nAddr) continue;
    nHeld++;
    if (*ppOldest == nullptr || t.nLastActive < (*ppOldest)->nLastActive) *ppOldest = &t;
  }
  return nHeld;
}

// An entry for a new series of tSender under the share rule: a free one, or
// one given up by its own host at its share or by the host that holds the
// most of a full table; none when every host holds one.
FragEntry* static_Frag_Take(FragTable* pTable, const FragSender& tSender) {
  const int nShare = pTable->tLimits.nPerHost;
  FragEntry* pOldest = nullptr;
  if (nShare > 0 && static_Frag_HostEntries(pTable, tSender.nAddr, &pOldest) >= nShare) {
    static_Frag_Release(pTable, pOldest);
    return pOldest;
  }
  FragEntry* pFree = nullptr;
  for (int i = 0; i < pTable->tLimits.nEntries && pFree == nullptr; i++) {
    if (!pTable->aEntries[i].bUsed) pFree = &pTable->aEntries[i];
  }
  if (pFree != nullptr || nShare <= 0) return pFree;
  FragEntry* pGiven = nullptr;
  int nMost = 1;
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    int nHeld = static_Frag_HostEntries(pTable, pTable->aEntries[i].tSender.nAddr, &pOldest);
    if (nHeld > nMost) nMost = nHeld, pGiven = pOldest;
  }
  if (pGiven != nullptr) static_Frag_Release(pTable, pGiven);
  return pGiven;
}

// An entry for the series that tFrag (index 0) opens, with room for the
// whole payload and a terminating zero; none when the share rule gives none
// or memory runs out. Placed as if the fragment before it had been.
FragEntry* static_Frag_Open(FragTable* pTable, const FragSender& tSender, const Fragment& tFrag, int64_t nNow) {
  FragEntry* pEntry = static_Frag_Take(pTable, tSender);
  if (pEntry == nullptr) return nullptr;
  pEntry->pBuf = static_cast<char*>(COMMON_CALLOC(1, tFrag.tExt.nTotal + 1));
  if (pEntry->pBuf == nullptr) return nullptr;
  pEntry->bUsed = true;
  pEntry->tSender = tSender;
  pEntry->tHeader = tFrag.tHeader;
  pEntry->tExt = tFrag.tExt;
  pEntry->nPlaced = 0;
  pEntry->nLastActive = nNow;
  pEntry->nLastSeq = (uint16_t)(tFrag.tHeader.nSeq == 0 ? kUdpSeqMax : tFrag.tHeader.nSeq - 1);
  pEntry->nNextIndex = 0;
  pTable->nInUse++;
  return pEntry;
}

enum AppendResult { kAppendDropSeries, kAppendIgnored, kAppendPlaced, kAppendComplete };

// Places a fragment that continues the entry's series: a gap in nSeq ends
// the series, any other disagreement with the series drops only this part.
// Complete once every byte is there; the buffer is then terminated.
AppendResult static_Frag_Append(FragEntry* pEntry, const Fragment& tFrag, int64_t nNow) {
  if (tFrag.tHeader.nSeq != Update_Udp_NextSeq(pEntry->nLastSeq)) return kAppendDropSeries;
  if (tFrag.tExt.nTotal != pEntry->tExt.nTotal || tFrag.tExt.nCount != pEntry->tExt.nCount ||
      tFrag.tExt.nIndex != pEntry->nNextIndex || tFrag.nPartLen > pEntry->tExt.nTotal - pEntry->nPlaced) {
    return kAppendIgnored;
  }
  memcpy(pEntry->pBuf + pEntry->nPlaced, tFrag.pPart, tFrag.nPartLen);
  pEntry->nPlaced += tFrag.nPartLen;
  pEntry->nLastSeq = tFrag.tHeader.nSeq;
  pEntry->nNextIndex = (uint16_t)(tFrag.tExt.nIndex + 1);
  pEntry->nLastActive = nNow;
  if (pEntry->nPlaced < pEntry->tExt.nTotal) return kAppendPlaced;
  pEntry->pBuf[pEntry->tExt.nTotal] = '\0';
  return kAppendComplete;
}

}  // namespace

void Update_Frag_Init(FragTable* pTable, FragEntry* aEntries, const FragLimits* pLimits) {
  pTable->tLimits = *pLimits;
  if (pTable->tLimits.nMaxTotal > kUdpFragMaxTotal) pTable->tLimits.nMaxTotal = kUdpFragMaxTotal;
  pTable->aEntries = aEntries;
  memset(static_cast<void*>(aEntries), 0, sizeof(FragEntry) * (size_t)pLimits->nEntries);
  pTable->nInUse = 0;
}

void Update_Frag_Clear(FragTable* pTable) {
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    if (pTable->aEntries[i].bUsed) static_Frag_Release(pTable, &pTable->aEntries[i]);
  }
}

int Update_Frag_Expire(FragTable* pTable, int64_t nNow) {
  if (pTable == nullptr) return 0;
  int nEnded = 0;
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    FragEntry& t = pTable->aEntries[i];
    if (t.bUsed && nNow - t.nLastActive > pTable->tLimits.nIdleSec) {
      static_Frag_Release(pTable, &t);
      nEnded++;
    }
  }
  return nEnded;
}

int Update_Frag_InUse(const FragTable* pTable) { return pTable != nullptr ? pTable->nInUse.load() : 0; }

int Update_Frag_Check(const FragTable* pTable) {
  int nUsed = 0;
  for (int i = 0; i < pTable->tLimits.nEntries; i++) {
    const FragEntry& t = pTable->aEntries[i];
    if (!t.bUsed) continue;
    nUsed++;
    if (t.pBuf == nullptr || t.nPlaced > t.tExt.nTotal || t.tExt.nTotal > pTable->tLimits.nMaxTotal) return -1;
  }
  return nUsed == pTable->nInUse && nUsed <= pTable->tLimits.nEntries ? 0 : -1;
}

FragResult Update_Frag_Feed(FragTable* pTable, const FragSender& tSender, const FrameHeader& tHeader,
                            const uint8_t* pDatagram, int nLen, int64_t nNow, FragMessage* pMsg) {
  static_Frag_Sweep(pTable, tSender, tHeader.nExtLen == 0, nNow);
  if (tHeader.nExtLen == 0) return kFragWhole;
  Fragment tFrag;
  if (!static_Frag_Read(pTable->tLimits.nMaxTotal, tHeader, pDatagram, nLen, &tFrag)) return kFragNone;
  FragEntry* pEntry = static_Frag_Find(pTable, tSender);
  if (tFrag.tExt.nIndex == 0) {
    // A first fragment starts the sender's series afresh.
    if (pEntry != nullptr) static_Frag_Release(pTable, pEntry);
    pEntry = static_Frag_Open(pTable, tSender, tFrag, nNow);
  }
  if (pEntry == nullptr) return kFragNone;
  AppendResult eResult = static_Frag_Append(pEntry, tFrag, nNow);
  if (eResult == kAppendDropSeries) static_Frag_Release(pTable, pEntry);
  if (eResult != kAppendComplete) return kFragNone;
  pMsg->pText = pEntry->pBuf;
  pMsg->nLen = pEntry->tExt.nTotal;
  pMsg->tHeader = pEntry->tHeader;
  pEntry->pBuf = nullptr;  // the caller's now
  static_Frag_Release(pTable, pEntry);
  return kFragComplete;
}
