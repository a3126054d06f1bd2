#include "wire/udp_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/console_texts.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/strings.h"
#include "message/http.h"
#include "message/json_path.h"

namespace {

constexpr char kRecvThreadName[] = "Update_Udp_Start";
constexpr char kBroadcastThreadName[] = "Update_udp_Broadcast";
constexpr int kUdpStopWaitMs = 3000;
constexpr int kUdpStopPollMs = 5;

// Transaction tags of Update_Udp_Require, process-wide.
std::atomic<uint16_t> s_nTransId{0};
constexpr int kUdpRenewWaitMs = 2 * kUdpWaitMs;

bool static_Udp_IsBroadcast(JsonNode* pTree) {
  const char* pszType = nullptr;
  Common_Json_GetItemValue(pTree, -1, "/Header/SendType", nullptr, &pszType, nullptr, nullptr);
  return pszType != nullptr && Common_StrCaseCmp(pszType, kUdpSendTypeBroadcast) == 0;
}

// A framed datagram of nLen bytes that holds what its header announces:
// false for anything shorter.
bool static_Udp_ReadFramed(const uint8_t* pData, int nLen, FrameHeader* pHeader) {
  if (nLen < (int)kFrameHeaderSize) return false;
  Update_Frame_Read(pData, pHeader);
  return pHeader->nBodyLen >= 0 && (int64_t)kFrameHeaderSize + pHeader->nExtLen + pHeader->nBodyLen <= nLen;
}

// A completed series' payload as a document (none when it does not parse).
JsonNode* static_Udp_ParseMessage(FragMessage* pMsg) {
  JsonNode* pDoc = Common_Json_Parse(pMsg->pText, nullptr, nullptr);
  COMMON_FREE(pMsg->pText);
  return pDoc;
}

}  // namespace

// The server's own state, made when first needed: the partial requests and
// the receive thread's flags, none of which the TCP server shares.
struct UdpServer {
  FragEntry aPartEntries[kUdpPartsMax];
  FragTable tParts;               // used by the receive thread only (and read by tests)
  std::atomic<int32_t> nStop;     // non-zero: the receive thread returns
  std::atomic<int32_t> nRunning;  // 1 while the receive thread runs
  // Index of the interface each socket was bound to (main thread only), and
  // the sockets whose interface went away, which the receive thread closes:
  // only it reads them, so it never reads a descriptor that was reused.
  unsigned aIfIndex[kServiceInterfaceCount];
  std::atomic<int32_t> aRenew[kServiceInterfaceCount];
};

namespace {

UdpServer* static_Udp_Server(UpdateService* pService) {
  if (pService->pUdpServer != nullptr) return pService->pUdpServer;
  UdpServer* pServer = static_cast<UdpServer*>(COMMON_CALLOC(1, sizeof(UdpServer)));
  if (pServer == nullptr) return nullptr;
  Update_Frag_Init(&pServer->tParts, pServer->aPartEntries, &kUdpFragLimits);
  pService->pUdpServer = pServer;
  return pServer;
}

// --- The receive side ---------------------------------------------------------

// Destination text of a reply: the broadcast address (switching broadcast
// sending on once) or the sender's address.
void static_Udp_ReplyDest(UpdateService* pService, int nSock, bool bBroadcast, uint32_t nAddr,
                          char aDest[kSocketAddrTextSize]) {
  if (!bBroadcast) {
    Update_Socket_AddrText(nAddr, aDest);
    return;
  }
  if (pService->nBroadcastOn == 0) {
    int nOn = 1;
    setsockopt(nSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
    pService->nBroadcastOn = 1;
  }
  snprintf(aDest, kSocketAddrTextSize, "%s", kUdpBroadcastAddr);
}

// Hands a framed request (none when its text did not parse) to the callback
// and sends its reply back framed, with the request's transaction tag so
// that a client waiting for its own tag takes it.
void static_Udp_Answer(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, uint16_t nTransId,
                       JsonNode* pRequest) {
  ModuleClient tContext;
  memset(static_cast<void*>(&tContext), 0, sizeof(tContext));
  tContext.nIfIndex = nIfIndex;
  tContext.pService = pService;
  JsonNode* pReply = nullptr;
  if (pService->pfnRequest != nullptr) pService->pfnRequest(&tContext, pRequest, &pReply, pService->pUserData);
  if (pReply != nullptr) {
    int nSock = pService->aUdpSock[nIfIndex];
    int nTextLen = 0;
    char* pszText = Common_Json_Print(pReply, &nTextLen);
    if (pszText != nullptr && nSock >= 0) {
      char aDest[kSocketAddrTextSize];
      static_Udp_ReplyDest(pService, nSock, static_Udp_IsBroadcast(pReply), nAddr, aDest);
      int nSeq = 0;
      Update_udp_SendPkt(nSock, aDest, ntohs(nPort), 1, nTransId, &nSeq, pszText, nTextLen + 1);
    }
    COMMON_FREE(pszText);
    Common_Json_Delete(pReply);
  }
  Common_Json_Delete(pRequest);
}

// An HTTP message in one datagram, as a document; none unless complete.
JsonNode* static_Udp_TakeHttp(const char* pData, int nLen) {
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

}  // namespace

void deal_udp_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData, int nLen) {
  if (pService == nullptr || pData == nullptr || nIfIndex < 0 || nIfIndex >= kServiceInterfaceCount) return;
  const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(pData);
  FrameHeader tHeader;
  if (!Update_Frame_HasMagic(pBytes, (size_t)nLen) || !static_Udp_ReadFramed(pBytes, nLen, &tHeader)) return;
  UdpServer* pServer = static_Udp_Server(pService);
  if (pServer == nullptr) return;

  int64_t nNow = 0;
  Common_GetTick(&nNow, nullptr);
  FragMessage tMsg;
  FragResult eResult = Update_Frag_Feed(&pServer->tParts, {nAddr, nPort, nIfIndex}, tHeader, pBytes, nLen, nNow, &tMsg);
  if (eResult == kFragComplete) {
    // A completed series is answered like an unfragmented request.
    static_Udp_Answer(pService, nIfIndex, nAddr, nPort, tMsg.tHeader.nTransId, static_Udp_ParseMessage(&tMsg));
  }
  if (eResult != kFragWhole) return;
  // The payload is terminated by the receive buffer's zero byte at nLen.
  JsonNode* pRequest = Common_Json_Parse(pData + kFrameHeaderSize, nullptr, nullptr);
  static_Udp_Answer(pService, nIfIndex, nAddr, nPort, tHeader.nTransId, pRequest);
}

void deal_udp_http_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData,
                        int nLen) {
  if (pService == nullptr || pData == nullptr || nIfIndex < 0 || nIfIndex >= kServiceInterfaceCount) return;
  JsonNode* pRequest = static_Udp_TakeHttp(pData, nLen);
  if (pRequest == nullptr) return;

  ModuleClient* pContext = static_cast<ModuleClient*>(COMMON_CALLOC(1, sizeof(ModuleClient)));
  if (pContext == nullptr) {
    Common_Json_Delete(pRequest);
    return;
  }
  pContext->nIfIndex = nIfIndex;
  pContext->pService = pService;
  JsonNode* pReply = nullptr;
  if (pService->pfnRequest != nullptr) pService->pfnRequest(pContext, pRequest, &pReply, pService->pUserData);
  COMMON_FREE(pContext);

  if (pReply != nullptr) {
    HttpMessage tOut;
    Common_Http_Init(&tOut);
    int nBytes = 0;
    char* pBytes = Common_Http_Json2Http(pReply, &tOut) == 0 ? Common_Http_Http2String(&tOut, &nBytes) : nullptr;
    int nSock = pService->aUdpSock[nIfIndex];
    if (pBytes != nullptr && nBytes > 0 && nSock >= 0) {
      char aDest[kSocketAddrTextSize];
      static_Udp_ReplyDest(pService, nSock, static_Udp_IsBroadcast(pReply), nAddr, aDest);
      struct sockaddr_in tTo;
      Update_Socket_Addr(aDest, ntohs(nPort), &tTo);
      sendto(nSock, pBytes, (size_t)nBytes, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&tTo), sizeof(tTo));
    }
    Common_Http_Free(&tOut);
    Common_Json_Delete(pReply);
  }
  Common_Json_Delete(pRequest);
}

namespace {

int static_Module_Thread_Udp_Recv(Common_ThreadHandle hThread, void* pUser) {
  (void)hThread;
  UpdateService* pService = static_cast<UpdateService*>(pUser);
  UdpServer* pServer = pService->pUdpServer;
  char* pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
  while (pServer->nStop == 0) {
    for (int i = 0; i < kServiceInterfaceCount; i++) {
      if (pServer->aRenew[i].exchange(0) == 0) continue;
      int nSock = pService->aUdpSock[i].exchange(-1);
      if (nSock >= 0) close(nSock);
    }
    struct pollfd aPoll[kServiceInterfaceCount];
    int aIndex[kServiceInterfaceCount];
    int nPoll = 0;
    for (int i = 0; i < kServiceInterfaceCount; i++) {
      int nSock = pService->aUdpSock[i];
      if (nSock < 0) continue;
      aPoll[nPoll] = {nSock, POLLIN | POLLPRI, 0};
      aIndex[nPoll++] = i;
    }
    int nReady = poll(aPoll, (nfds_t)nPoll, kUdpWaitMs);
    if (nReady < 0) {
      Common_Sleep(1, 0);
      continue;
    }
    if (nReady == 0) continue;
    for (int k = 0; k < nPoll && pServer->nStop == 0; k++) {
      int i = aIndex[k];
      short nEvents = aPoll[k].revents;
      if ((nEvents & (POLLIN | POLLERR)) != 0) {
        if (pBuf == nullptr) pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
        if (pBuf == nullptr) {
          Common_Sleep(1, 0);
          continue;
        }
        // Non-blocking: this empties the socket's queue.
        while (pServer->nStop == 0) {
          struct sockaddr_in tFrom;
          socklen_t nFromLen = sizeof(tFrom);
          memset(&tFrom, 0, sizeof(tFrom));
          ssize_t n =
              recvfrom(aPoll[k].fd, pBuf, kUdpRecvSize, 0, reinterpret_cast<struct sockaddr*>(&tFrom), &nFromLen);
          if (n <= 0) break;
          pBuf[n] = '\0';
          if (n > 3 && !Update_Frame_HasMagic(pBuf, (size_t)n)) {
            deal_udp_http_data(pService, i, tFrom.sin_addr.s_addr, tFrom.sin_port, pBuf, (int)n);
          } else {
            deal_udp_data(pService, i, tFrom.sin_addr.s_addr, tFrom.sin_port, pBuf, (int)n);
          }
        }
      }
      if ((nEvents & (POLLPRI | POLLERR | POLLNVAL)) != 0) {
        // Re-opened by the main loop's next re-check.
        int nExpected = aPoll[k].fd;
        if (pService->aUdpSock[i].compare_exchange_strong(nExpected, -1) && (nEvents & POLLNVAL) == 0) {
          close(aPoll[k].fd);
        }
        COMMON_LOG_WARN("udp socket on %s closed after an error\n", ServiceInterfaces[i]);
      }
    }
  }
  COMMON_FREE(pBuf);
  pServer->nRunning = 0;
  return 0;
}

}  // namespace

namespace {

// A socket whose interface went away: the receive thread closes it when it
// runs, so that it never polls a descriptor that was closed and reused.
void static_Udp_Retire(int nIndex, int nSock, void* pUser) {
  UpdateService* pService = static_cast<UpdateService*>(pUser);
  if (pService->pUdpServer->nRunning != 0) {
    pService->pUdpServer->aRenew[nIndex] = 1;
  } else if (pService->aUdpSock[nIndex].compare_exchange_strong(nSock, -1)) {
    close(nSock);
  }
}

}  // namespace

int Update_Udp_Start(UpdateService* pService) {
  if (pService == nullptr || pService->nUdpPort < 1 || pService->nUdpPort > kUdpMaxPort) return -1;
  UdpServer* pServer = static_Udp_Server(pService);
  if (pServer == nullptr) {
    COMMON_LOG_ERR("udp server: out of memory\n");
    return -1;
  }
  const UpdateListeners tSockets = {"udp socket", 0, pService->aUdpSock, pServer->aIfIndex};
  if (Update_Listeners_Retire(&tSockets, static_Udp_Retire, pService) > 0) {
    int64_t nDeadline = Common_GetTickMs() + kUdpRenewWaitMs;
    bool bRenewing = true;
    while (bRenewing && Common_GetTickMs() < nDeadline) {
      bRenewing = false;
      for (int i = 0; i < kServiceInterfaceCount; i++) bRenewing = bRenewing || pServer->aRenew[i] != 0;
      if (bRenewing) Common_Sleep(0, kUdpStopPollMs * 1000);
    }
  }
  bool bOpened = Update_Listeners_Open(&tSockets, pService->nUdpPort) > 0;
  if (!bOpened || pService->hUdpThread != nullptr) return 0;
  pServer->nStop = 0;
  pServer->nRunning = 1;
  if (Common_Thread_Create(&pService->hUdpThread, kRecvThreadName, COMMON_THREAD_AUTO_RELEASE,
                           static_Module_Thread_Udp_Recv, pService) != 0) {
    pServer->nRunning = 0;
    COMMON_LOG_ERR("udp receive thread not started\n");
    return -1;
  }
  return 0;
}

int Update_Udp_Shutdown(UpdateService* pService) {
  if (pService == nullptr) return -1;
  UdpServer* pServer = pService->pUdpServer;
  if (pServer != nullptr) pServer->nStop = 1;
  // Wakes the receive thread from its wait; the sockets are closed below.
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    int nSock = pService->aUdpSock[i];
    if (nSock >= 0) shutdown(nSock, SHUT_RDWR);
  }
  int64_t nDeadline = Common_GetTickMs() + kUdpStopWaitMs;
  while (pServer != nullptr && pServer->nRunning != 0 && Common_GetTickMs() < nDeadline) {
    Common_Sleep(0, kUdpStopPollMs * 1000);
  }
  if (pServer != nullptr && pServer->nRunning != 0) {
    COMMON_LOG_ERR("udp receive thread still running after %d ms\n", kUdpStopWaitMs);
    return -1;
  }
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    int nSock = pService->aUdpSock[i].exchange(-1);
    if (nSock >= 0) close(nSock);
  }
  if (pServer != nullptr) {
    Update_Frag_Clear(&pServer->tParts);
    COMMON_FREE(pServer);
    pService->pUdpServer = nullptr;
  }
  pService->hUdpThread = nullptr;  // auto-release: reaped by a later sweep
  return 0;
}

const FragTable* Update_Udp_Parts(const UpdateService* pService) {
  return pService != nullptr && pService->pUdpServer != nullptr ? &pService->pUdpServer->tParts : nullptr;
}

int Update_Udp_PartsInUse(const UpdateService* pService) { return Update_Frag_InUse(Update_Udp_Parts(pService)); }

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

// --- Client operations ----------------------------------------------------------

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
  if (!static_Udp_ReadFramed(pData, nLen, &tHeader)) return nullptr;
  if (!tHeader.bResponse || (bCheckTag && tHeader.nTransId != nTag)) return nullptr;
  int64_t nNow = 0;
  Common_GetTick(&nNow, nullptr);
  FragMessage tMsg;
  switch (Update_Frag_Feed(pTable, {nAddr, nPort, 0}, tHeader, pData, nLen, nNow, &tMsg)) {
    case kFragWhole:
      return Common_Json_Parse(reinterpret_cast<const char*>(pData) + kFrameHeaderSize, nullptr, nullptr);
    case kFragComplete:
      return static_Udp_ParseMessage(&tMsg);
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
  if (static_Udp_IsBroadcast(pRequest)) {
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
    struct pollfd tPoll = {nSock, POLLIN | POLLPRI, 0};
    int nReady = poll(&tPoll, 1, nTimeoutMs);
    if (nReady < 0) {
      printf(CONSOLE_TEXT_SELECT, "Update_Udp_Require", __LINE__, errno, strerror(errno));
      continue;
    }
    if (nReady == 0) break;
    if ((tPoll.revents & (POLLPRI | POLLNVAL)) != 0) {
      close(nSock);
      nSock = -1;
      break;
    }
    if (pBuf == nullptr) pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
    if (pBuf == nullptr) {
      Common_Sleep(1, 0);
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
        pTaken = static_Udp_TakeHttp(pBuf, (int)n);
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
    struct pollfd tPoll = {pCast->nSock, POLLIN | POLLPRI, 0};
    int nReady = poll(&tPoll, 1, kUdpWaitMs);
    if (nReady < 0) {
      printf(CONSOLE_TEXT_SELECT, "staticUpdate_BroadcastCallback", __LINE__, errno, strerror(errno));
      continue;
    }
    if (nReady == 0) continue;
    if ((tPoll.revents & (POLLPRI | POLLNVAL)) != 0) {
      int nSock = pCast->nSock.exchange(-1);
      if (nSock >= 0) close(nSock);
      break;
    }
    if (pBuf == nullptr) pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
    if (pBuf == nullptr) {
      printf(CONSOLE_TEXT_MARK, "staticUpdate_BroadcastCallback", __LINE__);
      Common_Sleep(1, 0);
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
        pReply = static_Udp_TakeHttp(pBuf, (int)n);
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
