// TFTP read transfers, lock-step: one DATA in flight per client, resent on
// its time-out only (never on a duplicate ACK, which would double the
// traffic for the rest of the transfer). Each ACK is answered from memory:
// the next block was read while the client took the one before.
#include "tools/camtool/tftp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "common/net.h"
#include "common/thread.h"
#include "tools/camtool/address_probe.h"
#include "wire/byte_order.h"

namespace {

enum TftpOpcode : uint16_t { kOpRrq = 1, kOpWrq = 2, kOpData = 3, kOpAck = 4, kOpError = 5, kOpOack = 6 };
enum TftpErrorCode : uint16_t {
  kErrUndefined = 0,
  kErrNotFound = 1,
  kErrAccess = 2,
  kErrIllegal = 4,
  kErrUnknownTid = 5,
};
constexpr int kTftpHeaderSize = 4;  // opcode and block number
// The largest datagram taken in: a request with options, or an ACK.
constexpr int kTftpRecvSize = kTftpHeaderSize + kTftpMaxBlockSize;
constexpr size_t kTftpNameSize = 256;
// Non-blocking polls the server spins for a quick client's ACK (tens of
// microseconds) before it sleeps, and the blocks after which a client that
// was not quick enough is tried again.
constexpr int kTftpSpinPolls = 100;
constexpr int kTftpSpinProbeBlocks = 64;
// The spin is for a client or two on a fast link: with more transfers at
// once there is nearly always one ready, and spinning would only burn CPU.
constexpr int kTftpSpinMaxTransfers = 2;
// Ready sockets taken from one wait, and datagrams read from one ready
// transfer socket in a row (in lock-step the second is a stale duplicate).
constexpr int kTftpEventBatch = 64;
constexpr int kTftpReadsPerEvent = 4;
// The epoll tags of the listening socket and of a loop's wake-up; a
// transfer's tag is its slot and socket.
constexpr uint64_t kTftpListenTag = UINT64_MAX;
constexpr uint64_t kTftpWakeTag = UINT64_MAX - 1;
// Threads that serve transfers, each its own share of the slots: at a
// fleet's size the time goes into the kernel's delivery of every block to
// its camera (one system call per block), so it is spread over cores. The
// first is the caller's, which also takes the requests.
constexpr int kTftpLoops = 4;
constexpr int kTftpSlotsPerLoop = kTftpMaxTransfers / kTftpLoops;
static_assert(kTftpMaxTransfers % kTftpLoops == 0, "every loop has as many slots");
// A slot's state (TftpServer::aState): free, or running in its loop.
constexpr int kSlotFree = 0;
constexpr int kSlotRunning = 1;

struct Transfer {
  bool bUsed;
  int nSock;
  struct sockaddr_in tPeer;
  int nBlockSize;
  int nTimeoutMs;
  uint64_t nBlock;  // block in flight, counted from 1 (0: the OACK), never wrapped
  bool bLast;       // the block in flight is the last
  int nRetries;
  int64_t nSentAt;
  uint8_t* pPacket;  // the packet in flight, kTftpHeaderSize + nBlockSize bytes
  int nPacketLen;    // bytes of pPacket sent
  // The block after the one in flight, read while the client takes that one,
  // so the ACK is answered from memory: the same size as pPacket.
  uint8_t* pNext;
  uint64_t nNextBlock;  // the block in pNext, 0 when none
  int nNextLen;         // its payload bytes
  // The client answers within the server's spin (see Camtool_Tftp_Run);
  // when it did not, the spin is tried again after nSpinProbe blocks.
  bool bQuick;
  int nSpinProbe;
  bool bAcked;  // an ACK of this transfer has come in
};

}  // namespace

struct TftpLoop {
  TftpServer* pServer;
  int nIndex;
  int nEpoll;         // its transfers' sockets (and for the first, the listening one)
  int nWake;          // eventfd: the first loop asks it to look at aResend
  int nRunning;       // its transfers running; atomic (the first loop adds, the owner ends)
  int64_t nNextScan;  // no time-out of its transfers falls before this
  uint8_t* pRecv;
  bool bActive;  // its thread serves (set by the first loop only)
  Common_ThreadHandle hThread;
  volatile sig_atomic_t* pnStop;  // the caller's flag: the first loop's only
  int nStop;                      // atomic: the first loop passes the stop on
};

struct TftpServer {
  int nFd;
  int64_t nSize;
  char szName[kTftpNameSize];
  int nListen;
  struct sockaddr_in tLocal;  // port 0 for the transfer sockets
  char szIface[IF_NAMESIZE];
  // A slot is set up by the first loop while free and then handed to its
  // loop by aState (release); only that loop touches it until it ends it and
  // frees it the same way. aPeerKey: its client, for the duplicate check.
  Transfer aTransfers[kTftpMaxTransfers];
  int aState[kTftpMaxTransfers];
  uint64_t aPeerKey[kTftpMaxTransfers];
  int aResend[kTftpMaxTransfers];  // atomic: the client asked again, resend the first packet
  TftpLoop aLoops[kTftpLoops];
  int64_t nDone;  // atomic
  int64_t nFailed;
  // Progress per transfer slot, read by other threads (Camtool_Tftp_PeerProgress).
  uint32_t aProgressPeer[kTftpMaxTransfers];
  int64_t aProgressBytes[kTftpMaxTransfers];
};

namespace {

void static_SendError(int nSock, const struct sockaddr_in* pPeer, uint16_t nCode, const char* pszText) {
  uint8_t aPacket[kTftpHeaderSize + 128];
  Update_PutBe16(aPacket, kOpError);
  Update_PutBe16(aPacket + 2, nCode);
  size_t nText = strnlen(pszText, sizeof(aPacket) - kTftpHeaderSize - 1);
  memcpy(aPacket + kTftpHeaderSize, pszText, nText);
  aPacket[kTftpHeaderSize + nText] = 0;
  sendto(nSock, aPacket, kTftpHeaderSize + nText + 1, MSG_NOSIGNAL, (const struct sockaddr*)pPeer, sizeof(*pPeer));
}

int static_OpenSocket(const TftpServer* pServer, const struct sockaddr_in* pLocal, char* pszError, size_t nErrorSize) {
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nSock < 0) {
    snprintf(pszError, nErrorSize, "cannot open a UDP socket (%s)", strerror(errno));
    return -1;
  }
  if (pServer->szIface[0] != '\0' &&
      setsockopt(nSock, SOL_SOCKET, SO_BINDTODEVICE, pServer->szIface, (socklen_t)strlen(pServer->szIface)) != 0) {
    snprintf(pszError, nErrorSize, "cannot bind to interface \"%s\" (%s); run camtool as root", pServer->szIface,
             strerror(errno));
    close(nSock);
    return -1;
  }
  if (bind(nSock, (const struct sockaddr*)pLocal, sizeof(*pLocal)) != 0) {
    char aAddr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &pLocal->sin_addr, aAddr, sizeof(aAddr));
    const char* pszHint = errno == EADDRINUSE      ? "; stop the other TFTP server or pick another --port"
                          : errno == EADDRNOTAVAIL ? "; give an address of this machine (see \"ip -br addr\")"
                          : errno == EACCES        ? "; run camtool as root or pick a --port above 1023"
                                                   : "";
    snprintf(pszError, nErrorSize, "cannot listen on %s port %d (%s)%s", aAddr, ntohs(pLocal->sin_port),
             strerror(errno), pszHint);
    close(nSock);
    return -1;
  }
  return nSock;
}

size_t static_Slot(const TftpServer* pServer, const Transfer* pXfer) { return (size_t)(pXfer - pServer->aTransfers); }
TftpLoop* static_LoopOf(TftpServer* pServer, size_t nSlot) { return &pServer->aLoops[nSlot / kTftpSlotsPerLoop]; }
bool static_Running(const TftpServer* pServer, size_t nSlot) {
  return __atomic_load_n(&pServer->aState[nSlot], __ATOMIC_ACQUIRE) == kSlotRunning;
}

// A transfer's socket and buffers go, and its slot is free again.
void static_ReleaseTransfer(TftpServer* pServer, Transfer* pXfer, bool bDone) {
  __atomic_fetch_add(bDone ? &pServer->nDone : &pServer->nFailed, 1, __ATOMIC_RELAXED);
  close(pXfer->nSock);
  COMMON_FREE(pXfer->pPacket);
  COMMON_FREE(pXfer->pNext);
  memset(pXfer, 0, sizeof(*pXfer));
  pXfer->nSock = -1;
}

// By the transfer's own loop.
void static_EndTransfer(TftpServer* pServer, Transfer* pXfer, bool bDone) {
  size_t nSlot = static_Slot(pServer, pXfer);
  TftpLoop* pLoop = static_LoopOf(pServer, nSlot);
  epoll_ctl(pLoop->nEpoll, EPOLL_CTL_DEL, pXfer->nSock, nullptr);
  static_ReleaseTransfer(pServer, pXfer, bDone);
  __atomic_store_n(&pServer->aPeerKey[nSlot], 0, __ATOMIC_RELAXED);
  __atomic_store_n(&pServer->aResend[nSlot], 0, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&pLoop->nRunning, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&pServer->aState[nSlot], kSlotFree, __ATOMIC_RELEASE);
}

void static_Send(Transfer* pXfer) {
  sendto(pXfer->nSock, pXfer->pPacket, (size_t)pXfer->nPacketLen, MSG_NOSIGNAL, (const struct sockaddr*)&pXfer->tPeer,
         sizeof(pXfer->tPeer));
  pXfer->nSentAt = Common_GetTickMs();
}

// Reads the payload of block nBlock (counted from 1) into pPacket after its
// header. Its bytes (the block size, less for the last block), -1 when the
// file cannot be read, -2 when it is shorter than when the server started.
int static_ReadBlock(const TftpServer* pServer, const Transfer* pXfer, uint64_t nBlock, uint8_t* pPacket) {
  int64_t nOffset = (int64_t)(nBlock - 1) * pXfer->nBlockSize;
  int64_t nWant = pServer->nSize - nOffset;
  if (nWant > pXfer->nBlockSize) nWant = pXfer->nBlockSize;
  if (nWant <= 0) return 0;
  ssize_t nRead = pread(pServer->nFd, pPacket + kTftpHeaderSize, (size_t)nWant, nOffset);
  if (nRead < 0) return -1;
  return nRead == nWant ? (int)nRead : -2;
}

// Sends block nBlock, then reads the one after it while the client takes
// this one. false when the file cannot be read (the client then gets an error).
bool static_SendBlock(TftpServer* pServer, Transfer* pXfer) {
  int nRead = 0;
  if (pXfer->nNextBlock == pXfer->nBlock) {
    uint8_t* p = pXfer->pPacket;
    pXfer->pPacket = pXfer->pNext;
    pXfer->pNext = p;
    nRead = pXfer->nNextLen;
  } else {
    nRead = static_ReadBlock(pServer, pXfer, pXfer->nBlock, pXfer->pPacket);
  }
  pXfer->nNextBlock = 0;
  if (nRead < 0) {
    static_SendError(pXfer->nSock, &pXfer->tPeer, kErrUndefined,
                     nRead == -2 ? "The file changed on the server" : "Read error on the server");
    return false;
  }
  Update_PutBe16(pXfer->pPacket, kOpData);
  Update_PutBe16(pXfer->pPacket + 2, (uint16_t)(pXfer->nBlock & 0xffff));  // rolls over to 0 after 65535
  pXfer->nPacketLen = kTftpHeaderSize + nRead;
  pXfer->bLast = nRead < pXfer->nBlockSize;
  pXfer->nRetries = 0;
  static_Send(pXfer);
  if (!pXfer->bLast) {
    // A block that cannot be read now is read again when it is due.
    int nNext = static_ReadBlock(pServer, pXfer, pXfer->nBlock + 1, pXfer->pNext);
    if (nNext >= 0) {
      pXfer->nNextBlock = pXfer->nBlock + 1;
      pXfer->nNextLen = nNext;
    }
  }
  return true;
}

// The transfer's first packet (its OACK, or DATA block 1) is not yet acknowledged.
bool static_AwaitsFirstAck(const Transfer* pXfer) { return !pXfer->bAcked; }

// The next NUL-terminated text of a request, or null when there is none.
const char* static_NextText(const uint8_t* pData, int nLen, int* pnPos) {
  if (*pnPos >= nLen) return nullptr;
  const uint8_t* pEnd = (const uint8_t*)memchr(pData + *pnPos, 0, (size_t)(nLen - *pnPos));
  if (pEnd == nullptr) return nullptr;
  const char* pszText = (const char*)pData + *pnPos;
  *pnPos = (int)(pEnd - pData) + 1;
  return pszText;
}

bool static_ParseInt(const char* pszText, long* pnValue) {
  if (pszText == nullptr || *pszText == '\0') return false;
  char* pEnd = nullptr;
  errno = 0;
  long n = strtol(pszText, &pEnd, 10);
  if (errno != 0 || *pEnd != '\0' || n < 0) return false;
  *pnValue = n;
  return true;
}

// A new transfer (nBytes 0) forgets the client's earlier ones, so that its
// progress is that of its latest fetch.
void static_NoteProgress(TftpServer* pServer, const Transfer* pXfer, uint32_t nPeer, int64_t nBytes) {
  size_t nSlot = static_Slot(pServer, pXfer);
  for (size_t i = 0; nBytes == 0 && i < kTftpMaxTransfers; i++)
    if (i != nSlot && __atomic_load_n(&pServer->aProgressPeer[i], __ATOMIC_RELAXED) == nPeer)
      __atomic_store_n(&pServer->aProgressPeer[i], 0, __ATOMIC_RELAXED);
  __atomic_store_n(&pServer->aProgressBytes[nSlot], nBytes, __ATOMIC_RELAXED);
  __atomic_store_n(&pServer->aProgressPeer[nSlot], nPeer, __ATOMIC_RELEASE);
}

void static_Request(TftpServer* pServer, const uint8_t* pData, int nLen, const struct sockaddr_in* pPeer,
                    struct in_addr tTo) {
  TftpRequest tRequest;
  Camtool_Tftp_ParseRequest(pData, (size_t)nLen, pServer->szName, pServer->nSize, &tRequest);
  if (tRequest.eVerdict == kTftpIgnore) return;
  if (tRequest.eVerdict == kTftpRefuse) {
    static_SendError(pServer->nListen, pPeer, tRequest.nErrorCode, tRequest.pszError);
    return;
  }
  // A client that resends its request while its transfer runs: that transfer
  // answers, with its first packet again while that is not acknowledged (its
  // loop is asked to, since only that loop touches the transfer).
  uint64_t nKey = ((uint64_t)pPeer->sin_addr.s_addr << 16) | pPeer->sin_port;
  int nSameHost = 0;
  for (size_t i = 0; i < kTftpMaxTransfers; i++) {
    uint64_t nOther = __atomic_load_n(&pServer->aPeerKey[i], __ATOMIC_RELAXED);
    if (nOther == nKey) {
      __atomic_store_n(&pServer->aResend[i], 1, __ATOMIC_RELEASE);
      uint64_t nOne = 1;
      if (write(static_LoopOf(pServer, i)->nWake, &nOne, sizeof(nOne)) < 0) {
        // Already woken as often as an eventfd counts: it looks anyway.
      }
      return;
    }
    if (nOther != 0 && (nOther >> 16) == pPeer->sin_addr.s_addr) nSameHost++;
  }
  if (nSameHost >= kTftpMaxTransfersPerClient) {
    static_SendError(pServer->nListen, pPeer, kErrUndefined, "Too many transfers from your address; try again later");
    return;
  }
  // The new transfer goes to the serving loop with the fewest.
  TftpLoop* pLoop = nullptr;
  for (TftpLoop& tLoop : pServer->aLoops) {
    if (tLoop.bActive && (pLoop == nullptr || __atomic_load_n(&tLoop.nRunning, __ATOMIC_RELAXED) <
                                                  __atomic_load_n(&pLoop->nRunning, __ATOMIC_RELAXED)))
      pLoop = &tLoop;
  }
  Transfer* pFree = nullptr;
  for (int i = 0; pLoop != nullptr && pFree == nullptr && i < kTftpSlotsPerLoop; i++) {
    size_t nSlot = (size_t)(pLoop->nIndex * kTftpSlotsPerLoop + i);
    if (__atomic_load_n(&pServer->aState[nSlot], __ATOMIC_ACQUIRE) == kSlotFree) pFree = &pServer->aTransfers[nSlot];
  }
  if (pFree == nullptr) {
    static_SendError(pServer->nListen, pPeer, kErrUndefined, "Too many transfers at once; try again later");
    return;
  }
  int nBlockSize = tRequest.nBlockSize;
  char aError[256];
  // The transfer answers from the address the request came to: a client
  // takes DATA only from the server it asked, also on a laptop with several.
  struct sockaddr_in tLocal = pServer->tLocal;
  if (tLocal.sin_addr.s_addr == htonl(INADDR_ANY)) tLocal.sin_addr = tTo;
  int nSock = static_OpenSocket(pServer, &tLocal, aError, sizeof(aError));
  if (nSock < 0) {
    static_SendError(pServer->nListen, pPeer, kErrUndefined, "Server cannot open a transfer socket");
    return;
  }
  int nPacketSize = kTftpHeaderSize + (nBlockSize > kTftpOackSize ? nBlockSize : kTftpOackSize);
  uint8_t* pPacket = (uint8_t*)COMMON_MALLOC(nPacketSize);
  uint8_t* pNext = (uint8_t*)COMMON_MALLOC(nPacketSize);
  if (pPacket == nullptr || pNext == nullptr) {
    static_SendError(nSock, pPeer, kErrUndefined, "Server out of memory");
    close(nSock);
    COMMON_FREE(pPacket);
    COMMON_FREE(pNext);
    return;
  }
  Transfer* pXfer = pFree;
  size_t nSlot = static_Slot(pServer, pXfer);
  memset(pXfer, 0, sizeof(*pXfer));
  static_NoteProgress(pServer, pXfer, pPeer->sin_addr.s_addr, 0);
  pXfer->bUsed = true;
  pXfer->nSock = nSock;
  pXfer->tPeer = *pPeer;
  pXfer->nBlockSize = nBlockSize;
  pXfer->nTimeoutMs = tRequest.nTimeoutMs;
  pXfer->pPacket = pPacket;
  pXfer->pNext = pNext;
  pXfer->bQuick = true;
  // The first packet goes out before the loop is handed the transfer.
  if (tRequest.nOackLen > 0) {
    memcpy(pPacket, tRequest.aOack, (size_t)tRequest.nOackLen);
    pXfer->nPacketLen = tRequest.nOackLen;
    pXfer->nBlock = 0;
    static_Send(pXfer);
  } else {
    pXfer->nBlock = 1;
    if (!static_SendBlock(pServer, pXfer)) {
      static_ReleaseTransfer(pServer, pXfer, false);
      return;
    }
  }
  struct epoll_event tEvent;
  memset(&tEvent, 0, sizeof(tEvent));
  tEvent.events = EPOLLIN;
  tEvent.data.u64 = ((uint64_t)nSlot << 32) | (uint32_t)nSock;
  __atomic_store_n(&pServer->aPeerKey[nSlot], nKey, __ATOMIC_RELAXED);
  __atomic_fetch_add(&pLoop->nRunning, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&pServer->aState[nSlot], kSlotRunning, __ATOMIC_RELEASE);
  if (epoll_ctl(pLoop->nEpoll, EPOLL_CTL_ADD, nSock, &tEvent) != 0) {
    // Never seen by its loop but for its time-outs, which end it.
    static_SendError(nSock, pPeer, kErrUndefined, "Server cannot wait on a transfer socket");
  }
}

void static_TransferPacket(TftpServer* pServer, Transfer* pXfer, const uint8_t* pData, int nLen,
                           const struct sockaddr_in* pPeer) {
  if (pPeer->sin_addr.s_addr != pXfer->tPeer.sin_addr.s_addr || pPeer->sin_port != pXfer->tPeer.sin_port) {
    static_SendError(pXfer->nSock, pPeer, kErrUnknownTid, "Unknown transfer ID");
    return;
  }
  if (nLen < kTftpHeaderSize) return;
  uint16_t nOp = Update_GetBe16(pData);
  if (nOp == kOpError) {
    static_EndTransfer(pServer, pXfer, false);
    return;
  }
  if (nOp != kOpAck) return;
  // Only the ACK of the block in flight moves on; others are stale duplicates.
  if (Update_GetBe16(pData + 2) != (uint16_t)(pXfer->nBlock & 0xffff)) return;
  pXfer->bAcked = true;
  if (!pXfer->bQuick && --pXfer->nSpinProbe <= 0) pXfer->bQuick = true;
  int64_t nAcked = (int64_t)pXfer->nBlock * pXfer->nBlockSize;
  static_NoteProgress(pServer, pXfer, pXfer->tPeer.sin_addr.s_addr, nAcked < pServer->nSize ? nAcked : pServer->nSize);
  if (pXfer->nBlock > 0 && pXfer->bLast) {
    static_EndTransfer(pServer, pXfer, true);
    return;
  }
  pXfer->nBlock++;
  if (!static_SendBlock(pServer, pXfer)) static_EndTransfer(pServer, pXfer, false);
}

// One datagram from the listening socket, with the local address it was
// sent to (INADDR_ANY when the kernel does not say).
ssize_t static_RecvRequest(TftpServer* pServer, uint8_t* pRecv, struct sockaddr_in* pPeer, struct in_addr* pTo) {
  struct iovec tIov = {pRecv, (size_t)kTftpRecvSize};
  char aControl[CMSG_SPACE(sizeof(struct in_pktinfo))];
  struct msghdr tMsg;
  memset(&tMsg, 0, sizeof(tMsg));
  tMsg.msg_name = pPeer;
  tMsg.msg_namelen = sizeof(*pPeer);
  tMsg.msg_iov = &tIov;
  tMsg.msg_iovlen = 1;
  tMsg.msg_control = aControl;
  tMsg.msg_controllen = sizeof(aControl);
  ssize_t n = recvmsg(pServer->nListen, &tMsg, 0);
  pTo->s_addr = htonl(INADDR_ANY);
  for (struct cmsghdr* p = n >= 0 ? CMSG_FIRSTHDR(&tMsg) : nullptr; p != nullptr; p = CMSG_NXTHDR(&tMsg, p)) {
    if (p->cmsg_level != IPPROTO_IP || p->cmsg_type != IP_PKTINFO) continue;
    struct in_pktinfo tInfo;
    memcpy(&tInfo, CMSG_DATA(p), sizeof(tInfo));
    // A request to a broadcast address is answered from the interface's own.
    *pTo = tInfo.ipi_spec_dst;
  }
  return n;
}

}  // namespace

void Camtool_Tftp_ParseRequest(const uint8_t* pData, size_t nSize, const char* pszName, int64_t nFileSize,
                               TftpRequest* pRequest) {
  memset(pRequest, 0, sizeof(*pRequest));
  pRequest->eVerdict = kTftpRefuse;
  pRequest->nErrorCode = kErrIllegal;
  // The server receives at most kTftpRecvSize bytes; longer input is read that far.
  int nLen = nSize > (size_t)kTftpRecvSize ? kTftpRecvSize : (int)nSize;
  if (nLen < 2) {
    pRequest->eVerdict = kTftpIgnore;
    return;
  }
  uint16_t nOp = Update_GetBe16(pData);
  if (nOp == kOpWrq) {
    pRequest->nErrorCode = kErrAccess;
    pRequest->pszError = "Writing is not allowed: this server only serves reads";
    return;
  }
  if (nOp != kOpRrq) {
    if (nOp == kOpError) pRequest->eVerdict = kTftpIgnore;
    pRequest->pszError = "Illegal TFTP operation";
    return;
  }
  int nPos = 2;
  const char* pszFile = static_NextText(pData, nLen, &nPos);
  const char* pszMode = static_NextText(pData, nLen, &nPos);
  if (pszFile == nullptr || pszMode == nullptr) {
    pRequest->pszError = "Malformed read request";
    return;
  }
  // The one file served, by its name (a leading "/" is allowed); nothing else.
  const char* pszAsked = pszFile[0] == '/' ? pszFile + 1 : pszFile;
  if (strcmp(pszAsked, pszName) != 0) {
    pRequest->nErrorCode = kErrNotFound;
    pRequest->pszError = "File not found";
    return;
  }
  if (strcasecmp(pszMode, "octet") != 0) {
    pRequest->pszError = "Only octet mode is served";
    return;
  }
  int nBlockSize = kTftpDefaultBlockSize, nTimeoutMs = kTftpDefaultTimeoutMs;
  char* aOack = (char*)pRequest->aOack;
  int nOack = 2;
  bool bOptions = false;
  for (;;) {
    const char* pszOpt = static_NextText(pData, nLen, &nPos);
    const char* pszVal = static_NextText(pData, nLen, &nPos);
    if (pszOpt == nullptr || pszVal == nullptr) break;
    long nValue = 0;
    char aValue[32];
    aValue[0] = '\0';
    if (strcasecmp(pszOpt, "blksize") == 0 && static_ParseInt(pszVal, &nValue) && nValue >= kTftpMinBlockSize) {
      nBlockSize = nValue > kTftpMaxBlockSize ? kTftpMaxBlockSize : (int)nValue;
      snprintf(aValue, sizeof(aValue), "%d", nBlockSize);
    } else if (strcasecmp(pszOpt, "tsize") == 0 && static_ParseInt(pszVal, &nValue)) {
      snprintf(aValue, sizeof(aValue), "%lld", (long long)nFileSize);
    } else if (strcasecmp(pszOpt, "timeout") == 0 && static_ParseInt(pszVal, &nValue) && nValue >= kTftpMinTimeoutSec &&
               nValue <= kTftpMaxTimeoutSec) {
      nTimeoutMs = (int)nValue * 1000;
      snprintf(aValue, sizeof(aValue), "%ld", nValue);
    }
    if (aValue[0] == '\0') continue;  // unknown or unacceptable: left out of the OACK
    int nNeed = (int)strlen(pszOpt) + (int)strlen(aValue) + 2;
    if (nOack + nNeed > kTftpOackSize) continue;
    for (const char* p = pszOpt; *p != '\0'; p++) aOack[nOack++] = (char)(*p >= 'A' && *p <= 'Z' ? *p + 32 : *p);
    aOack[nOack++] = 0;
    memcpy(aOack + nOack, aValue, strlen(aValue) + 1);
    nOack += (int)strlen(aValue) + 1;
    bOptions = true;
  }
  pRequest->eVerdict = kTftpAccept;
  pRequest->pszError = nullptr;
  pRequest->nErrorCode = 0;
  pRequest->nBlockSize = nBlockSize;
  pRequest->nTimeoutMs = nTimeoutMs;
  if (bOptions) {
    Update_PutBe16(pRequest->aOack, kOpOack);
    pRequest->nOackLen = nOack;
  }
}

TftpServer* Camtool_Tftp_Create(const TftpServerConfig* pConfig, char* pszError, size_t nErrorSize) {
  TftpServer* pServer = (TftpServer*)COMMON_CALLOC(1, sizeof(TftpServer));
  if (pServer == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return nullptr;
  }
  pServer->nListen = -1;
  for (TftpLoop& tLoop : pServer->aLoops) tLoop.nEpoll = tLoop.nWake = -1;
  pServer->nFd = open(pConfig->pszFile, O_RDONLY | O_CLOEXEC);
  struct stat tStat;
  if (pServer->nFd < 0 || fstat(pServer->nFd, &tStat) != 0 || !S_ISREG(tStat.st_mode)) {
    snprintf(pszError, nErrorSize, "cannot serve \"%s\": %s; name a file you can read with --file", pConfig->pszFile,
             pServer->nFd < 0 ? strerror(errno) : "not a regular file");
    Camtool_Tftp_Destroy(pServer);
    return nullptr;
  }
  pServer->nSize = tStat.st_size;
  const char* pszName = pConfig->pszName;
  if (pszName == nullptr) {
    const char* pszSlash = strrchr(pConfig->pszFile, '/');
    pszName = pszSlash != nullptr ? pszSlash + 1 : pConfig->pszFile;
  }
  if (pszName[0] == '/') pszName++;
  if (*pszName == '\0' || strlen(pszName) >= kTftpNameSize) {
    snprintf(pszError, nErrorSize, "the name served must be 1 to %zu characters", kTftpNameSize - 1);
    Camtool_Tftp_Destroy(pServer);
    return nullptr;
  }
  snprintf(pServer->szName, sizeof(pServer->szName), "%s", pszName);
  pServer->tLocal.sin_family = AF_INET;
  pServer->tLocal.sin_addr.s_addr = htonl(INADDR_ANY);
  if (pConfig->pszIface != nullptr) {
    if (strlen(pConfig->pszIface) >= IF_NAMESIZE || if_nametoindex(pConfig->pszIface) == 0) {
      snprintf(pszError, nErrorSize,
               "no interface \"%s\" on this machine; list them with \"ip -br addr\" and name one with --iface",
               pConfig->pszIface);
      Camtool_Tftp_Destroy(pServer);
      return nullptr;
    }
    snprintf(pServer->szIface, sizeof(pServer->szIface), "%s", pConfig->pszIface);
    char* pszAddr = nullptr;
    Common_GetLocalNetInfo(pConfig->pszIface, 0, &pszAddr, nullptr, nullptr, nullptr);
    bool bFound = pszAddr != nullptr && inet_pton(AF_INET, pszAddr, &pServer->tLocal.sin_addr) == 1;
    COMMON_FREE(pszAddr);
    if (bFound && Camtool_IfaceIsUp(pConfig->pszIface) == 0) {
      snprintf(pszError, nErrorSize, "interface \"%s\" is down; bring it up (ip link set %s up) or name another",
               pConfig->pszIface, pConfig->pszIface);
      Camtool_Tftp_Destroy(pServer);
      return nullptr;
    }
    if (!bFound) {
      snprintf(pszError, nErrorSize,
               "interface \"%s\" has no IPv4 address; give it one (ip addr add ADDR/PREFIX dev %s) or name another",
               pConfig->pszIface, pConfig->pszIface);
      Camtool_Tftp_Destroy(pServer);
      return nullptr;
    }
  }
  if (pConfig->pszAddress != nullptr && inet_pton(AF_INET, pConfig->pszAddress, &pServer->tLocal.sin_addr) != 1) {
    snprintf(pszError, nErrorSize, "\"%s\" is not an IPv4 address", pConfig->pszAddress);
    Camtool_Tftp_Destroy(pServer);
    return nullptr;
  }
  struct sockaddr_in tListen = pServer->tLocal;
  tListen.sin_port = htons((uint16_t)pConfig->nPort);
  pServer->nListen = static_OpenSocket(pServer, &tListen, pszError, nErrorSize);
  int nOn = 1;
  if (pServer->nListen >= 0) setsockopt(pServer->nListen, IPPROTO_IP, IP_PKTINFO, &nOn, sizeof(nOn));
  bool bMemory = true;
  for (int l = 0; l < kTftpLoops; l++) {
    TftpLoop& tLoop = pServer->aLoops[l];
    tLoop.pServer = pServer;
    tLoop.nIndex = l;
    tLoop.pRecv = (uint8_t*)COMMON_MALLOC(kTftpRecvSize + 1);
    tLoop.nEpoll = epoll_create1(EPOLL_CLOEXEC);
    tLoop.nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bMemory = bMemory && tLoop.pRecv != nullptr;
  }
  if (pServer->nListen < 0 || !bMemory) {
    if (!bMemory) snprintf(pszError, nErrorSize, "out of memory");
    Camtool_Tftp_Destroy(pServer);
    return nullptr;
  }
  struct epoll_event tEvent;
  memset(&tEvent, 0, sizeof(tEvent));
  tEvent.events = EPOLLIN;
  tEvent.data.u64 = kTftpListenTag;
  bool bEpoll = epoll_ctl(pServer->aLoops[0].nEpoll, EPOLL_CTL_ADD, pServer->nListen, &tEvent) == 0;
  for (TftpLoop& tLoop : pServer->aLoops) {
    tEvent.data.u64 = kTftpWakeTag;
    bEpoll = bEpoll && tLoop.nEpoll >= 0 && tLoop.nWake >= 0 &&
             epoll_ctl(tLoop.nEpoll, EPOLL_CTL_ADD, tLoop.nWake, &tEvent) == 0;
  }
  if (!bEpoll) {
    snprintf(pszError, nErrorSize, "cannot wait on the server's sockets (%s)", strerror(errno));
    Camtool_Tftp_Destroy(pServer);
    return nullptr;
  }
  for (Transfer& t : pServer->aTransfers) t.nSock = -1;
  return pServer;
}

int Camtool_Tftp_Port(const TftpServer* pServer) {
  struct sockaddr_in tAddr;
  socklen_t nLen = sizeof(tAddr);
  if (pServer == nullptr || getsockname(pServer->nListen, (struct sockaddr*)&tAddr, &nLen) != 0) return -1;
  return ntohs(tAddr.sin_port);
}

namespace {

// Resends what is due of the loop's transfers, gives up those out of
// retries, and notes when the next time-out can fall: a resend or a new
// transfer only moves a time-out later, so nothing is due before then and
// the transfers are not looked at again until it comes (or the stop poll).
void static_ScanTimeouts(TftpLoop* pLoop, int64_t nNow) {
  TftpServer* pServer = pLoop->pServer;
  int64_t nNext = nNow + kTftpStopPollMs;
  for (int i = 0; i < kTftpSlotsPerLoop; i++) {
    size_t nSlot = (size_t)(pLoop->nIndex * kTftpSlotsPerLoop + i);
    if (!static_Running(pServer, nSlot)) continue;
    Transfer& t = pServer->aTransfers[nSlot];
    int64_t nDue = t.nSentAt + t.nTimeoutMs;
    if (nDue <= nNow) {
      // A request that is never acknowledged holds its slot one time-out only.
      if (t.nRetries >= kTftpMaxRetries || !t.bAcked) {
        static_EndTransfer(pServer, &t, false);
        continue;
      }
      t.nRetries++;
      static_Send(&t);
      nDue = t.nSentAt + t.nTimeoutMs;
    }
    if (nDue < nNext) nNext = nDue;
  }
  pLoop->nNextScan = nNext;
}

// The loop's transfers with a quick client, at most kTftpSpinMaxTransfers
// of them: their slots into aSlots, and how many there are.
int static_QuickTransfers(TftpLoop* pLoop, size_t* aSlots) {
  int nQuick = 0;
  for (int i = 0; i < kTftpSlotsPerLoop && nQuick < kTftpSpinMaxTransfers; i++) {
    size_t nSlot = (size_t)(pLoop->nIndex * kTftpSlotsPerLoop + i);
    if (static_Running(pLoop->pServer, nSlot) && pLoop->pServer->aTransfers[nSlot].bQuick) aSlots[nQuick++] = nSlot;
  }
  return nQuick;
}

// Reads the quick transfers' own sockets without waiting, round after round
// up to kTftpSpinPolls: the ACK is taken by the one system call that reads
// it (not a wait on every socket and then the read), and the DATA it asks
// for goes out at once. true when a datagram came and was handled; false
// when none did, and then those transfers stop spinning until their probe.
bool static_Spin(TftpLoop* pLoop, const size_t* aSlots, int nSlots) {
  TftpServer* pServer = pLoop->pServer;
  struct sockaddr_in tPeer;
  for (int n = 0; n < kTftpSpinPolls; n++) {
    for (int i = 0; i < nSlots; i++) {
      Transfer* pXfer = &pServer->aTransfers[aSlots[i]];
      socklen_t nPeerLen = sizeof(tPeer);
      ssize_t nGot =
          recvfrom(pXfer->nSock, pLoop->pRecv, kTftpRecvSize, MSG_DONTWAIT, (struct sockaddr*)&tPeer, &nPeerLen);
      if (nGot < 0) continue;
      static_TransferPacket(pServer, pXfer, pLoop->pRecv, (int)nGot, &tPeer);
      return true;
    }
  }
  for (int i = 0; i < nSlots; i++) {
    Transfer& t = pServer->aTransfers[aSlots[i]];
    t.bQuick = false;
    t.nSpinProbe = kTftpSpinProbeBlocks;
  }
  return false;
}

void static_OnReady(TftpLoop* pLoop, uint64_t nTag) {
  TftpServer* pServer = pLoop->pServer;
  struct sockaddr_in tPeer;
  if (nTag == kTftpWakeTag) {
    uint64_t nCount = 0;
    if (read(pLoop->nWake, &nCount, sizeof(nCount)) < 0) return;
    for (int i = 0; i < kTftpSlotsPerLoop; i++) {
      size_t nSlot = (size_t)(pLoop->nIndex * kTftpSlotsPerLoop + i);
      if (__atomic_exchange_n(&pServer->aResend[nSlot], 0, __ATOMIC_ACQUIRE) == 0) continue;
      Transfer& t = pServer->aTransfers[nSlot];
      if (static_Running(pServer, nSlot) && static_AwaitsFirstAck(&t))
        sendto(t.nSock, t.pPacket, (size_t)t.nPacketLen, MSG_NOSIGNAL, (const struct sockaddr*)&t.tPeer,
               sizeof(t.tPeer));
    }
    return;
  }
  if (nTag == kTftpListenTag) {
    // Requests of a whole fleet arrive at once: take every one queued.
    for (;;) {
      struct in_addr tTo;
      ssize_t n = static_RecvRequest(pServer, pLoop->pRecv, &tPeer, &tTo);
      if (n < 0) return;
      static_Request(pServer, pLoop->pRecv, (int)n, &tPeer, tTo);
    }
  }
  size_t nSlot = (size_t)(nTag >> 32);
  Transfer* pXfer = &pServer->aTransfers[nSlot];
  int nSock = (int)(uint32_t)nTag;
  // The slot may have ended earlier in this round.
  for (int k = 0; k < kTftpReadsPerEvent && static_Running(pServer, nSlot) && pXfer->nSock == nSock; k++) {
    socklen_t nPeerLen = sizeof(tPeer);
    ssize_t n = recvfrom(nSock, pLoop->pRecv, kTftpRecvSize, 0, (struct sockaddr*)&tPeer, &nPeerLen);
    if (n < 0) return;
    static_TransferPacket(pServer, pXfer, pLoop->pRecv, (int)n, &tPeer);
  }
}

// One loop's round after round until the stop flag; -1 when it cannot wait.
int static_Serve(TftpLoop* pLoop) {
  struct epoll_event aEvents[kTftpEventBatch];
  pLoop->nNextScan = 0;
  for (;;) {
    if (pLoop->pnStop != nullptr ? *pLoop->pnStop != 0 : __atomic_load_n(&pLoop->nStop, __ATOMIC_RELAXED) != 0) break;
    int64_t nNow = Common_GetTickMs();
    if (nNow >= pLoop->nNextScan) static_ScanTimeouts(pLoop, nNow);
    int nWait = (int)(pLoop->nNextScan - nNow);
    if (nWait < 0) nWait = 0;
    // A client that answers within microseconds (on this machine or a fast
    // link) waits on the server's wake-up more than on anything else: for
    // one or two such clients the loop polls without sleeping for a while.
    // After a datagram the spin took, the other sockets (requests, the
    // wake-up, other transfers) are looked at without a wait.
    int nRunning = __atomic_load_n(&pLoop->nRunning, __ATOMIC_RELAXED);
    size_t aQuick[kTftpSpinMaxTransfers];
    int nQuick = nRunning > 0 && nRunning <= kTftpSpinMaxTransfers ? static_QuickTransfers(pLoop, aQuick) : 0;
    bool bTook = nQuick > 0 && static_Spin(pLoop, aQuick, nQuick);
    int nReady = epoll_wait(pLoop->nEpoll, aEvents, kTftpEventBatch, bTook ? 0 : nWait);
    if (nReady < 0 && errno != EINTR) return -1;
    for (int i = 0; i < nReady; i++) static_OnReady(pLoop, aEvents[i].data.u64);
  }
  return 0;
}

int static_ServeThread(Common_ThreadHandle, void* pUser) { return static_Serve((TftpLoop*)pUser); }

}  // namespace

int Camtool_Tftp_Run(TftpServer* pServer, volatile sig_atomic_t* pnStop) {
  pServer->aLoops[0].pnStop = pnStop;
  pServer->aLoops[0].bActive = true;
  // Without more threads the first loop serves every transfer itself.
  for (int l = 1; l < kTftpLoops; l++) {
    TftpLoop& tLoop = pServer->aLoops[l];
    __atomic_store_n(&tLoop.nStop, 0, __ATOMIC_RELAXED);
    tLoop.bActive = Common_Thread_Create(&tLoop.hThread, "camtool_tftp", 0, static_ServeThread, &tLoop) == 0;
  }
  int nResult = static_Serve(&pServer->aLoops[0]);
  for (int l = 1; l < kTftpLoops; l++) {
    TftpLoop& tLoop = pServer->aLoops[l];
    __atomic_store_n(&tLoop.nStop, 1, __ATOMIC_RELAXED);
    if (tLoop.bActive) Common_Thread_Destroy(&tLoop.hThread);
    tLoop.bActive = false;
  }
  return nResult;
}

int64_t Camtool_Tftp_PeerProgress(const TftpServer* pServer, uint32_t nAddr) {
  if (pServer == nullptr || nAddr == 0) return -1;
  for (size_t i = 0; i < kTftpMaxTransfers; i++)
    if (__atomic_load_n(&pServer->aProgressPeer[i], __ATOMIC_ACQUIRE) == nAddr)
      return __atomic_load_n(&pServer->aProgressBytes[i], __ATOMIC_RELAXED);
  return -1;
}

void Camtool_Tftp_Counts(const TftpServer* pServer, int64_t* pnDone, int64_t* pnFailed) {
  if (pnDone != nullptr) *pnDone = pServer != nullptr ? __atomic_load_n(&pServer->nDone, __ATOMIC_RELAXED) : 0;
  if (pnFailed != nullptr) *pnFailed = pServer != nullptr ? __atomic_load_n(&pServer->nFailed, __ATOMIC_RELAXED) : 0;
}

void Camtool_Tftp_Destroy(TftpServer* pServer) {
  if (pServer == nullptr) return;
  for (size_t i = 0; i < kTftpMaxTransfers; i++)
    if (static_Running(pServer, i)) static_ReleaseTransfer(pServer, &pServer->aTransfers[i], false);
  if (pServer->nListen >= 0) close(pServer->nListen);
  for (TftpLoop& tLoop : pServer->aLoops) {
    if (tLoop.nEpoll >= 0) close(tLoop.nEpoll);
    if (tLoop.nWake >= 0) close(tLoop.nWake);
    COMMON_FREE(tLoop.pRecv);
  }
  if (pServer->nFd >= 0) close(pServer->nFd);
  COMMON_FREE(pServer);
}
