// The host list and the unicast sweep: non-blocking TCP connections to port
// 10008, each carrying one framed request and reading one framed reply, at
// most kHostsMaxParallel at a time.
#include "tools/camtool/hosts.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/memory.h"
#include "tools/camtool/device_view.h"
#include "tools/camtool/discovery.h"
#include "wire/frame.h"

void Camtool_HostText(uint32_t nAddr, char* pszOut) {
  struct in_addr t;
  t.s_addr = nAddr;
  inet_ntop(AF_INET, &t, pszOut, INET_ADDRSTRLEN);
}

int Camtool_AddHost(CamHosts* pHosts, uint32_t nAddr) {
  for (int i = 0; i < pHosts->nAddrs; i++)
    if (pHosts->aAddrs[i] == nAddr) return 0;
  if (pHosts->nAddrs >= kHostsMax) return -1;
  pHosts->aAddrs[pHosts->nAddrs++] = nAddr;
  return 0;
}

namespace {

bool static_ParseAddr(const char* pszText, uint32_t* pnHost) {
  struct in_addr t;
  if (inet_pton(AF_INET, pszText, &t) != 1) return false;
  *pnHost = ntohl(t.s_addr);
  return true;
}

// Host-order addresses nFirst..nLast into the list; -1 with the message.
int static_AddRange(CamHosts* pHosts, uint32_t nFirst, uint32_t nLast, const char* pszItem, char* pszError,
                    size_t nErrorSize) {
  if (nLast < nFirst) {
    snprintf(pszError, nErrorSize, "--hosts: the range \"%s\" ends before it starts; write it low to high", pszItem);
    return -1;
  }
  if ((uint64_t)nLast - nFirst >= (uint64_t)kHostsMax) {
    snprintf(pszError, nErrorSize, "--hosts: \"%s\" holds more than %d addresses; name smaller blocks", pszItem,
             kHostsMax);
    return -1;
  }
  for (uint64_t n = nFirst; n <= nLast; n++) {
    if (Camtool_AddHost(pHosts, htonl((uint32_t)n)) != 0) {
      snprintf(pszError, nErrorSize, "--hosts: more than %d addresses in all; name fewer", kHostsMax);
      return -1;
    }
  }
  return 0;
}

// One item that is no file: address, range or CIDR block. 1 when it is one
// of those and was added, 0 when it is none of them, -1 on an error.
int static_AddItem(CamHosts* pHosts, const char* pszItem, char* pszError, size_t nErrorSize) {
  char aText[64];
  if (strlen(pszItem) >= sizeof(aText)) return 0;
  snprintf(aText, sizeof(aText), "%s", pszItem);
  uint32_t nFirst = 0, nLast = 0;
  char* pSlash = strchr(aText, '/');
  char* pDash = strchr(aText, '-');
  if (pSlash != nullptr) {
    *pSlash = '\0';
    char* pEnd = nullptr;
    long nPrefix = strtol(pSlash + 1, &pEnd, 10);
    if (!static_ParseAddr(aText, &nFirst) || pEnd == pSlash + 1 || *pEnd != '\0') return 0;
    if (nPrefix < 0 || nPrefix > 32) {
      snprintf(pszError, nErrorSize, "--hosts: \"%s\" has no prefix of 0 to 32 after the \"/\"", pszItem);
      return -1;
    }
    uint32_t nMask = nPrefix == 0 ? 0 : 0xffffffffu << (32 - nPrefix);
    uint32_t nNet = nFirst & nMask, nBroadcast = nNet | ~nMask;
    if (nPrefix >= 31) return static_AddRange(pHosts, nNet, nBroadcast, pszItem, pszError, nErrorSize) == 0 ? 1 : -1;
    return static_AddRange(pHosts, nNet + 1, nBroadcast - 1, pszItem, pszError, nErrorSize) == 0 ? 1 : -1;
  }
  if (pDash != nullptr) {
    *pDash = '\0';
    if (!static_ParseAddr(aText, &nFirst)) return 0;
    const char* pszLast = pDash + 1;
    if (!static_ParseAddr(pszLast, &nLast)) {
      char* pEnd = nullptr;
      long nOctet = strtol(pszLast, &pEnd, 10);
      if (pEnd == pszLast || *pEnd != '\0' || nOctet < 0 || nOctet > 255) return 0;
      nLast = (nFirst & 0xffffff00u) | (uint32_t)nOctet;
    }
    return static_AddRange(pHosts, nFirst, nLast, pszItem, pszError, nErrorSize) == 0 ? 1 : -1;
  }
  if (!static_ParseAddr(aText, &nFirst)) return 0;
  return static_AddRange(pHosts, nFirst, nFirst, pszItem, pszError, nErrorSize) == 0 ? 1 : -1;
}

void static_Trim(char* psz) {
  size_t n = strlen(psz);
  while (n > 0 && isspace((unsigned char)psz[n - 1])) psz[--n] = '\0';
  size_t k = 0;
  while (isspace((unsigned char)psz[k])) k++;
  if (k > 0) memmove(psz, psz + k, n - k + 1);
}

int static_AddWord(CamHosts* pHosts, const char* pszWord, const char* pszWhere, char* pszError, size_t nErrorSize) {
  int n = static_AddItem(pHosts, pszWord, pszError, nErrorSize);
  if (n < 0) return -1;
  if (n == 0) {
    snprintf(pszError, nErrorSize,
             "--hosts: \"%s\"%s is no address (10.78.0.5), range (10.78.0.5-20), CIDR block (10.78.0.0/24) or file",
             pszWord, pszWhere);
    return -1;
  }
  return 0;
}

int static_AddFile(CamHosts* pHosts, const char* pszFile, char* pszError, size_t nErrorSize) {
  FILE* pFile = fopen(pszFile, "r");
  if (pFile == nullptr) {
    snprintf(pszError, nErrorSize, "--hosts: cannot read \"%s\" (%s)", pszFile, strerror(errno));
    return -1;
  }
  char* pszLine = (char*)COMMON_MALLOC(kHostsLineSize);
  int nResult = pszLine != nullptr ? 0 : -1;
  if (nResult != 0) snprintf(pszError, nErrorSize, "out of memory");
  int nColumn = -1;  // CSV: the "address" column
  bool bFirst = true;
  char szWhere[300];
  for (int nLine = 1; nResult == 0 && fgets(pszLine, (int)kHostsLineSize, pFile) != nullptr; nLine++) {
    snprintf(szWhere, sizeof(szWhere), " (%s, line %d)", pszFile, nLine);
    char* pHash = nColumn < 0 ? strchr(pszLine, '#') : nullptr;
    if (pHash != nullptr) *pHash = '\0';
    static_Trim(pszLine);
    if (pszLine[0] == '\0') continue;
    char* apszCells[64];
    if (bFirst) {
      bFirst = false;
      char szCopy[kHostsLineSize];
      snprintf(szCopy, sizeof(szCopy), "%s", pszLine);
      int nCells = Camtool_CsvSplit(szCopy, apszCells, 64);
      for (int i = 0; i < nCells && nCells > 1; i++)
        if (strcasecmp(apszCells[i], "address") == 0) nColumn = i;
      if (nColumn >= 0) continue;
    }
    if (nColumn >= 0) {
      int nCells = Camtool_CsvSplit(pszLine, apszCells, 64);
      if (nColumn >= nCells) continue;
      static_Trim(apszCells[nColumn]);
      // A row without an address (a camera that never answered) is skipped.
      if (apszCells[nColumn][0] == '\0' || strcmp(apszCells[nColumn], "-") == 0) continue;
      nResult = static_AddWord(pHosts, apszCells[nColumn], szWhere, pszError, nErrorSize);
      continue;
    }
    for (char* pszWord = strtok(pszLine, ", \t"); pszWord != nullptr && nResult == 0; pszWord = strtok(nullptr, ", \t"))
      nResult = static_AddWord(pHosts, pszWord, szWhere, pszError, nErrorSize);
  }
  COMMON_FREE(pszLine);
  fclose(pFile);
  return nResult;
}

}  // namespace

int Camtool_ParseHosts(const char* pszList, CamHosts* pHosts, char* pszError, size_t nErrorSize) {
  size_t nLen = strlen(pszList);
  char* pszCopy = (char*)COMMON_MALLOC(nLen + 1);
  if (pszCopy == nullptr) {
    snprintf(pszError, nErrorSize, "out of memory");
    return -1;
  }
  memcpy(pszCopy, pszList, nLen + 1);
  int nResult = 0, nItems = 0;
  char* pSave = nullptr;
  for (char* pszItem = strtok_r(pszCopy, ", \t\n", &pSave); pszItem != nullptr && nResult == 0;
       pszItem = strtok_r(nullptr, ", \t\n", &pSave)) {
    nItems++;
    int n = static_AddItem(pHosts, pszItem, pszError, nErrorSize);
    if (n < 0) nResult = -1;
    if (n != 0) continue;
    struct stat tStat;
    if (stat(pszItem, &tStat) == 0 && S_ISREG(tStat.st_mode))
      nResult = static_AddFile(pHosts, pszItem, pszError, nErrorSize);
    else
      nResult = static_AddWord(pHosts, pszItem, "", pszError, nErrorSize);
  }
  COMMON_FREE(pszCopy);
  if (nResult == 0 && nItems == 0) {
    snprintf(pszError, nErrorSize, "--hosts names no address; give addresses, ranges, CIDR blocks or a file");
    nResult = -1;
  }
  return nResult;
}

// --- The sweep -----------------------------------------------------------------

namespace {

enum ConnState { kConnFree, kConnConnecting, kConnSending, kConnReceiving };

struct Conn {
  ConnState eState;
  int nSock;
  uint32_t nAddr;
  int64_t nDeadline;
  size_t nSent;
  uint8_t aHead[kFrameHeaderSize];
  size_t nHead;
  uint32_t nSkip;  // extension bytes still to pass over
  char* pBody;
  uint32_t nBody, nGot;
  char szFailed[96];  // a connection that failed at once (nSock -1), reported by the next step
};

}  // namespace

struct CamSweep {
  const CamHosts* pHosts;
  uint8_t* pFrame;
  size_t nFrame;
  int nTimeMs;
  int nNext;
  bool bStopped;
  Conn aConns[kHostsMaxParallel];
  int aFdConn[kHostsMaxParallel];  // the conn behind each fd of the last Camtool_Sweep_Fds
};

CamSweep* Camtool_Sweep_Create(const CamHosts* pHosts, const char* pszRequest, int nTimeMs) {
  CamSweep* pSweep = (CamSweep*)COMMON_CALLOC(1, sizeof(CamSweep));
  if (pSweep == nullptr) return nullptr;
  size_t nText = strlen(pszRequest) + 1;
  pSweep->pFrame = (uint8_t*)COMMON_MALLOC(kFrameHeaderSize + nText);
  if (pSweep->pFrame == nullptr) {
    COMMON_FREE(pSweep);
    return nullptr;
  }
  FrameHeader tHeader;
  Update_Frame_Init(&tHeader, (int32_t)nText);
  Update_Frame_Write(&tHeader, pSweep->pFrame);
  memcpy(pSweep->pFrame + kFrameHeaderSize, pszRequest, nText);
  pSweep->nFrame = kFrameHeaderSize + nText;
  pSweep->pHosts = pHosts;
  pSweep->nTimeMs = nTimeMs;
  for (Conn& t : pSweep->aConns) t.nSock = -1;
  return pSweep;
}

namespace {

void static_ConnEnd(Conn* pConn) {
  if (pConn->nSock >= 0) close(pConn->nSock);
  COMMON_FREE(pConn->pBody);
  memset(pConn, 0, sizeof(*pConn));
  pConn->nSock = -1;
  pConn->eState = kConnFree;
}

void static_Miss(Conn* pConn, Camtool_SweepMissFn pfnMiss, void* pUser, const char* pszWhy) {
  if (pfnMiss != nullptr) pfnMiss(pConn->nAddr, pszWhy, pUser);
  static_ConnEnd(pConn);
}

const char* static_ConnectError(int nError) {
  switch (nError) {
    case ECONNREFUSED:
      return "connection refused: no update service at that address";
    case EHOSTUNREACH:
      return "no host answers at that address (host unreachable)";
    case ENETUNREACH:
      return "no route to that network from this machine";
    default:
      return strerror(nError);
  }
}

// The interface whose IPv4 address the connection went out from.
void static_LocalIface(int nSock, char* pszIface, size_t nSize) {
  pszIface[0] = '\0';
  struct sockaddr_in tLocal;
  socklen_t nLen = sizeof(tLocal);
  if (getsockname(nSock, (struct sockaddr*)&tLocal, &nLen) != 0) return;
  struct ifaddrs* pAll = nullptr;
  if (getifaddrs(&pAll) != 0) return;
  for (struct ifaddrs* p = pAll; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_name == nullptr) continue;
    if (((struct sockaddr_in*)p->ifa_addr)->sin_addr.s_addr != tLocal.sin_addr.s_addr) continue;
    snprintf(pszIface, nSize, "%s", p->ifa_name);
    break;
  }
  freeifaddrs(pAll);
}

void static_Start(CamSweep* pSweep, Conn* pConn) {
  pConn->nAddr = pSweep->pHosts->aAddrs[pSweep->nNext++];
  pConn->nDeadline = Common_GetTickMs() + pSweep->nTimeMs;
  pConn->nSock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  pConn->eState = kConnConnecting;
  struct sockaddr_in tPeer;
  memset(&tPeer, 0, sizeof(tPeer));
  tPeer.sin_family = AF_INET;
  tPeer.sin_port = htons(kDiscoverServicePort);
  tPeer.sin_addr.s_addr = pConn->nAddr;
  if (pConn->nSock >= 0 &&
      (connect(pConn->nSock, (struct sockaddr*)&tPeer, sizeof(tPeer)) == 0 || errno == EINPROGRESS))
    return;
  snprintf(pConn->szFailed, sizeof(pConn->szFailed), "%s", static_ConnectError(errno));
  if (pConn->nSock >= 0) close(pConn->nSock);
  pConn->nSock = -1;
}

// 1 when a whole reply is in, 0 to wait on, -1 when the connection ended.
int static_Receive(Conn* pConn) {
  for (;;) {
    uint8_t aSkip[256];
    void* pDest;
    size_t nWant;
    if (pConn->nHead < kFrameHeaderSize) {
      pDest = pConn->aHead + pConn->nHead;
      nWant = kFrameHeaderSize - pConn->nHead;
    } else if (pConn->nSkip > 0) {
      pDest = aSkip;
      nWant = pConn->nSkip < sizeof(aSkip) ? pConn->nSkip : sizeof(aSkip);
    } else {
      pDest = pConn->pBody + pConn->nGot;
      nWant = pConn->nBody - pConn->nGot;
    }
    ssize_t n = recv(pConn->nSock, pDest, nWant, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (n == 0) return -1;
    if (pConn->nHead < kFrameHeaderSize) {
      pConn->nHead += (size_t)n;
      if (pConn->nHead < kFrameHeaderSize) continue;
      FrameHeader tHeader;
      Update_Frame_Read(pConn->aHead, &tHeader);
      if (!Update_Frame_IsValid(&tHeader) || (uint32_t)tHeader.nBodyLen > kHostsMaxReply) return -1;
      pConn->nSkip = tHeader.nExtLen;
      pConn->nBody = (uint32_t)tHeader.nBodyLen;
      pConn->pBody = (char*)COMMON_MALLOC(pConn->nBody + 1);
      if (pConn->pBody == nullptr) return -1;
    } else if (pConn->nSkip > 0) {
      pConn->nSkip -= (uint32_t)n;
    } else {
      pConn->nGot += (uint32_t)n;
      if (pConn->nGot == pConn->nBody) {
        pConn->pBody[pConn->nBody] = '\0';
        return 1;
      }
    }
  }
}

}  // namespace

void Camtool_Sweep_Destroy(CamSweep* pSweep) {
  if (pSweep == nullptr) return;
  for (Conn& t : pSweep->aConns)
    if (t.eState != kConnFree) static_ConnEnd(&t);
  COMMON_FREE(pSweep->pFrame);
  COMMON_FREE(pSweep);
}

bool Camtool_Sweep_Done(const CamSweep* pSweep) {
  if (pSweep->bStopped) return true;
  if (pSweep->nNext < pSweep->pHosts->nAddrs) return false;
  for (const Conn& t : pSweep->aConns)
    if (t.eState != kConnFree) return false;
  return true;
}

int Camtool_Sweep_Fds(CamSweep* pSweep, struct pollfd* aFds, int* pnWaitMs) {
  int nFds = 0;
  int64_t nNow = Common_GetTickMs();
  for (int i = 0; i < kHostsMaxParallel && !pSweep->bStopped; i++) {
    Conn& t = pSweep->aConns[i];
    // A connection that fails at once is a miss reported by the next step.
    if (t.eState == kConnFree && pSweep->nNext < pSweep->pHosts->nAddrs) static_Start(pSweep, &t);
    if (t.eState == kConnFree) continue;
    if (t.nSock < 0) {
      *pnWaitMs = 0;
      continue;
    }
    aFds[nFds] = {t.nSock, (short)(t.eState == kConnReceiving ? POLLIN : POLLOUT), 0};
    pSweep->aFdConn[nFds++] = i;
    int64_t nLeft = t.nDeadline - nNow;
    if (nLeft < *pnWaitMs) *pnWaitMs = nLeft < 0 ? 0 : (int)nLeft;
  }
  return nFds;
}

void Camtool_Sweep_Step(CamSweep* pSweep, const struct pollfd* aFds, int nFds, Camtool_SweepReplyFn pfnReply,
                        Camtool_SweepMissFn pfnMiss, void* pUser) {
  for (int k = 0; k < nFds && !pSweep->bStopped; k++) {
    Conn& t = pSweep->aConns[pSweep->aFdConn[k]];
    short nEvents = aFds[k].revents;
    if (t.eState == kConnFree || t.nSock != aFds[k].fd || nEvents == 0) continue;
    if (t.eState == kConnConnecting) {
      int nError = 0;
      socklen_t nLen = sizeof(nError);
      getsockopt(t.nSock, SOL_SOCKET, SO_ERROR, &nError, &nLen);
      if (nError != 0) {
        static_Miss(&t, pfnMiss, pUser, static_ConnectError(nError));
        continue;
      }
      t.eState = kConnSending;
    }
    if (t.eState == kConnSending) {
      ssize_t n = send(t.nSock, pSweep->pFrame + t.nSent, pSweep->nFrame - t.nSent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        static_Miss(&t, pfnMiss, pUser, "the connection broke before the request went out");
        continue;
      }
      if (n > 0) t.nSent += (size_t)n;
      if (t.nSent == pSweep->nFrame) t.eState = kConnReceiving;
      continue;
    }
    int nGot = static_Receive(&t);
    if (nGot < 0) {
      static_Miss(&t, pfnMiss, pUser, "closed the connection without a reply: no camera's update service?");
    } else if (nGot > 0) {
      char szIface[kDiscoverIfNameSize];
      static_LocalIface(t.nSock, szIface, sizeof(szIface));
      uint32_t nAddr = t.nAddr;
      char* pBody = t.pBody;
      t.pBody = nullptr;
      static_ConnEnd(&t);
      if (pfnReply(pBody, nAddr, szIface, pUser) != 0) pSweep->bStopped = true;
      COMMON_FREE(pBody);
    }
  }
  // Connections that failed at once, and those past their time.
  int64_t nNow = Common_GetTickMs();
  for (Conn& t : pSweep->aConns) {
    if (t.eState == kConnFree || pSweep->bStopped) continue;
    char szWhy[96];
    if (t.nSock < 0) {
      static_Miss(&t, pfnMiss, pUser, t.szFailed);
    } else if (nNow >= t.nDeadline) {
      snprintf(szWhy, sizeof(szWhy), "%s within %.1f s", t.eState == kConnConnecting ? "no connection" : "no reply",
               pSweep->nTimeMs / 1000.0);
      static_Miss(&t, pfnMiss, pUser, szWhy);
    }
  }
  if (pSweep->bStopped)
    for (Conn& t : pSweep->aConns)
      if (t.eState != kConnFree) static_ConnEnd(&t);
}
