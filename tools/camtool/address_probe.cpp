// ARP probes through an AF_PACKET datagram socket: the kernel adds the
// Ethernet header, we write and read the 28-byte ARP body field by field.
#include "tools/camtool/address_probe.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/strings.h"
#include "wire/byte_order.h"

namespace {

// ARP over Ethernet for IPv4 (RFC 826): the body's layout.
constexpr int kArpBodySize = 28;
constexpr int kArpOffHType = 0;
constexpr int kArpOffPType = 2;
constexpr int kArpOffHLen = 4;
constexpr int kArpOffPLen = 5;
constexpr int kArpOffOp = 6;
constexpr int kArpOffSha = 8;
constexpr int kArpOffSpa = 14;
constexpr int kArpOffTha = 18;
constexpr int kArpOffTpa = 24;
static_assert(kArpOffTpa + 4 == kArpBodySize, "ARP body is 28 bytes");
constexpr uint16_t kArpHTypeEther = 1;
constexpr uint16_t kArpOpRequest = 1;
constexpr int kMacLen = 6;
// Frames read at once: an ARP body, with room for a trailer.
constexpr int kArpRecvSize = 128;

void static_MacText(const uint8_t* pMac, char* pszOut) {
  snprintf(pszOut, kProbeMacSize, "%02x:%02x:%02x:%02x:%02x:%02x", pMac[0], pMac[1], pMac[2], pMac[3], pMac[4],
           pMac[5]);
}

// The probe for nAddr (network order) from pOurMac: who has nAddr, asked by 0.0.0.0.
void static_BuildProbe(uint8_t* pBody, const uint8_t* pOurMac, uint32_t nAddr) {
  memset(pBody, 0, kArpBodySize);
  Update_PutBe16(pBody + kArpOffHType, kArpHTypeEther);
  Update_PutBe16(pBody + kArpOffPType, ETH_P_IP);
  pBody[kArpOffHLen] = kMacLen;
  pBody[kArpOffPLen] = 4;
  Update_PutBe16(pBody + kArpOffOp, kArpOpRequest);
  memcpy(pBody + kArpOffSha, pOurMac, kMacLen);
  memset(pBody + kArpOffTha, 0, kMacLen);  // the MAC asked for
  memcpy(pBody + kArpOffTpa, &nAddr, 4);
}

// Marks the probe that the ARP body answers: its sender holds the address,
// or is probing for it too.
void static_Match(const uint8_t* pBody, int nLen, const uint8_t* pOurMac, CamProbe* aProbes, int nProbes,
                  const char* const* apszIgnore, int nIgnore) {
  if (nLen < kArpBodySize || Update_GetBe16(pBody + kArpOffHType) != kArpHTypeEther ||
      Update_GetBe16(pBody + kArpOffPType) != ETH_P_IP || pBody[kArpOffHLen] != kMacLen || pBody[kArpOffPLen] != 4)
    return;
  const uint8_t* pSha = pBody + kArpOffSha;
  if (memcmp(pSha, pOurMac, kMacLen) == 0) return;
  uint32_t nSpa, nTpa;
  memcpy(&nSpa, pBody + kArpOffSpa, 4);
  memcpy(&nTpa, pBody + kArpOffTpa, 4);
  bool bProber = nSpa == 0 && Update_GetBe16(pBody + kArpOffOp) == kArpOpRequest;
  uint32_t nClaimed = bProber ? nTpa : nSpa;
  if (nClaimed == 0) return;
  char aMac[kProbeMacSize];
  static_MacText(pSha, aMac);
  for (int i = 0; i < nIgnore; i++)
    if (Common_StrCaseCmp(aMac, apszIgnore[i]) == 0) return;
  for (int i = 0; i < nProbes; i++) {
    CamProbe& t = aProbes[i];
    if (t.nAddr != nClaimed || t.bInUse) continue;
    t.bInUse = true;
    memcpy(t.szMac, aMac, sizeof(aMac));
  }
}

}  // namespace

int Camtool_ProbeAddresses(const char* pszIface, CamProbe* aProbes, int nProbes, const char* const* apszIgnore,
                           int nIgnore, char* pszError, size_t nErrorSize) {
  if (nProbes < 0 || nProbes > kProbeMaxBatch) {
    snprintf(pszError, nErrorSize, "at most %d addresses are probed at once", kProbeMaxBatch);
    return -1;
  }
  for (int i = 0; i < nProbes; i++) aProbes[i].bInUse = false, aProbes[i].szMac[0] = '\0';
  unsigned nIndex = strlen(pszIface) < IFNAMSIZ ? if_nametoindex(pszIface) : 0;
  if (nIndex == 0) {
    snprintf(pszError, nErrorSize,
             "no interface \"%s\" on this machine; list them with \"ip -br addr\" and name one with --iface", pszIface);
    return -1;
  }
  int nSock = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (nSock < 0) {
    snprintf(pszError, nErrorSize, "cannot open a packet socket to probe addresses (%s); run camtool as root",
             strerror(errno));
    return -1;
  }
  struct ifreq tReq;
  memset(&tReq, 0, sizeof(tReq));
  snprintf(tReq.ifr_name, sizeof(tReq.ifr_name), "%s", pszIface);
  uint8_t aOurMac[kMacLen];
  bool bEther = ioctl(nSock, SIOCGIFHWADDR, &tReq) == 0 && tReq.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  if (bEther) memcpy(aOurMac, tReq.ifr_hwaddr.sa_data, kMacLen);
  bool bUp = ioctl(nSock, SIOCGIFFLAGS, &tReq) == 0 && (tReq.ifr_flags & IFF_UP) != 0;
  struct sockaddr_ll tLink;
  memset(&tLink, 0, sizeof(tLink));
  tLink.sll_family = AF_PACKET;
  tLink.sll_protocol = htons(ETH_P_ARP);
  tLink.sll_ifindex = (int)nIndex;
  int nResult = 0;
  if (!bEther) {
    snprintf(pszError, nErrorSize, "interface \"%s\" is no Ethernet link; name the cameras' LAN with --iface",
             pszIface);
    nResult = -1;
  } else if (!bUp) {
    snprintf(pszError, nErrorSize, "interface \"%s\" is down; bring it up (ip link set %s up) or name another",
             pszIface, pszIface);
    nResult = -1;
  } else if (bind(nSock, (struct sockaddr*)&tLink, sizeof(tLink)) != 0) {
    snprintf(pszError, nErrorSize, "cannot bind a packet socket on \"%s\" (%s)", pszIface, strerror(errno));
    nResult = -1;
  }
  tLink.sll_halen = kMacLen;
  memset(tLink.sll_addr, 0xff, kMacLen);
  uint8_t aBody[kArpRecvSize];
  int64_t nStart = Common_GetTickMs();
  int64_t nEnd = nStart + (int64_t)(kProbeCount - 1) * kProbeIntervalMs + kProbeWaitMs;
  int nSent = 0;  // rounds of probes sent
  while (nResult == 0) {
    int64_t nNow = Common_GetTickMs();
    if (nSent < kProbeCount && nNow >= nStart + (int64_t)nSent * kProbeIntervalMs) {
      for (int i = 0; i < nProbes; i++) {
        if (aProbes[i].bInUse) continue;
        static_BuildProbe(aBody, aOurMac, aProbes[i].nAddr);
        if (sendto(nSock, aBody, kArpBodySize, 0, (struct sockaddr*)&tLink, sizeof(tLink)) < 0 && errno != EAGAIN &&
            errno != ENOBUFS) {
          snprintf(pszError, nErrorSize, "cannot send an ARP probe on \"%s\" (%s)", pszIface, strerror(errno));
          nResult = -1;
          break;
        }
      }
      nSent++;
      continue;
    }
    if (nNow >= nEnd) break;
    int64_t nWake = nSent < kProbeCount ? nStart + (int64_t)nSent * kProbeIntervalMs : nEnd;
    struct pollfd tPoll = {nSock, POLLIN, 0};
    if (poll(&tPoll, 1, (int)(nWake > nNow ? nWake - nNow : 0)) <= 0) continue;
    // A flood of frames must not hold the probe past its end.
    while (Common_GetTickMs() < nEnd) {
      struct sockaddr_ll tFrom;
      socklen_t nFromLen = sizeof(tFrom);
      ssize_t n = recvfrom(nSock, aBody, sizeof(aBody), 0, (struct sockaddr*)&tFrom, &nFromLen);
      if (n <= 0) break;
      if (tFrom.sll_pkttype == PACKET_OUTGOING) continue;
      static_Match(aBody, (int)n, aOurMac, aProbes, nProbes, apszIgnore, nIgnore);
    }
  }
  close(nSock);
  return nResult;
}

int Camtool_IsLocalAddress(uint32_t nAddr) {
  struct ifaddrs* pAll = nullptr;
  if (getifaddrs(&pAll) != 0) return 0;
  int nLocal = 0;
  for (struct ifaddrs* p = pAll; p != nullptr && nLocal == 0; p = p->ifa_next)
    if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET)
      nLocal = ((struct sockaddr_in*)p->ifa_addr)->sin_addr.s_addr == nAddr ? 1 : 0;
  freeifaddrs(pAll);
  return nLocal;
}

int Camtool_IfaceIsUp(const char* pszIface) {
  struct ifreq tReq;
  memset(&tReq, 0, sizeof(tReq));
  if (strlen(pszIface) >= sizeof(tReq.ifr_name)) return -1;
  snprintf(tReq.ifr_name, sizeof(tReq.ifr_name), "%s", pszIface);
  int nSock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSock < 0) return -1;
  int nResult = ioctl(nSock, SIOCGIFFLAGS, &tReq) != 0 ? -1 : (tReq.ifr_flags & IFF_UP) != 0 ? 1 : 0;
  close(nSock);
  return nResult;
}
