// camprobe: one library call of the service per command line, for the tests
// on the emulated camera. Prints what the call returned; exits 0 when the
// call returned 0.
//   camprobe watchdog start|stop|keepalive|gettimeout
//   camprobe watchdog settimeout SECONDS
//   camprobe netinfo IFNAME
//   camprobe abi
//   camprobe udp-echo PORT   (answers one datagram on PORT with its own bytes)
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/memory.h"
#include "common/net.h"
#include "service/watchdog.h"
#include "tools/cli/cli.h"

static const char kUsage[] =
    "usage: camprobe watchdog start|stop|keepalive|gettimeout|settimeout SECONDS\n"
    "       camprobe netinfo IFNAME\n"
    "       camprobe abi\n"
    "       camprobe udp-echo PORT\n"
    "       camprobe --version\n";
// The first operand is the call; its arguments (a negative number too) follow.
static const CliCommand kCommand = {"camprobe", kUsage, nullptr, 0, true, nullptr};

static int static_Usage(void) {
  fputs(kUsage, stderr);
  return kCliExitUsage;
}

static int static_Watchdog(int argc, char** argv) {
  if (argc < 1) return static_Usage();
  const char* pszOp = argv[0];
  int nResult = -1;
  if (strcmp(pszOp, "start") == 0) {
    nResult = Watchdog_Start();
  } else if (strcmp(pszOp, "stop") == 0) {
    nResult = Watchdog_Stop();
  } else if (strcmp(pszOp, "keepalive") == 0) {
    nResult = Watchdog_Keepalive();
  } else if (strcmp(pszOp, "gettimeout") == 0) {
    int32_t nSeconds = -1;
    nResult = Watchdog_GetTimeout(&nSeconds);
    printf("timeout=%d\n", (int)nSeconds);
  } else if (strcmp(pszOp, "settimeout") == 0 && argc >= 2) {
    nResult = Watchdog_SetTimeout((int32_t)atoi(argv[1]));
  } else {
    return static_Usage();
  }
  printf("result=%d\n", nResult);
  return nResult == 0 ? 0 : 1;
}

static void static_PrintField(const char* pszName, char* pszValue) {
  printf("%s=%s\n", pszName, pszValue ? pszValue : "(none)");
  if (pszValue) COMMON_FREE(pszValue);
}

static int static_NetInfo(int argc, char** argv) {
  if (argc < 1) return static_Usage();
  char* pszAddr = nullptr;
  char* pszNetmask = nullptr;
  char* pszGateway = nullptr;
  char* pszMac = nullptr;
  int nResult = Common_GetLocalNetInfo(argv[0], 0, &pszAddr, &pszNetmask, &pszGateway, &pszMac);
  printf("result=%d\n", nResult);
  static_PrintField("addr", pszAddr);
  static_PrintField("netmask", pszNetmask);
  static_PrintField("gateway", pszGateway);
  static_PrintField("mac", pszMac);
  return nResult == 0 ? 0 : 1;
}

// The sizes a camera build depends on, as the compiler of this build sees them.
static int static_Abi(void) {
  printf("long=%zu pointer=%zu long_long=%zu size_t=%zu off_t=%zu\n", sizeof(long), sizeof(void*), sizeof(long long),
         sizeof(size_t), sizeof(off_t));
  return 0;
}

// Longest datagram echoed and how long to wait for it.
constexpr size_t kEchoMax = 1500;
constexpr int kEchoWaitSeconds = 30;

// One datagram back to its sender: shows that the forwarded UDP port reaches
// a socket in the guest and that replies find their way back.
static int static_UdpEcho(int argc, char** argv) {
  if (argc < 1) return static_Usage();
  int nFd = Common_Socket_Open(AF_INET, SOCK_DGRAM, 0);
  if (nFd < 0) return 1;
  struct sockaddr_in tAddr = {};
  tAddr.sin_family = AF_INET;
  tAddr.sin_port = htons((uint16_t)atoi(argv[0]));
  tAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  struct timeval tWait = {kEchoWaitSeconds, 0};
  setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &tWait, sizeof(tWait));
  if (bind(nFd, (struct sockaddr*)&tAddr, sizeof(tAddr)) != 0) {
    perror("bind");
    Common_Socket_Close(nFd);
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  char aBuf[kEchoMax];
  struct sockaddr_in tPeer = {};
  socklen_t nPeerLen = sizeof(tPeer);
  ssize_t nLen = recvfrom(nFd, aBuf, sizeof(aBuf), 0, (struct sockaddr*)&tPeer, &nPeerLen);
  int nResult = 1;
  if (nLen >= 0 && sendto(nFd, aBuf, (size_t)nLen, 0, (struct sockaddr*)&tPeer, nPeerLen) == nLen) nResult = 0;
  printf("echoed=%d\n", (int)nLen);
  Common_Socket_Close(nFd);
  return nResult;
}

int main(int argc, char** argv) {
  char** apszArgs = nullptr;
  int nArgs = 0;
  int nExit = Cli_ReadOperands(&kCommand, argc, argv, &apszArgs, &nArgs);
  if (nExit >= 0) return nExit;
  if (nArgs < 1) return static_Usage();
  if (strcmp(apszArgs[0], "watchdog") == 0) return static_Watchdog(nArgs - 1, apszArgs + 1);
  if (strcmp(apszArgs[0], "netinfo") == 0) return static_NetInfo(nArgs - 1, apszArgs + 1);
  if (strcmp(apszArgs[0], "abi") == 0) return static_Abi();
  if (strcmp(apszArgs[0], "udp-echo") == 0) return static_UdpEcho(nArgs - 1, apszArgs + 1);
  return static_Usage();
}
