#include "common/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/files.h"
#include "common/log.h"
#include "common/memory.h"

namespace {
constexpr size_t kSockAddrSize = 128;
constexpr size_t kMacBytes = 6;
constexpr const char* kNetInfoTag = "Common_GetLocalNetInfo";
static_assert(sizeof(sockaddr_storage) == kSockAddrSize, "address buffer of 128 bytes");
static_assert(IFNAMSIZ == 16, "interface names of at most 15 characters");

// The dotted text of the IPv4 address in an interface request, in a new block.
char* static_Net_DupIfAddr(const struct ifreq& tReq) {
  char* pszText = static_cast<char*>(Common_Mem_Malloc(COMMON_NET_ADDR_SIZE, 0, kNetInfoTag, __LINE__));
  if (pszText == nullptr) return nullptr;
  struct sockaddr_in tAddr;
  memcpy(&tAddr, &tReq.ifr_addr, sizeof(tAddr));
  if (inet_ntop(AF_INET, &tAddr.sin_addr, pszText, COMMON_NET_ADDR_SIZE) == nullptr) pszText[0] = '\0';
  return pszText;
}

// Splits pszLine into at most nMax white-space-separated words (the line is
// cut in place). Returns the number of words.
size_t static_Net_SplitWords(char* pszLine, char** apszWords, size_t nMax) {
  size_t nWords = 0;
  char* pszSave = nullptr;
  for (char* pszWord = strtok_r(pszLine, " \t\r\n", &pszSave); pszWord != nullptr && nWords < nMax;
       pszWord = strtok_r(nullptr, " \t\r\n", &pszSave)) {
    apszWords[nWords++] = pszWord;
  }
  return nWords;
}

// Reads route lines from pRoutes into pszGateway: the gateway of the default
// route through pszIfName, else that of the last default route. 1 when one
// was found.
int static_Net_ReadGateway(FILE* pRoutes, const char* pszIfName, char* pszGateway, size_t nSize) {
  constexpr size_t kMaxWords = 32;
  char szLine[COMMON_NET_ROUTE_LINE_MAX + 1];
  int bFound = 0;
  while (fgets(szLine, sizeof(szLine), pRoutes) != nullptr) {
    char* apszWords[kMaxWords];
    size_t nWords = static_Net_SplitWords(szLine, apszWords, kMaxWords);
    // "default via GW ..."; a default route without "via" has no gateway.
    if (nWords < 3 || strcmp(apszWords[0], "default") != 0 || strcmp(apszWords[1], "via") != 0) continue;
    snprintf(pszGateway, nSize, "%s", apszWords[2]);
    bFound = 1;
    for (size_t i = 3; i < nWords; ++i) {
      if (pszIfName != nullptr && strcmp(apszWords[i], pszIfName) == 0) return 1;
    }
  }
  return bFound;
}

// The default gateway for pszIfName in a new block, or null.
char* static_Net_GetGateway(const char* pszIfName) {
  char* pszGateway = static_cast<char*>(Common_Mem_Malloc(COMMON_NET_GATEWAY_SIZE, 0, kNetInfoTag, __LINE__));
  if (pszGateway == nullptr) return nullptr;
  FILE* pRoutes = popen(COMMON_NET_ROUTE_CMD, "r");
  if (pRoutes == nullptr) {
    Common_Mem_Free(pszGateway, kNetInfoTag, __LINE__);
    return nullptr;
  }
  int bFound = static_Net_ReadGateway(pRoutes, pszIfName, pszGateway, COMMON_NET_GATEWAY_SIZE);
  pclose(pRoutes);
  if (!bFound) {
    Common_Mem_Free(pszGateway, kNetInfoTag, __LINE__);
    return nullptr;
  }
  return pszGateway;
}

typedef int (*static_Net_NameFn)(int, struct sockaddr*, socklen_t*);

int static_Net_GetSockIP(int nFd, static_Net_NameFn pfnName, const char* pszTag, char** ppszAddr, int* pnPort,
                         int* pbIpv6) {
  if (nFd < 0) return -1;
  struct sockaddr_storage tAddr;
  memset(&tAddr, 0, sizeof(tAddr));
  socklen_t nLen = sizeof(tAddr);
  if (pfnName(nFd, reinterpret_cast<struct sockaddr*>(&tAddr), &nLen) != 0) return -1;
  // Other families (a local socket) have no address text or port.
  if (tAddr.ss_family != AF_INET && tAddr.ss_family != AF_INET6) return -1;
  char* pszText = static_cast<char*>(Common_Mem_Malloc(COMMON_NET_ADDR_SIZE, 0, pszTag, __LINE__));
  if (pszText == nullptr) return -1;
  int nPort = 0;
  int bIpv6 = 0;
  if (tAddr.ss_family == AF_INET) {
    struct sockaddr_in tIn;
    memcpy(&tIn, &tAddr, sizeof(tIn));
    nPort = ntohs(tIn.sin_port);
    inet_ntop(AF_INET, &tIn.sin_addr, pszText, COMMON_NET_ADDR_SIZE);
  } else {
    struct sockaddr_in6 tIn6;
    memcpy(&tIn6, &tAddr, sizeof(tIn6));
    nPort = ntohs(tIn6.sin6_port);
    inet_ntop(AF_INET6, &tIn6.sin6_addr, pszText, COMMON_NET_ADDR_SIZE);
    bIpv6 = 1;
  }
  if (pnPort != nullptr) *pnPort = nPort;
  if (pbIpv6 != nullptr) *pbIpv6 = bIpv6;
  if (ppszAddr != nullptr) {
    *ppszAddr = pszText;
  } else {
    Common_Mem_Free(pszText, pszTag, __LINE__);
  }
  return 0;
}
}  // namespace

int Common_Socket_Open(int nFamily, int nType, int nProtocol) {
  int nFd = socket(nFamily, nType, nProtocol);
  if (nFd < 0) COMMON_LOG_ERR("socket fail! %s\n", strerror(errno));
  return nFd;
}

int Common_Socket_Close(int nFd) { return Common_File_CloseFor(nFd, __func__, __LINE__); }

int Common_Socket_IsValid(int nFd) { return Common_File_IsValid(nFd); }

int Common_GetLocalNetInfo(const char* pszIfName, int nUnused, char** ppszAddr, char** ppszNetmask, char** ppszGateway,
                           char** ppszMac) {
  (void)nUnused;
  int nFd = socket(AF_INET, SOCK_STREAM, 0);
  if (nFd < 0) return -1;
  struct ifreq tReq;
  memset(&tReq, 0, sizeof(tReq));
  if (pszIfName != nullptr) snprintf(tReq.ifr_name, sizeof(tReq.ifr_name), "%s", pszIfName);

  if (ppszAddr != nullptr && ioctl(nFd, SIOCGIFADDR, &tReq) == 0) {
    char* pszAddr = static_Net_DupIfAddr(tReq);
    if (pszAddr != nullptr) *ppszAddr = pszAddr;
  }
  if (ppszNetmask != nullptr) {
    if (ioctl(nFd, SIOCGIFNETMASK, &tReq) == 0) {
      char* pszMask = static_Net_DupIfAddr(tReq);
      if (pszMask != nullptr) *ppszNetmask = pszMask;
    } else if (errno != EADDRNOTAVAIL) {
      // An interface without an IPv4 address has no netmask either; that is
      // not a failure, and its MAC is still wanted.
      close(nFd);
      return -1;
    }
  }
  if (ppszMac != nullptr) {
    if (ioctl(nFd, SIOCGIFHWADDR, &tReq) != 0) {
      close(nFd);
      return -1;
    }
    char* pszMac = static_cast<char*>(COMMON_MALLOC(COMMON_NET_ADDR_SIZE));
    if (pszMac != nullptr) {
      unsigned char aMac[kMacBytes];
      memcpy(aMac, tReq.ifr_hwaddr.sa_data, sizeof(aMac));
      snprintf(pszMac, COMMON_NET_ADDR_SIZE, "%02x:%02x:%02x:%02x:%02x:%02x", aMac[0], aMac[1], aMac[2], aMac[3],
               aMac[4], aMac[5]);
      *ppszMac = pszMac;
    }
  }
  close(nFd);

  if (ppszGateway != nullptr) {
    char* pszGateway = static_Net_GetGateway(pszIfName);
    if (pszGateway != nullptr) *ppszGateway = pszGateway;
  }
  return 0;
}

int Common_GetLocalIP(int nFd, char** ppszAddr, int* pnPort, int* pbIpv6) {
  return static_Net_GetSockIP(nFd, getsockname, __func__, ppszAddr, pnPort, pbIpv6);
}

int Common_GetRemoteIP(int nFd, char** ppszAddr, int* pnPort, int* pbIpv6) {
  return static_Net_GetSockIP(nFd, getpeername, __func__, ppszAddr, pnPort, pbIpv6);
}

int Common_IsValidIp(const char* pszIp, int bIpv6) {
  if (pszIp == nullptr) return 0;
  unsigned char aAddr[sizeof(struct in6_addr)];
  return inet_pton(bIpv6 ? AF_INET6 : AF_INET, pszIp, aAddr) == 1 ? 1 : 0;
}
