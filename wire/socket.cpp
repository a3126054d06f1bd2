#include "wire/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/log.h"

int Update_Socket_Create(int nIfIndex, int bTcp, int nPort) {
  if (nIfIndex < 0 || nIfIndex >= kServiceInterfaceCount) return -1;
  int nSock = socket(AF_INET, (bTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (nSock < 0) {
    COMMON_LOG_ERR("socket failed: %s\n", strerror(errno));
    return -1;
  }
  char aIfName[kSocketIfOptionLen] = {0};
  strncpy(aIfName, ServiceInterfaces[nIfIndex], kSocketIfNameLen);
  if (setsockopt(nSock, SOL_SOCKET, SO_BINDTODEVICE, aIfName, sizeof(aIfName)) != 0) {
    // An interface that does not exist: tried again at the next re-check.
    if (errno != ENODEV) COMMON_LOG_WARN("binding to %s failed: %s\n", aIfName, strerror(errno));
    close(nSock);
    return -1;
  }
  int nOn = 1;
  struct sockaddr_in tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  tAddr.sin_family = AF_INET;
  tAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  tAddr.sin_port = htons((uint16_t)nPort);
  if (setsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0 ||
      bind(nSock, reinterpret_cast<struct sockaddr*>(&tAddr), sizeof(tAddr)) != 0 ||
      Update_Socket_SetNonBlocking(nSock) != 0) {
    COMMON_LOG_WARN("%s socket on %s port %d: %s\n", bTcp ? "tcp" : "udp", aIfName, nPort, strerror(errno));
    close(nSock);
    return -1;
  }
  if (!bTcp) {
    setsockopt(nSock, SOL_SOCKET, SO_BROADCAST, &nOn, sizeof(nOn));
    return nSock;
  }
  if (listen(nSock, kTcpListenBacklog) != 0) {
    COMMON_LOG_WARN("listen on %s port %d: %s\n", aIfName, nPort, strerror(errno));
    close(nSock);
    return -1;
  }
  return nSock;
}

int Update_Socket_SetNonBlocking(int nSock) {
  int nFlags = fcntl(nSock, F_GETFL);
  return nFlags >= 0 && fcntl(nSock, F_SETFL, nFlags | O_NONBLOCK) == 0 ? 0 : -1;
}

void Update_Socket_AddrText(uint32_t nAddr, char aText[kSocketAddrTextSize]) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&nAddr);
  snprintf(aText, kSocketAddrTextSize, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
}

bool Update_Socket_Addr(const char* pszAddr, int nPort, struct sockaddr_in* pAddr) {
  memset(pAddr, 0, sizeof(*pAddr));
  pAddr->sin_family = AF_INET;
  pAddr->sin_port = htons((uint16_t)nPort);
  return pszAddr != nullptr && inet_pton(AF_INET, pszAddr, &pAddr->sin_addr) == 1;
}

int Update_Listeners_Retire(const UpdateListeners* pSet, Update_RetireFn pfnRetire, void* pUser) {
  int nFound = 0;
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    int nOld = pSet->aSock[i];
    if (nOld < 0 || if_nametoindex(ServiceInterfaces[i]) == pSet->aIfIndex[i]) continue;
    COMMON_LOG_INFO("%s on %s renewed: its interface went away\n", pSet->pszKind, ServiceInterfaces[i]);
    nFound++;
    if (pfnRetire != nullptr) {
      pfnRetire(i, nOld, pUser);
    } else if (pSet->aSock[i].compare_exchange_strong(nOld, -1)) {
      close(nOld);
    }
  }
  return nFound;
}

int Update_Listeners_Open(const UpdateListeners* pSet, int nPort) {
  int nOpened = 0;
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    if (pSet->aSock[i] != -1) continue;
    unsigned uIndex = if_nametoindex(ServiceInterfaces[i]);
    int nSock = Update_Socket_Create(i, pSet->bTcp, nPort);
    if (nSock < 0) continue;
    pSet->aIfIndex[i] = uIndex;
    pSet->aSock[i] = nSock;
    nOpened++;
    COMMON_LOG_INFO("%s on %s port %d\n", pSet->pszKind, ServiceInterfaces[i], nPort);
  }
  return nOpened;
}

int Update_Listeners_PollSet(const std::atomic<int32_t>* aSock, short nEvents,
                             struct pollfd aPoll[kServiceInterfaceCount], int aIndex[kServiceInterfaceCount]) {
  int nPoll = 0;
  for (int i = 0; i < kServiceInterfaceCount; i++) {
    int nSock = aSock[i];
    if (nSock < 0) continue;
    aPoll[nPoll] = {nSock, nEvents, 0};
    aIndex[nPoll++] = i;
  }
  return nPoll;
}
