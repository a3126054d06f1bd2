#include "wire/udp_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "message/http.h"
#include "message/json_path.h"
#include "wire/socket.h"
#include "wire/tcp_server.h"

static_assert(kUdpMaxRequestTotal == (uint32_t)kTcpMaxFrameBody, "UDP and TCP requests share one size bound");

namespace {

constexpr char kRecvThreadName[] = "Update_Udp_Start";
constexpr int kUdpStopWaitMs = 3000;
constexpr int kUdpStopPollMs = 5;
constexpr int kUdpRenewWaitMs = 2 * kUdpWaitMs;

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
  // Answer budgets per host, the receive thread's alone.
  struct HostBudget {
    uint32_t nAddr;
    int64_t nLastMs;     // when the budget was last filled up; 0: slot unused
    int64_t nMicro;      // the receive thread's time left to it, in microseconds
    uint64_t nServedAt;  // nServed when a request of this host was last answered
  } aBudgets[kUdpBudgetHosts];
  // Requests read and not yet answered, the receive thread's alone.
  struct Pending {
    bool bUsed;
    bool bHttp;  // answered as HTTP, else framed with nTransId
    int nIfIndex;
    uint32_t nAddr;
    uint16_t nPort;
    uint16_t nTransId;
    uint64_t nOrder;     // arrival
    JsonNode* pRequest;  // owned; none for a payload that did not parse
  } aPending[kUdpPendingMax];
  uint64_t nArrivals;
  uint64_t nServed;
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

// The budget of host nAddr, filled up for the time since it was last
// looked at (a host not kept starts full).
UdpServer::HostBudget* static_Udp_Host(UdpServer* pServer, uint32_t nAddr) {
  constexpr int64_t kFull = (int64_t)kUdpHostBurstMs * 1000;
  int64_t nNowMs = Common_GetTickMs();
  UdpServer::HostBudget* pBudget = nullptr;
  UdpServer::HostBudget* pOldest = &pServer->aBudgets[0];
  for (UdpServer::HostBudget& t : pServer->aBudgets) {
    if (t.nLastMs != 0 && t.nAddr == nAddr) pBudget = &t;
    if (t.nLastMs < pOldest->nLastMs) pOldest = &t;
  }
  if (pBudget == nullptr) {
    pBudget = pOldest;
    *pBudget = {nAddr, nNowMs, kFull, 0};
  }
  // Elapsed milliseconds times the milliseconds earned per second gives microseconds.
  pBudget->nMicro += (nNowMs - pBudget->nLastMs) * kUdpHostMsPerSec;
  if (pBudget->nMicro > kFull) pBudget->nMicro = kFull;
  pBudget->nLastMs = nNowMs > 0 ? nNowMs : 1;
  return pBudget;
}

// Whether a request of host nAddr may wait for its answer: its budget is
// not spent, and it holds less than its share of the queue, which is not
// full.
bool static_Udp_HasRoom(UdpServer* pServer, uint32_t nAddr) {
  if (static_Udp_Host(pServer, nAddr)->nMicro <= 0) return false;
  int nAll = 0, nHost = 0;
  for (const UdpServer::Pending& t : pServer->aPending) {
    if (!t.bUsed) continue;
    nAll++;
    if (t.nAddr == nAddr) nHost++;
  }
  return nAll < kUdpPendingMax && nHost < kUdpPendingPerHost;
}

// Queues a request (pRequest becomes the queue's) once HasRoom said yes.
void static_Udp_Stage(UdpServer* pServer, bool bHttp, int nIfIndex, uint32_t nAddr, uint16_t nPort, uint16_t nTransId,
                      JsonNode* pRequest) {
  for (UdpServer::Pending& t : pServer->aPending) {
    if (t.bUsed) continue;
    t = {true, bHttp, nIfIndex, nAddr, nPort, nTransId, ++pServer->nArrivals, pRequest};
    return;
  }
  Common_Json_Delete(pRequest);
}

// Charges the receive thread's time for one answer begun at nStartMs.
void static_Udp_Charge(UdpServer::HostBudget* pBudget, int64_t nStartMs) {
  int64_t nTookMs = Common_GetTickMs() - nStartMs;
  pBudget->nMicro -= (nTookMs > kUdpAnswerMinChargeMs ? nTookMs : kUdpAnswerMinChargeMs) * 1000;
}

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
      static_Udp_ReplyDest(pService, nSock, Update_Udp_WantsBroadcast(pReply), nAddr, aDest);
      int nSeq = 0;
      Update_udp_SendPkt(nSock, aDest, ntohs(nPort), 1, nTransId, &nSeq, pszText, nTextLen + 1);
    }
    COMMON_FREE(pszText);
    Common_Json_Delete(pReply);
  }
  Common_Json_Delete(pRequest);
}

}  // namespace

namespace {

// Reads one datagram (pData holds nLen + 1 bytes, the last a zero) into the
// queue: a framed request whole or as the last fragment of its series, or
// an HTTP request. What its host has no room for is dropped before its JSON
// is parsed; junk that is no HTTP request costs the parse only.
void static_Udp_Take(UdpServer* pServer, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData, int nLen) {
  const uint8_t* pBytes = reinterpret_cast<const uint8_t*>(pData);
  if (nLen > 3 && !Update_Frame_HasMagic(pBytes, (size_t)nLen)) {
    JsonNode* pRequest = Update_Udp_HttpDocument(pData, nLen);
    if (pRequest == nullptr) return;
    if (!static_Udp_HasRoom(pServer, nAddr)) {
      Common_Json_Delete(pRequest);
      return;
    }
    static_Udp_Stage(pServer, true, nIfIndex, nAddr, nPort, 0, pRequest);
    return;
  }
  FrameHeader tHeader;
  if (!Update_Frame_HasMagic(pBytes, (size_t)nLen) || !Update_Frame_ReadDatagram(pBytes, (size_t)nLen, &tHeader))
    return;
  int64_t nNow = 0;
  Common_GetTick(&nNow, nullptr);
  FragMessage tMsg;
  FragResult eResult = Update_Frag_Feed(&pServer->tParts, {nAddr, nPort, nIfIndex}, tHeader, pBytes, nLen, nNow, &tMsg);
  if (eResult != kFragComplete && eResult != kFragWhole) return;
  if (!static_Udp_HasRoom(pServer, nAddr)) {
    if (eResult == kFragComplete) COMMON_FREE(tMsg.pText);
    return;
  }
  if (eResult == kFragComplete) {
    // A completed series is answered like an unfragmented request.
    static_Udp_Stage(pServer, false, nIfIndex, nAddr, nPort, tMsg.tHeader.nTransId, Update_Udp_FragDocument(&tMsg));
  } else {
    // The payload is terminated by the receive buffer's zero byte at nLen.
    static_Udp_Stage(pServer, false, nIfIndex, nAddr, nPort, tHeader.nTransId,
                     Common_Json_Parse(pData + kFrameHeaderSize, nullptr, nullptr));
  }
}

// Hands an HTTP request to the callback and sends its reply as HTTP.
void static_Udp_AnswerHttp(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, JsonNode* pRequest) {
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
      static_Udp_ReplyDest(pService, nSock, Update_Udp_WantsBroadcast(pReply), nAddr, aDest);
      struct sockaddr_in tTo;
      Update_Socket_Addr(aDest, ntohs(nPort), &tTo);
      sendto(nSock, pBytes, (size_t)nBytes, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&tTo), sizeof(tTo));
    }
    Common_Http_Free(&tOut);
    Common_Json_Delete(pReply);
  }
  Common_Json_Delete(pRequest);
}

// Answers one waiting request: of the host answered longest ago, its
// oldest. Each host's requests are answered in the order they came. The
// answer's time is charged to the host; a request whose host spent its
// budget meanwhile is dropped. false when none waits.
bool static_Udp_ServeOne(UpdateService* pService, UdpServer* pServer) {
  UdpServer::Pending* pNext = nullptr;
  uint64_t nNextServed = 0;
  for (UdpServer::Pending& t : pServer->aPending) {
    if (!t.bUsed) continue;
    uint64_t nServed = static_Udp_Host(pServer, t.nAddr)->nServedAt;
    if (pNext == nullptr || nServed < nNextServed || (nServed == nNextServed && t.nOrder < pNext->nOrder)) {
      pNext = &t;
      nNextServed = nServed;
    }
  }
  if (pNext == nullptr) return false;
  UdpServer::Pending tReq = *pNext;
  pNext->bUsed = false;
  UdpServer::HostBudget* pBudget = static_Udp_Host(pServer, tReq.nAddr);
  if (pBudget->nMicro <= 0) {
    Common_Json_Delete(tReq.pRequest);
    return true;
  }
  pBudget->nServedAt = ++pServer->nServed;
  int64_t nStartMs = Common_GetTickMs();
  if (tReq.bHttp) {
    static_Udp_AnswerHttp(pService, tReq.nIfIndex, tReq.nAddr, tReq.nPort, tReq.pRequest);
  } else {
    static_Udp_Answer(pService, tReq.nIfIndex, tReq.nAddr, tReq.nPort, tReq.nTransId, tReq.pRequest);
  }
  // The answer may have taken long: the host's entry is looked up again.
  static_Udp_Charge(static_Udp_Host(pServer, tReq.nAddr), nStartMs);
  return true;
}

void static_Udp_ClearPending(UdpServer* pServer) {
  for (UdpServer::Pending& t : pServer->aPending) {
    if (t.bUsed) Common_Json_Delete(t.pRequest);
    t.bUsed = false;
  }
}

}  // namespace

void deal_udp_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData, int nLen) {
  if (pService == nullptr || pData == nullptr || nIfIndex < 0 || nIfIndex >= kServiceInterfaceCount) return;
  if (!Update_Frame_HasMagic(pData, (size_t)nLen)) return;
  UdpServer* pServer = static_Udp_Server(pService);
  if (pServer == nullptr) return;
  static_Udp_Take(pServer, nIfIndex, nAddr, nPort, pData, nLen);
  while (static_Udp_ServeOne(pService, pServer)) {
  }
}

void deal_udp_http_data(UpdateService* pService, int nIfIndex, uint32_t nAddr, uint16_t nPort, const char* pData,
                        int nLen) {
  if (pService == nullptr || pData == nullptr || nIfIndex < 0 || nIfIndex >= kServiceInterfaceCount) return;
  if (nLen <= 3 || Update_Frame_HasMagic(pData, (size_t)nLen)) return;
  UdpServer* pServer = static_Udp_Server(pService);
  if (pServer == nullptr) return;
  static_Udp_Take(pServer, nIfIndex, nAddr, nPort, pData, nLen);
  while (static_Udp_ServeOne(pService, pServer)) {
  }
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
    int nPoll = Update_Listeners_PollSet(pService->aUdpSock, POLLIN | POLLPRI, aPoll, aIndex);
    // With requests waiting, only a look at the sockets before the next answer.
    bool bWaiting = false;
    for (const UdpServer::Pending& t : pServer->aPending) bWaiting = bWaiting || t.bUsed;
    int nReady = poll(aPoll, (nfds_t)nPoll, bWaiting ? 0 : kUdpWaitMs);
    // Silent series end on time, whether or not anything arrives.
    int64_t nNow = 0;
    Common_GetTick(&nNow, nullptr);
    Update_Frag_Expire(&pServer->tParts, nNow);
    if (nReady < 0) {
      Common_Sleep(kUdpRetryPauseSec, 0);
      continue;
    }
    for (int k = 0; k < nPoll && nReady > 0 && pServer->nStop == 0; k++) {
      int i = aIndex[k];
      short nEvents = aPoll[k].revents;
      if ((nEvents & (POLLIN | POLLERR)) != 0) {
        if (pBuf == nullptr) pBuf = static_cast<char*>(COMMON_MALLOC(kUdpRecvSize + 1));
        if (pBuf == nullptr) {
          Common_Sleep(kUdpRetryPauseSec, 0);
          continue;
        }
        // Non-blocking: every datagram there is (up to a round's bound) is
        // read before any is answered, so the socket's queue is empty when
        // another host's request comes, however much one host sent.
        for (int nRead = 0; nRead < kUdpDrainMax && pServer->nStop == 0; nRead++) {
          struct sockaddr_in tFrom;
          socklen_t nFromLen = sizeof(tFrom);
          memset(&tFrom, 0, sizeof(tFrom));
          ssize_t n =
              recvfrom(aPoll[k].fd, pBuf, kUdpRecvSize, 0, reinterpret_cast<struct sockaddr*>(&tFrom), &nFromLen);
          if (n <= 0) break;
          pBuf[n] = '\0';
          static_Udp_Take(pServer, i, tFrom.sin_addr.s_addr, tFrom.sin_port, pBuf, (int)n);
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
    if (pServer->nStop == 0) static_Udp_ServeOne(pService, pServer);
  }
  COMMON_FREE(pBuf);
  pServer->nRunning = 0;
  return 0;
}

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
    static_Udp_ClearPending(pServer);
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
