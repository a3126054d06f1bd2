// The input of the datagram fuzz targets: records of a sender byte, a
// two-byte little-endian length and that many bytes (cut to what is left and
// to the largest datagram read whole). Each datagram is handed on with a
// zero byte after it, as the receive loops read them.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "wire/byte_order.h"
#include "wire/udp_client.h"

// Calls fnDatagram(sender byte, datagram, length) for each record.
template <typename Fn>
void Fuzz_ForEachDatagram(const uint8_t* pData, size_t nSize, Fn fnDatagram) {
  static char aDatagram[kUdpRecvSize + 1];
  size_t nPos = 0;
  while (nPos + 3 <= nSize) {
    uint8_t nSender = pData[nPos];
    size_t nLen = Update_GetLe16(pData + nPos + 1);
    nPos += 3;
    if (nLen > nSize - nPos) nLen = nSize - nPos;
    if (nLen > (size_t)kUdpRecvSize) nLen = kUdpRecvSize;
    memcpy(aDatagram, pData + nPos, nLen);
    aDatagram[nLen] = '\0';
    nPos += nLen;
    fnDatagram(nSender, aDatagram, (int)nLen);
  }
}
