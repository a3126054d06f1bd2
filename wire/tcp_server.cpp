#include "wire/tcp_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/lock.h"
#include "common/log.h"
#include "common/memory.h"
#include "message/json_path.h"

namespace {

constexpr char kTagAccept[] = "static_HandleListenInComming";
constexpr char kTagClient[] = "static_Module_Thread_Client";
constexpr char kTagHttp[] = "static_Http_Client";
constexpr char kAcceptThreadName[] = "Update_Tcp_Start";
constexpr char kClientThreadName[] = "static_HandleListenInComming";
constexpr int kCodeNotAnswered = -6;  // the callback failed or is missing
constexpr int kCodeNoReply = 400;     // HTTP only: the callback left no reply
constexpr int kMagicLen = 4;
constexpr int kStopPollMs = 5;
// Connections taken from one listener before the others are looked at.
constexpr int kTcpAcceptBatch = 16;

// The connections being served. Slots change only under s_hClientsLock, and a
// connection's socket is closed only under it, so the accept thread never
// shuts down a descriptor that has been closed and reused.
Common_LockHandle s_hClientsLock = nullptr;
ModuleClient* s_apClients[kTcpMaxConnections];
int s_nClients = 0;
std::atomic<int32_t> s_bAcceptRunning{0};
// Connection threads waiting for their next connection (the newest last),
// under s_hPoolLock. A thread is handed a connection in pNext and woken;
// one that waited kTcpThreadIdleMs in vain, or is told to stop, ends.
struct TcpThread {
  Common_ThreadHandle hThread;
  Common_CondHandle hWake;
  ModuleClient* pNext;
  bool bStop;
};
Common_LockHandle s_hPoolLock = nullptr;
TcpThread* s_apIdle[kTcpIdleThreads];
int s_nIdle = 0;
int s_nPoolThreads = 0;  // connection threads alive, serving or idle
bool s_bPoolStop = false;
// Index of the interface each listener was bound to; main thread only.
unsigned s_aListenIfIndex[kServiceInterfaceCount];

bool static_Tcp_Transient(int nErr) {
  return nErr == EAGAIN || nErr == EWOULDBLOCK || nErr == EINTR || nErr == ETIMEDOUT;
}

const char* static_Tcp_IfName(int nIfIndex) {
  return nIfIndex >= 0 && nIfIndex < kServiceInterfaceCount ? ServiceInterfaces[nIfIndex] : "?";
}

// Ends the connection: the socket is closed and the thread leaves its loop.
void static_Tcp_EndConnection(ModuleClient* pClient) {
  Common_LockGuard tGuard(s_hClientsLock);
  if (pClient->nSock >= 0) {
    close(pClient->nSock);
    pClient->nSock = -1;
  }
  pClient->nExit = 1;
}

// Under the lock: asks a connection to end at once; its thread sees the
// shut-down socket at its next wait.
void static_Tcp_Kick(ModuleClient* pClient) {
  pClient->nExit = 1;
  if (pClient->nSock >= 0) shutdown(pClient->nSock, SHUT_RDWR);
}

int static_Tcp_Register(ModuleClient* pClient) {
  Common_LockGuard tGuard(s_hClientsLock);
  for (int i = 0; i < kTcpMaxConnections; i++) {
    if (s_apClients[i] == nullptr) {
      s_apClients[i] = pClient;
      s_nClients++;
      return 0;
    }
  }
  return -1;
}

void static_Tcp_Unregister(ModuleClient* pClient) {
  Common_LockGuard tGuard(s_hClientsLock);
  for (int i = 0; i < kTcpMaxConnections; i++) {
    if (s_apClients[i] == pClient) {
      s_apClients[i] = nullptr;
      s_nClients--;
      return;
    }
  }
}

// 0 when a new connection on nIfIndex may be served. At the limit the
// connection that has been silent longest without a complete request is
// closed to make room; when none qualifies, -1: the newcomer is refused.
int static_Tcp_MakeRoom(int nIfIndex) {
  {
    Common_LockGuard tGuard(s_hClientsLock);
    if (s_nClients < kTcpMaxConnections) return 0;
    int64_t nNowMs = Common_GetTickMs();
    ModuleClient* pVictim = nullptr;
    int64_t nVictimIdleMs = 0;
    for (ModuleClient* pClient : s_apClients) {
      if (pClient == nullptr || pClient->nAnswering != 0 || pClient->nExit != 0 || pClient->nSock < 0) continue;
      int64_t nIdleMs = nNowMs - pClient->nLastRecvMs;
      if (nIdleMs >= kTcpEvictMinIdleMs && (pVictim == nullptr || nIdleMs > nVictimIdleMs)) {
        pVictim = pClient;
        nVictimIdleMs = nIdleMs;
      }
    }
    if (pVictim == nullptr) {
      COMMON_LOG_WARN("%d connections served: connection on %s refused\n", kTcpMaxConnections,
                      static_Tcp_IfName(nIfIndex));
      return -1;
    }
    COMMON_LOG_WARN("%d connections served: closing one on %s silent for %lld ms for a new one on %s\n",
                    kTcpMaxConnections, static_Tcp_IfName(pVictim->nIfIndex), (long long)nVictimIdleMs,
                    static_Tcp_IfName(nIfIndex));
    static_Tcp_Kick(pVictim);
  }
  int64_t nDeadlineMs = Common_GetTickMs() + kTcpEvictWaitMs;
  while (Common_GetTickMs() < nDeadlineMs) {
    if (Update_Tcp_ConnectionCount() < kTcpMaxConnections) return 0;
    Common_Sleep(0, 1000);
  }
  COMMON_LOG_WARN("%d connections served: connection on %s refused\n", kTcpMaxConnections, static_Tcp_IfName(nIfIndex));
  return -1;
}

// {"Header":{"Code":nCode}}, or none when memory runs out.
JsonNode* static_Tcp_CodeReply(int nCode) {
  JsonNode* pReply = Common_Json_New(nullptr, JSON_OBJECT, nullptr, 0, 0);
  if (pReply == nullptr) return nullptr;
  if (Common_Json_SetAttrValue(pReply, -1, "Header", JSON_OBJECT, 0, nullptr, 0) == nullptr ||
      Common_Json_SetAttrValue(pReply, -1, "Header/Code", JSON_INT, 0, nullptr, nCode) == nullptr) {
    Common_Json_Delete(pReply);
    return nullptr;
  }
  return pReply;
}

// The callback's reply tree (none when it answered without one), or the
// code -6 reply when there is no callback or it did not answer.
JsonNode* static_Tcp_Dispatch(ModuleClient* pClient, JsonNode* pRequest) {
  UpdateService* pService = pClient->pService;
  JsonNode* pReply = nullptr;
  int nResult = -1;
  if (pService->pfnRequest != nullptr) nResult = pService->pfnRequest(pClient, pRequest, &pReply, pService->pUserData);
  if (nResult != 0) {
    Common_Json_Delete(pReply);
    pReply = static_Tcp_CodeReply(kCodeNotAnswered);
  }
  return pReply;
}

// Result of one receive of n bytes: 1 bytes arrived, 0 nothing this pass,
// -1 the connection has ended (peer closed or a real failure).
int static_Tcp_Received(ModuleClient* pClient, ssize_t n) {
  if (n > 0) {
    pClient->nLastRecvMs = Common_GetTickMs();
    return 1;
  }
  if (n < 0 && static_Tcp_Transient(errno)) return 0;
  static_Tcp_EndConnection(pClient);
  return -1;
}

// 0 when the socket can take more bytes; -1 when the connection has ended,
// failed, or the reply has not gone out by nDeadlineMs.
int static_Tcp_WaitWritable(ModuleClient* pClient, int64_t nDeadlineMs) {
  for (;;) {
    if (pClient->nSock < 0 || pClient->nExit != 0) return -1;
    if (Common_GetTickMs() >= nDeadlineMs) {
      COMMON_LOG_WARN("reply on %s not taken within %lld ms: connection closed\n", static_Tcp_IfName(pClient->nIfIndex),
                      (long long)kTcpSendTimeoutMs);
      static_Tcp_EndConnection(pClient);
      return -1;
    }
    struct pollfd tPoll = {pClient->nSock, POLLOUT, 0};
    int nReady = poll(&tPoll, 1, kTcpSendWaitMs);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0 || (tPoll.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      static_Tcp_EndConnection(pClient);
      return -1;
    }
    if ((tPoll.revents & POLLOUT) != 0) return 0;
  }
}

// Sends what is left of the reply header, then of the reply text.
int static_Frame_SendPending(ModuleClient* pClient) {
  int64_t nDeadlineMs = Common_GetTickMs() + kTcpSendTimeoutMs;
  while (pClient->nHeadLen < (int32_t)kFrameHeaderSize || pClient->nSendLen < pClient->nSendTotal) {
    bool bHead = pClient->nHeadLen < (int32_t)kFrameHeaderSize;
    const void* pData = bHead ? static_cast<const void*>(pClient->aHeadBytes + pClient->nHeadLen)
                              : static_cast<const void*>(pClient->pSendBuf + pClient->nSendLen);
    size_t nLeft = bHead ? kFrameHeaderSize - pClient->nHeadLen : (size_t)(pClient->nSendTotal - pClient->nSendLen);
    ssize_t nSent = send(pClient->nSock, pData, nLeft, MSG_NOSIGNAL);
    if (nSent > 0) {
      if (bHead) {
        pClient->nHeadLen += (int32_t)nSent;
      } else {
        pClient->nSendLen += (int32_t)nSent;
      }
      continue;
    }
    if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (static_Tcp_WaitWritable(pClient, nDeadlineMs) != 0) return -1;
      continue;
    }
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  return 0;
}

int static_Module_CallResponce(ModuleClient* pClient, JsonNode* pReply) {
  char* pszText = nullptr;
  int nLen = 0;
  if (pReply != nullptr) {
    pszText = Common_Json_Print(pReply, &nLen);
  } else {
    pszText = COMMON_STRDUP(kTcpEmptyReply);
    nLen = (int)sizeof(kTcpEmptyReply) - 1;
  }
  if (pszText == nullptr) {
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  if (pClient->nSock < 0 || pClient->nExit != 0) {
    COMMON_FREE(pszText);
    return -1;
  }
  pClient->tFrameHeader.nExtLen = 0;
  pClient->tFrameHeader.nBodyLen = nLen + 1;
  Update_Frame_Write(&pClient->tFrameHeader, pClient->aHeadBytes);
  pClient->pSendBuf = pszText;
  pClient->nSendLen = 0;
  pClient->nSendTotal = nLen + 1;
  pClient->nHeadLen = 0;
  int nResult = static_Frame_SendPending(pClient);
  COMMON_FREE(pClient->pSendBuf);
  pClient->pSendBuf = nullptr;
  pClient->nSendLen = 0;
  pClient->nSendTotal = 0;
  if (nResult == 0) pClient->nExit = 1;
  return nResult;
}

// A complete framed request: parsed, answered, and the connection closed
// (a framed connection carries one request). Unparsable text: no reply.
void static_Frame_Answer(ModuleClient* pClient) {
  pClient->nAnswering = 1;
  JsonNode* pRequest = Common_Json_Parse(pClient->pRecvBuf + pClient->tFrameHeader.nExtLen, nullptr, nullptr);
  if (pRequest == nullptr) {
    COMMON_LOG_DBG("framed request on %s does not parse: closed\n", static_Tcp_IfName(pClient->nIfIndex));
    static_Tcp_EndConnection(pClient);
    return;
  }
  JsonNode* pReply = static_Tcp_Dispatch(pClient, pRequest);
  static_Module_CallResponce(pClient, pReply);
  Common_Json_Delete(pReply);
  Common_Json_Delete(pRequest);
  static_Tcp_EndConnection(pClient);
}

// Receives header bytes; once all 16 are in, checks them and makes the body
// buffer. -1 when the connection has ended.
int static_Frame_RecvHeader(ModuleClient* pClient) {
  ssize_t n = recv(pClient->nSock, pClient->aHeadBytes + pClient->nHeadLen, kFrameHeaderSize - pClient->nHeadLen, 0);
  int nGot = static_Tcp_Received(pClient, n);
  if (nGot <= 0) return nGot;
  pClient->nHeadLen += (int32_t)n;
  if (pClient->nHeadLen < (int32_t)kFrameHeaderSize) return 0;
  Update_Frame_Read(pClient->aHeadBytes, &pClient->tFrameHeader);
  const FrameHeader& tHead = pClient->tFrameHeader;
  if (!Update_Frame_IsValid(&tHead)) {
    COMMON_LOG_DBG("frame header on %s refused (length %d)\n", static_Tcp_IfName(pClient->nIfIndex), tHead.nBodyLen);
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  if (tHead.nBodyLen > kTcpMaxFrameBody) {
    COMMON_LOG_WARN("framed request on %s of %d bytes refused: at most %d\n", static_Tcp_IfName(pClient->nIfIndex),
                    tHead.nBodyLen, kTcpMaxFrameBody);
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  int32_t nTotal = tHead.nBodyLen + tHead.nExtLen;
  pClient->pRecvBuf = static_cast<char*>(Common_Mem_Malloc(nTotal + 1, 0, kTagClient, __LINE__));
  if (pClient->pRecvBuf == nullptr) {
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  pClient->pRecvBuf[nTotal] = '\0';
  pClient->nRecvLen = 0;
  pClient->nRecvTotal = nTotal;
  pClient->nHeadLen = 0;
  return 0;
}

void static_Frame_RecvBody(ModuleClient* pClient) {
  ssize_t n = recv(pClient->nSock, pClient->pRecvBuf + pClient->nRecvLen, pClient->nRecvTotal - pClient->nRecvLen, 0);
  if (static_Tcp_Received(pClient, n) <= 0) return;
  pClient->nRecvLen += (int32_t)n;
  if (pClient->nRecvLen >= pClient->nRecvTotal) static_Frame_Answer(pClient);
}

// Sends the whole HTTP reply, waiting for a slow peer up to the send bound.
int static_Http_SendAll(ModuleClient* pClient, HttpMessage* pMsg) {
  int64_t nDeadlineMs = Common_GetTickMs() + kTcpSendTimeoutMs;
  for (;;) {
    if (Common_Http_Send(pClient->nSock, pMsg) != 0) return -1;
    if (pMsg->nState == HTTP_STATE_COMPLETE) return 0;
    if (static_Tcp_WaitWritable(pClient, nDeadlineMs) != 0) return -1;
  }
}

// Receives what the socket holds of an HTTP request and, once it is
// complete, answers it. 0, or -1 when the connection is to end.
int static_Http_Client(ModuleClient* pClient) {
  if (pClient->nHttpMode == 0) {
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  if (Common_Http_Recv(pClient->nSock, &pClient->tHttpRecv) != 0) {
    static_Tcp_EndConnection(pClient);
    return -1;
  }
  pClient->nLastRecvMs = Common_GetTickMs();
  if (pClient->tHttpRecv.nState != HTTP_STATE_COMPLETE) return 0;
  pClient->nAnswering = 1;
  JsonNode* pRequest = nullptr;
  if (Common_Http_Http2Json(&pClient->tHttpRecv, &pRequest) != 0) {
    pClient->nExit = 1;
    return -1;
  }
  JsonNode* pReply = static_Tcp_Dispatch(pClient, pRequest);
  if (pReply == nullptr) pReply = static_Tcp_CodeReply(kCodeNoReply);
  HttpMessage* pMsg = static_cast<HttpMessage*>(Common_Mem_Calloc(1, sizeof(HttpMessage), kTagHttp, __LINE__));
  if (pMsg == nullptr) {
    pClient->nExit = 1;
  } else {
    Common_Http_Init(pMsg);
    if (pReply == nullptr || Common_Http_Json2Http(pReply, pMsg) != 0 || static_Http_SendAll(pClient, pMsg) != 0) {
      pClient->nExit = 1;
    }
    // Replies are never marked keep-alive: every connection ends here.
    if (pMsg->nKeepAlive == 0) pClient->nExit = 1;
    Common_Http_Free(pMsg);
    COMMON_FREE(pMsg);
  }
  if (pClient->tHttpRecv.nKeepAlive == 0) pClient->nExit = 1;
  Common_Json_Delete(pRequest);
  Common_Json_Delete(pReply);
  return 0;
}

// Looks at the first four bytes without taking them. 1 when the protocol is
// now known, 0 when fewer have come (the caller waits before looking again),
// -1 when the connection has ended. bPeerDone: the peer has shut down its
// side, so four bytes will never come.
int static_Tcp_Sniff(ModuleClient* pClient, bool bPeerDone) {
  char aFirst[kMagicLen];
  ssize_t n = recv(pClient->nSock, aFirst, sizeof(aFirst), MSG_PEEK);
  if (n <= 0) return static_Tcp_Received(pClient, n) < 0 ? -1 : 0;
  if (n < kMagicLen) {
    if (bPeerDone) {
      static_Tcp_EndConnection(pClient);
      return -1;
    }
    return 0;
  }
  if (!Update_Frame_HasMagic(aFirst, sizeof(aFirst))) {
    pClient->nHttpMode = 1;
    Common_Http_Init(&pClient->tHttpRecv);
  }
  pClient->nProtoChecked = 1;
  return 1;
}

// One connection, from accept to close; releases its record.
void static_Tcp_ServeOne(ModuleClient* pClient) {
  while (pClient->nExit == 0) {
    if (Common_GetTickMs() - pClient->nAcceptMs > kTcpIdleTimeoutMs) {
      COMMON_LOG_INFO("connection on %s closed: no complete request within %lld ms\n",
                      static_Tcp_IfName(pClient->nIfIndex), (long long)kTcpIdleTimeoutMs);
      static_Tcp_EndConnection(pClient);
      break;
    }
    struct pollfd tPoll = {pClient->nSock, POLLIN | POLLRDHUP, 0};
    int nReady = poll(&tPoll, 1, kTcpRecvWaitMs);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0 || (tPoll.revents & (POLLERR | POLLNVAL)) != 0) {
      static_Tcp_EndConnection(pClient);
      break;
    }
    if ((tPoll.revents & (POLLIN | POLLHUP | POLLRDHUP)) == 0) continue;
    if (pClient->nHttpMode != 0) {
      static_Http_Client(pClient);
    } else if (pClient->pRecvBuf != nullptr) {
      static_Frame_RecvBody(pClient);
    } else {
      if (pClient->nProtoChecked == 0) {
        int nSniff = static_Tcp_Sniff(pClient, (tPoll.revents & (POLLHUP | POLLRDHUP)) != 0);
        if (nSniff == 0) {
          // Fewer than four bytes: they stay readable, so wait before looking again.
          Common_Sleep(0, kTcpRecvWaitMs * 1000);
          continue;
        }
        if (nSniff < 0) break;
        if (pClient->nHttpMode != 0) {
          static_Http_Client(pClient);
          continue;
        }
      }
      static_Frame_RecvHeader(pClient);
    }
  }
  if (pClient->nSock >= 0) static_Tcp_EndConnection(pClient);
  Common_Http_Free(&pClient->tHttpRecv);
  COMMON_FREE(pClient->pRecvBuf);
  COMMON_FREE(pClient->pSendBuf);
  static_Tcp_Unregister(pClient);
  COMMON_FREE(pClient);
}

// Under s_hPoolLock: takes pThread off the idle list.
void static_Pool_Remove(TcpThread* pThread) {
  for (int i = 0; i < s_nIdle; i++) {
    if (s_apIdle[i] != pThread) continue;
    s_apIdle[i] = s_apIdle[--s_nIdle];
    return;
  }
}

// The connection thread: serves the connection it was started with, then
// each one it is handed while it waits idle, until none comes in time.
int static_Module_Thread_Client(Common_ThreadHandle hThread, void* pUser) {
  TcpThread* pSelf = static_cast<TcpThread*>(pUser);
  Common_Lock_Lock(s_hPoolLock);
  for (;;) {
    ModuleClient* pClient = pSelf->pNext;
    pSelf->pNext = nullptr;
    Common_Lock_Unlock(s_hPoolLock);
    pClient->hThread = hThread;
    static_Tcp_ServeOne(pClient);
    Common_Lock_Lock(s_hPoolLock);
    if (s_bPoolStop || s_nIdle >= kTcpIdleThreads) break;
    s_apIdle[s_nIdle++] = pSelf;
    int nWait = 0;
    while (pSelf->pNext == nullptr && !pSelf->bStop && nWait != ETIMEDOUT)
      nWait = Common_Cond_TimedWait(pSelf->hWake, s_hPoolLock, kTcpThreadIdleMs);
    if (pSelf->pNext == nullptr) {
      static_Pool_Remove(pSelf);
      break;
    }
  }
  s_nPoolThreads--;
  Common_Lock_Unlock(s_hPoolLock);
  Common_Cond_Destroy(&pSelf->hWake);
  COMMON_FREE(pSelf);
  return 0;
}

// Hands pClient to an idle connection thread, else to a new one. -1 when
// no thread can be had.
int static_Pool_Hand(ModuleClient* pClient) {
  {
    Common_LockGuard tGuard(s_hPoolLock);
    if (s_nIdle > 0) {
      TcpThread* pThread = s_apIdle[--s_nIdle];
      pThread->pNext = pClient;
      Common_Cond_Signal(pThread->hWake);
      return 0;
    }
  }
  TcpThread* pThread = static_cast<TcpThread*>(Common_Mem_Calloc(1, sizeof(TcpThread), kTagAccept, __LINE__));
  if (pThread == nullptr) return -1;
  if (Common_Cond_Create(&pThread->hWake) != 0) {
    COMMON_FREE(pThread);
    return -1;
  }
  pThread->pNext = pClient;
  {
    Common_LockGuard tGuard(s_hPoolLock);
    s_nPoolThreads++;
  }
  if (Common_Thread_Create(&pThread->hThread, kClientThreadName, COMMON_THREAD_AUTO_RELEASE,
                           static_Module_Thread_Client, pThread) != 0) {
    Common_LockGuard tGuard(s_hPoolLock);
    s_nPoolThreads--;
    Common_Cond_Destroy(&pThread->hWake);
    COMMON_FREE(pThread);
    return -1;
  }
  return 0;
}

// A connection accepted on listener nIfIndex gets its record and thread.
void static_Tcp_Serve(UpdateService* pService, int nIfIndex, int nSock) {
  if (static_Tcp_MakeRoom(nIfIndex) != 0) {
    close(nSock);
    return;
  }
  ModuleClient* pClient = static_cast<ModuleClient*>(Common_Mem_Calloc(1, sizeof(ModuleClient), kTagAccept, __LINE__));
  if (pClient == nullptr) {
    close(nSock);
    return;
  }
  pClient->pService = pService;
  pClient->nTcp = 1;
  pClient->nSock = nSock;
  pClient->nIfIndex = nIfIndex;
  pClient->nAcceptMs = Common_GetTickMs();
  pClient->nLastRecvMs = pClient->nAcceptMs;
  if (static_Tcp_Register(pClient) != 0) {
    close(nSock);
    COMMON_FREE(pClient);
    return;
  }
  if (static_Pool_Hand(pClient) != 0) {
    COMMON_LOG_ERR("no thread for a connection on %s: closed\n", static_Tcp_IfName(nIfIndex));
    static_Tcp_Unregister(pClient);
    close(nSock);
    COMMON_FREE(pClient);
  }
}

int static_HandleListenInComming(Common_ThreadHandle hThread, void* pUser) {
  (void)hThread;
  UpdateService* pService = static_cast<UpdateService*>(pUser);
  while (pService->nStop == 0) {
    struct pollfd aPoll[kServiceInterfaceCount];
    int aIndex[kServiceInterfaceCount];
    int nPoll = Update_Listeners_PollSet(pService->aTcpSock, POLLIN, aPoll, aIndex);
    // With no listener open this is the one-second wait for new ones.
    if (poll(aPoll, nPoll, kTcpAcceptWaitMs) <= 0 || pService->nStop != 0) continue;
    for (int k = 0; k < nPoll; k++) {
      int i = aIndex[k];
      // A listener renewed by the main thread meanwhile waits for the next pass.
      if (pService->aTcpSock[i] != aPoll[k].fd) continue;
      // A burst of connections is taken in one pass, a few at a time per listener.
      for (int n = 0; (aPoll[k].revents & POLLIN) != 0 && n < kTcpAcceptBatch; n++) {
        int nSock = accept4(aPoll[k].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nSock >= 0) {
          static_Tcp_Serve(pService, i, nSock);
          continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          COMMON_LOG_WARN("accept on %s failed: %s\n", ServiceInterfaces[i], strerror(errno));
          Common_Sleep(0, kTcpAcceptRetryMs * 1000);
        }
        break;
      }
      if ((aPoll[k].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        int nExpected = aPoll[k].fd;
        // The main loop's re-check opens it again.
        if (pService->aTcpSock[i].compare_exchange_strong(nExpected, -1) && (aPoll[k].revents & POLLNVAL) == 0) {
          close(aPoll[k].fd);
        }
        COMMON_LOG_WARN("listener on %s failed: closed\n", ServiceInterfaces[i]);
      }
    }
  }
  s_bAcceptRunning = 0;
  return 0;
}

}  // namespace

int Update_Tcp_Start(UpdateService* pService) {
  if (pService == nullptr || pService->nTcpPort < 1 || pService->nTcpPort > 65534) return -1;
  if (s_hClientsLock == nullptr && Common_Lock_Create(&s_hClientsLock, "Update_Tcp_Clients") != 0) return -1;
  if (s_hPoolLock == nullptr && Common_Lock_Create(&s_hPoolLock, "Update_Tcp_Threads") != 0) return -1;
  {
    Common_LockGuard tGuard(s_hPoolLock);
    s_bPoolStop = false;
  }
  const UpdateListeners tListeners = {"tcp listener", 1, pService->aTcpSock, s_aListenIfIndex};
  Update_Listeners_Retire(&tListeners, nullptr, nullptr);
  Update_Listeners_Open(&tListeners, pService->nTcpPort);
  bool bAnyOpen = false;
  for (int i = 0; i < kServiceInterfaceCount; i++) bAnyOpen = bAnyOpen || pService->aTcpSock[i] >= 0;
  // Started whenever it is missing, not only with a new listener: a start
  // that failed once is retried by the next re-check.
  if (!bAnyOpen || pService->hTcpThread != nullptr) return 0;
  s_bAcceptRunning = 1;
  if (Common_Thread_Create(&pService->hTcpThread, kAcceptThreadName, COMMON_THREAD_AUTO_RELEASE,
                           static_HandleListenInComming, pService) != 0) {
    s_bAcceptRunning = 0;
    COMMON_LOG_ERR("accept thread not started\n");
    return -1;
  }
  return 0;
}

int Update_Tcp_ConnectionCount(void) {
  Common_LockGuard tGuard(s_hClientsLock);
  return s_nClients;
}

int Update_Tcp_Stop(UpdateService* pService) {
  if (pService == nullptr) return -1;
  pService->nStop = 1;
  // Wakes the accept thread from its wait; the listeners are closed below.
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    int nSock = pService->aTcpSock[i];
    if (nSock >= 0) shutdown(nSock, SHUT_RDWR);
  }
  int64_t nDeadlineMs = Common_GetTickMs() + kTcpStopWaitMs;
  bool bEnded = false;
  while (!bEnded && Common_GetTickMs() < nDeadlineMs) {
    {
      // Again on every pass: the accept thread may still hand out one more.
      Common_LockGuard tGuard(s_hClientsLock);
      for (ModuleClient* pClient : s_apClients) {
        if (pClient != nullptr) static_Tcp_Kick(pClient);
      }
      bEnded = s_bAcceptRunning == 0 && s_nClients == 0;
    }
    {
      // The idle connection threads end too.
      Common_LockGuard tGuard(s_hPoolLock);
      s_bPoolStop = true;
      for (int i = 0; i < s_nIdle; i++) {
        s_apIdle[i]->bStop = true;
        Common_Cond_Signal(s_apIdle[i]->hWake);
      }
      bEnded = bEnded && s_nPoolThreads == 0;
    }
    if (!bEnded) Common_Sleep(0, kStopPollMs * 1000);
  }
  if (!bEnded) {
    COMMON_LOG_ERR("tcp server threads still running after %lld ms\n", (long long)kTcpStopWaitMs);
    return -1;
  }
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    int nSock = pService->aTcpSock[i].exchange(-1);
    if (nSock >= 0) close(nSock);
  }
  pService->hTcpThread = nullptr;  // auto-release: reaped by a later sweep
  pService->nStop = 0;
  return 0;
}
