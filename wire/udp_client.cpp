#include "wire/udp_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/http.h"
#include "message/json_path.h"
#include "wire/socket.h"

namespace {

constexpr char kBroadcastThreadName[] = "Update_udp_Broadcast";

// Transaction tags of Update_Udp_Require, process-wide.
std::atomic<uint16_t> s_nTransId{0};

enum UdpWait { kWaitReady, kWaitQuiet, kWaitFailed, kWaitBroken };

// One wait of a client's socket for datagrams, at most nTimeoutMs: ready,
// quiet (the time-out), failed, or broken (an exceptional condition). A
// failed wait is printed for pszWho at nLine and costs a pause, so that a
// poll that keeps failing does not spin.
UdpWait static_Udp_Wait(int nSock, int nTimeoutMs, const char* pszWho, int nLine) {
  struct pollfd tPoll = {nSock, POLLIN | POLLPRI, 0};
  int nReady = poll(&tPoll, 1, nTimeoutMs);
  if (nReady < 0) {
    printf(CONSOLE_TEXT_SELECT, pszWho, nLine, errno, strerror(errno));
    Common_Sleep(kUdpRetryPauseSec, 0);
    return kWaitFailed;
  }
  if (nReady == 0) return kWaitQuiet;
  return (tPoll.revents & (POLLPRI | POLLNVAL)) != 0 ? kWaitBroken : kWaitReady;
}

}  // namespace

int Update_Udp_WantsBroadcast(JsonNode* pTree) {
  const char* pszType = nullptr;
  Common_Json_GetItemValue(pTree, -1, "/Header/SendType", nullptr, &pszType, nullptr, nullptr);
  return pszType != nullptr && Common_StrCaseCmp(pszType, kUdpSendTypeBroadcast) == 0 ? 1 : 0;
}

JsonNode* Update_Udp_HttpDocument(const char* pData, int nLen) {
  HttpMessage tMsg;
  Common_Http_Init(&tMsg);
  // The codec takes what fits its window and is offered the rest again.
  int nDone = 0;
  while (nDone < nLen && tMsg.nState != HTTP_STATE_COMPLETE) {
    int nTaken = Common_Http_Parse(pData + nDone, nLen - nDone, &tMsg);
    if (nTaken <= 0) break;
    nDone += nTaken;
  }
  JsonNode* pTree = nullptr;
  if (tMsg.nState == HTTP_STATE_COMPLETE && Common_Http_Http2Json(&tMsg, &pTree) != 0) {
    Common_Json_Delete(pTree);
    pTree = nullptr;
  }
  Common_Http_Free(&tMsg);
  return pTree;
}

JsonNode* Update_Udp_FragDocument(FragMessage* pMsg) {
  JsonNode* pDoc = Common_Json_Parse(pMsg->pText, nullptr, nullptr);
  COMMON_FREE(pMsg->pText);
  pMsg->pText = nullptr;
  return pDoc;
}

int Update_udp_SendPkt(int nSock, const char* pszDest, int nPort, int bResponse, uint16_t nTransId, int* pnSeq,
                       const void* pData, int nLen) {
  struct sockaddr_in tTo;
  if (!Update_Socket_Addr(pszDest, nPort, &tTo) || pData == nullptr || nLen < 0) return -1;
  uint8_t* pWork = static_cast<uint8_t*>(COMMON_MALLOC(kUdpMaxDatagram));
  if (pWork == nullptr) return -1;
  const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
  struct sockaddr* pTo = reinterpret_cast<struct sockaddr*>(&tTo);
  if (pnSeq == nullptr) {
    if (nLen < kUdpRawMinSize) {
      memset(pWork, 0, kUdpRawMinSize);
      memcpy(pWork, pBytes, (size_t)nLen);
      sendto(nSock, pWork, kUdpRawMinSize, MSG_NOSIGNAL, pTo, sizeof(tTo));
    } else {
      sendto(nSock, pBytes, (size_t)nLen, MSG_NOSIGNAL, pTo, sizeof(tTo));
    }
    COMMON_FREE(pWork);
    return 0;
  }
  FrameHeader tHeader;
  Update_Frame_Init(&tHeader, nLen);
  tHeader.bResponse = bResponse ? 1 : 0;
  tHeader.nTransId = nTransId;
  auto pfnTakeSeq = [pnSeq]() {
    uint16_t nSeq = (uint16_t)(*pnSeq & kFrameSeqMask);
    *pnSeq = *pnSeq + 1 > kUdpSeqMax ? 0 : *pnSeq + 1;
    return nSeq;
  };
  if ((int)kFrameHeaderSize + nLen <= kUdpMaxDatagram) {
    tHeader.nSeq = pfnTakeSeq();
    Update_Frame_Write(&tHeader, pWork);
    memcpy(pWork + kFrameHeaderSize, pBytes, (size_t)nLen);
    sendto(nSock, pWork, kFrameHeaderSize + (size_t)nLen, MSG_NOSIGNAL, pTo, sizeof(tTo));
    COMMON_FREE(pWork);
    return 0;
  }
  tHeader.nExtLen = kUdpFragExtLen;
  int nCount = (nLen + kUdpFragPart - 1) / kUdpFragPart;
  UdpFragExt tExt = {kUdpFragMarker, {0, 0, 0}, (uint32_t)nLen, (uint16_t)nCount, 0};
  for (int nIndex = 0; nIndex < nCount; nIndex++) {
    int nPart = nIndex + 1 < nCount ? kUdpFragPart : nLen - (nCount - 1) * kUdpFragPart;
    tHeader.nBodyLen = nPart;
    tHeader.nSeq = pfnTakeSeq();
    Update_Frame_Write(&tHeader, pWork);
    tExt.nIndex = (uint16_t)nIndex;
    Update_Frag_WriteExt(&tExt, pWork);
    memcpy(pWork + kUdpFragHeaderSize, pBytes + (size_t)nIndex * kUdpFragPart, (size_t)nPart);
    sendto(nSock, pWork, (size_t)(kUdpFragHeaderSize + nPart), MSG_NOSIGNAL, pTo, sizeof(tTo));
  }
  COMMON_FREE(pWork);
  return 0;
}

namespace {

// The data a request document goes out as: its compact text and zero byte,
// or with "/Header/HttpOverUdp" non-zero the document as an HTTP message.
// *ppszBindIpv4 (when given) gets "/Header/BindIpv4", borrowed from the
// document. None when it cannot be made.
char* static_Udp_RequestData(JsonNode* pRequest, int* pnLen, const char** ppszBindIpv4) {
  int nHttp = 0;
  Common_Json_GetItemValue(pRequest, -1, "/Header/HttpOverUdp", nullptr, nullptr, &nHttp, nullptr);
  if (ppszBindIpv4 != nullptr) {
    Common_Json_GetItemValue(pRequest, -1, "/Header/BindIpv4", nullptr, ppszBindIpv4, nullptr, nullptr);
  }
  *pnLen = 0;
  if (nHttp == 0) {
    int nTextLen = 0;
    char* pszText = Common_Json_PrintUnformatted(pRequest, &nTextLen);
    if (pszText != nullptr) *pnLen = nTextLen + 1;
    return pszText;
  }
  HttpMessage tMsg;
  Common_Http_Init(&tMsg);
  char* pData = nullptr;
  int nBytes = 0;
  char* pText = Common_Http_Json2Http(pRequest, &tMsg) == 0 ? Common_Http_Http2String(&tMsg, &nBytes) : nullptr;
  if (pText != nullptr && nBytes > 0) {
    // The record's text goes with the record: keep a copy of our own.
    pData = static_cast<char*>(COMMON_MALLOC(nBytes + 1));
    if (pData != nullptr) {
      memcpy(pData, pText, (size_t)nBytes);
      pData[nBytes] = '\0';
      *pnLen = nBytes;
    }
  }
  Common_Http_Free(&tMsg);
  return pData;
}

// The data of a broadcast, from the document, or from nLen bytes of the
// caller's text (which stays the caller's): a text that parses as JSON is
// sent as its document would be, any other text as it is. *pszBindIpv4
// receives a copy of "/Header/BindIpv4" when wanted and given.
char* static_Udp_BroadcastData(JsonNode* pRequest, const char* pszText, int nLen, int* pnDataLen, char** ppszBindIpv4) {
  *pnDataLen = 0;
  JsonNode* pParsed = nullptr;
  char* pszCopy = nullptr;
  if (pRequest == nullptr) {
    if (pszText == nullptr || nLen < 1) return nullptr;
    pszCopy = static_cast<char*>(COMMON_MALLOC(nLen + 1));
    if (pszCopy == nullptr) return nullptr;
    memcpy(pszCopy, pszText, (size_t)nLen);
    pszCopy[nLen] = '\0';
    pParsed = Common_Json_Parse(pszCopy, nullptr, nullptr);
    if (pParsed == nullptr) {
      *pnDataLen = nLen;
      return pszCopy;
    }
    COMMON_FREE(pszCopy);
    pRequest = pParsed;
  }
  const char* pszBind = nullptr;
  char* pData = static_Udp_RequestData(pRequest, pnDataLen, ppszBindIpv4 != nullptr ? &pszBind : nullptr);
  if (ppszBindIpv4 != nullptr && pszBind != nullptr) *ppszBindIpv4 = COMMON_STRDUP(pszBind);
  Common_Json_Delete(pParsed);
  return pData;
}

// A framed reply from nAddr:nPort (with the call's tag when bCheckTag),
// whole or as a fragment series assembled in the client's table. The reply
// document when one is complete, else none.
JsonNode* static_Udp_TakeFramed(const uint8_t* pData, int nLen, int nTag, bool bCheckTag, FragTable* pTable,
                                uint32_t nAddr, uint16_t nPort) {
  FrameHeader tHeader;
  if (!Update_Frame_ReadDatagram(pData, (size_t)nLen, &tHeader)) return nullptr;
  if (!tHeader.bResponse || (bCheckTag && tHeader.nTransId != nTag)) return nullptr;
  int64_t nNow = 0;
  Common_GetTick(&nNow, nullptr);
  FragMessage tMsg;
  switch (Update_Frag_Feed(pTable, {nAddr, nPort, 0}, tHeader, pData, nLen, nNow, &tMsg)) {
    case kFragWhole:
      return Common_Json_Parse(reinterpret_cast<const char*>(pData) + kFrameHeaderSize, nullptr, nullptr);
    case kFragComplete:
      return Update_Udp_FragDocument(&tMsg);
    default:
      return nullptr;
  }
}

}  // namespace

int Update_Udp_Require(const char* pszDest, int nPort, JsonNode* pRequest, JsonNode** ppReply, int nTimeoutMs) {
  uint16_t nTag = s_nTransId.fetch_add(1);
  if (pszDest == nullptr || nPort < 0 || nPort > kUdpMaxPort) {
    printf(CONSOLE_TEXT_HERE);
    return -1;
  }
  struct sockaddr_in tPeer;
  if (!Update_Socket_Addr(pszDest, nPort, &tPeer)) return -1;
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSock < 0) return -1;
  int nHttp = 0;
  Common_Json_GetItemValue(pRequest, -1, "/Header/HttpOverUdp", nullptr, nullptr, &nHttp, nullptr);
  int nDataLen = 0;
  char* pData = pRequest != nullptr ? static_Udp_RequestData(pRequest, &nDataLen, nullptr) : nullptr;
  if (pData == nullptr) {
    close(nSock);
    return -1;
  }
  const char* pszTo = pszDest;
  if (Update_Udp_WantsBroadcast(pRequest)) {
    int nOn = 1;
    setsockopt(nSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
    pszTo = kUdpBroadcastAddr;
  }
  int nSeq = 0;
  if (Update_udp_SendPkt(nSock, pszTo, nPort, 0, nTag, nHttp != 0 ? nullptr : &nSeq, pData, nDataLen) != 0) {
    COMMON_FREE(pData);
    close(nSock);
    return -1;
  }

  JsonNode* pReply = nullptr;
  char* pBuf = nullptr;
  FragEntry aParts[kUdpPartsMax];
  FragTable tParts;
  Update_Frag_Init(&tParts, aParts, &kUdpFragLimits);
  for (;;) {
    UdpWait eWait = static_Udp_Wait(nSock, nTimeoutMs, "Update_Udp_Require", __LINE__);
    if (eWait == kWaitFailed) continue;
    if (eWait == kWaitQuiet) break;
    if (eWait == kWaitBroken) {
      close(nSock);
      nSock = -1;
      break;
    }
    if (pBuf == nullptr) pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
    if (pBuf == nullptr) {
      Common_Sleep(kUdpRetryPauseSec, 0);
      continue;
    }
    for (;;) {
      struct sockaddr_in tFrom;
      socklen_t nFromLen = sizeof(tFrom);
      ssize_t n =
          recvfrom(nSock, pBuf, kUdpRecvSize, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&tFrom), &nFromLen);
      if (n <= 0) break;
      pBuf[n] = '\0';
      if (tFrom.sin_addr.s_addr != tPeer.sin_addr.s_addr || tFrom.sin_port != tPeer.sin_port) continue;
      JsonNode* pTaken = nullptr;
      if (n > 3 && !Update_Frame_HasMagic(pBuf, (size_t)n)) {
        pTaken = Update_Udp_HttpDocument(pBuf, (int)n);
        if (pTaken == nullptr) break;
      } else {
        pTaken = static_Udp_TakeFramed(reinterpret_cast<uint8_t*>(pBuf), (int)n, nTag, true, &tParts,
                                       tFrom.sin_addr.s_addr, tFrom.sin_port);
      }
      if (pTaken != nullptr) {
        // A later reply replaces an earlier one.
        Common_Json_Delete(pReply);
        pReply = pTaken;
      }
    }
  }
  int nResult = pReply != nullptr ? 0 : -1;
  if (ppReply != nullptr && pReply != nullptr) {
    *ppReply = pReply;
  } else {
    Common_Json_Delete(pReply);
  }
  COMMON_FREE(pBuf);
  COMMON_FREE(pData);
  Update_Frag_Clear(&tParts);
  if (nSock >= 0) close(nSock);
  return nResult;
}

namespace {

void static_Udp_BroadcastFree(UdpBroadcast* pCast) {
  int nSock = pCast->nSock.exchange(-1);
  if (nSock >= 0) close(nSock);
  COMMON_FREE(pCast->pData);
  COMMON_FREE(pCast->pszDest);
  COMMON_FREE(pCast);
}

// Sends data made for a broadcast: framed when it is JSON text, else raw.
int static_Udp_BroadcastPut(UdpBroadcast* pCast, const char* pData, int nLen, int* pnSeq) {
  if (nLen > 0 && pData[0] == '{') {
    return Update_udp_SendPkt(pCast->nSock, pCast->pszDest, pCast->nPort, 0, 0, pnSeq, pData, nLen);
  }
  struct sockaddr_in tTo;
  if (!Update_Socket_Addr(pCast->pszDest, pCast->nPort, &tTo)) return -1;
  return (int)sendto(pCast->nSock, pData, (size_t)nLen, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&tTo),
                     sizeof(tTo));
}

int staticUpdate_BroadcastCallback(Common_ThreadHandle hThread, void* pUser) {
  (void)hThread;
  UdpBroadcast* pCast = static_cast<UdpBroadcast*>(pUser);
  int nCountdown = pCast->nRepeat;
  int64_t nLastSend = 0;
  bool bSent = false;
  int nSeq = 0;
  int nInterval = pCast->nInterval > 0 ? pCast->nInterval : 1;
  char* pBuf = nullptr;
  // Replies in fragments, assembled per sender.
  FragEntry aParts[kUdpPartsMax];
  FragTable tParts;
  Update_Frag_Init(&tParts, aParts, &kUdpFragLimits);
  while (pCast->nStop == 0) {
    int64_t nNow = 0;
    Common_GetTick(&nNow, nullptr);
    if (pCast->nRepeat <= 0) nCountdown = 1;
    if (pCast->pData != nullptr && nCountdown > 0 && (!bSent || nLastSend + nInterval <= nNow)) {
      static_Udp_BroadcastPut(pCast, pCast->pData, pCast->nDataLen, &nSeq);
      nLastSend = nNow;
      bSent = true;
      nCountdown--;
    }
    UdpWait eWait = static_Udp_Wait(pCast->nSock, kUdpWaitMs, "staticUpdate_BroadcastCallback", __LINE__);
    if (eWait == kWaitFailed || eWait == kWaitQuiet) continue;
    if (eWait == kWaitBroken) {
      int nSock = pCast->nSock.exchange(-1);
      if (nSock >= 0) close(nSock);
      break;
    }
    if (pBuf == nullptr) pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
    if (pBuf == nullptr) {
      printf(CONSOLE_TEXT_MARK, "staticUpdate_BroadcastCallback", __LINE__);
      Common_Sleep(kUdpRetryPauseSec, 0);
      continue;
    }
    while (pCast->nStop == 0) {
      struct sockaddr_in tFrom;
      socklen_t nFromLen = sizeof(tFrom);
      ssize_t n = recvfrom(pCast->nSock, pBuf, kUdpRecvSize, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&tFrom),
                           &nFromLen);
      if (n <= 0) break;
      pBuf[n] = '\0';
      char aFrom[kSocketAddrTextSize];
      Update_Socket_AddrText(tFrom.sin_addr.s_addr, aFrom);
      if (ntohs(tFrom.sin_port) != pCast->nPort) continue;
      JsonNode* pReply = nullptr;
      if (n > 3 && !Update_Frame_HasMagic(pBuf, (size_t)n)) {
        pReply = Update_Udp_HttpDocument(pBuf, (int)n);
      } else {
        pReply = static_Udp_TakeFramed(reinterpret_cast<uint8_t*>(pBuf), (int)n, 0, false, &tParts,
                                       tFrom.sin_addr.s_addr, tFrom.sin_port);
      }
      if (pReply == nullptr) continue;
      if (pCast->pfnReply != nullptr) pCast->pfnReply(pCast, aFrom, pCast->nPort, pReply, pCast->pUserData);
      Common_Json_Delete(pReply);
    }
  }
  COMMON_FREE(pBuf);
  Update_Frag_Clear(&tParts);
  return 0;
}

}  // namespace

int Update_udp_Broadcast(UdpBroadcast** phBroadcast, const char* pszDest, int nPort, JsonNode* pRequest,
                         const char* pszText, int nLen, int nRepeat, int nInterval, Update_UdpReplyFn pfnReply,
                         void* pUserData) {
  if (phBroadcast == nullptr || (pRequest == nullptr && (pszText == nullptr || nLen < 1))) return -1;
  if (nPort < 1 || nPort > kUdpMaxPort || pfnReply == nullptr) return -1;
  UdpBroadcast* pCast = static_cast<UdpBroadcast*>(COMMON_CALLOC(1, sizeof(UdpBroadcast)));
  if (pCast == nullptr) return -1;
  pCast->nSock = -1;
  pCast->pszDest = COMMON_STRDUP(pszDest != nullptr ? pszDest : kUdpBroadcastAddr);
  if (pCast->pszDest == nullptr) {
    static_Udp_BroadcastFree(pCast);
    return -1;
  }
  pCast->nPort = nPort;
  pCast->nRepeat = nRepeat;
  pCast->nInterval = nInterval;
  pCast->pfnReply = pfnReply;
  pCast->pUserData = pUserData;
  char* pszBind = nullptr;
  int nDataLen = 0;
  pCast->pData = static_Udp_BroadcastData(pRequest, pszText, nLen, &nDataLen, &pszBind);
  pCast->nDataLen = nDataLen;
  if (pCast->pData == nullptr) {
    COMMON_FREE(pszBind);
    static_Udp_BroadcastFree(pCast);
    return -1;
  }
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSock < 0) {
    COMMON_FREE(pszBind);
    static_Udp_BroadcastFree(pCast);
    return -1;
  }
  pCast->nSock = nSock;
  if (pszBind != nullptr) {
    struct sockaddr_in tBind;
    if (Update_Socket_Addr(pszBind, 0, &tBind)) bind(nSock, reinterpret_cast<struct sockaddr*>(&tBind), sizeof(tBind));
    COMMON_FREE(pszBind);
  }
  if (strcmp(pCast->pszDest, kUdpBroadcastAddr) == 0) {
    int nOn = 1;
    setsockopt(nSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
  }
  if (Update_Socket_SetNonBlocking(nSock) != 0 ||
      Common_Thread_Create(&pCast->hThread, kBroadcastThreadName, 0, staticUpdate_BroadcastCallback, pCast) != 0) {
    static_Udp_BroadcastFree(pCast);
    return -1;
  }
  *phBroadcast = pCast;
  return 0;
}

int Update_udp_BroadcastSend(UdpBroadcast** phBroadcast, JsonNode* pRequest, const char* pszText, int nLen) {
  if (phBroadcast == nullptr || *phBroadcast == nullptr) return 0;
  UdpBroadcast* pCast = *phBroadcast;
  int nDataLen = 0;
  char* pData = static_Udp_BroadcastData(pRequest, pszText, nLen, &nDataLen, nullptr);
  if (pData == nullptr) return -1;
  int nSeq = 0;
  int nResult = pCast->nSock >= 0 ? static_Udp_BroadcastPut(pCast, pData, nDataLen, &nSeq) : -1;
  COMMON_FREE(pData);
  return nResult;
}

int Update_Udp_Stop(UdpBroadcast** phBroadcast) {
  if (phBroadcast == nullptr || *phBroadcast == nullptr) return 0;
  UdpBroadcast* pCast = *phBroadcast;
  pCast->nStop = 1;
  Common_Thread_Destroy(&pCast->hThread);
  static_Udp_BroadcastFree(pCast);
  *phBroadcast = nullptr;
  return 0;
}
