#include "device/module_client.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/console_texts.h"
#include "common/memory.h"
#include "message/json_path.h"
#include "wire/frame.h"
#include "wire/socket.h"

// The console lines of the exchange carry the public operation's name.
static constexpr char kClientName[] = "Update_Tcp_Require";

namespace {

enum WaitResult { WAIT_READY, WAIT_TIMEOUT, WAIT_EXCEPT, WAIT_FAILED, WAIT_NEITHER };

// One select on fd for reading or writing, with its exceptional condition.
// The ready side wins over the exceptional one only when bReadyFirst is set.
WaitResult static_Module_Wait(int fd, bool bWrite, int nTimeoutMs, bool bReadyFirst) {
  fd_set tReady, tExcept;
  FD_ZERO(&tReady);
  FD_ZERO(&tExcept);
  FD_SET(fd, &tReady);
  FD_SET(fd, &tExcept);
  struct timeval tv;
  tv.tv_sec = nTimeoutMs / 1000;
  tv.tv_usec = (nTimeoutMs % 1000) * 1000;
  int n = select(fd + 1, bWrite ? nullptr : &tReady, bWrite ? &tReady : nullptr, &tExcept, &tv);
  if (n < 0) return WAIT_FAILED;
  if (n == 0) return WAIT_TIMEOUT;
  bool bReady = FD_ISSET(fd, &tReady);
  bool bExcept = FD_ISSET(fd, &tExcept);
  if (bReadyFirst) return bReady ? WAIT_READY : (bExcept ? WAIT_EXCEPT : WAIT_NEITHER);
  return bExcept ? WAIT_EXCEPT : (bReady ? WAIT_READY : WAIT_NEITHER);
}

int static_Module_Connect(int fd, const char* pszAddress, int nPort, int nTimeoutMs) {
  struct sockaddr_in tAddr;
  if (!Update_Socket_Addr(pszAddress, nPort, &tAddr)) return -1;
  if (connect(fd, (struct sockaddr*)&tAddr, sizeof(tAddr)) == 0) return 0;
  if (errno != EINPROGRESS && errno != EAGAIN) return -1;
  for (;;) {
    WaitResult e = static_Module_Wait(fd, true, nTimeoutMs, true);
    if (e == WAIT_FAILED) {
      int nErr = errno;
      printf(CONSOLE_TEXT_SELECT_CONNECT, kClientName, __LINE__, fd, nErr, strerror(nErr));
      return -1;
    }
    if (e == WAIT_NEITHER) continue;
    if (e == WAIT_TIMEOUT || e == WAIT_EXCEPT) return -1;
    int nSoErr = 0;
    socklen_t nLen = sizeof(nSoErr);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nSoErr, &nLen) != 0 || nSoErr != 0) return -1;
    return 0;
  }
}

// Sends the 16 header bytes, then the payload, continuing partial sends on
// later passes. A full socket buffer is waited out, not taken for an error.
int static_Module_Send(int fd, const uint8_t* pHead, const char* pszText, int nTextLen, int nTimeoutMs) {
  int nHeadSent = 0;
  int nBodySent = 0;
  while (nBodySent < nTextLen + 1) {
    WaitResult e = static_Module_Wait(fd, true, nTimeoutMs, false);
    if (e == WAIT_FAILED) {
      int nErr = errno;
      printf(CONSOLE_TEXT_SELECT, kClientName, __LINE__, nErr, strerror(nErr));
      continue;
    }
    if (e == WAIT_NEITHER) continue;
    if (e != WAIT_READY) return -1;
    if (nHeadSent < (int)kFrameHeaderSize) {
      ssize_t n = send(fd, pHead + nHeadSent, kFrameHeaderSize - nHeadSent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return -1;
      }
      nHeadSent += (int)n;
      if (nHeadSent < (int)kFrameHeaderSize) continue;
    }
    // The payload is the text, then one zero byte.
    static const char kZero = '\0';
    const char* pFrom = nBodySent < nTextLen ? pszText + nBodySent : &kZero;
    int nLeft = nBodySent < nTextLen ? nTextLen - nBodySent : 1;
    ssize_t n = send(fd, pFrom, nLeft, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return -1;
    }
    nBodySent += (int)n;
  }
  return 0;
}

// One receive into pDst; 1 when bytes arrived, 0 to wait again, -1 to fail.
int static_Module_RecvSome(int fd, uint8_t* pDst, int nWant, int* pnGot) {
  ssize_t n = recv(fd, pDst, nWant, 0);
  if (n == 0) return -1;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ETIMEDOUT) return 0;
    printf("%s \n", strerror(errno));
    return -1;
  }
  *pnGot += (int)n;
  return 1;
}

int static_Module_Receive(int fd, int nTimeoutMs, ModuleReplyText* pOut) {
  uint8_t aHead[kFrameHeaderSize];
  int nHeadGot = 0;
  FrameHeader tHead;
  char* pBuf = nullptr;
  int nWant = 0;
  int nGot = 0;
  for (;;) {
    WaitResult e = static_Module_Wait(fd, false, nTimeoutMs, false);
    if (e == WAIT_FAILED) {
      int nErr = errno;
      printf(CONSOLE_TEXT_SELECT, kClientName, __LINE__, nErr, strerror(nErr));
      continue;
    }
    if (e == WAIT_NEITHER) continue;
    if (e != WAIT_READY) break;
    if (pBuf == nullptr) {
      int r = static_Module_RecvSome(fd, aHead + nHeadGot, (int)kFrameHeaderSize - nHeadGot, &nHeadGot);
      if (r < 0) break;
      if (nHeadGot < (int)kFrameHeaderSize) continue;
      Update_Frame_Read(aHead, &tHead);
      if (!Update_Frame_IsValid(&tHead) || tHead.nBodyLen > kModuleReplyMaxBody) break;
      nWant = (int)tHead.nExtLen + tHead.nBodyLen;
      pBuf = (char*)COMMON_MALLOC(nWant + 1);
      if (pBuf == nullptr) break;
      continue;
    }
    int r = static_Module_RecvSome(fd, (uint8_t*)pBuf + nGot, nWant - nGot, &nGot);
    if (r < 0) break;
    if (nGot < nWant) continue;
    pBuf[nWant] = '\0';
    pOut->pBuf = pBuf;
    pOut->nExtLen = tHead.nExtLen;
    pOut->nBodyLen = tHead.nBodyLen;
    return 0;
  }
  COMMON_FREE(pBuf);
  return -1;
}

}  // namespace

// An address and a port a module can have; "Here" on the console otherwise.
static bool static_Module_ArgsOk(const char* pszAddress, int nPort) {
  if (pszAddress != nullptr && nPort >= 0 && nPort <= kModuleMaxPort) return true;
  printf(CONSOLE_TEXT_HERE);
  return false;
}

int Update_Tcp_Exchange(const char* pszAddress, int nPort, const char* pszText, int nTextLen, ModuleReplyText* pReply,
                        int nTimeoutMs) {
  if (!static_Module_ArgsOk(pszAddress, nPort)) return -1;
  if (pszText == nullptr || nTextLen < 0 || nTextLen >= INT32_MAX || pReply == nullptr) return -1;
  if (nTimeoutMs < 0) nTimeoutMs = 0;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // select cannot watch a descriptor beyond its set.
  if (fd >= FD_SETSIZE || Update_Socket_SetNonBlocking(fd) != 0) {
    close(fd);
    return -1;
  }
  int nOn = 1, nIdle = kModuleKeepIdleSec, nIntvl = kModuleKeepIntvlSec, nCnt = kModuleKeepCnt;
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof(nOn));
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &nIdle, sizeof(nIdle));
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &nIntvl, sizeof(nIntvl));
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &nCnt, sizeof(nCnt));

  int nResult = -1;
  if (static_Module_Connect(fd, pszAddress, nPort, nTimeoutMs) == 0) {
    FrameHeader tHead;
    Update_Frame_Init(&tHead, nTextLen + 1);
    uint8_t aHead[kFrameHeaderSize];
    Update_Frame_Write(&tHead, aHead);
    if (static_Module_Send(fd, aHead, pszText, nTextLen, nTimeoutMs) == 0) {
      nResult = static_Module_Receive(fd, nTimeoutMs, pReply);
    }
  }
  close(fd);
  return nResult;
}

void Update_Tcp_FreeReply(ModuleReplyText* pReply) {
  if (pReply == nullptr) return;
  COMMON_FREE(pReply->pBuf);
  pReply->pBuf = nullptr;
  pReply->nExtLen = 0;
  pReply->nBodyLen = 0;
}

int Update_Tcp_Require(const char* pszAddress, int nPort, JsonNode* pRequest, JsonNode** ppReply, int nTimeoutMs) {
  if (!static_Module_ArgsOk(pszAddress, nPort)) return -1;
  // Printed before connecting, so a request that cannot be printed costs no connection.
  char* pszText = Common_Json_PrintUnformatted(pRequest, nullptr);
  if (pszText == nullptr) return -1;
  size_t nLen = strlen(pszText);
  ModuleReplyText tReply = {nullptr, 0, 0};
  int nResult =
      nLen < (size_t)INT32_MAX ? Update_Tcp_Exchange(pszAddress, nPort, pszText, (int)nLen, &tReply, nTimeoutMs) : -1;
  COMMON_FREE(pszText);
  if (nResult != 0) return -1;
  JsonNode* pDoc = Common_Json_Parse(tReply.pBuf + tReply.nExtLen, nullptr, nullptr);
  Update_Tcp_FreeReply(&tReply);
  if (pDoc == nullptr) return -1;
  if (ppReply != nullptr) {
    *ppReply = pDoc;
  } else {
    Common_Json_Delete(pDoc);
  }
  return 0;
}
