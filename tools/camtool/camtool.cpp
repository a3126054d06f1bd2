#include "tools/camtool/camtool.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/memory.h"
#include "tools/camtool/device_config.h"
#include "tools/camtool/discovery.h"

int Camtool_TimeOption(const CliCommand* pCommand, const char* pszValue, int* pnTimeMs) {
  if (Camtool_ParseTime(pszValue, pnTimeMs) == 0) return 0;
  Cli_Usage(pCommand, "--time takes seconds from 0.1 to 60, e.g. --time 5");
  return -1;
}

int Camtool_HostsOption(const CliCommand* pCommand, const char* pszValue, CamHosts** ppHosts) {
  if (*ppHosts == nullptr) *ppHosts = (CamHosts*)COMMON_CALLOC(1, sizeof(CamHosts));
  char szError[kCamtoolErrorSize];
  if (*ppHosts == nullptr) {
    Cli_Usage(pCommand, "out of memory");
    return -1;
  }
  if (Camtool_ParseHosts(pszValue, *ppHosts, szError, sizeof(szError)) == 0) return 0;
  Cli_Usage(pCommand, "%s", szError);
  return -1;
}

void Camtool_CatchStop(void (*pfnOnStop)(int)) {
  struct sigaction tAction;
  memset(&tAction, 0, sizeof(tAction));
  tAction.sa_handler = pfnOnStop;
  sigaction(SIGINT, &tAction, nullptr);
  sigaction(SIGTERM, &tAction, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Camtool_IsDeviceText(const char* pszText) {
  char aMac[18];
  struct in_addr tAddr;
  return Camtool_ParseMac(pszText, aMac) == 0 || inet_pton(AF_INET, pszText, &tAddr) == 1;
}

namespace {

// errno of the privileged step, 0 when it went through. Only a refusal
// counts: any other failure is left to the command, which says more.
int static_Try(CamPrivilege ePrivilege, int nPort) {
  int nSock = ePrivilege == kCamNeedPacketSocket ? socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP))
                                                 : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int nError = nSock < 0 ? errno : 0;
  if (nSock >= 0 && ePrivilege == kCamNeedBindToDevice && setsockopt(nSock, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0)
    nError = errno;
  if (nSock >= 0 && ePrivilege == kCamNeedLowPort) {
    int nOn = 1;
    setsockopt(nSock, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    struct sockaddr_in tAny;
    memset(&tAny, 0, sizeof(tAny));
    tAny.sin_family = AF_INET;
    tAny.sin_port = htons((uint16_t)nPort);
    if (bind(nSock, (struct sockaddr*)&tAny, sizeof(tAny)) != 0) nError = errno;
  }
  if (nSock >= 0) close(nSock);
  return nError == EPERM || nError == EACCES ? nError : 0;
}

}  // namespace

int Camtool_CheckPrivilege(const char* pszCommand, CamPrivilege ePrivilege, int nPort) {
  int nError = static_Try(ePrivilege, nPort);
  if (nError == 0) return 0;
  char szSelf[PATH_MAX];
  ssize_t nSelf = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
  if (nSelf > 0) {
    szSelf[nSelf] = '\0';
  } else {
    snprintf(szSelf, sizeof(szSelf), "camtool");
  }
  if (ePrivilege == kCamNeedLowPort)
    fprintf(stderr,
            "%s: UDP port %d needs root or the capability cap_net_bind_service (%s): run it as root, give a --port "
            "from %d, or once: sudo setcap cap_net_bind_service+ep %s\n",
            pszCommand, nPort, strerror(nError), kCamtoolFirstFreePort, szSelf);
  else
    fprintf(stderr,
            "%s: %s needs root or the capability cap_net_raw (%s): run it as root, or once: sudo setcap "
            "cap_net_raw+ep %s\n",
            pszCommand,
            ePrivilege == kCamNeedPacketSocket ? "the ARP probe of an address (a packet socket)"
                                               : "a socket bound to one interface (before Linux 5.7)",
            strerror(nError), szSelf);
  return -1;
}
